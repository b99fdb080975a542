#include "qm/walk.h"

#include <dirent.h>  // DT_* entry types
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "qm/iopolicy.h"
#include "qm/path.h"
#include "qm/platform.h"
#include "qm/scanned_file.h"

namespace qm {

std::string_view to_text(FileKind kind) {
  static constexpr std::string_view texts[] = {"photo", "video", "document", "other"};
  return texts[static_cast<int>(kind)];
}

namespace {

struct KnownExtension {
  std::string_view ext;
  FileKind kind;
};

constexpr KnownExtension known_extensions[] = {
    {"jpg", FileKind::photo},      {"jpeg", FileKind::photo},     {"jpe", FileKind::photo},
    {"heic", FileKind::photo},     {"heif", FileKind::photo},     {"hif", FileKind::photo},
    {"png", FileKind::photo},      {"gif", FileKind::photo},      {"tif", FileKind::photo},
    {"tiff", FileKind::photo},     {"webp", FileKind::photo},     {"avif", FileKind::photo},
    {"bmp", FileKind::photo},      {"dng", FileKind::photo},      {"cr2", FileKind::photo},
    {"cr3", FileKind::photo},      {"nef", FileKind::photo},      {"arw", FileKind::photo},
    {"orf", FileKind::photo},      {"rw2", FileKind::photo},      {"raf", FileKind::photo},
    {"pef", FileKind::photo},      {"srw", FileKind::photo},      {"jp2", FileKind::photo},
    {"psd", FileKind::photo},
    {"mov", FileKind::video},      {"mp4", FileKind::video},      {"m4v", FileKind::video},
    {"avi", FileKind::video},      {"mkv", FileKind::video},      {"mts", FileKind::video},
    {"3gp", FileKind::video},      {"wmv", FileKind::video},      {"m2ts", FileKind::video},
    {"webm", FileKind::video},
    {"pdf", FileKind::document},   {"doc", FileKind::document},   {"dot", FileKind::document},
    {"odt", FileKind::document},   {"rtf", FileKind::document},   {"txt", FileKind::document},
    {"xls", FileKind::document},   {"csv", FileKind::document},   {"tsv", FileKind::document},
    {"ods", FileKind::document},   {"ppt", FileKind::document},   {"odp", FileKind::document},
    {"key", FileKind::document},   {"md", FileKind::document},    {"docx", FileKind::document},
    {"dotx", FileKind::document},  {"rtfd", FileKind::document},  {"xlsx", FileKind::document},
    {"xlsm", FileKind::document},  {"pptx", FileKind::document},  {"epub", FileKind::document},
    {"pages", FileKind::document}, {"scriv", FileKind::document}, {"numbers", FileKind::document},
};

constexpr std::size_t longest_extension = 7;  // "numbers"

}  // namespace

FileKind file_kind(std::string_view extension) {
  // Runs once per listed file: lower-case into a small buffer, no allocation.
  if (extension.empty() || extension.size() > longest_extension) return FileKind::other;
  char buf[longest_extension];
  for (std::size_t i = 0; i < extension.size(); ++i) {
    char c = extension[i];
    buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view lower(buf, extension.size());
  for (const KnownExtension& known : known_extensions)
    if (known.ext.size() == lower.size() && known.ext == lower) return known.kind;
  return FileKind::other;
}

// The walk and its skip rules.

namespace {

// ASCII case-insensitive equality against a lower-case literal.
bool ieq(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool one_of_ci(std::string_view s, std::initializer_list<std::string_view> lowers) {
  for (std::string_view l : lowers)
    if (ieq(s, l)) return true;
  return false;
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names)
    if (s == n) return true;
  return false;
}

// Marker names are probed as C strings, so they stay literals.
constexpr const char* iwork_markers[] = {"Index.zip",    "Index",        "Data",       "Metadata",
                                         "QuickLook",    "preview.jpg",  "buildVersionHistory.plist",
                                         "index.xml",    "index.xml.gz", "index.apxl", "index.apxl.gz"};
constexpr const char* rtfd_markers[] = {"TXT.rtf"};
constexpr const char* band_markers[] = {"Alternatives", "projectData", "Resources"};

struct PackageType {
  std::string_view ext;
  std::span<const char* const> markers;
};

constexpr PackageType package_types[] = {
    {"pages", iwork_markers},   {"numbers", iwork_markers},  {"key", iwork_markers},
    {"rtfd", rtfd_markers},     {"scriv", {}},               {"band", band_markers},
    {"logicx", {}},             {"fcpbundle", {}},           {"imovielibrary", {}},
    {"musiclibrary", {}},       {"tvlibrary", {}},           {"sparsebundle", {}},
    {"xcodeproj", {}},
};

// The package type of a directory name, by its extension; null when none.
const PackageType* package_type(std::string_view name) {
  std::optional<std::string_view> ext = path::name_extension(name);
  if (!ext) return nullptr;
  for (const PackageType& type : package_types)
    if (ieq(*ext, type.ext)) return &type;
  return nullptr;
}

bool has_extension(std::string_view name, std::string_view lower) {
  std::optional<std::string_view> ext = path::name_extension(name);
  return ext && ieq(*ext, lower);
}

bool software_extension(std::string_view name) {
  std::optional<std::string_view> ext = path::name_extension(name);
  return ext && one_of_ci(*ext, {"app", "appex", "bundle", "component", "framework", "kext", "mdimporter", "plugin",
                                 "prefpane", "qlgenerator", "saver", "xpc"});
}

bool is_placeholder_name(std::string_view name) {
  return name.size() >= 9 && name.front() == '.' && name.ends_with(".icloud");
}

// The skip rules, shared by the public `skip` (probing by path) and the walk
// (probing relative to open folders). A Probe answers, for the directory
// being judged: dataless() on its own information, and regular(m),
// directory(m), exists(m) for a name m inside it, following links.
// Names are only compared with ASCII texts, so the walk may pass the raw
// bytes of a name: they give the same verdict as its lossy text.
template <class Probe>
SkipVerdict judge(std::string_view name, std::uint64_t depth, bool is_dir, SourceKind kind, Probe& probe) {
  if (depth == 0) return SkipVerdict::keep;
  if (name.starts_with('.')) {
    if (is_dir) return SkipVerdict::ignore;
    return is_placeholder_name(name) ? SkipVerdict::keep : SkipVerdict::ignore;
  }
  if (!is_dir) {
    if (name.size() == 1) return SkipVerdict::keep;
    if (one_of(name, {"Icon\r", "Thumbs.db", "ehthumbs.db", "desktop.ini"})) return SkipVerdict::junk;
    if (name.starts_with("~$")) return SkipVerdict::junk;
    return SkipVerdict::keep;
  }
  if (one_of(name, {"System Volume Information", "$RECYCLE.BIN", "Backups.backupdb"})) return SkipVerdict::ignore;
  if (kind != SourceKind::apple_photos && has_extension(name, "photoslibrary")) return SkipVerdict::photos_library;
  if (depth == 1 && kind == SourceKind::this_mac && one_of(name, {"Applications", "Library"}))
    return SkipVerdict::ignore;
  if (software_extension(name)) return SkipVerdict::software;
  if (one_of(name, {"node_modules", "bower_components", "site-packages", "__pycache__"})) return SkipVerdict::software;
  // Looking inside a dataless package would download it.
  if (package_type(name) != nullptr && probe.dataless()) return SkipVerdict::keep;
  if (probe.regular("CACHEDIR.TAG") || probe.regular("pyvenv.cfg") || probe.directory("conda-meta"))
    return SkipVerdict::software;
  if (kind != SourceKind::this_mac) return SkipVerdict::keep;
  if (depth == 1 && one_of(name, {"Desktop", "Documents", "Downloads", "Movies", "Music", "Pictures", "Public"}))
    return SkipVerdict::keep;
  if (probe.exists(".git") || probe.exists(".svn") || probe.exists(".hg")) return SkipVerdict::code_project;
  return SkipVerdict::keep;
}

// Probes by full path, for callers that hold a path rather than an open folder.
struct PathProbe {
  const std::string& path;

  bool dataless() const {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && platform::is_dataless(st);
  }
  bool stat_inside(std::string_view marker, struct stat& st) const {
    return ::stat(path::join(path, marker).c_str(), &st) == 0;
  }
  bool regular(std::string_view marker) const {
    struct stat st;
    return stat_inside(marker, st) && S_ISREG(st.st_mode);
  }
  bool directory(std::string_view marker) const {
    struct stat st;
    return stat_inside(marker, st) && S_ISDIR(st.st_mode);
  }
  bool exists(std::string_view marker) const {
    struct stat st;
    return stat_inside(marker, st);
  }
};

// One folder's entries, read in full before any of them is handled, so that
// the marker probes of the rules are answered from it without extra lookups.
struct Listing {
  std::string names;  // every name followed by a NUL
  std::vector<platform::DirItem> items;
  bool failed = false;  // the listing ended on an error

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
}

// The type of an entry from its own information.
unsigned char type_of(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISREG(st.st_mode)) return DT_REG;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  return DT_FIFO;  // any other kind of entry; the walk leaves them all out
}

// An open folder that closes itself.
struct Dir {
  int fd = -1;
  Dir() = default;
  explicit Dir(int f) : fd(f) {}
  Dir(Dir&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Dir& operator=(Dir&&) = delete;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() {
    if (fd >= 0) close(fd);
  }
};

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
  Dir child;
  bool tried = false;

  bool open() {
    if (!tried) {
      tried = true;
      child.fd = open_folder_at(parent, name);
      if (child.fd >= 0) read_listing(child.fd, listing);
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

  bool dataless() {
    struct stat st;
    return fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && platform::is_dataless(st);
  }
  bool regular(const char* marker) { return inside(marker) == DT_REG; }
  bool directory(const char* marker) { return inside(marker) == DT_DIR; }
  bool exists(const char* marker) { return inside(marker) != 0; }
};

// Doubles the room of a growing buffer (at least `more` more) with its new
// pages made present in one go rather than one fault at a time.
template <class Buffer>
void grow(Buffer& buffer, std::size_t more) {
  std::size_t room = std::max<std::size_t>({4096, buffer.capacity() * 2, buffer.size() + more});
  buffer.reserve(room);
  platform::prefault(buffer.data(), room * sizeof(*buffer.data()));
}

// Adds up the regular files of a package's tree; false on its first error.
// The open folders are kept on an explicit stack, not the call stack, so a
// deep chain of folders inside a package ends at the limit of open files
// (the package then counts as unreadable), never in a crash.
bool package_size(int fd, const Listing& listing, std::uint64_t& total, bool& any_dataless) {
  if (listing.failed) return false;
  struct Level {
    Dir dir;  // not owned at the top: that folder is the caller's
    std::unique_ptr<Listing> own;
    const Listing* listing;
    std::size_t next = 0;
  };
  std::vector<Level> stack;
  stack.push_back(Level{Dir(), nullptr, &listing, 0});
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
      Level inner{Dir(open_folder_at(at, name)), std::make_unique<Listing>(), nullptr, 0};
      if (inner.dir.fd < 0) return false;
      read_listing(inner.dir.fd, *inner.own);
      if (inner.own->failed) return false;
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
  Walker(const Source& s, const std::atomic<bool>& flag, const WalkProgress& callback)
      : source(s), stop(flag), progress(callback) {}

  const Source& source;
  const std::atomic<bool>& stop;
  const WalkProgress& progress;
  WalkResult result;
  std::string path;  // the folder being listed; grows and shrinks with the walk
  bool stopped = false;
  std::vector<std::unique_ptr<Listing>> listings;  // one per depth, reused

  // Listed files are noted compactly while walking and become FileEntry
  // records once, at the end, in a list of the exact size: growing a list of
  // full records would move and touch every one of them again and again.
  // A folder that holds listed files keeps its path and its listing's names.
  struct Noted {
    std::uint32_t folder;  // index in `folders`
    std::uint16_t name_size;
    FileKind kind;
    bool cloud_only;
    bool package;
    std::size_t name_at;  // offset in the folder's names
    std::uint64_t size;
  };
  struct Folder {
    std::string path;
    std::string names;
  };
  static constexpr std::uint32_t no_folder = std::numeric_limits<std::uint32_t>::max();
  std::vector<Noted> noted;
  std::vector<Folder> folders;
  std::uint32_t folder_index = no_folder;  // of `path`, once it holds a listed file
  Listing* listing_now = nullptr;          // the listing of `path`; names point into it

  Listing& listing_at(std::uint64_t depth) {
    while (listings.size() <= depth) listings.push_back(std::make_unique<Listing>());
    return *listings[depth];
  }

  bool stop_requested() {
    if (stop.load(std::memory_order_relaxed)) stopped = true;
    return stopped;
  }

  // An error of the traversal: counted, unless the scan is being stopped.
  void error() {
    if (!stop_requested()) ++result.stats.unreadable;
  }

  std::string child_path(std::string_view name) const {
    std::string p;
    p.reserve(path.size() + 1 + name.size());
    p = path;
    if (p.empty() || p.back() != '/') p += '/';
    p += name;
    return p;
  }

  // Lists a file whose name lies in the names of `listing_now`.
  void list(std::string_view name, std::uint64_t size, bool cloud_only, bool package, FileKind kind) {
    if (folder_index == no_folder) {
      folder_index = static_cast<std::uint32_t>(folders.size());
      folders.push_back(Folder{path, {}});
    }
    if (noted.size() == noted.capacity()) grow(noted, 1);
    auto name_at = static_cast<std::size_t>(name.data() - listing_now->names.data());
    noted.push_back(Noted{folder_index, static_cast<std::uint16_t>(name.size()), kind, cloud_only, package, name_at,
                          size});
    std::uint64_t n = noted.size();
    if (n % 1000 == 0 && progress) progress(n);
  }

  // The open folders from the scan root down to the one being listed. The
  // walk keeps them here rather than on the call stack, so a deep tree ends
  // at the limit of open files (counted as unreadable), never in a crash.
  struct Frame {
    Dir dir;
    Listing* listing;
    std::uint64_t depth;
    std::size_t next;           // the next entry of `listing` to handle
    std::size_t path_mark;      // the size of `path` outside this folder
    std::uint32_t outer_index;  // `folder_index` outside this folder
    Listing* outer_listing;
  };
  std::vector<Frame> frames;

  // Goes into the open folder at `path`, whose listing is read.
  void enter(Dir&& dir, Listing& listing, std::uint64_t depth, std::size_t path_mark) {
    frames.push_back(Frame{std::move(dir), &listing, depth, 0, path_mark, folder_index, listing_now});
    folder_index = no_folder;
    listing_now = &listing;
  }

  // Leaves the innermost folder; its names stay with the noted files when it holds any.
  void leave() {
    Frame& frame = frames.back();
    if (frame.listing->failed) error();
    if (folder_index != no_folder) folders[folder_index].names = std::move(frame.listing->names);
    folder_index = frame.outer_index;
    listing_now = frame.outer_listing;
    path.resize(frame.path_mark);
    frames.pop_back();
  }

  // The noted files as records made by `make` (from the path and the note),
  // in the order they were listed, into `out`, grown once to its final size.
  template <class Record, class Make>
  void finish(std::vector<Record>& out, const Make& make) {
    std::size_t had = out.size();
    out.reserve(had + noted.size());
    platform::prefault(out.data() + had, noted.size() * sizeof(Record));
    for (const Noted& n : noted) {
      const Folder& folder = folders[n.folder];
      bool slash = folder.path.empty() || folder.path.back() != '/';
      std::string file_path;
      file_path.reserve(folder.path.size() + slash + n.name_size);
      file_path.append(folder.path);
      if (slash) file_path.push_back('/');
      file_path.append(folder.names, n.name_at, n.name_size);
      out.push_back(make(std::move(file_path), n));
    }
  }

  // A kept regular file. `st` is its own information when already read.
  void file(int parent, const char* name, const struct stat* st) {
    std::string_view own(name);
    bool placeholder = is_placeholder_name(own);
    std::string_view stands_for = placeholder ? own.substr(1, own.size() - 8) : own;
    std::string_view ext = path::name_extension(stands_for).value_or("");
    if (source.kind == SourceKind::google_takeout && ieq(ext, "json")) {
      ++result.stats.sidecars;
      return;
    }
    FileKind kind = file_kind(ext);
    if (placeholder) {
      list(stands_for, 0, true, false, kind);
      return;
    }
    struct stat own_st;
    if (st == nullptr) {
      if (fstatat(parent, name, &own_st, AT_SYMLINK_NOFOLLOW) != 0) {
        ++result.stats.unreadable;
        return;
      }
      st = &own_st;
    }
    if (!S_ISREG(st->st_mode)) return;  // replaced since it was listed
    bool cloud_only = platform::is_dataless(*st);
    auto size = static_cast<std::uint64_t>(st->st_size);
    if (size == 0 && !cloud_only) {
      ++result.stats.empty;
      return;
    }
    list(own, size, cloud_only, false, kind);
  }

  // A kept directory below the scan root: a package, or a folder to walk into.
  void directory(const char* name, DirProbe& probe, std::uint64_t depth) {
    if (const PackageType* type = package_type(name)) {
      bool dataless = probe.dataless();
      bool is_package = true;
      if (!type->markers.empty() && !dataless) {
        is_package = false;
        for (const char* marker : type->markers)
          if (probe.exists(marker)) {
            is_package = true;
            break;
          }
      }
      if (is_package) {
        FileKind kind = file_kind(path::name_extension(name).value_or(""));
        if (dataless) {
          list(name, 0, true, true, kind);
          return;
        }
        std::uint64_t total = 0;
        bool any_dataless = false;
        if (!probe.open() || !package_size(probe.child.fd, probe.listing, total, any_dataless)) {
          ++result.stats.unreadable;
          return;
        }
        if (total == 0 && !any_dataless) {
          ++result.stats.empty;
          return;
        }
        list(name, total, any_dataless, true, kind);
        return;
      }
    }
    if (!probe.open()) {
      error();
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
        error();
        return;
      }
      have_st = true;
      type = type_of(st);
    }
    bool is_dir = type == DT_DIR;
    DirProbe probe{fd, name, listing_at(depth), {}, false};
    switch (judge(std::string_view(name), depth, is_dir, source.kind, probe)) {
      case SkipVerdict::keep:
        break;
      case SkipVerdict::ignore:
        return;
      case SkipVerdict::junk:
        ++result.stats.junk;
        return;
      case SkipVerdict::software:
        ++result.stats.software_folders;
        return;
      case SkipVerdict::code_project:
        result.stats.code_projects.push_back(child_path(name));
        return;
      case SkipVerdict::photos_library:
        result.stats.photo_libraries.push_back(child_path(name));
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
    Dir dir;
    dir.fd = platform::open_read(root.c_str(), O_DIRECTORY);
    if (dir.fd < 0) {
      struct stat st;
      if (errno == ENOTDIR && ::stat(root.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        // A scan root that is a file is listed as itself.
        path = path::parent(root).value_or("");
        Listing& own = listing_at(0);
        own.names = path::file_name(root).value_or(root);
        listing_now = &own;
        file(AT_FDCWD, own.names.c_str(), &st);
        if (folder_index != no_folder) folders[folder_index].names = std::move(own.names);
        return;
      }
      error();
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

SkipVerdict skip(const Candidate& candidate, SourceKind kind) {
  PathProbe probe{candidate.path};
  return judge(std::string_view(candidate.name), candidate.depth, candidate.is_dir, kind, probe);
}

WalkResult walk(const Source& source, const std::atomic<bool>& stop, const WalkProgress& progress) {
  quiet();
  Walker walker(source, stop, progress);
  walker.run();
  walker.finish(walker.result.entries, [&source](std::string path, const Walker::Noted& n) {
    return FileEntry{std::move(path), source.id, n.size, n.cloud_only, n.package, n.kind};
  });
  return std::move(walker.result);
}

WalkStats walk_into(const Source& source, const std::atomic<bool>& stop, const WalkProgress& progress,
                    std::vector<ScannedFile>& files) {
  quiet();
  Walker walker(source, stop, progress);
  walker.run();
  walker.finish(files, [&source](std::string path, const Walker::Noted& n) {
    ScannedFile f;
    f.path = std::move(path);
    f.size = n.size;
    f.source_id = static_cast<std::uint32_t>(source.id);
    f.kind = n.kind;
    f.cloud_only = n.cloud_only;
    f.package = n.package;
    return f;
  });
  return std::move(walker.result.stats);
}

}  // namespace qm
