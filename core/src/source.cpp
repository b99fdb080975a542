#include "qm/source.h"

namespace qm {

std::string_view to_text(SourceKind kind) {
  static constexpr std::string_view texts[] = {"this_mac", "folder", "drive", "google_takeout", "apple_photos",
                                               "icloud_drive", "onedrive", "dropbox", "google_drive", "box"};
  return texts[static_cast<int>(kind)];
}

Result<Source> Source::detect(std::uint64_t id, std::optional<std::string_view> name, std::string_view path) {
  return Source{name ? std::string(*name) : std::string(path), std::string(path), id, SourceKind::folder};
}
bool Source::readable() const { return true; }
std::string Source::scan_root() const { return root; }
std::string resolve(std::string_view path) { return std::string(path); }

}  // namespace qm
