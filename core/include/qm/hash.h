// Reading file contents: BLAKE3 of a file or of a package directory.
#pragma once

#include <fcntl.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qm/function_ref.h"
#include "qm/iopolicy.h"

namespace qm {

// A BLAKE3 hash as its 32 bytes; the text form is to_hex. The bytes travel
// from the hasher to the catalogue; text is made only where text is written.
using Hash = std::array<std::uint8_t, 32>;
std::string to_hex(const Hash& hash);
std::optional<Hash> from_hex(std::string_view text);
// The 64 lowercase hex digits of `hash` into `out`, without allocating.
void to_hex(const Hash& hash, char (&out)[64]);

// The outcome of reading one hash candidate.
struct Read {
  enum class Outcome : unsigned char { hashed, cloud_only, failed };
  Outcome outcome = Outcome::failed;
  Hash hash{};  // when hashed

  static Read hashed(const Hash& h) { return {Outcome::hashed, h}; }
  static Read cloud_only() { return {Outcome::cloud_only, {}}; }
  static Read failed() { return {Outcome::failed, {}}; }
};

inline constexpr std::size_t read_buffer_size = 1 << 20;

// One hash candidate as the walk listed it. Between the walk and the read
// anything may have taken its place; the read checks that it still has the
// type and size the walk saw and fails otherwise.
struct Wanted {
  int dir = AT_FDCWD;     // the open folder `path` is relative to
  std::string_view path;  // may be longer than PATH_MAX
  bool beneath = false;   // no component of `path` is followed through a link
  bool package = false;
  std::optional<std::uint64_t> size;        // the walk's size; none to take the file's own
  const std::atomic<bool>* stop = nullptr;  // when set, a read in progress ends as failed
  // When given, hears of each block read one at a time (not of small files
  // read in a batch), with this candidate and the block's size in bytes.
  const FunctionRef<void(const Wanted&, std::uint64_t)>* on_read = nullptr;
};

// Opens a candidate as its read does (a long path in pieces, no link
// followed below an open folder when `beneath`), with `flags` added to
// reading; -1 with errno set when it cannot.
int open_wanted(const Wanted& wanted, int flags);

// Reads one candidate: a package is hashed as a package, anything else as a file.
// Without `buffer`, each call makes its own zero-filled one of read_buffer_size
// bytes; a worker reading thousands of small files passes its own instead, so
// as not to clear a fresh megabyte for each.
Read read_candidate(const Wanted& wanted, char* buffer);
Read read_candidate(const std::string& path, bool package);
Read read_candidate(const std::string& path, bool package, char* buffer);

// The same read of a path, with why it failed: an IoError whose os_error is
// EDEADLK is a file only in the cloud, which is never read.
std::expected<Hash, IoError> read_path(const std::string& path, bool package);

// Files of at most this size are read in batches when the system allows it.
inline constexpr std::uint64_t small_file_size = 64 * 1024;

// Reads candidates: out[i] is what read_candidate(wanted[i], buffer) gives.
// Small files below an open folder are read many at a time through the
// platform layer, packed into `buffer`; the stop flag is looked at before
// each batch.
void read_candidates(std::span<const Wanted> wanted, std::span<Read> out, char* buffer);

}  // namespace qm
