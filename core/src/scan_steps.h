// The steps inside `scan`, open to the tests so that the analysis and the
// sentences can be checked on tables built by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "qm/report.h"
#include "qm/scan.h"
#include "qm/scanned_file.h"
#include "qm/source.h"
#include "qm/walk.h"

namespace qm {

// The files worth reading.
struct Candidates {
  std::vector<std::uint32_t> positions;  // ascending positions in the file table
  std::vector<bool> shared;              // per candidate: another listed file has its size
  std::uint64_t bytes = 0;               // the sum of their sizes
};

// Counts the sizes, gives cloud-only files their first label and picks the candidates.
Candidates choose_candidates(std::vector<ScannedFile>& files, bool hash_all);

// A candidate that is the same file (device and inode) as the earlier
// candidate `first`; both are numbered in candidate order.
struct Alias {
  std::uint32_t first = 0;
  std::uint32_t candidate = 0;
};

// Every candidate that another path already leads to, ordered by `first`,
// then `candidate`.
std::vector<Alias> same_files(const std::vector<ScannedFile>& files, const Candidates& candidates);

// Applies the reads (one per candidate, in candidate order; a hashed file's
// hash_at becomes its candidate number), forms the duplicate groups and labels
// their members; returns the groups.
std::vector<std::vector<std::uint32_t>> analyse(std::vector<ScannedFile>& files,
                                                const Candidates& candidates,
                                                std::span<const ReadSlot> reads);

// The storage the extra copies of each group take.
struct SharedStorage {
  // Per group (none: each extra copy takes its full size): the bytes of its
  // members after the first that no earlier member already holds.
  std::vector<std::uint64_t> extra_bytes;
  // Extra copies that hold no storage of their own: hard links and whole clones.
  std::uint64_t shared_copies = 0;
};

// Measures each group's shared storage: members that are the same file
// (device and inode) as an earlier one take nothing; others are asked where
// their data lies, through `open_file` (a file's position to a descriptor
// open for reading, or -1), which is called only for members that another
// file of their set on the same device might share storage with. A file
// changed at or after `settled_before` (nanoseconds since 1970), whose data
// may not have its final place yet, is not asked and counts whole (too much
// is safe, too little is not); so does every file once `stop` is set.
SharedStorage measure_storage(const std::vector<ScannedFile>& files,
                              const std::vector<std::vector<std::uint32_t>>& groups,
                              const std::function<int(std::uint32_t)>& open_file, std::int64_t settled_before,
                              const std::atomic<bool>& stop);

// Every value and sentence of the report, then its header, stamped
// `generated_at`. `stats` has one entry per source; every file's source_id is
// a position in `sources`.
Report build_report(const std::vector<Source>& sources, const std::vector<ScannedFile>& files,
                    const std::vector<std::vector<std::uint32_t>>& groups,
                    const std::vector<WalkStats>& stats, const ReportOptions& options,
                    std::uint64_t sample_limit, std::uint64_t hashed,
                    std::chrono::system_clock::time_point generated_at, const SharedStorage& storage = {});

// The advice and the notes of a report whose rows, totals and gap map are final.
std::vector<std::string> suggestions(const Report& report, const std::vector<Source>& sources);
std::vector<std::string> notes(const Report& report, const std::vector<Source>& sources,
                               const std::vector<WalkStats>& stats, std::uint64_t shared_copies = 0);

// The system's reason for the errno value `err`, as words inside a sentence:
// "permission denied".
std::string reason_text(int err);

// Worker threads for the `threads` option on a machine with `processors` online
// (0 when unknown).
unsigned worker_count(unsigned threads, unsigned processors);

// A moment as RFC 3339 text in UTC with whole seconds: 2025-03-01T09:30:05Z.
std::string utc_stamp(std::chrono::system_clock::time_point when);

}  // namespace qm
