// The SQLite catalogue of every listed file, the last file of a scan folder.
#pragma once

#include <cstdint>
#include <functional>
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

}  // namespace catalogue
}  // namespace qm
