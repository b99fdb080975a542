// Which files a scan reads, and the sets of identical files their reads
// make. Open to the tests, which check them on tables built by hand.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "qm/scanned_file.h"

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

}  // namespace qm
