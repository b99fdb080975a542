// What changed between two scans of the same places: files added, removed,
// moved and changed, what a clean-up freed, and which files lost their last
// copy.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qm/exclude.h"
#include "qm/function_ref.h"
#include "qm/report.h"
#include "qm/result.h"
#include "qm/scan.h"

namespace qm {

// One file of a scan as the comparison needs it. Its path and name are kept
// only as keyed hashes: a million files take some seventy bytes each.
struct ListedFile {
  std::uint64_t path_key = 0;  // of its full path
  std::uint64_t name_key = 0;  // of its name and size
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::uint64_t ino = 0;  // with dev; 0: unknown
  std::array<std::uint8_t, 16> digest{};  // the first half of its BLAKE3, when hashed
  std::uint32_t dev = 0;
  std::uint32_t id = 0;  // its row in the catalogue it was read from; 0 for a scan in memory
  std::uint16_t source = 0;  // its place: a position in the listing's roots
  bool hashed = false;
};

// A scan's files, from its catalogue or from memory.
struct Listing {
  std::string generated_at;
  std::vector<std::string> roots;  // each place's root, as the report shows it
  std::vector<ListedFile> files;
  // False for the catalogue of an older Quillmoor, which kept no modification
  // times, devices or inodes: files are then told apart by path, size and content.
  bool has_stat = true;
  std::uint64_t extra_bytes = 0;  // the report's
  // Positions in `files`, in the order of their path keys (made by the
  // functions below).
  std::vector<std::uint32_t> by_path;
};

// The secret the listings of one comparison are hashed with.
struct CompareKey {
  std::array<std::uint64_t, 2> words{};
  static CompareKey random();
};

// The scan just made.
Listing listing_of(const ScanResult& scan, const CompareKey& key);

// Its files alone, each file's digest from hash_of(its place): made beside
// the analysis, which the rest of the listing waits for. hash_of is called
// from two threads at once.
Listing listing_of(const std::vector<ScannedFile>& files, FunctionRef<std::optional<Hash>(std::size_t)> hash_of,
                   const CompareKey& key);

// `files` (its files, listed as above) made the scan's whole listing.
Listing listing_of(const ScanResult& scan, Listing files);

// The scan of a scan folder, from its catalogue. One sentence when the folder
// is missing, its scan unfinished or its catalogue damaged or of another kind.
// `stop`, when set, ends the reading early with an empty listing. A file that
// `rules` (the new scan's) leave out now is not compared: it was not looked at.
Result<Listing> read_listing(const std::string& folder, const CompareKey& key,
                             const std::atomic<bool>* stop = nullptr, const Exclusions* rules = nullptr);

// Compares `now` with `before` over the places both looked at (same root).
// `paths_of` gives the paths of `before`'s files by id, for the lost ones named.
SinceReport compare_listings(const Listing& before, const Listing& now,
                             const std::function<std::vector<std::string>(const std::vector<std::uint32_t>&)>& paths_of);

// The sentence said when `before` kept no modification times.
inline constexpr const char* compared_without_times =
    "The earlier scan was made by an older Quillmoor, which kept no modification times, so files were told apart "
    "by path, size and content only.";

// The newest complete scan folder in `scans` that looked at one of the
// places of `sources` (same root); none when there is none.
std::optional<std::string> earlier_scan(const std::string& scans, const std::vector<Source>& sources);

}  // namespace qm
