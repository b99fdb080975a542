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

enum class FileLabel : std::uint8_t { duplicate, single_copy, cloud_only, failed };

std::string_view to_text(FileLabel label);  // "duplicate", "single_copy", "cloud_only", "failed"

// A BLAKE3 hash as its 32 bytes; the text form is to_hex.
using Hash = std::array<std::uint8_t, 32>;
std::string to_hex(const Hash& hash);
std::optional<Hash> from_hex(std::string_view text);

// What reading one candidate gave, as the results table keeps it.
struct ReadSlot {
  Hash hash{};
  Read::Outcome outcome = Read::Outcome::failed;

  static ReadSlot from(const Read& read);  // a malformed hash text counts as failed
};

// One listed file. Kept small: a scan may hold millions of them, so its hash
// lives in the scan's table of reads (candidates only) and the optional
// numbers are plain ones with a mark for none.
struct ScannedFile {
  static constexpr std::uint32_t none = 0xffffffff;

  std::string path;
  std::uint64_t size = 0;
  std::uint32_t source_id = 0;
  std::uint32_t group_at = none;  // duplicates only: position in the scan's groups
  std::uint32_t hash_at = none;   // files whose read gave a hash: position in the scan's reads
  FileKind kind = FileKind::other;
  FileLabel label = FileLabel::single_copy;
  bool cloud_only = false;
  bool package = false;

  std::optional<std::uint32_t> group() const {
    return group_at == none ? std::nullopt : std::optional<std::uint32_t>(group_at);
  }
  // The file's hash, from the reads of its scan.
  std::optional<Hash> hash(std::span<const ReadSlot> reads) const {
    return hash_at < reads.size() ? std::optional<Hash>(reads[hash_at].hash) : std::nullopt;
  }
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
