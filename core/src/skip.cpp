/*
 * Decides, for each entry the walk meets, whether it is kept, passed over, or set apart as junk,
 * software, a photos library or a code project. It also tells package folders by their extension.
 * skip tries its rules in a fixed order, and the first rule that matches wins. Only folders that
 * pass the cheap name rules reach the probe, which looks at entries inside them. The Candidate
 * overload builds that probe from the candidate's full path.
 */
#include "qm/skip.h"

#include <sys/stat.h>

#include <algorithm>
#include <initializer_list>

#include "qm/path.h"
#include "qm/platform.h"
#include "qm/text.h"

namespace qm {

namespace {

bool one_of_ci(std::string_view s, std::initializer_list<std::string_view> lowers) {
  for (std::string_view l : lowers)
    if (text::ascii_iequal(s, l)) return true;
  return false;
}

// Unlike one_of_ci, the names must match exactly, including case.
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

// An entry with no markers is still a package by its extension, because package_markers returns an
// engaged but empty span for it.
constexpr PackageType package_types[] = {
    {"pages", iwork_markers},   {"numbers", iwork_markers},  {"key", iwork_markers},
    {"rtfd", rtfd_markers},     {"scriv", {}},               {"band", band_markers},
    {"logicx", {}},             {"fcpbundle", {}},           {"imovielibrary", {}},
    {"musiclibrary", {}},       {"tvlibrary", {}},           {"sparsebundle", {}},
    {"xcodeproj", {}},
};

bool has_extension(std::string_view name, std::string_view lower) {
  std::optional<std::string_view> ext = path::name_extension(name);
  return ext && text::ascii_iequal(*ext, lower);
}

bool software_extension(std::string_view name) {
  std::optional<std::string_view> ext = path::name_extension(name);
  return ext && one_of_ci(*ext, {"app", "appex", "bundle", "component", "framework", "kext", "mdimporter", "plugin",
                                 "prefpane", "qlgenerator", "saver", "xpc"});
}

// The markers of a candidate's directory, looked up by its full path.
Inside inside_by_path(const std::string& dir, const char* marker) {
  struct stat st;
  // stat follows links, so a link to a file counts as a file. Any failure, not just absence, reads
  // as missing.
  if (::stat(path::join(dir, marker).c_str(), &st) != 0) return Inside::missing;
  if (S_ISREG(st.st_mode)) return Inside::file;
  if (S_ISDIR(st.st_mode)) return Inside::folder;
  return Inside::other;
}

}  // namespace

bool is_placeholder_name(std::string_view name) {
  // Nine is the shortest possible placeholder name: a dot, at least one character, then ".icloud".
  // For example, ".a.icloud".
  return name.size() >= 9 && name.front() == '.' && name.ends_with(".icloud");
}

std::optional<std::span<const char* const>> package_markers(std::string_view name) {
  std::optional<std::string_view> ext = path::name_extension(name);
  if (!ext) return std::nullopt;
  for (const PackageType& type : package_types)
    if (text::ascii_iequal(*ext, type.ext)) return type.markers;
  return std::nullopt;
}

bool package_ignores(std::string_view name) { return name == ".DS_Store"; }

SkipVerdict skip(std::string_view name, std::uint64_t depth, bool is_dir, SourceKind kind, const SkipProbe& probe) {
  // Depth 0 is the scan root itself, which is kept even when its name starts with a dot.
  if (depth == 0) return SkipVerdict::keep;
  if (name.starts_with('.')) {
    // Hidden folders are always passed over. Hidden files are passed over unless they are
    // placeholders for files held in the cloud.
    if (is_dir) return SkipVerdict::ignore;
    return is_placeholder_name(name) ? SkipVerdict::keep : SkipVerdict::ignore;
  }
  if (!is_dir) {
    if (name.size() == 1) return SkipVerdict::keep;
    if (one_of(name, {"Icon\r", "Thumbs.db", "ehthumbs.db", "desktop.ini"})) return SkipVerdict::junk;
    if (name.starts_with("~$")) return SkipVerdict::junk;
    return SkipVerdict::keep;
  }
  // These name checks come before any probe, so such folders are never looked inside.
  if (one_of(name, {"System Volume Information", "$RECYCLE.BIN", "Backups.backupdb"})) return SkipVerdict::ignore;
  // Inside an Apple Photos source, a photos library is not set apart.
  if (kind != SourceKind::apple_photos && has_extension(name, "photoslibrary")) return SkipVerdict::photos_library;
  // Only the home folder's direct children are compared against its app folders.
  if (depth == 1 && kind == SourceKind::this_mac) {
    const auto& apps = platform::home_app_folders();
    if (std::find(apps.begin(), apps.end(), name) != apps.end()) return SkipVerdict::ignore;
  }
  if (software_extension(name)) return SkipVerdict::software;
  if (one_of(name, {"node_modules", "bower_components", "site-packages", "__pycache__"})) return SkipVerdict::software;
  // Looking inside a dataless package would download it.
  if (package_markers(name) && probe.dataless()) return SkipVerdict::keep;
  // Each probe may stat a path, and the || stops at the first hit.
  if (probe.inside("CACHEDIR.TAG") == Inside::file || probe.inside("pyvenv.cfg") == Inside::file ||
      probe.inside("conda-meta") == Inside::folder)
    return SkipVerdict::software;
  // Sources other than this Mac are never checked for code projects.
  if (kind != SourceKind::this_mac) return SkipVerdict::keep;
  // The standard top-level folders are kept without looking for version-control markers.
  if (depth == 1 && one_of(name, {"Desktop", "Documents", "Downloads", "Movies", "Music", "Pictures", "Public"}))
    return SkipVerdict::keep;
  // Any kind of entry counts here, so a .git file is a marker as well as a .git folder.
  if (probe.inside(".git") != Inside::missing || probe.inside(".svn") != Inside::missing ||
      probe.inside(".hg") != Inside::missing)
    return SkipVerdict::code_project;
  return SkipVerdict::keep;
}

SkipVerdict skip(const Candidate& candidate, SourceKind kind) {
  const std::string& dir = candidate.path;
  auto dataless = [&dir] {
    struct stat st;
    // lstat does not follow a link, so a link itself is tested. The lambda runs only when the
    // rules above ask whether the folder is dataless.
    return lstat(dir.c_str(), &st) == 0 && platform::is_dataless(st);
  };
  // Each marker is looked up by joining its name onto the candidate's full path.
  auto inside = [&dir](const char* marker) { return inside_by_path(dir, marker); };
  return skip(std::string_view(candidate.name), candidate.depth, candidate.is_dir, kind, SkipProbe{dataless, inside});
}

}  // namespace qm
