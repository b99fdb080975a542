/*
 * Gathers the places a scan can offer and writes them out as a JSON list. discover builds that
 * list in a fixed order: Photos libraries under Pictures, the home folder, the iCloud folder,
 * provider folders under Library/CloudStorage, then mounted volumes. Folder contents come from
 * list, sorted by path components so the result does not depend on directory order. Volumes come
 * from the mount table after hidden, system and image mounts are filtered out.
 */
#include "qm/discover.h"

#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "qm/fd.h"
#include "qm/iopolicy.h"
#include "qm/json.h"
#include "qm/path.h"
#include "qm/platform.h"
#include "qm/text.h"

namespace qm {

// Component by component, names by their bytes.
static bool path_less(const std::string& a, const std::string& b) {
  auto ca = path::components(a);
  auto cb = path::components(b);
  // Comparing components keeps a folder's children together: "a/b" sorts before "a.b" because "a"
  // < "a.b", even though '.' is below '/' as a byte.
  return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end(),
                                      [](const path::Component& x, const path::Component& y) {
                                        return x.text < y.text;
                                      });
}

std::vector<std::string> list(std::string_view folder) {
  std::vector<std::string> out;
  std::string dir(folder);
  // Listing a folder would set its access time; this thread reads quietly.
  quiet();
  platform::Fd fd(platform::open_read(dir.c_str(), O_DIRECTORY));
  // A folder that cannot be opened gives an empty list, so the caller simply offers nothing from
  // it.
  if (fd.fd < 0) return out;
  std::string names;
  std::vector<platform::DirItem> items;
  platform::list_dir(fd.fd, names, items);
  fd.reset();
  // Each name is read from the shared names buffer, starting at that item's offset.
  for (const platform::DirItem& item : items) out.push_back(path::join(dir, names.data() + item.name_at));
  // Stable, so entries that compare equal keep their listing order.
  std::stable_sort(out.begin(), out.end(), path_less);
  return out;
}

Found offer(std::string_view p, std::string_view note) {
  SourceKind kind = guess_kind(p);
  return Found{default_name(kind, p), kind, text::lossy(p), std::string(note)};
}

// Read-only images of these types are installer disks and the like, not drives.
static bool read_only_image(const platform::Mount& m) {
  return m.read_only && (m.type == "hfs" || m.type == "apfs" || m.type == "squashfs");
}

std::vector<Volume> volumes(const char* table) {
  std::vector<platform::Mount> all = platform::mounts(table);
  std::vector<Volume> out;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const platform::Mount& m = all[i];
    // Mounts without a drive name are never offered.
    std::optional<std::string_view> raw = platform::drive_name(m.point);
    if (!raw) continue;
    // A later mount on the same point hides this one; offer only what is visible.
    bool hidden = std::any_of(all.begin() + static_cast<std::ptrdiff_t>(i) + 1, all.end(),
                              [&](const platform::Mount& later) { return later.point == m.point; });
    if (hidden) continue;
    std::string name = text::lossy(*raw);
    // Empty and dot-hidden names are skipped, and so are names starting with com.apple.
    if (name.empty() || name.starts_with(".") || name.starts_with("com.apple")) continue;
    // Mounts flagged not to browse are skipped, as are FUSE mounts and read-only installer-type
    // images.
    if (m.dont_browse || platform::is_fuse(text::lossy(m.type)) || read_only_image(m)) continue;
    out.push_back(Volume{std::move(name), text::lossy(m.point), m.local});
  }
  std::stable_sort(out.begin(), out.end(), [](const Volume& a, const Volume& b) { return a.name < b.name; });
  return out;
}

std::vector<Found> discover(std::string_view home, const char* table) {
  std::vector<Found> found;

  for (const std::string& entry : list(path::join(home, "Pictures")))
    if (guess_kind(entry) == SourceKind::apple_photos)
      found.push_back(offer(entry, "Photos library on " + std::string(platform::this_computer())));

  // The home folder is always offered, even when nothing else is found.
  found.push_back(Found{mac_name(), SourceKind::this_mac, text::lossy(home),
                        "Desktop, Documents, Downloads and more"});

  // The existence of Mobile Documents is what decides, but the CloudDocs folder inside it is what
  // gets offered.
  if (platform::is_folder(path::join(home, "Library/Mobile Documents")))
    found.push_back(offer(path::join(home, "Library/Mobile Documents/com~apple~CloudDocs"),
                          "Folder kept by iCloud"));

  for (const std::string& entry : list(path::join(home, "Library/CloudStorage"))) {
    std::string_view name = path::file_name(entry).value_or("");
    // A name that is not UTF-8 is tested as empty, so it passes the name filters and only its
    // guessed kind decides.
    if (!text::is_utf8(name)) name = "";
    if (name.starts_with(".") || name.starts_with("com.apple") ||
        name.find("CloudTemp") != std::string_view::npos)
      continue;
    SourceKind kind = guess_kind(entry);
    // Only entries guessed as a known provider are kept.
    if (!is_provider(kind)) continue;
    found.push_back(offer(entry, "Folder kept by " + std::string(provider_label(kind))));
  }

  for (const Volume& v : volumes(table))
    found.push_back(Found{v.name, SourceKind::drive, v.path, v.local ? "Drive" : "Network drive"});

  return found;
}

std::string to_json(const std::vector<Found>& found) {
  json::Writer w;
  w.begin_list();
  for (const Found& f : found) {
    w.begin_object();
    w.key("name").text(f.name);
    w.key("kind").text(to_text(f.kind));
    w.key("path").text(f.path);
    w.key("note").text(f.note);
    w.end_object();
  }
  w.end_list();
  return w.take();
}

}  // namespace qm
