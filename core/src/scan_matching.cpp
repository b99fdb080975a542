// Which files a scan reads, and how equal hashes become sets of identical files.
#include "scan_matching.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <numeric>

#include "qm/text.h"

namespace qm {

// A size is shared when it appears at least twice among the listed sizes. Cloud-only files of size
// 0 are left out of that list.
Candidates choose_candidates(std::vector<ScannedFile>& files, bool hash_all) {
  // Size counts as a sorted list: 8 bytes a file, dropped on return.
  std::vector<std::uint64_t> sizes;
  sizes.reserve(files.size());
  for (const ScannedFile& f : files)
    if (!(f.cloud_only && f.size == 0)) sizes.push_back(f.size);
  std::sort(sizes.begin(), sizes.end());
  auto shared = [&sizes](std::uint64_t size) {
    auto it = std::lower_bound(sizes.begin(), sizes.end(), size);
    // Each listed file counts itself, so a second equal entry means another file has that size.
    // With sizes 4, 7 and 7, size 7 is shared and size 4 is not.
    return it != sizes.end() && *it == size && it + 1 != sizes.end() && it[1] == size;
  };

  Candidates c;
  for (std::size_t i = 0; i < files.size(); ++i) {
    ScannedFile& f = files[i];
    bool is_shared = shared(f.size);
    if (f.cloud_only) {
      // Never read; a cloud-only file with a size nobody shares cannot be a copy.
      if (f.size == 0 || is_shared) f.label = FileLabel::cloud_only;
      continue;
    }
    // With hash_all every local file is read, yet shared still records whether its size matched.
    // bytes sums the sizes that will be read.
    if (hash_all || is_shared) {
      c.positions.push_back(static_cast<std::uint32_t>(i));
      c.shared.push_back(is_shared);
      c.bytes += f.size;
    }
  }
  return c;
}

std::vector<Alias> same_files(const std::vector<ScannedFile>& files, const Candidates& candidates) {
  struct Key {
    std::uint64_t ino;
    std::uint32_t dev;
    std::uint32_t candidate;
    auto operator<=>(const Key&) const = default;
  };
  std::vector<Key> keys;
  keys.reserve(candidates.positions.size());
  for (std::uint32_t k = 0; k < candidates.positions.size(); ++k) {
    const ScannedFile& f = files[candidates.positions[k]];
    // Files with inode 0 are left out and so are never paired.
    if (f.ino != 0) keys.push_back({f.ino, f.dev, k});
  }
  std::sort(keys.begin(), keys.end());
  std::vector<Alias> aliases;
  for (std::size_t i = 0; i < keys.size();) {
    std::size_t j = i + 1;
    // Each later member of a run is paired with the run's first member. That member has the lowest
    // candidate number, because the key sorts by candidate last. Candidates 2, 5 and 8 on one
    // inode give (2,5) and (2,8).
    while (j < keys.size() && keys[j].ino == keys[i].ino && keys[j].dev == keys[i].dev) {
      aliases.push_back({keys[i].candidate, keys[j].candidate});
      ++j;
    }
    i = j;
  }
  std::sort(aliases.begin(), aliases.end(),
            [](const Alias& a, const Alias& b) { return a.first != b.first ? a.first < b.first : a.candidate < b.candidate; });
  return aliases;
}

std::vector<std::vector<std::uint32_t>> analyse(std::vector<ScannedFile>& files,
                                                const Candidates& candidates,
                                                std::span<const ReadSlot> reads) {
  // The hash index: hashed candidates sorted by their hash bytes, in candidate
  // order among equal hashes.
  std::vector<std::uint32_t> index;
  // Stops at the shorter of candidates and reads, so candidates without a read keep their labels.
  for (std::size_t k = 0; k < candidates.positions.size() && k < reads.size(); ++k) {
    ScannedFile& f = files[candidates.positions[k]];
    const ReadSlot& r = reads[k];
    switch (r.outcome) {
      case Read::Outcome::hashed:
        f.hash_at = static_cast<std::uint32_t>(k);
        index.push_back(static_cast<std::uint32_t>(k));
        break;
      case Read::Outcome::cloud_only:
        f.cloud_only = true;
        // A candidate found cloud-only while being read becomes single_copy when no other file
        // shared its size.
        f.label = candidates.shared[k] ? FileLabel::cloud_only : FileLabel::single_copy;
        break;
      case Read::Outcome::failed:
        f.label = FileLabel::failed;
        break;
    }
  }
  std::sort(index.begin(), index.end(), [&reads](std::uint32_t a, std::uint32_t b) {
    int c = std::memcmp(reads[a].hash.data(), reads[b].hash.data(), sizeof(Hash));
    // Ties on the hash fall back to the candidate number, so each run of equal hashes stays in
    // candidate order.
    return c != 0 ? c < 0 : a < b;
  });

  std::vector<std::vector<std::uint32_t>> groups;
  for (std::size_t i = 0; i < index.size();) {
    std::size_t j = i + 1;
    while (j < index.size() && reads[index[j]].hash == reads[index[i]].hash) ++j;
    // Only runs of two or more equal hashes form a group. Its members are stored as file-table
    // positions, not candidate numbers.
    if (j - i >= 2) {
      std::vector<std::uint32_t> group;
      group.reserve(j - i);
      for (std::size_t k = i; k < j; ++k) group.push_back(candidates.positions[index[k]]);
      groups.push_back(std::move(group));
    }
    i = j;
  }
  // Within a group the positions ascend and the groups are disjoint, so this sort orders groups by
  // their first file's position. group_at numbers follow that order.
  std::sort(groups.begin(), groups.end());
  for (std::size_t g = 0; g < groups.size(); ++g)
    for (std::uint32_t p : groups[g]) {
      files[p].label = FileLabel::duplicate;
      files[p].group_at = static_cast<std::uint32_t>(g);
    }
  return groups;
}

}  // namespace qm
