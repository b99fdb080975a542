#include "qm/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>

#include "qm/iopolicy.h"
#include "qm/path.h"
#include "qm/platform.h"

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

}  // namespace qm

// The walk and its skip rules.

namespace qm {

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
constexpr const char* iwork_markers[] = {"Index.zip", "Index", "Data", "Metadata", "QuickLook", "preview.jpg",
                                              "buildVersionHistory.plist", "index.xml", "index.xml.gz",
                                              "index.apxl", "index.apxl.gz"};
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

// An open folder that closes itself.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

int open_dir_at(int parent, const char* name) {
  return platform::openat_read(parent, name, O_DIRECTORY | O_NOFOLLOW);
}

// Probes for one directory entry relative to its open parent. The entry
// itself is opened on the first marker probe, and that handle is handed on
// to the walk when the entry is kept; when it cannot be opened, the probes
// fall back to paths relative to the parent.
struct DirProbe {
  int parent;
  const char* name;
  Fd child;
  int open_errno = 0;
  bool tried = false;

  int dir() {
    if (!tried) {
      tried = true;
      child = Fd(open_dir_at(parent, name));
      if (child.fd < 0) open_errno = errno;
    }
    return child.fd;
  }
  bool stat_inside(const char* marker, struct stat& st) {
    int fd = dir();
    if (fd >= 0) return fstatat(fd, marker, &st, 0) == 0;
    std::string rel = std::string(name) + "/" + marker;
    return fstatat(parent, rel.c_str(), &st, 0) == 0;
  }
  bool dataless() {
    struct stat st;
    return fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && platform::is_dataless(st);
  }
  bool regular(const char* marker) {
    struct stat st;
    return stat_inside(marker, st) && S_ISREG(st.st_mode);
  }
  bool directory(const char* marker) {
    struct stat st;
    return stat_inside(marker, st) && S_ISDIR(st.st_mode);
  }
  bool exists(const char* marker) {
    struct stat st;
    return stat_inside(marker, st);
  }
};

struct Walker {
  const Source& source;
  const std::atomic<bool>& stop;
  const WalkProgress& progress;
  WalkResult result;
  std::string path;  // the folder being listed; grows and shrinks with the walk
  bool stopped = false;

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

  void list(std::string&& file_path, std::uint64_t size, bool cloud_only, bool package, FileKind kind) {
    result.entries.push_back(FileEntry{std::move(file_path), source.id, size, cloud_only, package, kind});
    std::uint64_t n = result.entries.size();
    if (n % 1000 == 0 && progress) progress(n);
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
      list(child_path(stands_for), 0, true, false, kind);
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
    list(child_path(own), size, cloud_only, false, kind);
  }

  // Adds up the regular files of a package's tree; false on its first error.
  static bool package_size(int fd, std::uint64_t& total, bool& any_dataless) {
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
      close(fd);
      return false;
    }
    bool ok = true;
    for (;;) {
      errno = 0;
      dirent* ent = readdir(dir);
      if (ent == nullptr) {
        ok = errno == 0;
        break;
      }
      const char* name = ent->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      unsigned char type = ent->d_type;
      struct stat st;
      bool have_st = false;
      if (type == DT_UNKNOWN) {
        if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          ok = false;
          break;
        }
        have_st = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR) {
        int sub = open_dir_at(dirfd(dir), name);
        if (sub < 0 || !package_size(sub, total, any_dataless)) {
          ok = false;
          break;
        }
      } else if (type == DT_REG && std::strcmp(name, ".DS_Store") != 0) {
        if (!have_st && fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          ok = false;
          break;
        }
        if (S_ISREG(st.st_mode)) {
          total += static_cast<std::uint64_t>(st.st_size);
          any_dataless = any_dataless || platform::is_dataless(st);
        }
      }
    }
    closedir(dir);
    return ok;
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
          list(child_path(name), 0, true, true, kind);
          return;
        }
        int fd = probe.dir();
        std::uint64_t total = 0;
        bool any_dataless = false;
        if (fd < 0 || !package_size(probe.child.release(), total, any_dataless)) {
          ++result.stats.unreadable;
          return;
        }
        if (total == 0 && !any_dataless) {
          ++result.stats.empty;
          return;
        }
        list(child_path(name), total, any_dataless, true, kind);
        return;
      }
    }
    int fd = probe.dir();
    if (fd < 0) {
      error();
      return;
    }
    std::size_t mark = path.size();
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    folder(probe.child.release(), depth);
    path.resize(mark);
  }

  // Lists an open folder at `depth`; takes ownership of `fd`.
  void folder(int fd, std::uint64_t depth) {
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
      close(fd);
      error();
      return;
    }
    int dfd = dirfd(dir);
    std::uint64_t child_depth = depth + 1;
    for (;;) {
      errno = 0;
      dirent* ent = readdir(dir);
      if (ent == nullptr) {
        if (errno != 0) error();
        break;
      }
      const char* name = ent->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      unsigned char type = ent->d_type;
      struct stat st;
      bool have_st = false;
      if (type == DT_UNKNOWN) {
        if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          error();
          if (stopped) break;
          continue;
        }
        have_st = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      bool is_dir = type == DT_DIR;
      DirProbe probe{dfd, name, Fd(), 0, false};
      SkipVerdict verdict = judge(std::string_view(name), child_depth, is_dir, source.kind, probe);
      switch (verdict) {
        case SkipVerdict::keep:
          break;
        case SkipVerdict::ignore:
          continue;
        case SkipVerdict::junk:
          ++result.stats.junk;
          continue;
        case SkipVerdict::software:
          ++result.stats.software_folders;
          continue;
        case SkipVerdict::code_project:
          result.stats.code_projects.push_back(child_path(name));
          continue;
        case SkipVerdict::photos_library:
          result.stats.photo_libraries.push_back(child_path(name));
          continue;
      }
      if (stop_requested()) break;
      if (is_dir)
        directory(name, probe, child_depth);
      else if (type == DT_REG)
        file(dfd, name, have_st ? &st : nullptr);
      if (stopped) break;
    }
    closedir(dir);
  }

  void run() {
    std::string root = source.scan_root();
    if (stop_requested()) return;  // the scan root is the first kept entry
    // The scan root is followed when it is a link.
    int fd = platform::open_read(root.c_str(), O_DIRECTORY);
    if (fd < 0) {
      int err = errno;
      struct stat st;
      if (err == ENOTDIR && ::stat(root.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        // A scan root that is a file is listed as itself.
        path = path::parent(root).value_or("");
        std::string name(path::file_name(root).value_or(root));
        file(AT_FDCWD, name.c_str(), &st);
        return;
      }
      error();
      return;
    }
    path = root;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    folder(fd, 0);
  }
};

}  // namespace

SkipVerdict skip(const Candidate& candidate, SourceKind kind) {
  PathProbe probe{candidate.path};
  return judge(std::string_view(candidate.name), candidate.depth, candidate.is_dir, kind, probe);
}

WalkResult walk(const Source& source, const std::atomic<bool>& stop, const WalkProgress& progress) {
  quiet();
  Walker walker{source, stop, progress, {}, {}, false};
  walker.run();
  return std::move(walker.result);
}

}  // namespace qm
