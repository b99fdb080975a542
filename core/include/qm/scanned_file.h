// The scan's record of one listed file: made by the walk, then given its
// hash, label and group by the scan. Defined in scan.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// A path's bytes, kept by a PathArena (or a string literal): 12 bytes in the
// record instead of a string's 32 and a heap block of its own.
#pragma pack(push, 4)
class PathText {
 public:
  PathText() = default;
  template <std::size_t N>
  PathText(const char (&literal)[N]) noexcept : data_(literal), size_(N - 1) {}  // NOLINT: a literal lives on
  // Bytes that outlive it: a PathArena's.
  static PathText of_kept(std::string_view kept) noexcept {
    PathText t;
    t.data_ = kept.data();
    t.size_ = static_cast<std::uint32_t>(kept.size());
    return t;
  }

  operator std::string_view() const noexcept { return {data_, size_}; }  // NOLINT: used as its text everywhere
  std::string_view view() const noexcept { return {data_, size_}; }
  std::string str() const { return std::string(data_, size_); }
  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  friend bool operator==(const PathText& a, const PathText& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const PathText& a, std::string_view b) noexcept { return a.view() == b; }

 private:
  const char* data_ = "";
  std::uint32_t size_ = 0;
};
#pragma pack(pop)

std::ostream& operator<<(std::ostream& out, const PathText& path);

// Keeps the paths of a scan's files, many to a block. Copies share the
// blocks, which live as long as any copy: a path kept stays where it is.
class PathArena {
 public:
  PathText keep(std::string_view bytes);
  // Takes over what `other` kept, which stays where it is.
  void take(PathArena&& other);

 private:
  std::vector<std::shared_ptr<char[]>> blocks_;
  char* free_ = nullptr;
  std::size_t left_ = 0;
};

// One listed file. Kept small (64 bytes): a scan may hold millions of them,
// so its hash lives in the scan's table of reads (candidates only), its path
// in the scan's PathArena, and the optional numbers are plain ones with a
// mark for none.
struct ScannedFile {
  static constexpr std::uint32_t none = 0xffffffff;

  PathText path;
  std::uint32_t source_id = 0;
  std::uint64_t size = 0;
  std::uint64_t ino = 0;  // with dev, the file's storage identity from the walk; 0: unknown
  std::int64_t mtime_ns = 0;  // the walk's modification and status-change times
  std::int64_t ctime_ns = 0;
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
