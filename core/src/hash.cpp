// BLAKE3 of a file, or of a package directory read as one stream of its files.
#include "qm/hash.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <system_error>
#include <vector>

#include "qm/path.h"
#include "qm/platform.h"
#include "qm/text.h"

namespace qm {
namespace {

// Open folders a package walk keeps at once; deeper ones are reopened on the way back.
constexpr std::size_t max_open_dirs = 32;

std::unique_ptr<char[]> new_buffer() {
  return std::make_unique<char[]>(read_buffer_size);  // value-initialised: zero-filled
}

IoError os_error(int e) { return {e, std::error_code(e, std::generic_category()).message()}; }

std::unexpected<IoError> fail_os(int e) { return std::unexpected(os_error(e)); }

std::string finish(const blake3_hasher& hasher) {
  static constexpr char digits[] = "0123456789abcdef";
  std::uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, out, BLAKE3_OUT_LEN);
  std::string hex(2 * BLAKE3_OUT_LEN, '0');
  for (std::size_t i = 0; i < BLAKE3_OUT_LEN; ++i) {
    hex[2 * i] = digits[out[i] >> 4];
    hex[2 * i + 1] = digits[out[i] & 15];
  }
  return hex;
}

std::expected<void, IoError> feed_fd(int fd, blake3_hasher& hasher, char* buffer) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, read_buffer_size);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_os(errno);
    }
    blake3_hasher_update(&hasher, buffer, static_cast<std::size_t>(n));
  }
}

std::expected<void, IoError> feed_at(int dirfd, const char* name, int flags, blake3_hasher& hasher,
                                     char* buffer) {
  int fd = platform::openat_read(dirfd, name, flags);
  if (fd < 0) return fail_os(errno);
  auto fed = feed_fd(fd, hasher, buffer);
  ::close(fd);
  return fed;
}

// A problem of the walk itself: it carries the text, never an OS error number,
// so a folder that cannot be listed is never taken for a cloud-only file.
std::unexpected<IoError> walk_error(const std::string& package, const std::string& rel, int e) {
  std::string where = rel.empty() ? package : path::join(package, rel);
  return std::unexpected(IoError{0, "could not list " + text::lossy(where) + ": " +
                                        std::error_code(e, std::generic_category()).message()});
}

// The names in an open folder, "." and ".." left out, in ascending byte order.
std::expected<std::vector<std::string>, int> sorted_names(int dirfd) {
  int own = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    int e = errno;
    ::close(own);
    return std::unexpected(e);
  }
  std::vector<std::string> names;
  int e = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      e = errno;
      break;
    }
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  if (e != 0) return std::unexpected(e);
  std::sort(names.begin(), names.end());  // std::string compares as unsigned bytes
  return names;
}

void add_file_header(blake3_hasher& hasher, const std::string& rel, std::uint64_t size) {
  std::string text = text::lossy(rel);
  text.push_back('\0');
  for (int i = 0; i < 8; ++i) text.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
  blake3_hasher_update(&hasher, text.data(), text.size());
}

struct Folder {
  std::string name;                // its own name ("" for the package itself)
  std::string rel;                 // its path below the package, "" or ending in "/"
  std::vector<std::string> names;  // its entries, sorted
  std::size_t next = 0;
  int fd = -1;                     // -1 while closed to spare descriptors
};

struct Walk {
  const std::string& package;
  std::vector<Folder> stack;
  std::size_t open = 0;

  ~Walk() {
    for (Folder& f : stack)
      if (f.fd >= 0) ::close(f.fd);
  }

  void spare_descriptors() {
    for (std::size_t i = 1; open >= max_open_dirs && i + 1 < stack.size(); ++i)
      if (stack[i].fd >= 0) {
        ::close(stack[i].fd);
        stack[i].fd = -1;
        --open;
      }
  }

  // Opens a closed folder again from its nearest open ancestor, never following a link.
  std::expected<int, IoError> fd_of(std::size_t k) {
    if (stack[k].fd >= 0) return stack[k].fd;
    std::size_t j = k;
    while (stack[j].fd < 0) --j;  // the package itself is always open
    int cur = stack[j].fd;
    for (std::size_t i = j + 1; i <= k; ++i) {
      int fd = platform::openat_read(cur, stack[i].name.c_str(), O_DIRECTORY | O_NOFOLLOW);
      int e = errno;
      if (i > j + 1) ::close(cur);
      if (fd < 0) return walk_error(package, stack[i].rel, e);
      cur = fd;
    }
    stack[k].fd = cur;
    ++open;
    return cur;
  }
};

}  // namespace

std::expected<void, IoError> feed(const std::string& path, blake3_hasher& hasher, char* buffer) {
  return feed_at(AT_FDCWD, path.c_str(), 0, hasher, buffer);
}

std::expected<std::string, IoError> hash_file(const std::string& path) {
  return hash_file(path, new_buffer().get());
}

std::expected<std::string, IoError> hash_file(const std::string& path, char* buffer) {
  quiet();
  if (auto allowed = no_downloads(); !allowed) return std::unexpected(allowed.error());
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  if (auto fed = feed(path, hasher, buffer); !fed) return std::unexpected(fed.error());
  return finish(hasher);
}

std::expected<std::string, IoError> hash_package(const std::string& path) {
  return hash_package(path, new_buffer().get());
}

std::expected<std::string, IoError> hash_package(const std::string& path, char* buffer) {
  quiet();
  if (auto allowed = no_downloads(); !allowed) return std::unexpected(allowed.error());
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);

  // The package path itself is followed when it is a link.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return walk_error(path, "", errno);
  if (S_ISREG(st.st_mode)) {
    add_file_header(hasher, "", static_cast<std::uint64_t>(st.st_size));
    if (auto fed = feed(path, hasher, buffer); !fed) return std::unexpected(fed.error());
    return finish(hasher);
  }
  if (!S_ISDIR(st.st_mode)) return finish(hasher);

  Walk walk{path, {}, 0};
  int root = platform::open_read(path.c_str(), O_DIRECTORY);
  if (root < 0) return walk_error(path, "", errno);
  walk.stack.push_back(Folder{"", "", {}, 0, root});
  walk.open = 1;
  auto names = sorted_names(root);
  if (!names) return walk_error(path, "", names.error());
  walk.stack.back().names = std::move(*names);

  while (!walk.stack.empty()) {
    std::size_t k = walk.stack.size() - 1;
    if (walk.stack[k].next == walk.stack[k].names.size()) {
      if (walk.stack[k].fd >= 0) {
        ::close(walk.stack[k].fd);
        --walk.open;
      }
      walk.stack.pop_back();
      continue;
    }
    auto dirfd = walk.fd_of(k);
    if (!dirfd) return std::unexpected(dirfd.error());
    const std::string& name = walk.stack[k].names[walk.stack[k].next++];
    std::string rel = walk.stack[k].rel + name;

    if (::fstatat(*dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_os(errno);
    if (S_ISDIR(st.st_mode)) {
      int fd = platform::openat_read(*dirfd, name.c_str(), O_DIRECTORY | O_NOFOLLOW);
      if (fd < 0) return walk_error(path, rel, errno);
      Folder folder{name, rel + "/", {}, 0, fd};
      ++walk.open;
      names = sorted_names(fd);
      walk.stack.push_back(std::move(folder));
      if (!names) return walk_error(path, rel, names.error());
      walk.stack.back().names = std::move(*names);
      walk.spare_descriptors();
      continue;
    }
    // Links, devices and the like carry no content of the package; Finder's
    // view settings are not content either.
    if (!S_ISREG(st.st_mode) || name == ".DS_Store") continue;
    add_file_header(hasher, rel, static_cast<std::uint64_t>(st.st_size));
    if (auto fed = feed_at(*dirfd, name.c_str(), O_NOFOLLOW, hasher, buffer); !fed)
      return std::unexpected(fed.error());
  }
  return finish(hasher);
}

Read read_candidate(const std::string& path, bool package) {
  return read_candidate(path, package, new_buffer().get());
}

Read read_candidate(const std::string& path, bool package, char* buffer) {
  auto hashed = package ? hash_package(path, buffer) : hash_file(path, buffer);
  if (hashed) return Read::hashed(std::move(*hashed));
  // EDEADLK is how the system refuses a read that would download a cloud-only file.
  return hashed.error().os_error == EDEADLK ? Read::cloud_only() : Read::failed();
}

}  // namespace qm
