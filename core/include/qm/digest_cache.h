// The digests of files read by earlier scans, kept in one SQLite file in the
// data folder, so that a scan of the same places again reads only what
// changed. Every failure leaves the scan as it would be without the cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qm/function_ref.h"
#include "qm/result.h"
#include "qm/scanned_file.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qm {

// The file name of the cache in the data folder, beside scans/.
inline constexpr std::string_view digest_cache_name = "digests.sqlite";

// What must all match for a stored digest to be used: the volume (a name
// that survives remounts), the inode, the size, and both times in
// nanoseconds; the status-change time moves whenever content or times are
// changed, also when a modification time is put back.
struct DigestKey {
  std::string_view volume;
  std::uint64_t ino = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
};

struct DigestEntry {
  DigestKey key;
  std::string_view path;  // where the file was seen, for dropping entries of files that are gone
  Hash digest{};
};

// What a scan says when the cache was damaged: when it was opened (made anew
// at once), or while it was used (removed once closed).
inline constexpr const char* cache_remade =
    "The digest cache was damaged, so Quillmoor made it anew and read every file.";
inline constexpr const char* cache_damaged =
    "The digest cache was found damaged, so Quillmoor removed it; the next scan makes it anew.";

// An open cache. Move-only; closes on destruction.
struct DigestCache {
  sqlite3* db = nullptr;
  sqlite3_stmt* find = nullptr;
  std::string path;
  bool damaged = false;  // SQLite found it damaged: removed when closed
  bool empty = false;    // nothing stored when opened: lookups need not ask SQLite
  bool remade = false;   // found damaged (or of another layout) when opened, and made anew

  DigestCache() = default;
  DigestCache(DigestCache&& other) noexcept;
  DigestCache& operator=(DigestCache&& other) noexcept;
  ~DigestCache();
};

// Opens the cache at `path`, making it when missing, and making it anew
// when it is not a cache or is damaged. The error is a sentence.
Result<DigestCache> open_digest_cache(const std::string& path);

// The digest stored for a file, when every part of `key` matches; with the
// path it was stored under.
std::optional<std::pair<Hash, std::string>> cache_lookup(DigestCache& cache, const DigestKey& key);

// Stores `count` entries, the i-th made by entry(i), each replacing any entry
// of the same volume and inode, and drops, below each of `roots`, the entries
// whose volume and inode `seen` does not know and whose file is no longer
// there. One transaction. The entries are made one at a time, as they are
// stored: a million of them would otherwise be held at once.
Result<void> cache_update(DigestCache& cache, std::size_t count, FunctionRef<DigestEntry(std::size_t)> entry,
                          std::span<const std::string> roots,
                          FunctionRef<bool(std::string_view volume, std::uint64_t ino)> seen);

}  // namespace qm
