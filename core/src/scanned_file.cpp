/*
 * Keeps the scan's path text in large shared blocks and turns file labels into text.
 * PathArena::keep copies each path into the current 1 MiB block and starts a new block when the
 * path does not fit. take moves another arena's blocks over, so the views into them stay valid.
 */
#include "qm/scanned_file.h"

#include <algorithm>
#include <cstring>
#include <ostream>

namespace qm {

static_assert(sizeof(ScannedFile) == 64, "a scan holds millions: keep the record at 64 bytes");

std::ostream& operator<<(std::ostream& out, const PathText& path) { return out << path.view(); }

PathText PathArena::keep(std::string_view bytes) {
  constexpr std::size_t block = 1 << 20;
  // For example, with 10 bytes left, a 20-byte path opens a new block, and the rest of the old
  // block stays unused.
  if (bytes.size() > left_) {
    // A path longer than a block gets one of its own; the current block stays the one filled.
    const std::size_t size = std::max(block, bytes.size());
    auto made = std::make_shared_for_overwrite<char[]>(size);
    // A 2 MiB path gets a block of exactly its size, and free_ and left_ keep pointing into the
    // block being filled.
    if (size > block) {
      std::memcpy(made.get(), bytes.data(), bytes.size());
      blocks_.push_back(std::move(made));
      return PathText::of_kept(std::string_view(blocks_.back().get(), bytes.size()));
    }
    free_ = made.get();
    left_ = size;
    blocks_.push_back(std::move(made));
  }
  std::memcpy(free_, bytes.data(), bytes.size());
  PathText kept = PathText::of_kept(std::string_view(free_, bytes.size()));
  free_ += bytes.size();
  left_ -= bytes.size();
  return kept;
}

void PathArena::take(PathArena&& other) {
  blocks_.insert(blocks_.end(), std::make_move_iterator(other.blocks_.begin()),
                 std::make_move_iterator(other.blocks_.end()));
  other.blocks_.clear();
  other.free_ = nullptr;
  other.left_ = 0;
}

std::string_view to_text(FileLabel label) {
  static constexpr std::string_view texts[] = {"duplicate", "single_copy", "cloud_only", "failed"};
  // The order of the texts must follow the order in which FileLabel declares its values.
  return texts[static_cast<int>(label)];
}

}  // namespace qm
