// The scan's record of one listed file: made by the walk, then given its
// hash, label and group by the scan. Defined in scan.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qm/hash.h"
#include "qm/file_kind.h"

namespace qm {

enum class FileLabel : std::uint8_t { duplicate, single_copy, cloud_only, failed };

std::string_view to_text(FileLabel label);  // "duplicate", "single_copy", "cloud_only", "failed"

// What reading one candidate gave, as the results table keeps it.
struct ReadSlot {
  Hash hash{};
  Read::Outcome outcome = Read::Outcome::failed;

  static ReadSlot from(const Read& read) { return {read.hash, read.outcome}; }
};

// One listed file. Kept small: a scan may hold millions of them, so its hash
// lives in the scan's table of reads (candidates only) and the optional
// numbers are plain ones with a mark for none.
struct ScannedFile {
  static constexpr std::uint32_t none = 0xffffffff;

  std::string path;
  std::uint64_t size = 0;
  std::uint64_t ino = 0;  // with dev, the file's storage identity from the walk; 0: unknown
  std::int64_t mtime_ns = 0;  // the walk's modification and status-change times
  std::int64_t ctime_ns = 0;
  std::uint32_t source_id = 0;
  std::uint32_t dev = 0;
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

}  // namespace qm
