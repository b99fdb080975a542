// The SQLite catalogue of every listed file, the last file of a scan folder.
#pragma once

#include <functional>
#include <string>

#include "qm/result.h"
#include "qm/scan.h"

namespace qm {

namespace catalogue {

// The script that creates the catalogue's tables and indexes.
extern const char* const schema;

// Writes the catalogue database at `path`, replacing any earlier one.
Result<void> write(const std::string& path, const ScanResult& result);

// The same with the report's JSON text already made (none: made here), and
// `commit_if` (when given) asked once every row is in: when it answers false
// the rows are rolled back, so the catalogue holds its tables and no rows.
Result<void> write(const std::string& path, const ScanResult& result, const std::string* report_json,
                   const std::function<bool()>& commit_if);

}  // namespace catalogue
}  // namespace qm
