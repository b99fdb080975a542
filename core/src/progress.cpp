#include "qm/json.h"
#include "qm/scan.h"

namespace qm {

static std::string_view to_text(Progress::Phase phase) {
  static constexpr std::string_view texts[] = {"walking", "found", "walked", "hashing", "matching", "done"};
  return texts[static_cast<int>(phase)];
}

std::string Progress::to_json() const {
  std::string out = "{\"phase\":";
  json::put_string(out, to_text(phase));
  auto member = [&out](std::string_view key, std::uint64_t value) {
    out += ",\"";
    out += key;
    out += "\":";
    json::put_uint(out, value);
  };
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
  out += '}';
  return out;
}

}  // namespace qm
