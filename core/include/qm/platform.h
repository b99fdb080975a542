// The platform layer: each macOS facility the engine relies on, keeping its
// macOS meaning, answered with the nearest real equivalent of this system.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

// HOME when it is set, not empty, absolute and not the root folder itself.
std::optional<std::string> home_dir();

// The computer's name: the pretty host name when the system has one, else the
// host name; "This Mac" when neither gives text. Runs the lookup every call.
std::string computer_name();

// One entry of the mount table (the stand-in for getfsstat's statfs records).
struct Mount {
  std::string point;       // mount point, octal escapes of the table decoded
  std::string type;        // file-system type name, FUSE subtypes kept ("fuse.sshfs")
  bool read_only = false;  // MNT_RDONLY
  bool local = true;       // MNT_LOCAL: not a network file system
  bool dont_browse = false;// MNT_DONTBROWSE: hidden from file managers (x-gvfs-hide)
};

// The mounts of a mount table in its order; an unreadable table gives none.
std::vector<Mount> mounts(const char* table = "/proc/self/mounts");

// The absolute form of `p` with every link, "." and ".." resolved
// (realpath); none when that fails (an empty path always does) or `p` holds a
// NUL byte, which never names a file.
std::optional<std::string> real_path(const std::string& p);

// True when `p` is a folder, links followed; false for a path with a NUL byte.
bool is_folder(const std::string& p);

// True when the canonical path `p` names a regular file or a folder, checked
// on a descriptor opened without following a link, whose own path is still
// `p`: a file swapped for a link, a FIFO or a device since `p` was resolved
// gives false.
bool file_or_folder_at(const std::string& p);

// The file-system type name of the mount holding `path` (statfs's
// f_fstypename); none when the path or the table cannot be read.
std::optional<std::string> fs_type_name(const std::string& path,
                                        const char* table = "/proc/self/mounts");

// True for file systems that download each file they read (FUSE and DFS),
// by the type name of their mount.
bool is_fuse(std::string_view type_name);

// Folders whose direct children are mounted drives: "/Volumes", and on Linux
// "/media/<login>", "/run/media/<login>" and "/mnt".
const std::vector<std::string>& volume_roots();

// When `p` is exactly a volume root plus one normal name, that name.
std::optional<std::string_view> drive_name(std::string_view p);

// True when `p` lies at or below one of the volume roots.
bool under_volume_root(std::string_view p);

// Per-thread switch: stop access-time updates on files this thread reads
// (setiopolicy_np ATIME_UPDATES_OFF; on Linux, O_NOATIME on every open).
void atime_updates_off();

// Per-thread switch: never materialise dataless files (setiopolicy_np
// MATERIALIZE_DATALESS_FILES_OFF). Returns 0 when the system accepted it.
int dataless_downloads_off();

// open/openat for reading with O_CLOEXEC, adding O_NOATIME when this thread
// switched access-time updates off (falling back where the kernel refuses it).
int open_read(const char* path, int flags);
int openat_read(int dirfd, const char* name, int flags);

// openat_read of `rel` below the open folder `dirfd`, where no component may
// be a symbolic link nor lead outside the folder (O_NOFOLLOW_ANY on macOS;
// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS here, component by
// component on kernels without it). `rel` must fit in PATH_MAX.
int open_beneath(int dirfd, const char* rel, int flags);

// One small file to read whole: `path` below the open folder `dir`, opened
// as open_beneath opens it (no link followed, non-blocking), NUL-terminated
// and shorter than PATH_MAX.
struct SmallRead {
  int dir = -1;
  const char* path = nullptr;
  std::uint64_t size = 0;  // it must still be a regular file of exactly this size
  char* into = nullptr;    // room for `size` bytes
  bool done = false;       // set when all `size` bytes are in `into`
};

// Reads each file of `files` whole, many per system call where the system
// can batch them (io_uring here; none on macOS). A file not done is left for
// the caller to read its own way, which decides what went wrong: nothing is
// concluded from a failure here. False when no batching was possible at all
// (the kernel or a sandbox refuses io_uring, or QM_NO_IO_URING is set).
// At most 64 files a call.
inline constexpr std::size_t small_read_batch = 64;
bool read_small(SmallRead* files, std::size_t count);

// Files and folders this thread opened with access-time updates on although
// it had switched them off: Linux allows O_NOATIME only to a file's owner.
// A running count for the thread; never reset.
std::uint64_t atime_fallbacks();

// One entry of a folder listing: where its name starts in the listing's
// names, and its d_type (DT_UNKNOWN when the file system does not say).
struct DirItem {
  std::size_t name_at;
  unsigned char type;
};

// Appends the whole listing of the open folder `fd` ("." and ".." left out)
// in the order the system lists it, each name followed by a NUL in `names`
// (readdir; on Linux getdents64 straight into one large buffer). False when
// the listing failed partway; what was read until then stays.
bool list_dir(int fd, std::string& names, std::vector<DirItem>& items);

// The dataless bit (0x40000000) of a file's own flags word.
bool is_dataless(const struct stat& st);

// Where a stretch of a file's data lies in its file system's storage.
struct Extent {
  std::uint64_t logical = 0;   // offset in the file
  std::uint64_t physical = 0;  // address in the file system's storage
  std::uint64_t length = 0;
};

// The stretches of the open regular file `fd` whose place in storage is
// known, ordered by offset: two files whose stretches meet share that
// storage (clones; cp --reflink). Stretches not yet written out, stored
// inline, compressed or at no known place are left out, so they never look
// shared. None when the file system cannot say (tmpfs, network file
// systems). Linux: FIEMAP, without asking the file system to write out what
// the file's writers left in memory: ask only about a file unchanged for
// longer than unwritten_data_ns(), whose stretches are where they stay.
// Not built here: on the Mac, getattrlist's ATTR_CMNEXT_CLONEID names a
// file's clone family and ATTR_CMNEXT_PRIVATESIZE the bytes no other file
// shares; a Mac build answers with one stretch per family, of the shared size.
std::optional<std::vector<Extent>> extents(int fd);

// True when the volume holding the open file `fd` can give two files the same
// storage (clones), so that asking each file where its data lies may find
// some shared. Linux: btrfs and XFS (made with reflink by default since
// xfsprogs 5.1; one made without only costs the asking).
// Not built here: on the Mac, APFS clones, so it answers true there.
bool may_share_storage(int fd);

// How long, in nanoseconds, data written to a file may stay in memory before
// the system writes it out and its stretches take their final places.
// Linux: vm.dirty_expire_centisecs plus vm.dirty_writeback_centisecs.
// Not built here: on the Mac the clone family does not move with unwritten
// data, so it answers 0 there.
std::int64_t unwritten_data_ns();

// Makes the whole pages inside [data, data + size) present at once, contents
// unchanged, before a large fresh block is filled: one call instead of one
// page fault per page (MADV_POPULATE_WRITE where the kernel has it). Only a
// speed-up; a refusal changes nothing.
void prefault(void* data, std::size_t size);

// Blocks of memory the process frees go back to the system at once, so a
// long scan's peak is what it holds, not what it once held. Linux: glibc
// otherwise raises its threshold for that as large blocks are freed and keeps
// up to 128 KiB at the top of each heap; both are fixed here. Call once, at
// the start of a program.
// Not built here: the Mac's allocator returns large blocks by itself.
void return_freed_memory();

// A name of the volume holding the open file `fd` that stays the same when
// the volume is unmounted and mounted again, at another place or on another
// device number, given only for file systems that keep inode numbers and
// times across remounts and stamp times finely (here ext2/3/4, XFS, btrfs
// and F2FS). None for any other: FAT and exFAT make inode numbers up at each
// mount, FUSE file systems may, network file systems report the server's
// times. Linux: the file system's UUID (FS_IOC_GETFSUUID), else statfs's
// f_fsid, which these file systems derive from it, else (a file system made
// without a UUID) the device number.
// Not built here: on the Mac, getattrlist's ATTR_VOL_UUID, for APFS and HFS+.
std::optional<std::string> volume_id(int fd);

// ---- Words for the person where the Mac and this system differ ----

// The sentence refusing a scan of places that all keep Quillmoor out
// (`names` not empty). Linux: "The permissions of NAME keep Quillmoor out. To
// count it, give your user permission to read it, then scan again."
// Not built here: on the Mac, "macOS keeps NAME private. To count it, turn on
// Full Disk Access for Quillmoor, then reopen Quillmoor."
std::string blocked_places(const std::vector<std::string>& names);

// Why folders inside a place could not be read, when the system refused
// them, to follow "Some folders could not be read". Linux: ", because their
// permissions keep Quillmoor out". Not built here: on the Mac, ", because
// macOS keeps them private".
std::string_view kept_out_because();

// What the person can do about folders the system refused. Linux: "Give your
// user permission to read them, then scan again." Not built here: on the
// Mac, "Turn on Full Disk Access for Quillmoor, then reopen it and scan again."
std::string_view kept_out_advice();

// The machine as the sentences name it: Linux "this computer". Not built
// here: on the Mac, "this Mac".
std::string_view this_computer();

// The folders of the home folder where applications keep their data, which
// the home folder's walk leaves out, and the note that says so ({} for the
// place's name). Linux: none by name (they are hidden folders, which every
// walk leaves out), and "In {}, the hidden folders were skipped. Applications
// keep their data there (.cache, .local, .config), and cloud folders are
// sources of their own." Not built here: on the Mac, Applications and
// Library, and "In {}, the Library and Applications folders were skipped.
// Apps keep their data there, and cloud folders are sources of their own."
const std::vector<std::string_view>& home_app_folders();
std::string_view home_skipped_note();

// Online processors; 0 when unknown.
unsigned online_processors();

// The reverse-DNS identifier of the application; names its data folder.
inline constexpr std::string_view bundle_id = "app.quillmoor.Quillmoor";

// The application's own data folder (Application Support/<bundle id>; on Linux
// $XDG_DATA_HOME/<bundle id>, or ~/.local/share/<bundle id>). None without a home.
std::optional<std::string> app_data_dir();

}  // namespace qm::platform
