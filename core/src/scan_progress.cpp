// A scan's progress records: their JSON, and the hashing records counted from any thread.
#include <algorithm>
#include <chrono>

#include "qm/json.h"
#include "qm/scan.h"
#include "scan_progress.h"

namespace qm {

// The texts are indexed by the Phase's numeric value, so their order must follow the order in
// which Phase declares its values.
static std::string_view to_text(Progress::Phase phase) {
  static constexpr std::string_view texts[] = {"walking", "found", "walked", "hashing", "matching", "done"};
  return texts[static_cast<int>(phase)];
}

std::string Progress::to_json() const {
  json::Writer w;
  w.begin_object();
  w.key("phase").text(to_text(phase));
  auto member = [&w](std::string_view key, std::uint64_t value) { w.key(key).count(value); };
  // A walking record carries only the source, found and walked records add the file count, and a
  // hashing record carries the four counts. Matching and done records carry the phase alone.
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

// ---- Counting the reads -------------------------------------------------

static std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

ReadProgress::ReadProgress(const ProgressFn& to, const std::atomic<bool>& stop, std::uint64_t paths,
                           std::uint64_t bytes)
    : send(to), cancel(stop), total(paths), bytes_total(bytes), last_beat(steady_ns()) {}

void ReadProgress::record(std::uint64_t done, std::uint64_t done_bytes) const {
  // With no callback, no record is built at all.
  if (!send) return;
  Progress p;
  p.phase = Progress::Phase::hashing;
  p.done = done;
  p.total = total;
  p.bytes_done = done_bytes;
  p.bytes_total = bytes_total;
  send(p);
}

void ReadProgress::start() const { record(0, 0); }

void ReadProgress::finished(std::uint64_t paths, std::uint64_t bytes, std::uint64_t ticked) {
  if (cancel.load(std::memory_order_relaxed)) return;
  // Out of the bytes being read first, so a look at both never counts them twice.
  if (ticked != 0) bytes_reading.fetch_sub(ticked);
  // fetch_add returns the old total, so adding `bytes` gives this call's own new total even when
  // other threads add at the same time.
  const std::uint64_t b = bytes_done.fetch_add(bytes) + bytes;
  const std::uint64_t d = paths_done.fetch_add(paths) + paths;
  // A record goes out when this call's paths cross a multiple of paths_per_record. For example,
  // with 48 done and 3 more, d is 51, and 48/50 and 51/50 differ, so one record is sent. A record
  // also goes out when the last path is done.
  if ((d - paths) / paths_per_record != d / paths_per_record || d == total) record(d, b);
}

void ReadProgress::reading(std::uint64_t bytes) {
  if (cancel.load(std::memory_order_relaxed)) return;
  bytes_reading.fetch_add(bytes);
  const std::int64_t now = steady_ns();
  std::int64_t last = last_beat.load(std::memory_order_relaxed);
  // Only the thread whose compare-exchange succeeds sends the beat. The others, and any thread
  // that finds the beat recent, return.
  if (now - last < record_beat_ns || !last_beat.compare_exchange_strong(last, now)) return;
  // The sum is capped at bytes_total, so a file that grew since the walk cannot push the bar past
  // its end.
  record(paths_done.load(), std::min(bytes_total, bytes_done.load() + bytes_reading.load()));
}

// The bytes leave the in-progress count without being added to bytes_done.
void ReadProgress::forget(std::uint64_t ticked) { bytes_reading.fetch_sub(ticked); }

}  // namespace qm
