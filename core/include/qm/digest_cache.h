// The digests of files read by earlier scans, kept in one file in the data
// folder, so that a scan of the same places again reads only what changed.
// Every failure leaves the scan as it would be without the cache.
//
// The file holds its entries sorted by volume and inode, in checksummed
// chunks. A scan reads it from start to end at most twice: once when opened,
// for a summary of which files it may hold, once for the lookups, all in key
// order. A scan that stores digests writes the whole file anew beside it,
// merged with what is there then, and renames it into place: a reader always
// sees one whole file, and two scans storing at once take turns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qm/fd.h"
#include "qm/function_ref.h"
#include "qm/result.h"
#include "qm/scanned_file.h"

namespace qm {

// The file name of the cache in the data folder, beside scans/.
inline constexpr std::string_view digest_cache_name = "digests.cache";
// What earlier versions kept there instead: removed when the cache is opened.
inline constexpr std::string_view old_digest_cache_name = "digests.sqlite";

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

// An open cache: the file as it was when opened. Move-only.
struct DigestCache {
  std::string path;
  platform::Fd file;                 // -1: there was none
  std::vector<std::string> volumes;  // the file's volume names, sorted, each once
  // One word per entry, from its volume and inode, sorted: which files the
  // cache may hold, answered without reading the file.
  std::vector<std::uint64_t> held;
  std::uint64_t entries = 0;
  bool damaged = false;  // found damaged while in use: removed when closed
  bool remade = false;   // found damaged (or of another layout) when opened, and made anew

  bool empty() const { return entries == 0; }

  DigestCache() = default;
  DigestCache(DigestCache&&) noexcept = default;
  DigestCache& operator=(DigestCache&&) noexcept = default;
  ~DigestCache();
};

// Opens the cache at `path`. A missing file is an empty cache; one that is
// not a cache or is damaged is removed and counts as empty. The error is a
// sentence.
Result<DigestCache> open_digest_cache(const std::string& path);

// Whether the cache may hold an entry for this file: false only when it holds none.
bool cache_may_hold(const DigestCache& cache, std::string_view volume, std::uint64_t ino);

// A file to look up, with where it is now.
struct DigestWanted {
  DigestKey key;
  std::string_view path;
};

// Looks up `count` files, the i-th given by wanted(i), sorted by volume name,
// then inode. Calls found(i, digest, path stored) for each whose every part of
// the key matches an entry. Reads the file once; damage found on the way
// marks the cache damaged, and the entries after it are not used.
void cache_lookup(DigestCache& cache, std::size_t count, FunctionRef<DigestWanted(std::size_t)> wanted,
                  FunctionRef<void(std::size_t, const Hash&, std::string_view)> found);

// Calls `each` with every entry of the cache file at `path`, in key order; the
// error is a sentence (also for damage).
Result<void> read_digest_cache(const std::string& path, FunctionRef<void(const DigestEntry&)> each);

// Stores `count` entries, the i-th made by entry(i), sorted by volume name,
// then inode (of entries of the same file the last wins), each replacing any
// entry of the same volume and inode, and drops, below each of `roots`, the
// entries whose volume and inode `seen` does not know and whose file is no
// longer there. Merges them with the file as it is now and writes it anew:
// another scan storing at the same time is waited for a little.
Result<void> cache_update(DigestCache& cache, std::size_t count, FunctionRef<DigestEntry(std::size_t)> entry,
                          std::span<const std::string> roots,
                          FunctionRef<bool(std::string_view volume, std::uint64_t ino)> seen);

}  // namespace qm
