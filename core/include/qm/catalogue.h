// The scan folder and the SQLite catalogue of every listed file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qm/result.h"
#include "qm/scan.h"

namespace qm {

// Writes report.json, report.md, report.html and catalogue.sqlite into `folder`.
// Each file is created afresh, never through a link; writers of one folder
// take turns (an advisory lock on the folder), so the last one's four files stay.
Result<void> write_outputs(const std::string& folder, const ScanResult& result);

// Before a scan: whether scan folders can be written into `base`. It must not
// lie inside one of `sources` (the next scan would count the reports), and it,
// or the nearest folder above it that exists, must be a folder this process
// may write into.
Result<void> check_output_base(const std::string& base, const std::vector<Source>& sources);

// The largest report.json that is read back.
inline constexpr std::uint64_t report_size_limit = 64'000'000;

// The text of a report file: only a regular file is read (opened without
// blocking), and only up to report_size_limit.
Result<std::string> read_report_file(const std::string& file);

// Whether the scan folder holds a whole scan. The catalogue is written last,
// in one transaction: the scan is complete when the catalogue has one run row
// holding `report_json` (the text of report.json) and `files` file rows.
bool scan_complete(const std::string& folder, std::string_view report_json, std::uint64_t files);

namespace catalogue {

// The script that creates the catalogue's tables and indexes.
extern const char* const schema;

// Writes the catalogue database at `path`, replacing any earlier one.
Result<void> write(const std::string& path, const ScanResult& result);

}  // namespace catalogue
}  // namespace qm
