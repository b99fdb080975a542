#include "qm/walk.h"

#include <dirent.h>  // DT_* entry types
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "qm/fd.h"
#include "qm/iopolicy.h"
#include "qm/path.h"
#include "qm/platform.h"
#include "qm/text.h"
#include "walk_notes.h"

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
      std::string rel = joined(name, marker);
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
    } else if (type == DT_REG && !package_ignores(name)) {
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
      : source(s), stop(flag), progress(callback), listed(heard), leave_out(out != nullptr && !out->empty() ? out : nullptr) {
    if (leave_out != nullptr) stats.excluded.assign(leave_out->rules.rules.size(), 0);
  }

  const Source& source;
  const std::atomic<bool>& stop;
  const WalkProgress& progress;
  const ListedFn* listed;
  const LeaveOut* leave_out;  // null when there is nothing to leave out
  WalkStats stats;
  std::string path;  // the folder being listed; grows and shrinks with the walk
  bool stopped = false;
  std::vector<std::unique_ptr<Listing>> listings;  // one per depth, reused
  WalkNotes notes;  // the files listed so far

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

  std::string child_path(std::string_view name) const { return joined(path, name); }

  // Lists a file of the folder at `path`; `st` is its own information, when
  // the walk read it.
  void list(std::string_view name, std::uint64_t size, bool cloud_only, bool package, FileKind kind,
            const struct stat* st) {
    std::size_t n = notes.note(path, name, size, cloud_only, package, kind, st);
    if (listed != nullptr) {
      auto at = [this](std::size_t index) { return notes.listed(index); };
      auto path_of = [this](std::size_t index) { return notes.path(index); };
      (*listed)(n - 1, ListedFiles{at, path_of});
    }
    if (n % 1000 == 0 && progress) progress(n);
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
    std::uint32_t outer_notes;  // what the notes take back on leaving it
  };
  std::vector<Frame> frames;

  // Goes into the open folder at `path`, whose listing is read.
  void enter(Fd&& dir, Listing& listing, std::uint64_t depth, std::size_t path_mark) {
    frames.push_back(Frame{std::move(dir), &listing, depth, 0, path_mark, notes.open_folder()});
  }

  // Leaves the innermost folder.
  void leave() {
    Frame& frame = frames.back();
    if (frame.listing->failed) error(path, frame.listing->error);
    notes.close_folder(frame.outer_notes);
    path.resize(frame.path_mark);
    frames.pop_back();
  }

  // Hands the listed files to `sink`, the listings freed first.
  void finish(const WalkSink& sink) {
    listings.clear();
    notes.hand_on(sink);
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
    append_name(path, name);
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
    // The person's rules: what they match is neither opened nor listed, not even
    // looked into as the skip rules below may do.
    if (leave_out != nullptr && !leave_out->rules.empty()) {
      const int rule = leave_out->rules.match(name, is_dir, [&] { return child_path(name); });
      if (rule >= 0) {
        ++stats.excluded[static_cast<std::size_t>(rule)];
        return;
      }
    }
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
    if (is_dir && leave_out != nullptr && !leave_out->ids.empty() && left_out(fd, name, have_st ? &st : nullptr)) {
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

LeaveOut LeaveOut::of(const std::vector<std::string>& paths, std::vector<ExcludeRule> rules) {
  LeaveOut out;
  out.rules = Exclusions::of(std::move(rules));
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

}  // namespace qm
