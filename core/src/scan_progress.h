// The "hashing" progress records of a scan, counted from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "qm/scan.h"

namespace qm {

// A record at every 50th path read: often enough for a bar that moves, rarely
// enough that sending records costs nothing beside the reads.
inline constexpr std::uint64_t paths_per_record = 50;
// While a file is read its bytes count at once, and a record goes out at most
// this often, so that a long read never looks like a halt.
inline constexpr std::int64_t record_beat_ns = 250'000'000;

// Counts the candidates' paths and bytes read and sends the records: one
// before any read, one at every paths_per_record-th path and at the last, and
// between them the bytes of reads still going on. Once stopped, nothing more
// is counted: the scan ends without its result.
struct ReadProgress {
  ReadProgress(const ProgressFn& send, const std::atomic<bool>& cancel, std::uint64_t total,
               std::uint64_t bytes_total);

  // The first record: nothing read yet.
  void start() const;
  // `paths` paths to one file, `bytes` bytes in all, are done; `ticked` of
  // them were counted by `reading` while it was read.
  void finished(std::uint64_t paths, std::uint64_t bytes, std::uint64_t ticked);
  // `bytes` more of a file still being read.
  void reading(std::uint64_t bytes);
  // Bytes counted by `reading` of a file that is counted elsewhere.
  void forget(std::uint64_t ticked);

  const ProgressFn& send;
  const std::atomic<bool>& cancel;
  const std::uint64_t total;
  const std::uint64_t bytes_total;
  std::atomic<std::uint64_t> paths_done{0};
  std::atomic<std::uint64_t> bytes_done{0};
  std::atomic<std::uint64_t> bytes_reading{0};  // of files whose read has not finished yet
  std::atomic<std::int64_t> last_beat;

 private:
  // The one place a "hashing" record is made.
  void record(std::uint64_t done, std::uint64_t done_bytes) const;
};

}  // namespace qm
