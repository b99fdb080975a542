// Small images of the sample photos for the page's tiles, made by the program
// so that the page never decodes a whole photo. A photo in a scanned place is
// hostile input: each one is decoded by a helper process of its own
// (quillmoor-thumbnail, beside the program; see thumbnail_sandbox.h) under
// limits of memory, processor time and system calls, and the window only
// reads back a small checked frame, waiting no longer than a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "qm/result.h"

namespace qm::app {

// The shorter side of a thumbnail, in pixels: about twice a tile's width.
inline constexpr int thumbnail_side = 360;
// Files larger than this get no thumbnail (the tile shows the name).
inline constexpr std::uint64_t thumbnail_byte_limit = 64'000'000;
// Images with more pixels than this get none either, unless their decoder
// scales them down while it reads them (a JPEG in one scan: eight times as
// many). A JPEG in several scans (progressive) is held whole while decoded,
// so it may have at most 1.5 times as many samples: 100 megapixels with the
// usual halved colour, 50 with full colour.
inline constexpr std::uint64_t thumbnail_pixel_limit = 100'000'000;
// A JPEG with more scans than this is refused: each scan redraws the picture.
inline constexpr int thumbnail_scan_limit = 100;

// The helper's limits: its address space, its processor time, and the time
// the window waits for its answer before it kills it.
inline constexpr std::uint64_t thumbnail_memory_limit = 1ull << 30;
inline constexpr int thumbnail_cpu_seconds = 4;
inline constexpr std::chrono::milliseconds thumbnail_deadline{5000};

struct Thumbnail {
  std::string bytes;
  std::string_view type;  // "image/jpeg", or "image/png" for an image with transparency
  int width = 0;
  int height = 0;
};

// Why the helper made no thumbnail: its exit status, as the window reads it
// back (nothing else the helper says is believed but a well-formed frame).
enum class NoThumbnail : int { not_a_photo = 2, too_large = 3, undecodable = 4, unconfined = 5 };

// The helper's answer on its standard output: "QMT1", 'J' or 'P', then the
// width, the height and the length of the bytes (little-endian 32 bits
// each), then the encoded thumbnail.
std::string thumbnail_frame(const Thumbnail& thumbnail);
// The thumbnail in `frame`, when every field is within bounds and the bytes
// begin as their type's do.
Result<Thumbnail> read_thumbnail_frame(std::string_view frame);
// No frame is longer: the largest thumbnail (360 x 1440) as PNG with room.
inline constexpr std::size_t thumbnail_frame_limit = 4u << 20;

// The last thumbnails made, by the file's identity (path, device, inode,
// size and change time), so that a tile drawn again is not decoded again; and
// the files no thumbnail could be made of, so that they are not tried again
// until they change.
struct ThumbnailCache {
  std::mutex lock;
  std::list<std::pair<std::string, std::shared_ptr<const Thumbnail>>> items;  // newest first
  std::size_t bytes = 0;
  std::unordered_set<std::string> failed;
  std::deque<std::string> failed_order;  // oldest first

  static constexpr std::size_t max_items = 64;
  static constexpr std::size_t max_bytes = 16u << 20;
  static constexpr std::size_t max_failed = 4096;

  std::shared_ptr<const Thumbnail> find(const std::string& key);
  void put(const std::string& key, std::shared_ptr<const Thumbnail> thumbnail);
  bool has_failed(const std::string& key);
  void remember_failure(const std::string& key);
};

// The helper program beside the running one.
std::string thumbnail_helper_beside_program();

// The thumbnail of the photo open as `fd` (a regular file of `size` bytes,
// read from where it stands), known by `key`: from `cache`, else made by the
// helper at `helper`. A file the helper refused, that crashed it or that took
// too long is remembered by its key and refused at once from then on.
Result<std::shared_ptr<const Thumbnail>> thumbnail_for(ThumbnailCache& cache, const std::string& helper,
                                                       const std::string& key, int fd, std::uint64_t size);

}  // namespace qm::app
