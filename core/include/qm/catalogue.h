// The SQLite catalogue of every listed file, the last file of a scan folder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "qm/result.h"
#include "qm/scan.h"

namespace qm {

namespace catalogue {

// The script that creates the catalogue's first tables and indexes; the
// catalogue adds file_path_bytes and copy_group after it.
extern const char* const schema;

// Writes the catalogue database at `path`, replacing any earlier one.
Result<void> write(const std::string& path, const ScanResult& result);

// The same with the report's JSON text already made (none: made here), and
// `commit_if` (when given) asked once every row is in: when it answers false
// the rows are rolled back, so the catalogue holds its tables and no rows.
Result<void> write(const std::string& path, const ScanResult& result, const std::string* report_json,
                   const std::function<bool()>& commit_if);

// One set of identical files, as a kept catalogue holds it.
struct CopyGroup {
  std::string digest;  // BLAKE3, 64 lower-case hexadecimal digits
  std::uint64_t size = 0;  // of each copy
  // What removing every copy but the first frees.
  std::uint64_t freed_bytes = 0;
  // As the file system has them, in the report's order of places: the first
  // is the copy the report keeps.
  std::vector<std::string> paths;
};

struct CopyGroups {
  // Most freed first, then by digest.
  std::vector<CopyGroup> groups;
  // False for the catalogue of an older Quillmoor, which kept neither what
  // removing copies frees (each extra copy then counts its full size) nor the
  // bytes of paths that are not UTF-8 (they hold U+FFFD).
  bool exact = true;
};

// The copy groups of the scan folder `folder`, from its catalogue, opened
// read-only and never through a link. Fails with a sentence when the folder
// or its catalogue is missing, damaged or was not written to the end.
Result<CopyGroups> read_copy_groups(const std::string& folder);

// One file row of a kept catalogue, as read_files gives it.
struct FileRow {
  std::uint32_t id = 0;
  std::uint64_t source_id = 0;
  std::string_view root;  // its source's root; empty for an unknown source
  std::string_view path;  // as the file system has it
  std::uint64_t size = 0;
  std::optional<Hash> digest;
  bool has_stat = false;  // the three below are known
  std::int64_t mtime_ns = 0;
  std::uint32_t dev = 0;
  std::uint64_t ino = 0;
};

// What read_files gives besides the rows.
struct KeptScan {
  std::string generated_at;
  std::vector<std::pair<std::uint64_t, std::string>> sources;  // id and root, by id
  bool has_stat = true;  // false for a catalogue that kept no times, devices or inodes
  std::uint64_t extra_bytes = 0;  // the report's
};

// Calls `each` for every file of the scan in the scan folder `folder`, in id
// order, until it answers false. Fails with a sentence as read_copy_groups
// does (" … so it cannot be compared").
Result<KeptScan> read_files(const std::string& folder, const std::function<bool(const FileRow&)>& each);

// The paths of the files of those ids, as the file system has them.
Result<std::vector<std::string>> read_paths(const std::string& folder, const std::vector<std::uint32_t>& ids);

}  // namespace catalogue
}  // namespace qm
