// The report of a scan, built from its file table, groups and walk counts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "qm/folder_copies.h"
#include "qm/report.h"
#include "qm/scanned_file.h"
#include "qm/source.h"
#include "qm/walk.h"
#include "shared_storage.h"

namespace qm {

// Every value and sentence of the report, then its header, stamped
// `generated_at`. `stats` has one entry per source; every file's source_id is
// a position in `sources`.
Report build_report(const std::vector<Source>& sources, const std::vector<ScannedFile>& files,
                    const std::vector<std::vector<std::uint32_t>>& groups,
                    const std::vector<WalkStats>& stats, const ReportOptions& options,
                    std::uint64_t sample_limit, std::uint64_t hashed,
                    std::chrono::system_clock::time_point generated_at, const SharedStorage& storage = {});

// The report's lists of whole folders: the first kept_folder_entries of each,
// sources by name.
void keep_folders(Report& report, const std::vector<Source>& sources, const WholeFolders& folders);

// The person's rules and what each left out, over all the walks.
void keep_exclusions(Report& report, const std::vector<ExcludeRule>& rules, const std::vector<WalkStats>& stats);

// A moment as RFC 3339 text in UTC with whole seconds: 2025-03-01T09:30:05Z.
std::string utc_stamp(std::chrono::system_clock::time_point when);

}  // namespace qm
