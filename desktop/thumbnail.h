// Small images of the sample photos for the page's tiles, made by the program
// so that the page never decodes a whole photo: scaled while decoded
// (gdk-pixbuf; HEIC through its heif loader), off the window's thread.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qm::app {

// The shorter side of a thumbnail, in pixels: about twice a tile's width.
inline constexpr int thumbnail_side = 360;
// Files larger than this get no thumbnail (the tile shows the name).
inline constexpr std::uint64_t thumbnail_byte_limit = 64'000'000;
// Images with more pixels than this get none either, unless their decoder
// scales them down while it reads them (JPEG).
inline constexpr std::uint64_t thumbnail_pixel_limit = 100'000'000;

struct Thumbnail {
  std::string bytes;
  std::string_view type;  // "image/jpeg", or "image/png" for an image with transparency
  int width = 0;
  int height = 0;
};

// The thumbnail of the image in `fd`, an open regular file of `size` bytes,
// read from where it stands; none when it is too large or cannot be decoded.
std::optional<Thumbnail> make_thumbnail(int fd, std::uint64_t size);

// The last thumbnails made, by the file's identity (path, device, inode,
// size and change time), so that a tile drawn again is not decoded again.
struct ThumbnailCache {
  std::mutex lock;
  std::list<std::pair<std::string, std::shared_ptr<const Thumbnail>>> items;  // newest first
  std::size_t bytes = 0;

  static constexpr std::size_t max_items = 64;
  static constexpr std::size_t max_bytes = 16u << 20;

  std::shared_ptr<const Thumbnail> find(const std::string& key);
  void put(const std::string& key, std::shared_ptr<const Thumbnail> thumbnail);
};

}  // namespace qm::app
