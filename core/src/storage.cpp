// How much storage the extra copies of each set of identical files really
// take: a hard link or a clone holds no bytes of its own, so removing it
// frees nothing.
#include <unistd.h>

#include <algorithm>

#include "qm/platform.h"
#include "scan_steps.h"

namespace qm {

namespace {

// Bytes of `mine` (sorted by address) that lie in `held` (sorted, merged),
// counting only what lies inside the first `size` bytes of the file.
std::uint64_t overlap(std::vector<platform::Extent> mine, const std::vector<platform::Extent>& held,
                      std::uint64_t size) {
  std::sort(mine.begin(), mine.end(), [](const auto& a, const auto& b) { return a.physical < b.physical; });
  std::uint64_t shared = 0;
  std::size_t h = 0;
  for (const platform::Extent& e : mine) {
    if (e.logical >= size) continue;
    const std::uint64_t begin = e.physical, end = e.physical + std::min(e.length, size - e.logical);
    while (h < held.size() && held[h].physical + held[h].length <= begin) ++h;
    for (std::size_t k = h; k < held.size() && held[k].physical < end; ++k)
      shared += std::min(end, held[k].physical + held[k].length) - std::max(begin, held[k].physical);
  }
  return std::min(shared, size);
}

// Adds `more` to the sorted, merged list `held`.
void hold(std::vector<platform::Extent>& held, const std::vector<platform::Extent>& more) {
  held.insert(held.end(), more.begin(), more.end());
  std::sort(held.begin(), held.end(), [](const auto& a, const auto& b) { return a.physical < b.physical; });
  std::vector<platform::Extent> merged;
  for (const platform::Extent& e : held) {
    if (!merged.empty() && e.physical <= merged.back().physical + merged.back().length) {
      std::uint64_t end = std::max(merged.back().physical + merged.back().length, e.physical + e.length);
      merged.back().length = end - merged.back().physical;
    } else {
      merged.push_back({0, e.physical, e.length});
    }
  }
  held = std::move(merged);
}

}  // namespace

SharedStorage measure_storage(const std::vector<ScannedFile>& files,
                              const std::vector<std::vector<std::uint32_t>>& groups,
                              const std::function<int(std::uint32_t)>& open_file) {
  SharedStorage out;
  out.extra_bytes.reserve(groups.size());
  for (const auto& group : groups) {
    // Only members of one device can share storage; ask for extents only
    // where two different files of the set lie on the same device.
    auto needs_extents = [&](const ScannedFile& f) {
      if (f.package || f.ino == 0) return false;
      for (std::uint32_t p : group)
        if (files[p].dev == f.dev && !files[p].same_file(f)) return true;
      return false;
    };
    struct Held {
      std::uint32_t dev;
      std::vector<platform::Extent> extents;
    };
    std::vector<Held> held;
    auto held_on = [&held](std::uint32_t dev) -> std::vector<platform::Extent>& {
      for (Held& h : held)
        if (h.dev == dev) return h.extents;
      held.push_back({dev, {}});
      return held.back().extents;
    };

    std::uint64_t extra = 0;
    for (std::size_t m = 0; m < group.size(); ++m) {
      const ScannedFile& f = files[group[m]];
      bool seen = std::any_of(group.begin(), group.begin() + m, [&](std::uint32_t p) { return files[p].same_file(f); });
      if (seen) {
        out.shared_copies += 1;
        continue;
      }
      std::optional<std::vector<platform::Extent>> mine;
      if (needs_extents(f)) {
        int fd = open_file(group[m]);
        if (fd >= 0) {
          mine = platform::extents(fd);
          ::close(fd);
        }
      }
      if (m != 0) {
        std::uint64_t own = f.size;
        if (mine) own -= overlap(*mine, held_on(f.dev), f.size);
        extra += own;
        if (own == 0) out.shared_copies += 1;
      }
      if (mine) hold(held_on(f.dev), *mine);
    }
    out.extra_bytes.push_back(extra);
  }
  return out;
}

}  // namespace qm
