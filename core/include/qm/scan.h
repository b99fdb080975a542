// The scan: from a list of sources to a finished report.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

// One listed file. Kept small: a scan may hold millions of them.
struct ScannedFile {
  std::string path;
  std::uint64_t size = 0;
  std::uint32_t source_id = 0;
  std::optional<std::uint32_t> group;  // set only for duplicates
  std::optional<Hash> hash;            // set for every file whose read gave a hash
  FileKind kind = FileKind::other;
  FileLabel label = FileLabel::single_copy;
  bool cloud_only = false;
  bool package = false;
};

struct ScanResult {
  std::vector<Source> sources;
  std::vector<ScannedFile> files;
  std::vector<std::vector<std::uint32_t>> groups;
  std::vector<WalkStats> stats;
  Report report;
};

using ProgressFn = std::function<void(Progress)>;

Result<ScanResult> scan(const std::vector<Source>& sources, const ScanOptions& options,
                        const ProgressFn& progress);

}  // namespace qm
