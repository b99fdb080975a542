// The SQLite catalogue of every listed file, the last file of a scan folder.
#pragma once

#include <string>

#include "qm/result.h"
#include "qm/scan.h"

namespace qm {

namespace catalogue {

// The script that creates the catalogue's tables and indexes.
extern const char* const schema;

// Writes the catalogue database at `path`, replacing any earlier one.
Result<void> write(const std::string& path, const ScanResult& result);

}  // namespace catalogue
}  // namespace qm
