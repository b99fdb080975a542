// Decoding one photo into a thumbnail: the work of the thumbnail helper
// (quillmoor-thumbnail), never of the window. Each accepted format is told by
// its first bytes and goes to its own gdk-pixbuf loader; its size is read
// from its header before a pixel is decoded.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "thumbnail.h"

namespace qm::app {

enum class ImageFormat { jpeg, png, gif, tiff, webp, heic };

// The format by the file's first bytes (at least 12 of them for HEIC and
// WebP), or none: anything else is never handed to a loader.
std::optional<ImageFormat> image_format(std::string_view first_bytes);

// What a JPEG's markers say before any of it is decoded.
struct JpegFacts {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Samples of all components: libjpeg keeps a coefficient for each of them
  // at once when the image comes in several scans (progressive files).
  std::uint64_t samples = 0;
  bool whole_image = false;  // progressive, or the first scan lacks a component
  int scans = 0;
  bool ended = false;  // an end-of-image marker follows the last scan
};
std::optional<JpegFacts> read_jpeg_facts(std::string_view file);

// The largest picture a HEIF file's item properties ('ispe') declare, or
// none when it declares none: the heif loader decodes the whole picture
// before it says its size, so the size is read here first.
struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
std::optional<PictureSize> read_heif_size(std::string_view file);

// The thumbnail of the whole file `file`, in `format`: checked, decoded and
// encoded again as JPEG (PNG when it has transparency).
std::expected<Thumbnail, NoThumbnail> decode_thumbnail(ImageFormat format, std::string_view file);

// Decodes a small built-in picture of `format`, so that its loader module
// and every library it needs are in memory before the file is read.
bool warm_up_loader(ImageFormat format);

}  // namespace qm::app
