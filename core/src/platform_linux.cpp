// The Linux side of the platform layer.
#include "qm/platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <mntent.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>

#include "qm/path.h"
#include "qm/text.h"

namespace qm::platform {

std::optional<std::string> home_dir() {
  const char* home = getenv("HOME");
  if (home == nullptr || home[0] != '/') return std::nullopt;
  if (path::equal(home, "/")) return std::nullopt;
  return std::string(home);
}

static std::string pretty_host_name() {
  // What hostnamectl calls the pretty host name lives in /etc/machine-info.
  std::ifstream in("/etc/machine-info");
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    if (!line.starts_with(key)) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

std::string computer_name() {
  for (std::string candidate : {pretty_host_name(), std::string()}) {
    if (candidate.empty()) {
      std::array<char, HOST_NAME_MAX + 1> buf{};
      if (gethostname(buf.data(), buf.size() - 1) == 0) candidate = buf.data();
    }
    if (!text::is_utf8(candidate)) continue;
    std::string name = text::trim_white(candidate);
    if (!name.empty()) return name;
  }
  return "This Mac";
}

static bool network_type(std::string_view type) {
  static constexpr std::string_view network[] = {
      "nfs", "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs", "9p", "ceph", "glusterfs", "davfs",
      "fuse.sshfs", "fuse.rclone", "fuse.s3fs", "fuse.gcsfuse", "fuse.curlftpfs", "fuse.davfs2",
      "fuse.glusterfs", "fuse.cephfs", "fuse.smbnetfs", "fuse.goofys", "fuse.blobfuse"};
  for (auto n : network)
    if (type == n) return true;
  return false;
}

std::vector<Mount> mounts(const char* table) {
  std::vector<Mount> out;
  FILE* f = setmntent(table, "r");
  if (f == nullptr) return out;
  mntent ent;
  std::array<char, 8192> buf;
  while (getmntent_r(f, &ent, buf.data(), static_cast<int>(buf.size())) != nullptr) {
    Mount m;
    m.point = ent.mnt_dir;
    m.type = ent.mnt_type;
    m.read_only = hasmntopt(&ent, "ro") != nullptr;
    m.local = !network_type(m.type);
    m.dont_browse = hasmntopt(&ent, "x-gvfs-hide") != nullptr;
    out.push_back(std::move(m));
  }
  endmntent(f);
  return out;
}

std::optional<std::string> fs_type_name(const std::string& p, const char* table) {
  char* real = realpath(p.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string target(real);
  free(real);
  std::optional<std::string> type;
  std::size_t best = 0;
  for (const Mount& m : mounts(table)) {
    if (!path::starts_with(target, m.point)) continue;
    std::size_t depth = path::components(m.point).size();
    if (depth >= best) {  // a later mount on the same point hides the earlier one
      best = depth;
      type = m.type;
    }
  }
  return type;
}

static std::vector<std::string> make_volume_roots() {
  std::vector<std::string> roots{"/Volumes"};
  if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_name && pw->pw_name[0]) {
    roots.push_back(std::string("/media/") + pw->pw_name);
    roots.push_back(std::string("/run/media/") + pw->pw_name);
  }
  roots.push_back("/mnt");
  return roots;
}

const std::vector<std::string>& volume_roots() {
  static const std::vector<std::string> roots = make_volume_roots();
  return roots;
}

std::optional<std::string_view> drive_name(std::string_view p) {
  auto parts = path::components(p);
  for (const std::string& root : volume_roots()) {
    if (!path::starts_with(p, root)) continue;
    if (parts.size() == path::components(root).size() + 1 && parts.back().part == path::Part::normal)
      return parts.back().text;
  }
  return std::nullopt;
}

bool under_volume_root(std::string_view p) {
  for (const std::string& root : volume_roots())
    if (path::starts_with(p, root)) return true;
  return false;
}

static thread_local bool atime_off = false;
static thread_local std::uint64_t atime_fallback_count = 0;

void atime_updates_off() { atime_off = true; }

std::uint64_t atime_fallbacks() { return atime_fallback_count; }

// Linux has no dataless files, so there is nothing to refuse.
int dataless_downloads_off() { return 0; }

// Runs `open_with(flags)`, first with O_NOATIME when this thread asked for it:
// the kernel refuses that flag with EPERM to anyone but the file's owner.
template <class Open>
static int open_quietly(int flags, const Open& open_with) {
  flags |= O_RDONLY | O_CLOEXEC;
  if (atime_off) {
    int fd = open_with(flags | O_NOATIME);
    if (fd >= 0 || errno != EPERM) return fd;
    fd = open_with(flags);
    if (fd >= 0) ++atime_fallback_count;
    return fd;
  }
  return open_with(flags);
}

int open_read(const char* p, int flags) {
  return open_quietly(flags, [p](int f) { return open(p, f); });
}

int openat_read(int dirfd, const char* name, int flags) {
  return open_quietly(flags, [dirfd, name](int f) { return openat(dirfd, name, f); });
}

static int openat2_beneath(int dirfd, const char* rel, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  int fd;
  do fd = static_cast<int>(syscall(SYS_openat2, dirfd, rel, &how, sizeof how));
  while (fd < 0 && errno == EAGAIN);  // a rename elsewhere raced the lookup
  return fd;
}

// Without openat2: one component at a time, none of them followed.
static int open_each_beneath(int dirfd, const char* rel, int flags) {
  std::string_view rest(rel);
  int cur = dirfd;
  for (;;) {
    while (rest.starts_with('/')) rest.remove_prefix(1);
    std::size_t slash = rest.find('/');
    std::string name(rest.substr(0, slash));
    while (slash != std::string_view::npos && slash < rest.size() && rest[slash] == '/') ++slash;
    bool last = slash == std::string_view::npos || slash == rest.size();
    int fd;
    if (name.empty() || name == "." || name == "..") {
      errno = EXDEV;
      fd = -1;
    } else {
      fd = openat(cur, name.c_str(), last ? (flags | O_NOFOLLOW) : (O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW));
    }
    int e = errno;
    if (cur != dirfd) close(cur);
    if (fd < 0 || last) {
      errno = e;
      return fd;
    }
    cur = fd;
    rest.remove_prefix(slash);
  }
}

// Kernels before 5.6 lack openat2, and some container sandboxes refuse it
// with EPERM; one harmless call tells.
static bool have_openat2() {
  static const bool have = [] {
    int fd = openat2_beneath(AT_FDCWD, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
  }();
  return have;
}

int open_beneath(int dirfd, const char* rel, int flags) {
  return open_quietly(flags, [dirfd, rel](int f) {
    return have_openat2() ? openat2_beneath(dirfd, rel, f) : open_each_beneath(dirfd, rel, f);
  });
}

bool list_dir(int fd, std::string& names, std::vector<DirItem>& items) {
  alignas(8) char buf[65536];
  for (;;) {
    ssize_t n = getdents64(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* ent = reinterpret_cast<const dirent64*>(buf + at);
      at += ent->d_reclen;
      const char* name = ent->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      items.push_back({names.size(), ent->d_type});
      names.append(name, std::strlen(name) + 1);
    }
  }
}

bool is_dataless(const struct stat&) { return false; }

void prefault(void* data, std::size_t size) {
  constexpr std::uintptr_t page = 4096;
  auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
  // Kernels before 5.14 refuse the advice; the pages then come one fault at a time.
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

unsigned online_processors() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 0;
}

std::optional<std::string> app_data_dir() {
  const char* xdg = getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/') return path::join(xdg, bundle_id);
  std::optional<std::string> home = home_dir();
  if (!home) {
    if (const passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_dir && pw->pw_dir[0] == '/')
      home = pw->pw_dir;
  }
  if (!home) return std::nullopt;
  return path::join(path::join(*home, ".local/share"), bundle_id);
}

}  // namespace qm::platform
