// Sources: one place the person asks the scan to read, and how a path becomes one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm/exclude.h"
#include "qm/result.h"

namespace qm {

enum class SourceKind : std::uint8_t {
  this_mac,
  folder,
  drive,
  google_takeout,
  apple_photos,
  icloud_drive,
  onedrive,
  dropbox,
  google_drive,
  box,
};

inline constexpr int source_kind_count = 10;

// "this_mac", "folder", ...: the form used in every output.
std::string_view to_text(SourceKind kind);
std::optional<SourceKind> source_kind_from_text(std::string_view text);

// iCloud Drive and the cloud-storage providers.
bool is_provider(SourceKind kind);
// "iCloud Drive", "OneDrive", "Dropbox", "Google Drive", "Box"; empty for the others.
std::string_view provider_label(SourceKind kind);

struct Source {
  std::string name;
  std::string root;  // resolved path bytes
  std::uint64_t id = 0;
  SourceKind kind = SourceKind::folder;

  // Checks `path`, resolves it and recognises its kind; fails with a sentence.
  static Result<Source> detect(std::uint64_t id, std::optional<std::string_view> name,
                               std::string_view path);

  // False only when the system refuses to list the scan root.
  bool readable() const;

  // Where the walk of this source starts.
  std::string scan_root() const;
};

SourceKind guess_kind(std::string_view path);
std::optional<SourceKind> cloud_kind(std::string_view path);
std::string default_name(SourceKind kind, std::string_view path);
std::optional<std::string> account_label(std::string_view folder_name);

// This computer's name, looked up once per process.
const std::string& mac_name();
std::optional<std::string> home_dir();

// An absolute path with links resolved as far as the path exists.
std::string resolve(std::string_view path);

// Refuses a list of sources that would count files twice: equal names, one
// place added twice, or one source inside another where the outer walk reaches it.
// With `exclude`, a place inside another is accepted where the outer walk
// leaves its folder out by one of the person's rules.
Result<void> check_overlap(const std::vector<Source>& sources, const std::vector<ExcludeRule>& exclude = {});

}  // namespace qm
