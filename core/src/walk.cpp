#include "qm/walk.h"

#include <dirent.h>  // DT_* entry types
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "qm/fd.h"
#include "qm/iopolicy.h"
#include "qm/path.h"
#include "qm/platform.h"
#include "qm/text.h"

namespace qm {

namespace {

using platform::Fd;

// One folder's entries, read in full before any of them is handled, so that
// the marker probes of the rules are answered from it without extra lookups.
struct Listing {
  std::string names;  // every name followed by a NUL
  std::vector<platform::DirItem> items;
  bool failed = false;  // the listing ended on an error
  int error = 0;        // its errno, when it did

  const char* name(const platform::DirItem& item) const { return names.data() + item.name_at; }

  const platform::DirItem* find(const char* wanted) const {
    for (const platform::DirItem& item : items)
      if (std::strcmp(name(item), wanted) == 0) return &item;
    return nullptr;
  }
};

void read_listing(int fd, Listing& out) {
  out.names.clear();
  out.items.clear();
  out.failed = !platform::list_dir(fd, out.names, out.items);
  out.error = out.failed ? errno : 0;
}

// The type of an entry from its own information.
unsigned char type_of(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISREG(st.st_mode)) return DT_REG;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  return DT_FIFO;  // any other kind of entry; the walk leaves them all out
}

// A folder inside `parent`, never reached through a link.
int open_folder_at(int parent, const char* name) {
  return platform::openat_read(parent, name, O_DIRECTORY | O_NOFOLLOW);
}

// Probes for one directory entry of an open folder. The entry is opened and
// listed on the first marker probe; the walk then goes on with that handle
// and listing when it keeps the entry. When it cannot be opened, the probes
// fall back to lookups relative to the parent.
struct DirProbe {
  int parent;
  const char* name;
  Listing& listing;
  Fd child;
  bool tried = false;
  bool looked = false;
  bool seen = false;
  int open_error = 0;  // errno of the open, when it failed
  struct stat own{};

  bool open() {
    if (!tried) {
      tried = true;
      child.fd = open_folder_at(parent, name);
      if (child.fd >= 0)
        read_listing(child.fd, listing);
      else
        open_error = errno;
    }
    return child.fd >= 0;
  }

  // The type of `marker` inside, following links; 0 when it does not exist.
  unsigned char inside(const char* marker) {
    struct stat st;
    if (open()) {
      if (!listing.failed) {
        const platform::DirItem* item = listing.find(marker);
        if (item == nullptr) return 0;
        if (item->type != DT_LNK && item->type != DT_UNKNOWN) return item->type;
      }
      if (fstatat(child.fd, marker, &st, 0) != 0) return 0;
    } else {
      std::string rel = std::string(name) + "/" + marker;
      if (fstatat(parent, rel.c_str(), &st, 0) != 0) return 0;
    }
    return type_of(st);
  }

  // The entry's own information, read once; false when it cannot be read.
  bool look() {
    if (!looked) {
      looked = true;
      seen = fstatat(parent, name, &own, AT_SYMLINK_NOFOLLOW) == 0;
    }
    return seen;
  }

  bool dataless() { return look() && platform::is_dataless(own); }
  bool exists(const char* marker) { return inside(marker) != 0; }

  // The rules' view of `marker` inside.
  Inside rules_inside(const char* marker) {
    switch (inside(marker)) {
      case 0: return Inside::missing;
      case DT_REG: return Inside::file;
      case DT_DIR: return Inside::folder;
      default: return Inside::other;
    }
  }
};

// Adds up the regular files of a package's tree; false on its first error,
// with errno telling why.
// The open folders are kept on an explicit stack, not the call stack, so a
// deep chain of folders inside a package ends at the limit of open files
// (the package then counts as unreadable), never in a crash.
bool package_size(int fd, const Listing& listing, std::uint64_t& total, bool& any_dataless) {
  if (listing.failed) {
    errno = listing.error;
    return false;
  }
  struct Level {
    Fd dir;  // not owned at the top: that folder is the caller's
    std::unique_ptr<Listing> own;
    const Listing* listing;
    std::size_t next = 0;
  };
  std::vector<Level> stack;
  stack.push_back(Level{Fd(), nullptr, &listing, 0});
  auto fd_of = [fd](const Level& level) { return level.dir.fd >= 0 ? level.dir.fd : fd; };
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next == top.listing->items.size()) {
      stack.pop_back();
      continue;
    }
    const platform::DirItem& item = top.listing->items[top.next++];
    int at = fd_of(top);
    const char* name = top.listing->name(item);
    unsigned char type = item.type;
    struct stat st;
    bool have_st = false;
    if (type == DT_UNKNOWN) {
      if (fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
      have_st = true;
      type = type_of(st);
    }
    if (type == DT_DIR) {
      Level inner{Fd(open_folder_at(at, name)), std::make_unique<Listing>(), nullptr, 0};
      if (inner.dir.fd < 0) return false;
      read_listing(inner.dir.fd, *inner.own);
      if (inner.own->failed) {
        errno = inner.own->error;
        return false;
      }
      inner.listing = inner.own.get();
      stack.push_back(std::move(inner));  // `top` and `name` are not used past this point
    } else if (type == DT_REG && std::strcmp(name, ".DS_Store") != 0) {
      if (!have_st && fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
      if (!S_ISREG(st.st_mode)) continue;
      total += static_cast<std::uint64_t>(st.st_size);
      any_dataless = any_dataless || platform::is_dataless(st);
    }
  }
  return true;
}

struct Walker {
  Walker(const Source& s, const std::atomic<bool>& flag, const WalkProgress& callback, const ListedFn* heard,
         const LeaveOut* out)
      : source(s), stop(flag), progress(callback), listed(heard), leave_out(out != nullptr && !out->empty() ? out : nullptr) {}

  const Source& source;
  const std::atomic<bool>& stop;
  const WalkProgress& progress;
  const ListedFn* listed;
  const LeaveOut* leave_out;  // null when there is nothing to leave out
  WalkStats stats;
  std::string path;  // the folder being listed; grows and shrinks with the walk
  bool stopped = false;
  std::vector<std::unique_ptr<Listing>> listings;  // one per depth, reused

  // Listed files are noted compactly while walking and handed on once, at
  // the end, when their number is known: growing a list of full records would
  // move and touch every one of them again and again. The notes are kept in
  // blocks, each freed once handed on, and a folder keeps its path and the
  // names of its listed files only, so the hand-over never holds the walk's
  // notes and the full records at once. The few devices of a walk are kept
  // once each.
  struct Noted {
    std::uint32_t folder;   // index in `folders`
    std::uint32_t device;   // index in `devices`
    std::uint32_t name_at;  // offset in the folder's names
    std::uint16_t name_size;
    FileKind kind;
    bool cloud_only : 1;
    bool package : 1;
    bool linked : 1;
    std::uint64_t size;
    std::uint64_t inode;
    std::int64_t mtime_ns;
    std::int64_t ctime_ns;
  };
  struct Folder {
    std::string path;
    std::string names;  // of its listed files, one after another
  };
  static constexpr std::uint32_t no_folder = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::size_t block_bits = 12;
  static constexpr std::size_t block_size = std::size_t{1} << block_bits;
  std::vector<std::unique_ptr<Noted[]>> blocks;
  std::size_t noted_count = 0;
  std::vector<Folder> folders;
  std::vector<std::uint64_t> devices;
  std::uint32_t device_now = 0;  // the index of the device seen last
  std::uint32_t folder_index = no_folder;  // of `path`, once it holds a listed file

  Noted& noted(std::size_t index) const { return blocks[index >> block_bits][index & (block_size - 1)]; }

  Listing& listing_at(std::uint64_t depth) {
    while (listings.size() <= depth) listings.push_back(std::make_unique<Listing>());
    return *listings[depth];
  }

  bool stop_requested() {
    if (stop.load(std::memory_order_relaxed)) stopped = true;
    return stopped;
  }

  // A path that could not be read: counted, and named while few are.
  void unreadable(std::string p, int err) {
    ++stats.unreadable;
    if (stats.unreadable_paths.size() < kept_unreadable) stats.unreadable_paths.push_back({std::move(p), err});
  }

  // An error of the traversal: counted, unless the scan is being stopped.
  void error(std::string p, int err) {
    if (!stop_requested()) unreadable(std::move(p), err);
  }

  // Whether the folder `name` of the open folder `fd` is one to leave out;
  // `st` is its own information when already read.
  bool left_out(int fd, const char* name, const struct stat* st) {
    const std::vector<std::string>& names = leave_out->names;
    if (std::find(names.begin(), names.end(), std::string_view(name)) == names.end()) return false;
    struct stat own;
    if (st == nullptr) {
      if (fstatat(fd, name, &own, AT_SYMLINK_NOFOLLOW) != 0) return false;
      st = &own;
    }
    std::pair<std::uint64_t, std::uint64_t> id{static_cast<std::uint64_t>(st->st_dev), static_cast<std::uint64_t>(st->st_ino)};
    return std::find(leave_out->ids.begin(), leave_out->ids.end(), id) != leave_out->ids.end();
  }

  std::string child_path(std::string_view name) const {
    std::string p;
    p.reserve(path.size() + 1 + name.size());
    p = path;
    if (p.empty() || p.back() != '/') p += '/';
    p += name;
    return p;
  }

  std::uint32_t device_index(std::uint64_t device) {
    if (device_now < devices.size() && devices[device_now] == device) return device_now;
    auto at = std::find(devices.begin(), devices.end(), device);
    if (at == devices.end()) at = devices.insert(at, device);
    device_now = static_cast<std::uint32_t>(at - devices.begin());
    return device_now;
  }

  // Lists a file of the folder at `path`; `st` is its own information, when
  // the walk read it.
  void list(std::string_view name, std::uint64_t size, bool cloud_only, bool package, FileKind kind,
            const struct stat* st) {
    // A folder whose names outgrow an offset goes on as a second entry of the same path.
    if (folder_index == no_folder ||
        folders[folder_index].names.size() + name.size() > std::numeric_limits<std::uint32_t>::max()) {
      folder_index = static_cast<std::uint32_t>(folders.size());
      folders.push_back(Folder{path, {}});
    }
    std::string& names = folders[folder_index].names;
    auto name_at = static_cast<std::uint32_t>(names.size());
    names.append(name);
    if ((noted_count & (block_size - 1)) == 0) {
      blocks.push_back(std::make_unique_for_overwrite<Noted[]>(block_size));
      platform::prefault(blocks.back().get(), block_size * sizeof(Noted));
    }
    std::uint32_t device = device_index(st != nullptr ? static_cast<std::uint64_t>(st->st_dev) : 0);
    std::uint64_t inode = st != nullptr ? static_cast<std::uint64_t>(st->st_ino) : 0;
    bool linked = st != nullptr && (st->st_nlink > 1 || S_ISDIR(st->st_mode));
    noted(noted_count) = Noted{folder_index, device, name_at, static_cast<std::uint16_t>(name.size()), kind,
                               cloud_only, package, linked, size, inode,
                               st != nullptr ? nanoseconds(st->st_mtim) : 0,
                               st != nullptr ? nanoseconds(st->st_ctim) : 0};
    std::uint64_t n = ++noted_count;
    if (listed != nullptr) {
      auto at = [this](std::size_t index) {
        const Noted& f = noted(index);
        return Listed{f.size, devices[f.device], f.inode, f.mtime_ns, f.ctime_ns, f.cloud_only, f.package, f.linked};
      };
      auto path_of = [this](std::size_t index) { return noted_path(noted(index)); };
      (*listed)(n - 1, ListedFiles{at, path_of});
    }
    if (n % 1000 == 0 && progress) progress(n);
  }

  std::string noted_path(const Noted& n) const {
    const Folder& folder = folders[n.folder];
    bool slash = folder.path.empty() || folder.path.back() != '/';
    std::string file_path;
    file_path.reserve(folder.path.size() + slash + n.name_size);
    file_path.append(folder.path);
    if (slash) file_path.push_back('/');
    file_path.append(folder.names, n.name_at, n.name_size);
    return file_path;
  }

  // The open folders from the scan root down to the one being listed. The
  // walk keeps them here rather than on the call stack, so a deep tree ends
  // at the limit of open files (counted as unreadable), never in a crash.
  struct Frame {
    Fd dir;
    Listing* listing;
    std::uint64_t depth;
    std::size_t next;           // the next entry of `listing` to handle
    std::size_t path_mark;      // the size of `path` outside this folder
    std::uint32_t outer_index;  // `folder_index` outside this folder
  };
  std::vector<Frame> frames;

  // Goes into the open folder at `path`, whose listing is read.
  void enter(Fd&& dir, Listing& listing, std::uint64_t depth, std::size_t path_mark) {
    frames.push_back(Frame{std::move(dir), &listing, depth, 0, path_mark, folder_index});
    folder_index = no_folder;
  }

  // Leaves the innermost folder.
  void leave() {
    Frame& frame = frames.back();
    if (frame.listing->failed) error(path, frame.listing->error);
    if (folder_index != no_folder) folders[folder_index].names.shrink_to_fit();
    folder_index = frame.outer_index;
    path.resize(frame.path_mark);
    frames.pop_back();
  }

  // Hands the noted files to `sink` in the order they were listed. A block
  // of notes and a folder's names go as soon as the last file in them has
  // been handed on, so they make room for the records being made.
  void finish(const WalkSink& sink) {
    listings.clear();
    std::vector<std::size_t> last(folders.size(), 0);
    for (std::size_t i = 0; i < noted_count; ++i) last[noted(i).folder] = i;
    sink.expect(noted_count);
    for (std::size_t i = 0; i < noted_count; ++i) {
      const Noted& n = noted(i);
      sink.take(WalkedFile{noted_path(n), n.size, devices[n.device], n.inode, n.mtime_ns, n.ctime_ns, n.kind,
                           n.cloud_only, n.package});
      if (last[n.folder] == i) std::string().swap(folders[n.folder].names);
      if (((i + 1) & (block_size - 1)) == 0) blocks[i >> block_bits].reset();
    }
    blocks.clear();
  }

  // A kept regular file. `st` is its own information when already read.
  void file(int parent, const char* name, const struct stat* st) {
    std::string_view own(name);
    bool placeholder = is_placeholder_name(own);
    std::string_view stands_for = placeholder ? own.substr(1, own.size() - 8) : own;
    std::string_view ext = path::name_extension(stands_for).value_or("");
    if (source.kind == SourceKind::google_takeout && text::ascii_iequal(ext, "json")) {
      ++stats.sidecars;
      return;
    }
    FileKind kind = file_kind(ext);
    if (placeholder) {
      list(stands_for, 0, true, false, kind, nullptr);  // the stub's own numbers are not the file's
      return;
    }
    struct stat own_st;
    if (st == nullptr) {
      if (fstatat(parent, name, &own_st, AT_SYMLINK_NOFOLLOW) != 0) {
        unreadable(child_path(name), errno);
        return;
      }
      st = &own_st;
    }
    if (!S_ISREG(st->st_mode)) return;  // replaced since it was listed
    bool cloud_only = platform::is_dataless(*st);
    auto size = static_cast<std::uint64_t>(st->st_size);
    if (size == 0 && !cloud_only) {
      ++stats.empty;
      return;
    }
    list(own, size, cloud_only, false, kind, st);
  }

  // A kept directory below the scan root: a package, or a folder to walk into.
  void directory(const char* name, DirProbe& probe, std::uint64_t depth) {
    if (std::optional<std::span<const char* const>> markers = package_markers(name)) {
      bool dataless = probe.dataless();
      bool is_package = true;
      if (!markers->empty() && !dataless) {
        is_package = false;
        for (const char* marker : *markers)
          if (probe.exists(marker)) {
            is_package = true;
            break;
          }
      }
      if (is_package) {
        FileKind kind = file_kind(path::name_extension(name).value_or(""));
        if (dataless) {
          list(name, 0, true, true, kind, probe.look() ? &probe.own : nullptr);
          return;
        }
        std::uint64_t total = 0;
        bool any_dataless = false;
        if (!probe.open()) {
          unreadable(child_path(name), probe.open_error);
          return;
        }
        if (!package_size(probe.child.fd, probe.listing, total, any_dataless)) {
          unreadable(child_path(name), errno);
          return;
        }
        if (total == 0 && !any_dataless) {
          ++stats.empty;
          return;
        }
        list(name, total, any_dataless, true, kind, probe.look() ? &probe.own : nullptr);
        return;
      }
    }
    if (!probe.open()) {
      error(child_path(name), probe.open_error);
      return;
    }
    std::size_t mark = path.size();
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    enter(std::move(probe.child), probe.listing, depth, mark);
  }

  // Handles one entry of the innermost open folder; a folder to walk into
  // becomes the innermost one.
  void entry(int fd, const char* name, unsigned char type, std::uint64_t depth) {
    struct stat st;
    bool have_st = false;
    if (type == DT_UNKNOWN) {
      if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        error(child_path(name), errno);
        return;
      }
      have_st = true;
      type = type_of(st);
    }
    bool is_dir = type == DT_DIR;
    DirProbe probe{fd, name, listing_at(depth), {}};
    auto dataless = [&probe] { return probe.dataless(); };
    auto inside = [&probe](const char* marker) { return probe.rules_inside(marker); };
    switch (skip(std::string_view(name), depth, is_dir, source.kind, SkipProbe{dataless, inside})) {
      case SkipVerdict::keep:
        break;
      case SkipVerdict::ignore:
        return;
      case SkipVerdict::junk:
        ++stats.junk;
        return;
      case SkipVerdict::software:
        ++stats.software_folders;
        return;
      case SkipVerdict::code_project:
        stats.code_projects.push_back(child_path(name));
        return;
      case SkipVerdict::photos_library:
        stats.photo_libraries.push_back(child_path(name));
        return;
    }
    if (is_dir && leave_out != nullptr && left_out(fd, name, have_st ? &st : nullptr)) {
      ++stats.left_out;
      return;
    }
    if (stop_requested()) return;
    if (is_dir)
      directory(name, probe, depth);
    else if (type == DT_REG)
      file(fd, name, have_st ? &st : nullptr);
  }

  // Depth first from the open scan root: each folder's entries in listing
  // order, a folder's contents right after the folder.
  void traverse() {
    while (!frames.empty() && !stopped) {
      Frame& top = frames.back();
      if (top.next == top.listing->items.size()) {
        leave();
        continue;
      }
      const platform::DirItem& item = top.listing->items[top.next++];
      entry(top.dir.fd, top.listing->name(item), item.type, top.depth + 1);
    }
    while (!frames.empty()) leave();  // after a stop
  }

  void run() {
    std::string root = source.scan_root();
    if (stop_requested()) return;  // the scan root is the first kept entry
    // The scan root is followed when it is a link.
    Fd dir;
    dir.fd = platform::open_read(root.c_str(), O_DIRECTORY);
    if (dir.fd < 0) {
      int err = errno;
      struct stat st;
      if (err == ENOTDIR && ::stat(root.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        // A scan root that is a file is listed as itself.
        path = path::parent(root).value_or("");
        std::string name(path::file_name(root).value_or(root));
        file(AT_FDCWD, name.c_str(), &st);
        return;
      }
      error(root, err);
      return;
    }
    path = root;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    Listing& listing = listing_at(0);
    read_listing(dir.fd, listing);
    enter(std::move(dir), listing, 0, path.size());
    traverse();
  }
};


}  // namespace

LeaveOut LeaveOut::of(const std::vector<std::string>& paths) {
  LeaveOut out;
  auto add_name = [&out](std::string_view p) {
    std::optional<std::string_view> name = path::file_name(p);
    if (name && std::find(out.names.begin(), out.names.end(), *name) == out.names.end()) out.names.emplace_back(*name);
  };
  for (const std::string& p : paths) {
    struct stat st;
    if (p.find('\0') != std::string::npos || ::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    out.ids.emplace_back(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
    // Reached through a link, the folder bears the name of its real path.
    add_name(p);
    if (std::optional<std::string> real = platform::real_path(p)) add_name(*real);
  }
  return out;
}

WalkStats walk(const Source& source, const std::atomic<bool>& stop, const WalkProgress& progress,
               const WalkSink& sink, const LeaveOut* leave_out) {
  quiet();
  Walker walker(source, stop, progress, sink.listed, leave_out);
  walker.run();
  walker.finish(sink);
  return std::move(walker.stats);
}

WalkResult walk(const Source& source, const std::atomic<bool>& stop, const WalkProgress& progress,
                const LeaveOut* leave_out) {
  WalkResult result;
  result.stats = walk_into(
      source, stop, progress, result.entries,
      [&source](WalkedFile&& f) {
        return FileEntry{std::move(f.path), source.id, f.size, f.device, f.inode, f.cloud_only, f.package, f.kind};
      },
      nullptr, leave_out);
  return result;
}

}  // namespace qm
