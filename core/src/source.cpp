/*
 * Turns a folder path given by the person into a Source. detect checks that the path leads to a
 * folder and turns each stat failure into a sentence the person can act on. It then resolves the
 * path, guesses its kind from where it lies and what it is called, and picks a display name.
 * guess_kind, cloud_kind and default_name read mostly the path's text, with a few folder and mount
 * probes, and account_label turns a cloud account folder's name into words. Kinds map to and from
 * their stored text through one table whose order follows the SourceKind values.
 */
#include "qm/source.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "qm/path.h"
#include "qm/platform.h"
#include "qm/text.h"

namespace qm {

namespace {

// Indexed by the integer value of SourceKind, so its order must match the enum's; the cloud
// provider kinds come last, from icloud_drive on, which is_provider relies on.
constexpr std::string_view kind_texts[source_kind_count] = {
    "this_mac", "folder", "drive", "google_takeout", "apple_photos",
    "icloud_drive", "onedrive", "dropbox", "google_drive", "box"};

// A path with an embedded NUL would be cut short by the C calls that take it, so callers skip
// those calls for such paths.
bool has_nul(std::string_view p) { return p.find('\0') != std::string_view::npos; }

std::optional<std::string> current_dir() {
  // With a null buffer and zero size, getcwd allocates the string itself, hence the free below;
  // any failure gives nullopt.
  char* cwd = getcwd(nullptr, 0);
  if (cwd == nullptr) return std::nullopt;
  std::string out(cwd);
  free(cwd);
  return out;
}

// Every occurrence of `what` in one left-to-right pass, like a plain replace.
std::string remove_all(std::string_view s, std::string_view what) {
  std::string out;
  std::size_t i = 0;
  for (std::size_t hit; (hit = s.find(what, i)) != std::string_view::npos; i = hit + what.size())
    out.append(s.substr(i, hit - i));
  out.append(s.substr(i));
  return out;
}

// True only when the path is present and its last component equals name exactly, byte for byte.
bool named(const std::optional<std::string>& p, std::string_view name) {
  if (!p) return false;
  auto leaf = path::file_name(*p);
  return leaf && *leaf == name;
}

}  // namespace

std::string_view to_text(SourceKind kind) { return kind_texts[static_cast<int>(kind)]; }

// Exact, case-sensitive match against the table; unknown text gives nullopt.
std::optional<SourceKind> source_kind_from_text(std::string_view text) {
  for (int i = 0; i < source_kind_count; ++i)
    if (kind_texts[i] == text) return static_cast<SourceKind>(i);
  return std::nullopt;
}

bool is_provider(SourceKind kind) { return kind >= SourceKind::icloud_drive; }

std::string_view provider_label(SourceKind kind) {
  switch (kind) {
    case SourceKind::icloud_drive: return "iCloud Drive";
    case SourceKind::onedrive: return "OneDrive";
    case SourceKind::dropbox: return "Dropbox";
    case SourceKind::google_drive: return "Google Drive";
    case SourceKind::box: return "Box";
    // Kinds that are not cloud providers get an empty label.
    default: return {};
  }
}

Result<Source> Source::detect(std::uint64_t id, std::optional<std::string_view> name, std::string_view given) {
  const std::string shown = text::lossy(given);
  const std::string p(given);

  struct stat st;
  int rc = -1;
  int err = EINVAL;
  // A path holding a NUL is never passed to stat; it keeps rc -1 and EINVAL, so it fails below
  // like a missing path.
  if (!has_nul(p)) {
    rc = stat(p.c_str(), &st);
    err = errno;
  }
  if (rc == 0 && !S_ISDIR(st.st_mode)) return fail(shown + " is a file. Add the folder it is in.");
  // A permission error does not stop the add: the entry exists but is blocked, so detection goes
  // on as if stat had succeeded.
  if (rc != 0 && err != EACCES && err != EPERM) {
    if (given.empty()) return fail("The path is empty. Give the path of a folder.");
    if (err == ELOOP) return fail(shown + " is a loop of symbolic links, so it leads to no folder.");
    if (err == ENAMETOOLONG) {
      // The whole path would bury the sentence; its start is enough to recognise it.
      std::string start = shown;
      if (start.size() > 80) {
        std::size_t cut = 80;
        while (cut > 0 && (static_cast<unsigned char>(start[cut]) & 0xC0) == 0x80) --cut;
        start.resize(cut);
        start += "\u2026";
      }
      return fail("The path " + start +
                  " is too long to open. Move or rename folders so that its path is shorter, then add it again.");
    }
    // A missing path that guess_kind places in the iCloud Drive folder gets its own message
    // instead of the cannot-find one.
    if (guess_kind(given) == SourceKind::icloud_drive)
      return fail("iCloud Drive is off on this Mac. Turn it on in System Settings, then add it again.");
    return fail("Quillmoor cannot find " + shown + ". If it is on a drive, connect the drive and add it again.");
  }

  if (!has_nul(p)) {
    // A path on a FUSE file system is refused before it is resolved; the type name goes through
    // lossy before the check.
    std::optional<std::string> type = platform::fs_type_name(p);
    if (type && platform::is_fuse(text::lossy(*type)))
      return fail(shown +
                  " downloads each file it reads, so Quillmoor cannot scan it. If it is the old Google Drive, "
                  "update Google Drive and add its new folder.");
  }

  Source source;
  // The kind is guessed from the resolved root, not the given text, so a link or a relative path
  // is judged by where it really leads.
  source.root = resolve(given);
  source.kind = guess_kind(source.root);
  source.id = id;
  // A name that is absent or only white space falls back to default_name.
  std::string trimmed = name ? text::trim_white(*name) : std::string();
  source.name = trimmed.empty() ? default_name(source.kind, source.root) : std::move(trimmed);
  return source;
}

// Only a permission error makes the source unreadable; a root that opens, one holding a NUL that
// cannot be tried, or one failing for any other reason, such as being missing, all count as
// readable.
bool Source::readable() const {
  std::string root_path = scan_root();
  if (has_nul(root_path)) return true;
  DIR* dir = opendir(root_path.c_str());
  if (dir != nullptr) {
    closedir(dir);
    return true;
  }
  int err = errno;
  return err != EACCES && err != EPERM;
}

std::string Source::scan_root() const {
  switch (kind) {
    case SourceKind::google_takeout: {
      std::string takeout = path::join(root, "Takeout");
      // A Takeout folder inside the root is scanned instead of the root when it exists.
      return platform::is_folder(takeout) ? takeout : root;
    }
    case SourceKind::apple_photos: {
      std::string originals = path::join(root, "originals");
      if (platform::is_folder(originals)) return originals;
      std::string masters = path::join(root, "Masters");
      // Tries originals, then Masters; when neither is a folder it still returns the originals
      // path, never the library root.
      return platform::is_folder(masters) ? masters : originals;
    }
    default: return root;
  }
}

SourceKind guess_kind(std::string_view p) {
  // The home folder counts as this Mac whether it is given as the home path or as that path with
  // its links resolved.
  if (std::optional<std::string> home = home_dir()) {
    if (path::equal(p, *home)) return SourceKind::this_mac;
    if (std::optional<std::string> real = platform::real_path(*home); real && path::equal(p, *real))
      return SourceKind::this_mac;
  }
  // The extension is compared case-insensitively, and it is checked before the cloud folders, so a
  // library inside a cloud folder is still a photos library.
  if (auto ext = path::extension(p); ext && text::ascii_lower(*ext) == "photoslibrary")
    return SourceKind::apple_photos;
  if (std::optional<SourceKind> cloud = cloud_kind(p)) return *cloud;
  if (auto leaf = path::file_name(p); leaf && text::is_utf8(*leaf)) {
    if (*leaf == "Takeout" || *leaf == "Google Photos") return SourceKind::google_takeout;
    // A leaf such as Takeout 2, whose lowercase starts with takeout, counts only when a
    // Takeout/Google Photos folder lies inside it; a leaf that is not UTF-8 never counts.
    if (text::ascii_lower(*leaf).starts_with("takeout") &&
        platform::is_folder(path::join(path::join(p, "Takeout"), "Google Photos")))
      return SourceKind::google_takeout;
  }
  // A drive is added at its mount point; anything below it is a folder.
  if (platform::drive_name(p)) return SourceKind::drive;
  return SourceKind::folder;
}

std::optional<SourceKind> cloud_kind(std::string_view p) {
  std::vector<std::string> parts;
  // Components other than normal ones, such as .., are dropped before matching.
  for (const path::Component& c : path::components(p))
    if (c.part == path::Part::normal) parts.push_back(text::lossy(c.text));
  // Slides a window of three components along the path, and the first window matching either
  // pattern decides: /Users/a/Library/CloudStorage/OneDrive-Work/Docs gives onedrive, while an
  // unknown folder directly in CloudStorage gives nullopt.
  for (std::size_t i = 0; i + 2 < parts.size(); ++i) {
    const std::string& a = parts[i];
    const std::string& b = parts[i + 1];
    const std::string& c = parts[i + 2];
    if (a == "Library" && b == "Mobile Documents" && c == "com~apple~CloudDocs") return SourceKind::icloud_drive;
    if (a == "Library" && b == "CloudStorage") {
      if (c.find("OneDrive") != std::string::npos) return SourceKind::onedrive;
      if (c.starts_with("Dropbox")) return SourceKind::dropbox;
      if (c.starts_with("GoogleDrive")) return SourceKind::google_drive;
      if (c.starts_with("Box")) return SourceKind::box;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string default_name(SourceKind kind, std::string_view p) {
  // The leaf is used as is only when it is valid UTF-8; otherwise the whole path is made lossy and
  // used instead.
  std::string leaf;
  if (auto name = path::file_name(p); name && text::is_utf8(*name))
    leaf = std::string(*name);
  else
    leaf = text::lossy(p);

  switch (kind) {
    case SourceKind::this_mac: return mac_name();
    case SourceKind::google_takeout: return "Google Takeout";
    case SourceKind::apple_photos: {
      if (leaf == "Photos Library.photoslibrary") return "Apple Photos";
      constexpr std::string_view suffix = ".photoslibrary";
      while (leaf.ends_with(suffix)) leaf.resize(leaf.size() - suffix.size());
      return leaf;
    }
    case SourceKind::folder:
    case SourceKind::drive: return leaf;
    default: break;
  }

  const std::string label(provider_label(kind));
  std::optional<std::string> up = path::parent(p);
  // A provider root is a folder directly in CloudStorage, the iCloud documents folder itself, or
  // My Drive one level below a CloudStorage child; anything deeper is named after the provider and
  // its own leaf, as in Dropbox Photos.
  bool provider_root = named(up, "CloudStorage") || leaf == "com~apple~CloudDocs" ||
                       (leaf == "My Drive" && up && named(path::parent(*up), "CloudStorage"));
  if (!provider_root) return label + " " + leaf;

  // The account folder is the one sitting directly in CloudStorage.
  for (std::optional<std::string> x = std::string(p); x; x = path::parent(*x)) {
    if (!named(path::parent(*x), "CloudStorage")) continue;
    auto account = path::file_name(*x);
    // Folders starting with GoogleDrive add no account words, so they get the bare label.
    if (!account || !text::is_utf8(*account) || account->starts_with("GoogleDrive")) return label;
    std::optional<std::string> words = account_label(*account);
    // For a path ending in CloudStorage/OneDrive-CollegeofArt this gives OneDrive College of Art.
    return words ? label + " " + *words : label;
  }
  return label;
}

std::optional<std::string> account_label(std::string_view folder_name) {
  std::string s = text::lossy(folder_name);
  // Brand words are removed wherever they occur, then spaces, brackets and dashes are trimmed from
  // both ends: OneDrive-CollegeofArt leaves CollegeofArt.
  for (std::string_view brand : {"OneDrive", "Dropbox", "Box"}) s = remove_all(s, brand);

  constexpr std::string_view edge = " ()-";
  std::size_t begin = s.find_first_not_of(edge);
  // A name made only of brand words and edge characters yields nothing.
  if (begin == std::string::npos) return std::nullopt;
  s = s.substr(begin, s.find_last_not_of(edge) - begin + 1);
  // Personal in any ASCII case yields nothing, so OneDrive - Personal names no account: removal
  // leaves " - Personal", which trims to Personal.
  if (text::ascii_lower(s) == "personal") return std::nullopt;

  std::string spaced;
  char32_t before = 0;
  for (std::size_t at = 0; at < s.size();) {
    text::CodePoint cp = text::next_code_point(s, at);  // `s` is valid UTF-8 here
    if (cp.c == U'-' || cp.c == U'_') {
      spaced += ' ';
    } else {
      // Dashes and underscores become spaces, and a space goes before an uppercase letter that
      // follows a lowercase one, so CollegeofArt becomes Collegeof Art.
      if (at > 0 && text::is_upper_letter(cp.c) && text::is_lower_letter(before)) spaced += ' ';
      spaced.append(s, at, cp.end - at);
    }
    before = cp.c;
    at = cp.end;
  }

  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t end = spaced.find(' ', start);
    std::string_view word = std::string_view(spaced).substr(start, end == std::string::npos ? std::string::npos
                                                                                             : end - start);
    // Run-together names such as "CollegeofArt" read better split.
    std::size_t tail = 0;
    // Only long enough words are split, so Island, at six letters, keeps its and, while Collegeof
    // becomes College of.
    if (word.size() >= 6 && word.ends_with("of"))
      tail = 2;
    else if (word.size() >= 7 && word.ends_with("and"))
      tail = 3;
    if (start > 0) out += ' ';
    out += word.substr(0, word.size() - tail);
    if (tail > 0) {
      out += ' ';
      out += word.substr(word.size() - tail);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

const std::string& mac_name() {
  // Looked up once; concurrent first callers wait for the one lookup.
  static const std::string name = platform::computer_name();
  return name;
}

std::optional<std::string> home_dir() { return platform::home_dir(); }

std::string resolve(std::string_view p) {
  std::string abs;
  if (path::is_absolute(p)) {
    abs = std::string(p);
  } else {
    std::optional<std::string> cwd = current_dir();
    // A relative path with no readable working folder is returned unchanged.
    if (!cwd) return std::string(p);
    abs = path::join(*cwd, p);
  }

  std::string candidate = abs;
  std::optional<std::string> real;
  // Climbs to the deepest ancestor that real_path resolves, so a path whose last folders do not
  // exist yet still has its links resolved; if none resolves, the absolute path is kept as
  // written.
  while (!(real = platform::real_path(candidate))) {
    std::optional<std::string> up = path::parent(candidate);
    if (!up) return abs;
    candidate = std::move(*up);
  }

  std::string out = std::move(*real);
  std::string rest = path::strip_prefix(abs, candidate).value_or(std::string());
  // The unresolved tail is put back on the real prefix: with link pointing to /Volumes/D and new
  // missing, /Users/a/link/new/x becomes /Volumes/D/new/x. A .. steps up from the resolved prefix,
  // and other non-normal parts are dropped.
  for (const path::Component& c : path::components(rest)) {
    if (c.part == path::Part::parent_dir) {
      if (std::optional<std::string> up = path::parent(out)) out = std::move(*up);
    } else if (c.part == path::Part::normal) {
      out = path::join(out, c.text);
    }
  }
  return out;
}

}  // namespace qm
