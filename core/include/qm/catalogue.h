// The scan folder and the SQLite catalogue of every listed file.
#pragma once

#include <string>

#include "qm/result.h"
#include "qm/scan.h"

namespace qm {

// Writes report.json, report.md, report.html and catalogue.sqlite into `folder`.
Result<void> write_outputs(const std::string& folder, const ScanResult& result);

namespace catalogue {

// The script that creates the catalogue's tables and indexes.
extern const char* const schema;

// Writes the catalogue database at `path`, replacing any earlier one.
Result<void> write(const std::string& path, const ScanResult& result);

}  // namespace catalogue
}  // namespace qm
