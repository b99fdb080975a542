/*
 * Turns a scan progress snapshot into a JSON object holding the phase name and only the counters
 * that phase fills: the source while walking, the source and file count for found and walked, file
 * and byte progress while hashing, and nothing more for matching and done.
 */
#include "qm/json.h"
#include "qm/scan.h"

namespace qm {

static std::string_view to_text(Progress::Phase phase) {
  static constexpr std::string_view texts[] = {"walking", "found", "walked", "hashing", "matching", "done"};
  // The array is indexed by the phase's numeric value, so its names must follow the declaration
  // order of Progress::Phase.
  return texts[static_cast<int>(phase)];
}

std::string Progress::to_json() const {
  json::Writer w;
  w.begin_object();
  w.key("phase").text(to_text(phase));
  auto member = [&w](std::string_view key, std::uint64_t value) { w.key(key).count(value); };
  switch (phase) {
    case Phase::walking:
      member("source", source);
      break;
    case Phase::found:
    case Phase::walked:
      member("source", source);
      member("files", files);
      break;
    case Phase::hashing:
      member("done", done);
      member("total", total);
      member("bytes_done", bytes_done);
      member("bytes_total", bytes_total);
      break;
    case Phase::matching:
    case Phase::done:
      break;
  }
  w.end_object();
  return w.take();
}

}  // namespace qm
