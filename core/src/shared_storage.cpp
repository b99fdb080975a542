// How much storage the extra copies of each set of identical files really
// take: a hard link or a clone holds no bytes of its own, so removing it
// frees nothing.
#include "shared_storage.h"

#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "qm/platform.h"

namespace qm {

namespace {

bool by_address(const platform::Extent& a, const platform::Extent& b) { return a.physical < b.physical; }

// Bytes of `mine` (sorted by address) that lie in `held` (sorted, merged),
// counting only what lies inside the first `size` bytes of the file.
std::uint64_t overlap(std::vector<platform::Extent> mine, const std::vector<platform::Extent>& held,
                      std::uint64_t size) {
  std::sort(mine.begin(), mine.end(), by_address);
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
void hold(std::vector<platform::Extent>& held, std::vector<platform::Extent> more) {
  std::sort(more.begin(), more.end(), by_address);
  std::vector<platform::Extent> all;
  all.reserve(held.size() + more.size());
  std::merge(held.begin(), held.end(), more.begin(), more.end(), std::back_inserter(all), by_address);
  held.clear();
  for (const platform::Extent& e : all) {
    if (!held.empty() && e.physical <= held.back().physical + held.back().length) {
      std::uint64_t end = std::max(held.back().physical + held.back().length, e.physical + e.length);
      held.back().length = end - held.back().physical;
    } else {
      held.push_back({0, e.physical, e.length});
    }
  }
}

}  // namespace

SharedStorage measure_storage(const std::vector<ScannedFile>& files,
                              const std::vector<std::vector<std::uint32_t>>& groups,
                              const std::function<int(std::uint32_t)>& open_file, std::int64_t settled_before,
                              const std::atomic<bool>& stop) {
  SharedStorage out;
  out.extra_bytes.reserve(groups.size());
  // Devices whose file system was seen to keep every file's storage its own:
  // their files need not be opened again, each would count whole.
  std::vector<std::uint32_t> unshared_devices;
  auto never_shared = [&unshared_devices](std::uint32_t dev) {
    return std::find(unshared_devices.begin(), unshared_devices.end(), dev) != unshared_devices.end();
  };
  for (const auto& group : groups) {
    // The distinct files of the set (device, inode), and so the devices that
    // hold two different ones: only there can storage be shared.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> distinct;
    for (std::uint32_t p : group)
      if (files[p].ino != 0) distinct.emplace_back(files[p].dev, files[p].ino);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::vector<std::uint32_t> shared_devices;
    for (std::size_t i = 1; i < distinct.size(); ++i)
      if (distinct[i].first == distinct[i - 1].first &&
          (shared_devices.empty() || shared_devices.back() != distinct[i].first))
        shared_devices.push_back(distinct[i].first);
    auto needs_extents = [&](const ScannedFile& f) {
      return !f.package && f.ino != 0 && !never_shared(f.dev) && f.mtime_ns < settled_before &&
             f.ctime_ns < settled_before && !stop.load(std::memory_order_relaxed) &&
             std::find(shared_devices.begin(), shared_devices.end(), f.dev) != shared_devices.end();
    };
    std::vector<bool> counted(distinct.size(), false);  // by position in `distinct`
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
      if (f.ino != 0) {
        auto at = std::lower_bound(distinct.begin(), distinct.end(), std::pair(f.dev, f.ino));
        auto i = static_cast<std::size_t>(at - distinct.begin());
        if (counted[i]) {
          out.shared_copies += 1;  // another path to a file already counted
          continue;
        }
        counted[i] = true;
      }
      std::optional<std::vector<platform::Extent>> mine;
      if (needs_extents(f)) {
        int fd = open_file(group[m]);
        if (fd >= 0) {
          if (!platform::may_share_storage(fd))
            unshared_devices.push_back(f.dev);
          else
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
      if (mine) hold(held_on(f.dev), std::move(*mine));
    }
    out.extra_bytes.push_back(extra);
  }
  return out;
}

}  // namespace qm
