// The Linux side of the platform layer.
#include "qm/platform.h"
#include "qm/fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <mntent.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <liburing.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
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

bool is_fuse(std::string_view type_name) {
  std::string lower = text::ascii_lower(type_name);
  return lower.find("fuse") != std::string::npos || lower.starts_with("dfs");
}

std::optional<std::string> real_path(const std::string& p) {
  if (p.find('\0') != std::string::npos) return std::nullopt;
  char* real = realpath(p.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string out(real);
  free(real);
  return out;
}

bool is_folder(const std::string& p) {
  struct stat st;
  return p.find('\0') == std::string::npos && stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool file_or_folder_at(const std::string& p) {
  if (p.find('\0') != std::string::npos || !p.starts_with('/')) return false;
  // O_PATH: neither read permission nor a FIFO's writer is needed to look.
  Fd fd(::open(p.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) return false;
  struct stat st;
  if (::fstat(fd.fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return false;
  std::optional<std::string> at = real_path("/proc/self/fd/" + std::to_string(fd.fd));
  return at && *at == p;
}

std::optional<std::string> fs_type_name(const std::string& p, const char* table) {
  std::optional<std::string> real = real_path(p);
  if (!real) return std::nullopt;
  const std::string& target = *real;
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

namespace {

// One io_uring per reading thread, made at its first batch and closed when
// the thread ends. `usable` stays false where the kernel refuses it.
struct Ring {
  io_uring ring{};
  bool tried = false;
  bool usable = false;

  bool ready() {
    if (tried) return usable;
    tried = true;
    // Cheapest first: completions handled only when this thread waits for them.
    for (unsigned flags : {IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN, 0u}) {
      if (io_uring_queue_init(static_cast<unsigned>(small_read_batch), &ring, flags) == 0) {
        usable = true;
        break;
      }
    }
    if (!usable) return false;
    io_uring_probe* probe = io_uring_get_probe_ring(&ring);
    bool ops = probe != nullptr && io_uring_opcode_supported(probe, IORING_OP_OPENAT2) &&
               io_uring_opcode_supported(probe, IORING_OP_READ) && io_uring_opcode_supported(probe, IORING_OP_CLOSE);
    if (probe != nullptr) io_uring_free_probe(probe);
    if (!ops) drop();
    return usable;
  }

  void drop() {
    if (usable) io_uring_queue_exit(&ring);
    usable = false;
  }

  // Submits the `queued` requests and stores each result at its user_data
  // in `res` (`slots` entries, -ECANCELED until a result comes). False when
  // the ring failed; it is then given up for this thread.
  bool run(unsigned queued, unsigned slots, int* res) {
    for (unsigned i = 0; i < slots; ++i) res[i] = -ECANCELED;
    int submitted = io_uring_submit_and_wait(&ring, queued);
    while (submitted == -EINTR) submitted = io_uring_submit_and_wait(&ring, queued);
    if (submitted < 0) submitted = 0;  // the kernel took none of them
    for (int got = 0; got < submitted;) {
      io_uring_cqe* cqe = nullptr;
      int e = io_uring_wait_cqe(&ring, &cqe);
      if (e == -EINTR) continue;
      if (e < 0) {
        drop();  // completions lost: never reuse this ring
        return false;
      }
      auto at = static_cast<std::size_t>(io_uring_cqe_get_data64(cqe));
      if (at < slots) res[at] = cqe->res;
      io_uring_cqe_seen(&ring, cqe);
      ++got;
    }
    if (static_cast<unsigned>(submitted) != queued) {
      drop();
      return false;
    }
    return true;
  }

  ~Ring() { drop(); }
};

thread_local Ring ring;

bool batching_refused() {
  const char* off = getenv("QM_NO_IO_URING");
  return off != nullptr && off[0] != 0 && std::strcmp(off, "0") != 0;
}

}  // namespace

// A ring read answers its byte count in an int and takes an unsigned length:
// anything larger is left to plain reads (batches only hold small files anyway).
constexpr std::uint64_t largest_ring_read = 1u << 30;

// Three submissions a batch: the opens, then the reads of the files fstat
// found unchanged, then the closes. A read cannot be linked to its open
// because the type and size must be checked in between: nothing else may be
// read from a pipe or device put in a file's place.
bool read_small(SmallRead* files, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) files[i].done = false;
  if (count == 0) return true;
  if (count > small_read_batch || batching_refused() || !have_openat2() || !ring.ready()) return false;

  std::array<open_how, small_read_batch> how{};
  std::array<int, small_read_batch> fd, res;
  const auto n = static_cast<unsigned>(count);
  for (unsigned i = 0; i < n; ++i) {
    how[i].flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (atime_off ? O_NOATIME : 0);
    how[i].resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    io_uring_sqe* sqe = io_uring_get_sqe(&ring.ring);
    io_uring_prep_openat2(sqe, files[i].dir, files[i].path, &how[i]);
    io_uring_sqe_set_data64(sqe, i);
  }
  if (!ring.run(n, n, fd.data())) {
    for (unsigned i = 0; i < n; ++i)
      if (fd[i] >= 0) close(fd[i]);
    return true;  // the caller reads them all its own way
  }

  // A file that refused O_NOATIME, raced a rename or failed otherwise is
  // left to the caller, which retries and counts it the usual way.
  unsigned reads = 0;
  for (unsigned i = 0; i < n; ++i) {
    if (fd[i] < 0) continue;
    struct stat st;
    if (fstat(fd[i], &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != files[i].size ||
        files[i].size > largest_ring_read)
      continue;
    if (files[i].size == 0) {
      files[i].done = true;
      continue;
    }
    io_uring_sqe* sqe = io_uring_get_sqe(&ring.ring);
    io_uring_prep_read(sqe, fd[i], files[i].into, static_cast<unsigned>(files[i].size), 0);
    io_uring_sqe_set_data64(sqe, i);
    ++reads;
  }
  if (reads > 0 && ring.run(reads, n, res.data())) {
    for (unsigned i = 0; i < n; ++i) {
      if (res[i] == -ECANCELED) continue;  // not read in this batch
      // A file not yet in memory answers EAGAIN (it was opened non-blocking);
      // it and a short read are finished with plain reads, as a plain read
      // of a regular file would wait for the disk.
      if (res[i] < 0 && res[i] != -EAGAIN) continue;
      std::uint64_t have = res[i] > 0 ? static_cast<std::uint64_t>(res[i]) : 0;
      while (have < files[i].size) {
        ssize_t r = pread(fd[i], files[i].into + have, files[i].size - have, static_cast<off_t>(have));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        have += static_cast<std::uint64_t>(r);
      }
      files[i].done = have == files[i].size;
    }
  }

  unsigned closes = 0;
  for (unsigned i = 0; i < n; ++i) {
    if (fd[i] < 0) continue;
    if (!ring.usable) {
      close(fd[i]);
      continue;
    }
    io_uring_sqe* sqe = io_uring_get_sqe(&ring.ring);
    io_uring_prep_close(sqe, fd[i]);
    io_uring_sqe_set_data64(sqe, closes++);
  }
  // Should the ring fail here, an unanswered close may still have happened:
  // closing again could close another thread's new file, so those stay open.
  if (closes > 0) ring.run(closes, closes, res.data());
  return true;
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

std::optional<std::vector<Extent>> extents(int fd) {
  constexpr std::uint32_t per_call = 256;
  constexpr std::uint32_t unplaced = FIEMAP_EXTENT_UNKNOWN | FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_ENCODED |
                                     FIEMAP_EXTENT_DATA_ENCRYPTED | FIEMAP_EXTENT_NOT_ALIGNED |
                                     FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_DATA_TAIL;
  std::vector<std::uint64_t> space((sizeof(fiemap) + per_call * sizeof(fiemap_extent)) / sizeof(std::uint64_t) + 1);
  auto* map = reinterpret_cast<fiemap*>(space.data());
  std::vector<Extent> out;
  std::uint64_t from = 0;
  // A file in more stretches than one call holds takes further calls.
  for (;;) {
    std::memset(map, 0, sizeof(fiemap));
    map->fm_start = from;
    map->fm_length = FIEMAP_MAX_OFFSET - from;
    map->fm_extent_count = per_call;
    // No FIEMAP_FLAG_SYNC: it would make the file system write out the data
    // other programs are still writing to this file, under its lock. The
    // caller asks only about files unchanged for longer than data stays
    // unwritten, whose places on the disk are settled.
    map->fm_flags = 0;
    if (ioctl(fd, FS_IOC_FIEMAP, map) != 0) return std::nullopt;
    if (map->fm_mapped_extents == 0) return out;
    bool last = false;
    const std::uint64_t before = from;
    for (std::uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
      const fiemap_extent& e = map->fm_extents[i];
      if ((e.fe_flags & unplaced) == 0 && e.fe_length != 0) out.push_back({e.fe_logical, e.fe_physical, e.fe_length});
      if (e.fe_flags & FIEMAP_EXTENT_LAST) last = true;
      from = std::max<std::uint64_t>(from, e.fe_logical + e.fe_length);
    }
    if (last || map->fm_mapped_extents < per_call || from <= before) return out;
  }
}

bool may_share_storage(int fd) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x9123683E:  // btrfs
    case 0x58465342:  // XFS
      return true;
    default:
      return false;
  }
}

namespace {

std::optional<std::int64_t> centiseconds_in(const char* file) {
  std::ifstream in(file);
  std::int64_t value = 0;
  if (!(in >> value) || value < 0 || value > 100 * 3600 * 24) return std::nullopt;
  return value;
}

}  // namespace

std::int64_t unwritten_data_ns() {
  // The kernel's own defaults when the settings cannot be read: 30 s, then
  // up to 5 s until the flusher runs.
  std::int64_t expire = centiseconds_in("/proc/sys/vm/dirty_expire_centisecs").value_or(3000);
  std::int64_t interval = centiseconds_in("/proc/sys/vm/dirty_writeback_centisecs").value_or(500);
  return (expire + interval) * 10'000'000;
}

void Fd::reset(int f) noexcept {
  if (fd >= 0) close(fd);
  fd = f;
}

void return_freed_memory() {
  // Fixing either value turns off glibc's raising of both.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

void prefault(void* data, std::size_t size) {
  // The smallest page Linux uses on any processor it runs on; larger pages
  // only leave a little of each end unpopulated, to be faulted in as usual.
  constexpr std::uintptr_t page = 4096;
  auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
  // Kernels before 5.14 refuse the advice; the pages then come one fault at a time.
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

std::optional<std::string> volume_id(int fd) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return std::nullopt;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // XFS
    case 0x9123683E:  // btrfs
    case 0xF2F52010:  // F2FS
      break;
    default:
      return std::nullopt;
  }
  // Kernel headers older than 6.5 lack it.
  struct FsUuid {
    std::uint8_t len;
    std::uint8_t uuid[16];
  } id{};
  constexpr unsigned long get_fs_uuid = _IOR(0x15, 0, FsUuid);
  std::string out;
  bool named = ioctl(fd, get_fs_uuid, &id) == 0 && id.len > 0 && id.len <= sizeof id.uuid &&
               std::any_of(id.uuid, id.uuid + id.len, [](std::uint8_t b) { return b != 0; });
  if (named) {
    out = "uuid:";
    return out + text::to_hex(std::span<const std::uint8_t>(id.uuid, id.len));
  }
  int words[2];
  static_assert(sizeof words == sizeof fs.f_fsid);
  std::memcpy(words, &fs.f_fsid, sizeof words);
  if (words[0] != 0 || words[1] != 0)
    return "fsid:" + std::to_string(static_cast<unsigned>(words[0])) + ":" + std::to_string(static_cast<unsigned>(words[1]));
  // A file system made without a UUID: its device number, which stays while
  // the disk stays where it is.
  struct stat st;
  if (fstat(fd, &st) != 0) return std::nullopt;
  return "dev:" + std::to_string(static_cast<std::uint64_t>(st.st_dev));
}

unsigned online_processors() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 0;
}

// Linux has no privacy switch: what keeps a folder shut is its permissions.
std::string blocked_places(const std::vector<std::string>& names) {
  std::string listed;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) listed += i + 1 == names.size() ? " and " : ", ";
    listed += names[i];
  }
  std::string_view it = names.size() == 1 ? "it" : "them";
  return "The permissions of " + listed + " keep Quillmoor out. To count " + std::string(it) +
         ", give your user permission to read " + std::string(it) + ", then scan again.";
}

std::string_view kept_out_because() { return ", because their permissions keep Quillmoor out"; }

std::string_view kept_out_advice() { return "Give your user permission to read them, then scan again."; }

std::string_view this_computer() { return "this computer"; }

const std::vector<std::string_view>& home_app_folders() {
  static const std::vector<std::string_view> none;
  return none;
}

std::string_view home_skipped_note() {
  return "In {}, the hidden folders were skipped. Applications keep their data there (.cache, .local, .config), and "
         "cloud folders are sources of their own.";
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
