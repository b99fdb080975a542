// BLAKE3 of a file, or of a package directory read as one stream of its files.
#include "qm/hash.h"

#include <blake3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "qm/fd.h"
#include "qm/path.h"
#include "qm/platform.h"
#include "qm/skip.h"
#include "qm/text.h"

namespace qm {
namespace {

std::unique_ptr<char[]> new_buffer() {
  return std::make_unique<char[]>(read_buffer_size);  // value-initialised: zero-filled
}

IoError os_error(int e) { return {e, std::error_code(e, std::generic_category()).message()}; }

std::unexpected<IoError> fail_os(int e) { return std::unexpected(os_error(e)); }

// Not OS errors, so never taken for a refused download.
std::unexpected<IoError> changed() {
  return std::unexpected(IoError{0, "it is no longer the regular file of the size that was listed"});
}
std::unexpected<IoError> stopped() { return std::unexpected(IoError{0, "the scan was stopped"}); }

using platform::Fd;

bool stop_set(const std::atomic<bool>* stop) { return stop != nullptr && stop->load(std::memory_order_relaxed); }

// Opens `path` relative to `dir` in pieces that each fit PATH_MAX, so a file
// the walk reached below a very deep folder can still be read. With
// `beneath`, no component is followed through a link.
int open_long(int dir, std::string_view path, bool beneath, int flags) {
  auto open_one = [beneath](int at, const char* p, int f) {
    return beneath ? platform::open_beneath(at, p, f) : platform::openat_read(at, p, f);
  };
  Fd held;
  int at = dir;
  while (path.size() >= PATH_MAX) {
    std::size_t cut = path.rfind('/', PATH_MAX - 1);
    if (cut == std::string_view::npos || cut == 0) {
      errno = ENAMETOOLONG;
      return -1;
    }
    std::string head(path.substr(0, cut));
    int fd = open_one(at, head.c_str(), O_DIRECTORY);
    if (fd < 0) return -1;
    held = Fd(fd);
    at = fd;
    path.remove_prefix(cut + 1);
  }
  return open_one(at, std::string(path).c_str(), flags);
}

// BLAKE3 finds the processor's features on first use and keeps them in a
// plain global; finding them once here, before workers hash side by side,
// keeps them from racing on it.
void start(blake3_hasher& hasher) {
  static const bool features_known = [] {
    blake3_hasher probe;
    blake3_hasher_init(&probe);
    std::uint8_t out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&probe, out, BLAKE3_OUT_LEN);
    return true;
  }();
  (void)features_known;
  blake3_hasher_init(&hasher);
}

Hash finish(const blake3_hasher& hasher) {
  static_assert(BLAKE3_OUT_LEN == sizeof(Hash));
  Hash out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

// Adds exactly `size` bytes of the open file; a file that ends sooner has
// changed since it was measured. The stop flag is looked at before every
// block, so a stop ends even a read of many gigabytes at once.
// `w`, when given, brings the stop flag and hears of each block read.
std::expected<void, IoError> feed_fd(int fd, std::uint64_t size, blake3_hasher& hasher, char* buffer,
                                     const Wanted* w) {
  const std::atomic<bool>* stop = w != nullptr ? w->stop : nullptr;
  while (size > 0) {
    if (stop_set(stop)) return stopped();
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, read_buffer_size));
    ssize_t n = ::read(fd, buffer, want);
    if (n == 0) return changed();
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_os(errno);
    }
    blake3_hasher_update(&hasher, buffer, static_cast<std::size_t>(n));
    size -= static_cast<std::uint64_t>(n);
    if (w != nullptr && w->on_read != nullptr) (*w->on_read)(*w, static_cast<std::uint64_t>(n));
  }
  return {};
}

// The size of an open file that must be regular, and of `expected` size when given.
std::expected<std::uint64_t, IoError> regular_size(int fd, std::optional<std::uint64_t> expected) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail_os(errno);
  if (!S_ISREG(st.st_mode)) return changed();
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (expected && *expected != size) return changed();
  return size;
}

// A problem of the walk itself: it carries the text, never an OS error number,
// so a folder that cannot be listed is never taken for a cloud-only file.
std::unexpected<IoError> walk_error(std::string_view package, const std::string& rel, int e) {
  std::string where = rel.empty() ? std::string(package) : path::join(package, rel);
  return std::unexpected(IoError{0, "could not list " + text::lossy(where) + ": " +
                                        std::error_code(e, std::generic_category()).message()});
}

// The names in an open folder, "." and ".." left out, in ascending byte order.
bool sorted_names(int dirfd, std::vector<std::string>& out) {
  std::string names;
  std::vector<platform::DirItem> items;
  if (!platform::list_dir(dirfd, names, items)) return false;
  out.clear();
  out.reserve(items.size());
  for (const platform::DirItem& item : items) out.emplace_back(names.data() + item.name_at);
  std::sort(out.begin(), out.end());  // std::string compares as unsigned bytes
  return true;
}

void add_file_header(blake3_hasher& hasher, const std::string& rel, std::uint64_t size) {
  std::string text = text::lossy(rel);
  text.push_back('\0');
  for (int i = 0; i < 8; ++i) text.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
  blake3_hasher_update(&hasher, text.data(), text.size());
}

struct Folder {
  Fd fd;                           // open for the whole visit: each folder is opened once
  std::string rel;                 // its path below the package, "" or ending in "/"
  std::vector<std::string> names;  // its entries, sorted
  std::size_t next = 0;
};

// Hashes the tree of the open package folder `root` (which stays the
// caller's) from an explicit stack, so depth costs neither the call stack
// nor repeated lookups; a tree deeper than the open-file limit fails.
// `total` receives the sum of the sizes of the files read.
std::expected<void, IoError> hash_tree(int root, std::string_view package, blake3_hasher& hasher, char* buffer,
                                       const Wanted* w, std::uint64_t& total) {
  const std::atomic<bool>* stop = w != nullptr ? w->stop : nullptr;
  std::vector<Folder> stack;
  stack.push_back(Folder{Fd(::fcntl(root, F_DUPFD_CLOEXEC, 0)), "", {}, 0});
  if (stack.back().fd.fd < 0) return walk_error(package, "", errno);
  if (!sorted_names(stack.back().fd.fd, stack.back().names)) return walk_error(package, "", errno);

  while (!stack.empty()) {
    if (stop_set(stop)) return stopped();
    Folder& top = stack.back();
    if (top.next == top.names.size()) {
      stack.pop_back();
      continue;
    }
    const std::string& name = top.names[top.next++];
    std::string rel = top.rel + name;
    int dirfd = top.fd.fd;

    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_os(errno);
    if (S_ISDIR(st.st_mode)) {
      int fd = platform::openat_read(dirfd, name.c_str(), O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
      if (fd < 0) return walk_error(package, rel, errno);
      Folder inner{Fd(fd), rel + "/", {}, 0};
      if (!sorted_names(fd, inner.names)) return walk_error(package, rel, errno);
      stack.push_back(std::move(inner));  // `top` is not used past this point
      continue;
    }
    // Links, devices and the like carry no content of the package.
    if (!S_ISREG(st.st_mode) || package_ignores(name)) continue;
    auto size = static_cast<std::uint64_t>(st.st_size);
    add_file_header(hasher, rel, size);
    Fd file(platform::openat_read(dirfd, name.c_str(), O_NOFOLLOW | O_NONBLOCK));
    if (file.fd < 0) return fail_os(errno);
    struct stat now;
    if (::fstat(file.fd, &now) != 0) return fail_os(errno);
    if (!S_ISREG(now.st_mode) || now.st_dev != st.st_dev || now.st_ino != st.st_ino) return changed();
    if (auto fed = feed_fd(file.fd, size, hasher, buffer, w); !fed) return fed;
    total += size;
  }
  return {};
}

std::expected<Hash, IoError> read_wanted(const Wanted& w, char* buffer) {
  quiet();
  if (auto allowed = no_downloads(); !allowed) return std::unexpected(allowed.error());
  blake3_hasher hasher;
  start(hasher);
  // Never blocks: a pipe put in a file's place opens at once and is then refused.
  Fd fd(open_long(w.dir, w.path, w.beneath, O_NONBLOCK | (w.package ? O_DIRECTORY : 0)));
  if (fd.fd < 0) return w.package ? walk_error(w.path, "", errno) : fail_os(errno);
  if (w.package) {
    std::uint64_t total = 0;
    if (auto fed = hash_tree(fd.fd, w.path, hasher, buffer, &w, total); !fed)
      return std::unexpected(fed.error());
    if (w.size && total != *w.size) return changed();
    return finish(hasher);
  }
  auto size = regular_size(fd.fd, w.size);
  if (!size) return std::unexpected(size.error());
  if (auto fed = feed_fd(fd.fd, *size, hasher, buffer, &w); !fed) return std::unexpected(fed.error());
  return finish(hasher);
}

}  // namespace

void to_hex(const Hash& hash, char (&out)[64]) {
  for (std::size_t i = 0; i < hash.size(); ++i) {
    out[2 * i] = text::hex_digits[hash[i] >> 4];
    out[2 * i + 1] = text::hex_digits[hash[i] & 15];
  }
}

std::string to_hex(const Hash& hash) { return text::to_hex(hash); }

std::optional<Hash> from_hex(std::string_view text) {
  Hash hash{};
  if (!text::from_hex(text, hash)) return std::nullopt;
  return hash;
}

namespace {

Read as_read(const std::expected<Hash, IoError>& hashed) {
  if (hashed) return Read::hashed(*hashed);
  // EDEADLK is how the system refuses a read that would download a cloud-only file.
  return hashed.error().os_error == EDEADLK ? Read::cloud_only() : Read::failed();
}

bool batchable(const Wanted& w) {
  return !w.package && w.beneath && w.dir >= 0 && w.size && *w.size <= small_file_size && !w.path.empty() &&
         w.path.size() < PATH_MAX && w.path.find('\0') == std::string_view::npos;
}

}  // namespace

void read_candidates(std::span<const Wanted> wanted, std::span<Read> out, char* buffer) {
  quiet();
  bool batching = static_cast<bool>(no_downloads());
  std::array<platform::SmallRead, platform::small_read_batch> batch;
  std::array<std::size_t, platform::small_read_batch> at;
  std::string names;  // the batch's paths, each ended by a NUL
  std::size_t i = 0;
  while (i < wanted.size()) {
    const Wanted& w = wanted[i];
    if (!batching || !batchable(w) || stop_set(w.stop)) {
      out[i] = read_candidate(w, buffer);
      ++i;
      continue;
    }
    // The next run of small files, as many as fit the buffer.
    std::size_t count = 0, used = 0;
    names.clear();
    for (; i < wanted.size() && count < batch.size(); ++i) {
      const Wanted& s = wanted[i];
      if (!batchable(s)) break;
      if (used + *s.size > read_buffer_size) break;
      at[count] = names.size();
      names.append(s.path);
      names.push_back('\0');
      batch[count] = platform::SmallRead{s.dir, nullptr, *s.size, buffer + used, false};
      used += *s.size;
      ++count;
    }
    for (std::size_t k = 0; k < count; ++k) batch[k].path = names.data() + at[k];
    std::size_t first = i - count;
    if (!platform::read_small(batch.data(), count)) batching = false;
    for (std::size_t k = 0; k < count; ++k) {
      if (!batch[k].done) continue;
      blake3_hasher hasher;
      start(hasher);
      blake3_hasher_update(&hasher, batch[k].into, static_cast<std::size_t>(batch[k].size));
      out[first + k] = Read::hashed(finish(hasher));
    }
    // The rest the plain way, now that the buffer is free again.
    for (std::size_t k = 0; k < count; ++k)
      if (!batch[k].done) out[first + k] = read_candidate(wanted[first + k], buffer);
  }
}

int open_wanted(const Wanted& wanted, int flags) { return open_long(wanted.dir, wanted.path, wanted.beneath, flags); }

Read read_candidate(const Wanted& wanted, char* buffer) { return as_read(read_wanted(wanted, buffer)); }

Read read_candidate(const std::string& path, bool package) {
  return read_candidate(path, package, new_buffer().get());
}

std::expected<Hash, IoError> read_path(const std::string& path, bool package) {
  return read_wanted(Wanted{AT_FDCWD, path, false, package, std::nullopt, nullptr}, new_buffer().get());
}

Read read_candidate(const std::string& path, bool package, char* buffer) {
  return read_candidate(Wanted{AT_FDCWD, path, false, package, std::nullopt, nullptr}, buffer);
}

}  // namespace qm
