// How much storage the extra copies of each set really take.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "qm/scanned_file.h"

namespace qm {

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

}  // namespace qm
