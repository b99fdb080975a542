// The scan: from a list of sources to a finished report.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qm/hash.h"
#include "qm/report.h"
#include "qm/result.h"
#include "qm/scanned_file.h"
#include "qm/source.h"
#include "qm/walk.h"

namespace qm {

struct ScanOptions {
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  unsigned threads = 0;  // 0: half the online processors, at least one
  double usd_per_gb_year = 0.25;
  std::uint64_t sample_limit = 10;
  bool hash_all = false;
};

// One progress event; `phase` tells which members are meaningful.
struct Progress {
  enum class Phase : unsigned char { walking, found, walked, hashing, matching, done };
  Phase phase = Phase::walking;
  std::uint64_t source = 0;
  std::uint64_t files = 0;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;

  // {"phase":"found","source":0,"files":1000} and so on.
  std::string to_json() const;
};

struct ScanResult {
  std::vector<Source> sources;
  std::vector<ScannedFile> files;
  std::vector<std::vector<std::uint32_t>> groups;
  std::vector<WalkStats> stats;
  Report report;
  // What reading each hash candidate gave, in candidate order; a file's
  // hash_at points here.
  std::vector<ReadSlot> reads;
  // Files and folders the scan had to open with access-time updates on: on
  // Linux only a file's owner (or root) may open it without them.
  std::uint64_t atime_touched = 0;
};

using ProgressFn = std::function<void(Progress)>;

Result<ScanResult> scan(const std::vector<Source>& sources, const ScanOptions& options,
                        const ProgressFn& progress);

// The steps inside `scan`, open so that the analysis can be checked on tables
// built by hand.

// The files worth reading.
struct Candidates {
  std::vector<std::uint32_t> positions;  // ascending positions in the file table
  std::vector<bool> shared;              // per candidate: another listed file has its size
  std::uint64_t bytes = 0;               // the sum of their sizes
};

// Counts the sizes, gives cloud-only files their first label and picks the candidates.
Candidates choose_candidates(std::vector<ScannedFile>& files, bool hash_all);

// Applies the reads (one per candidate, in candidate order; a hashed file's
// hash_at becomes its candidate number), forms the duplicate groups and labels
// their members; returns the groups.
std::vector<std::vector<std::uint32_t>> analyse(std::vector<ScannedFile>& files,
                                                const Candidates& candidates,
                                                std::span<const ReadSlot> reads);

// Every value and sentence of the report, then its header. `stats` has one
// entry per source; every file's source_id is a position in `sources`.
Report build_report(const std::vector<Source>& sources, const std::vector<ScannedFile>& files,
                    const std::vector<std::vector<std::uint32_t>>& groups,
                    const std::vector<WalkStats>& stats, const ReportOptions& options,
                    std::uint64_t sample_limit, std::uint64_t hashed);

// The advice and the notes of a report whose rows, totals and gap map are final.
std::vector<std::string> suggestions(const Report& report, const std::vector<Source>& sources);
std::vector<std::string> notes(const Report& report, const std::vector<Source>& sources,
                               const std::vector<WalkStats>& stats);

// Worker threads for the `threads` option on a machine with `processors` online
// (0 when unknown).
unsigned worker_count(unsigned threads, unsigned processors);

// A moment as RFC 3339 text in UTC with whole seconds: 2025-03-01T09:30:05Z.
std::string utc_stamp(std::chrono::system_clock::time_point when);

}  // namespace qm
