// How the scan reaches the files it reads: each source's root held open, the
// digest cache and the volumes of its keys. Shared by the scan's own reads and
// the reads beside the walk.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qm/digest_cache.h"
#include "qm/fd.h"
#include "qm/function_ref.h"
#include "qm/hash.h"
#include "qm/platform.h"
#include "qm/scanned_file.h"
#include "qm/source.h"
#include "qm/walk.h"

namespace qm {

// A source's scan root, held open while its files are read: every file is
// opened relative to it, without following a link below it, however long
// its path (the walk did not follow links there either).
struct ReadRoot {
  std::string prefix;  // the root as the walk wrote it at the start of each path
  platform::Fd fd;

  static ReadRoot open(const Source& source) {
    ReadRoot r;
    r.prefix = source.scan_root();
    while (r.prefix.size() > 1 && r.prefix.back() == '/') r.prefix.pop_back();
    r.fd.reset(platform::open_read(r.prefix.c_str(), O_DIRECTORY));  // followed, as the walk does
    if (!r.prefix.ends_with('/')) r.prefix += '/';
    return r;
  }

  Wanted wanted(std::string_view path) const {
    Wanted w;
    if (path.size() > prefix.size() && path.starts_with(prefix)) {
      w.dir = fd.fd;  // when the root could not be opened again, its files fail to open too
      w.path = path.substr(prefix.size());
      w.beneath = true;
    } else {
      w.path = path;  // a scan root that is itself a file, followed like the walk follows it
    }
    return w;
  }

  // The read of listed file `f`, checked against what the walk saw of it.
  Wanted wanted(const ScannedFile& f, const std::atomic<bool>& stop,
                const FunctionRef<void(const Wanted&, std::uint64_t)>& on_read) const {
    Wanted w = wanted(f.path);
    w.package = f.package;
    w.size = f.size;
    w.stop = &stop;
    w.on_read = &on_read;
    return w;
  }
};

// Opens a listed file for asking where its data lies, when it is still the
// regular file the walk saw; -1 otherwise.
inline int open_same(const Wanted& wanted, const ScannedFile& f) {
  int fd = open_wanted(wanted, O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != f.ino || st.st_dev != f.dev) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// ---- The digest cache ------------------------------------------------------

// Packages are read whole every time: a change deep inside one leaves its
// folder's times as they were.
inline bool cacheable(const ScannedFile& f) { return !f.package && f.ino != 0; }

inline DigestKey key_of(const ScannedFile& f, std::string_view volume) {
  return {volume, f.ino, f.size, f.mtime_ns, f.ctime_ns};
}

// The volume name of each device the candidates lie on, asked once per
// device of a file on it; none where the cache cannot be trusted.
struct Volumes {
  std::vector<std::pair<std::uint32_t, std::optional<std::string>>> known;

  const std::string* of(const ScannedFile& f, const ReadRoot& root) {
    for (const auto& [dev, name] : known)
      if (dev == f.dev) return name ? &*name : nullptr;
    int fd = open_same(root.wanted(f.path), f);
    if (fd < 0) return nullptr;  // asked again with the next file of its device
    known.emplace_back(f.dev, platform::volume_id(fd));
    ::close(fd);
    return known.back().second ? &*known.back().second : nullptr;
  }
  const std::string* find(std::uint32_t dev) const {
    for (const auto& [d, name] : known)
      if (d == dev) return name ? &*name : nullptr;
    return nullptr;
  }
};

// The digest cache and the volumes of its keys, used by the early readers
// and the scan's own thread in turn.
struct CacheAccess {
  std::optional<DigestCache> cache;
  Volumes volumes;
  std::mutex lock;

  // Whether the cache may hold `f`'s digest; the caller holds `lock`.
  bool may_hold(const ScannedFile& f, const ReadRoot& root) {
    if (!cacheable(f) || cache->empty() || cache->damaged) return false;
    const std::string* volume = volumes.of(f, root);
    return volume && cache_may_hold(*cache, *volume, f.ino);
  }
};

// `path` kept where the record's owner keeps its paths.
inline ScannedFile scanned(std::uint32_t source, PathText path, const Listed& f) {
  // Device numbers fit 32 bits on Linux and the Mac; one that does not leaves the identity unknown.
  const bool fits = f.device <= UINT32_MAX;
  return ScannedFile{.path = path, .source_id = source, .size = f.size, .ino = fits ? f.inode : 0, .mtime_ns = f.mtime_ns,
                     .ctime_ns = f.ctime_ns, .dev = static_cast<std::uint32_t>(f.device),
                     .cloud_only = f.cloud_only, .package = f.package};
}

}  // namespace qm
