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

#include "qm/exclude.h"
#include "qm/folder_copies.h"
#include "qm/hash.h"
#include "qm/report.h"
#include "qm/result.h"
#include "qm/scanned_file.h"
#include "qm/source.h"
#include "qm/walk.h"

namespace qm {

struct ScanResult;

struct ScanOptions {
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  unsigned threads = 0;  // 0: half the online processors, at least one
  double usd_per_gb_year = ReportOptions{}.usd_per_gb_year;  // the report's default price
  std::uint64_t sample_limit = 10;
  bool hash_all = false;
  // The digest cache file; none to read every candidate and keep nothing.
  std::optional<std::string> cache;
  // Folders left out wherever they lie in a source: Quillmoor's own data
  // folder, which holds the cache and the scans.
  std::vector<std::string> leave_out;
  // The person's rules: folders and names no walk enters or lists.
  std::vector<ExcludeRule> exclude;
  // Whether a file is read as soon as its size has been listed twice, while
  // the walks go on; off, every read waits for the end of the walks.
  bool read_during_walk = true;
  // Set when nobody waits for the result any more (a stop that a read never
  // heard): the scan then keeps nothing, not even in the digest cache.
  std::shared_ptr<std::atomic<bool>> discard;
  // Runs on the scan's thread with the finished result (to write its scan
  // folder, say) while the digests read are still being stored; its failure
  // is the scan's. Not run for a discarded scan.
  std::function<Result<void>(const ScanResult&)> finish;
  // The scans folder whose newest complete scan of a place of this one the
  // report compares with (report.since); empty: no comparison.
  std::string compare_with;
};

// The most sources one scan takes. The gap map grows with the square of their
// number: with 100 sources whose names are as long as a folder name can be,
// report.json stays well within report_size_limit and the catalogue within
// SQLite's limits; a few hundred break them.
inline constexpr std::size_t max_sources = 100;
// The longest name of a source, in bytes: the longest folder name.
inline constexpr std::size_t max_source_name = 255;

// The sentence refusing a list of `count` sources; none when a scan takes that many.
std::optional<std::string> too_many_sources(std::size_t count);
// The sentence refusing a source's name; none when it is short enough.
std::optional<std::string> name_too_long(std::string_view name);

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
  PathArena paths;  // where the files' paths are kept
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
  // Extra copies that hold no storage of their own (hard links, whole clones).
  std::uint64_t shared_copies = 0;
  // Per group, what removing every member but the first frees: storage an
  // earlier member already holds counts once. Empty: each extra copy frees
  // its full size.
  std::vector<std::uint64_t> extra_bytes;
  // Every whole-folder entry; the report keeps the first of each list.
  WholeFolders folders;
  // Candidates whose digest came from the cache instead of a read.
  std::uint64_t from_cache = 0;
  // Why the digest cache could not be used, as a sentence; empty when it could.
  std::string cache_problem;
};

// The note on extra copies that hold no storage of their own; empty for 0.
std::string shared_storage_note(std::uint64_t copies);

// For the end of a scan: which places had paths that could not be read, the
// first three of them with the system's reason, and what to do; empty when
// every path was read.
std::string unreadable_summary(const ScanResult& result);

// Worker threads for the `threads` option on a machine with `processors` online
// (0 when unknown).
unsigned worker_count(unsigned threads, unsigned processors);

using ProgressFn = std::function<void(Progress)>;

Result<ScanResult> scan(const std::vector<Source>& sources, const ScanOptions& options,
                        const ProgressFn& progress);

}  // namespace qm
