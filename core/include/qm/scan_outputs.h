// The scan folder: one folder per scan, named after the report's time, in the
// data folder's "scans" (or a folder the person chose), holding the report in
// three forms and the catalogue.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qm/result.h"
#include "qm/scan.h"

namespace qm {

// The files of a scan folder.
inline constexpr const char* report_json_file = "report.json";
inline constexpr const char* report_md_file = "report.md";
inline constexpr const char* report_html_file = "report.html";
inline constexpr const char* catalogue_file = "catalogue.sqlite";

// The application-data folder, with links in its path resolved as far as it
// exists, or the sentence why there is none.
Result<std::string> data_folder();

// Makes `folder` and any missing folder above it, each new one open to this
// user alone (scans and digests name every place and file); an existing
// folder is left as it is. The error is the system's reason.
Result<void> make_private_folder(const std::string& folder);

// Where scan folders are kept in the data folder `data`.
std::string scans_folder(std::string_view data);
// Where scan folders are kept in data_folder(), or the sentence why there is none.
Result<std::string> scans_folder();

// The scan folder's name for a report generated at `generated_at`: every ":"
// becomes "-", so 2026-10-13T09:41:07Z gives 2026-10-13T09-41-07Z.
std::string scan_folder_name(std::string_view generated_at);

// Makes a new, empty scan folder in `base` (made too when missing) for a
// report generated at `generated_at` and returns its path. A scan never
// replaces another: when the name is taken, by a scan of the same second or
// anything else, the next free one is made ("…Z-2", "…Z-3"). Each name is
// taken by creating it, so two writers at once never get the same folder.
Result<std::string> make_scan_folder(const std::string& base, std::string_view generated_at);

// Orders scan folder names newest first: by time, then by the number a
// folder of the same second was given ("…Z-10" before "…Z-9" before "…Z").
bool newer_scan_name(std::string_view a, std::string_view b);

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

}  // namespace qm
