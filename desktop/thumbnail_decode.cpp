/*
 * Turns one photo's bytes into a small re-encoded thumbnail, or into a reason for refusing it.
 * decode_thumbnail first runs check_header, which reads structural facts from the header alone:
 * JPEG markers through read_jpeg_facts, the PNG chunk chain, the WebP RIFF length, and HEIF 'ispe'
 * through read_heif_size. check_header may also raise the pixel limit kept in a Sizing. The file
 * is then fed to the format's gdk-pixbuf loader, whose size-prepared callback shares that Sizing
 * to pick or refuse the output size; the decoded picture is turned upright and encoded by encode.
 * warm_up_loader runs the same path on a built-in image and on both encoders.
 */
#include "thumbnail_decode.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace qm::app {

namespace {

// Deleter for gdk-pixbuf objects; unique_ptr calls it only for a non-null pointer, so an Owned
// that failed to be made releases nothing.
struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Unref>;

unsigned byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// Big-endian reads; callers make sure the bytes exist. Example: bytes 01 02 03 04 give be16 0x0102
// and be32 0x01020304.
std::uint32_t be16(std::string_view s, std::size_t i) { return byte_at(s, i) << 8 | byte_at(s, i + 1); }

std::uint32_t be32(std::string_view s, std::size_t i) { return be16(s, i) << 16 | be16(s, i + 2); }

// The gdk-pixbuf module for each format; a value outside the enum gives "", for which no loader is
// made, so the file counts as undecodable.
const char* loader_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::jpeg: return "jpeg";
    case ImageFormat::png: return "png";
    case ImageFormat::gif: return "gif";
    case ImageFormat::tiff: return "tiff";
    case ImageFormat::webp: return "webp";
    case ImageFormat::heic: return "heif/avif";
  }
  return "";
}

// HEVC brands only: the heif loader also decodes AV1 (AVIF), which is not
// among the formats accepted.
bool hevc_brand(std::string_view brand) {
  for (std::string_view b : {"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm", "hevs"})
    if (brand == b) return true;
  return false;
}

// One ISO base media box of `rest`, taken off its front.
struct Box {
  std::string_view type;
  std::string_view body;
};
// Example: a size field of 1 means a 64-bit size in bytes 8 to 15 and a 16-byte header, while 0
// means the box runs to the end of `rest`. A size shorter than its header or past the end stops
// the walk and leaves `rest` unchanged.
bool take_box(std::string_view& rest, Box& box) {
  if (rest.size() < 8) return false;
  std::uint64_t size = be32(rest, 0);
  std::size_t header = 8;
  if (size == 1) {
    if (rest.size() < 16) return false;
    size = static_cast<std::uint64_t>(be32(rest, 8)) << 32 | be32(rest, 12);
    header = 16;
  } else if (size == 0) {
    size = rest.size();
  }
  if (size < header || size > rest.size()) return false;
  box.type = rest.substr(4, 4);
  box.body = rest.substr(header, static_cast<std::size_t>(size) - header);
  rest.remove_prefix(static_cast<std::size_t>(size));
  return true;
}

// The body of the first box of `type` among `boxes`, if any.
std::optional<std::string_view> child(std::string_view boxes, std::string_view type) {
  Box box;
  while (take_box(boxes, box))
    if (box.type == type) return box.body;
  return std::nullopt;
}

// Start-of-frame markers C0 to CF, leaving out C4 (Huffman tables), C8 (reserved) and CC
// (arithmetic conditioning).
bool is_frame_marker(unsigned m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

// Shared by check_header, which may raise the limit, and the size-prepared callback, which sets
// `refused`; decode_thumbnail reads `refused` to report too_large rather than undecodable.
struct Sizing {
  std::uint64_t pixel_limit = thumbnail_pixel_limit;
  bool refused = false;
};

// Picks the decoded size before any pixel is decoded (for HEIC: after, see
// read_heif_size): the shorter side down to thumbnail_side, the longer at
// most four times that; never enlarged. 0 x 0 makes the loader give up.
void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto& sizing = *static_cast<Sizing*>(data);
  std::uint64_t pixels = static_cast<std::uint64_t>(std::max(width, 0)) * static_cast<std::uint64_t>(std::max(height, 0));
  if (width <= 0 || height <= 0 || pixels > sizing.pixel_limit) {
    sizing.refused = true;
    return gdk_pixbuf_loader_set_size(loader, 0, 0);
  }
  // Example: 4000 x 3000 gives min(1, 360/3000, 1440/4000) = 0.12, so 480 x 360; a 20000 x 1000
  // panorama gives 0.072, so 1440 x 72, bounded by its longer side.
  double scale = std::min({1.0, static_cast<double>(thumbnail_side) / std::min(width, height),
                           4.0 * thumbnail_side / std::max(width, height)});
  // Already small enough: the loader keeps the picture's own size.
  if (scale >= 1.0) return;
  gdk_pixbuf_loader_set_size(loader, std::max(1, static_cast<int>(std::lround(width * scale))),
                             std::max(1, static_cast<int>(std::lround(height * scale))));
}

// The buffer from gdk_pixbuf_save_to_buffer belongs to the caller, so it is freed with g_free on
// both paths, after it is copied into the Thumbnail.
std::optional<Thumbnail> encode(GdkPixbuf* picture) {
  Thumbnail out;
  bool alpha = gdk_pixbuf_get_has_alpha(picture);
  out.type = alpha ? "image/png" : "image/jpeg";
  out.width = gdk_pixbuf_get_width(picture);
  out.height = gdk_pixbuf_get_height(picture);
  gchar* data = nullptr;
  gsize length = 0;
  bool saved = alpha ? gdk_pixbuf_save_to_buffer(picture, &data, &length, "png", nullptr, nullptr)
                     : gdk_pixbuf_save_to_buffer(picture, &data, &length, "jpeg", nullptr, "quality", "85", nullptr);
  if (!saved || !data) {
    g_free(data);
    return std::nullopt;
  }
  out.bytes.assign(data, length);
  g_free(data);
  return out;
}

// What is refused before the loader sees the file, from its header alone.
std::optional<NoThumbnail> check_header(ImageFormat format, std::string_view file, Sizing& sizing) {
  if (format == ImageFormat::jpeg) {
    auto facts = read_jpeg_facts(file);
    // A JPEG cut short would be filled with grey rather than refused.
    if (!facts || !facts->ended || facts->scans == 0) return NoThumbnail::undecodable;
    if (facts->scans > thumbnail_scan_limit) return NoThumbnail::too_large;
    // Scaled while read, unless held whole: then its samples count.
    sizing.pixel_limit = thumbnail_pixel_limit * 8;
    if (std::uint64_t{facts->width} * facts->height > sizing.pixel_limit) return NoThumbnail::too_large;
    // Example: 4000 x 3000 with Y sampled 2x2 and both colour components 1x1 gives 12M + 3M + 3M =
    // 18M samples, 1.5 times its pixels, so a 100-megapixel image sampled that way just fits.
    if (facts->whole_image && facts->samples > thumbnail_pixel_limit * 3 / 2) return NoThumbnail::too_large;
  } else if (format == ImageFormat::png) {
    // Its loader would make a picture of what is there; a file cut short ends before its IEND.
    std::size_t at = 8;
    bool ended = false;
    // Each chunk is a 4-byte length, a 4-byte type, the data and a 4-byte CRC, hence 12 plus
    // length. The walk starts after the 8-byte signature and stops at IEND, or when the next chunk
    // header would not fit.
    while (!ended && at + 12 <= file.size()) {
      std::uint64_t length = be32(file, at);
      ended = file.substr(at + 4, 4) == "IEND";
      at += 12 + length;
    }
    if (!ended || at > file.size()) return NoThumbnail::undecodable;
  } else if (format == ImageFormat::webp) {
    // The RIFF size in bytes 4 to 7, little-endian, counts everything after the first 8 bytes;
    // image_format has already required at least 12 bytes.
    std::uint64_t length = byte_at(file, 4) | byte_at(file, 5) << 8 | byte_at(file, 6) << 16 |
                           std::uint64_t{byte_at(file, 7)} << 24;
    if (length + 8 > file.size()) return NoThumbnail::undecodable;
  } else if (format == ImageFormat::heic) {
    auto size = read_heif_size(file);
    if (!size) return NoThumbnail::undecodable;
    // HEIF is not scaled while read, so the plain pixel limit applies.
    if (std::uint64_t{size->width} * size->height > thumbnail_pixel_limit) return NoThumbnail::too_large;
  }
  return std::nullopt;
}

#include "thumbnail_warm_up.inc"

std::string_view warm_up_image(ImageFormat format) {
  // Views a built-in byte array as a string of its whole length, by sizeof.
  auto view = [](const auto& bytes) { return std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes); };
  switch (format) {
    case ImageFormat::jpeg: return view(warm_jpeg);
    case ImageFormat::png: return view(warm_png);
    case ImageFormat::gif: return view(warm_gif);
    case ImageFormat::tiff: return view(warm_tiff);
    case ImageFormat::webp: return view(warm_webp);
    case ImageFormat::heic: return view(warm_heic);
  }
  return {};
}

}  // namespace

std::optional<ImageFormat> image_format(std::string_view b) {
  auto starts = [&](std::string_view magic) { return b.starts_with(magic); };
  if (starts("\xff\xd8\xff")) return ImageFormat::jpeg;
  if (starts("\x89PNG\r\n\x1a\n")) return ImageFormat::png;
  if (starts("GIF87a") || starts("GIF89a")) return ImageFormat::gif;
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return ImageFormat::tiff;
  if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WEBP") return ImageFormat::webp;
  if (b.size() >= 16 && b.substr(4, 4) == "ftyp") {
    // An ISO file type box holds its major brand at 8, a minor version at 12, and compatible
    // brands in fours from 16 to the box's end, cut to the bytes given; the brand list is searched
    // only when the major brand is the generic mif1 or msf1.
    std::size_t size = std::min<std::size_t>(be32(b, 0), b.size());
    if (hevc_brand(b.substr(8, 4))) return ImageFormat::heic;
    std::string_view major = b.substr(8, 4);
    if (major == "mif1" || major == "msf1")
      for (std::size_t at = 16; at + 4 <= size; at += 4)
        if (hevc_brand(b.substr(at, 4))) return ImageFormat::heic;
  }
  return std::nullopt;
}

std::optional<JpegFacts> read_jpeg_facts(std::string_view f) {
  if (f.size() < 4 || byte_at(f, 0) != 0xFF || byte_at(f, 1) != 0xD8) return std::nullopt;
  JpegFacts facts;
  int frame_components = 0;
  std::size_t at = 2;
  // Walks segment by segment; running off the end without an end-of-image marker leaves `ended`
  // false, which check_header refuses.
  while (at < f.size()) {
    // Bytes between segments are skipped, as libjpeg does; then fill bytes.
    while (at < f.size() && byte_at(f, at) != 0xFF) ++at;
    while (at < f.size() && byte_at(f, at) == 0xFF) ++at;
    if (at >= f.size()) break;
    unsigned marker = byte_at(f, at++);
    if (marker == 0xD9) {
      facts.ended = true;
      break;
    }
    // These markers stand alone with no length field: 00, TEM, the restart markers and SOI.
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
    if (at + 2 > f.size()) break;
    // The length counts its own two bytes, so the segment ends at `at + length`.
    std::size_t length = be16(f, at);
    if (length < 2) return std::nullopt;
    std::size_t body = at + 2;
    std::size_t end = at + length;
    if (end > f.size()) break;
    if (is_frame_marker(marker)) {
      if (frame_components != 0 || length < 8) return std::nullopt;  // libjpeg refuses a second frame too
      // The frame header holds the precision at body, then height, width and component count, then
      // three bytes per component: identifier, sampling factors as two nibbles, and table.
      facts.height = be16(f, body + 1);
      facts.width = be16(f, body + 3);
      frame_components = static_cast<int>(byte_at(f, body + 5));
      if (frame_components == 0 || length < 8 + 3u * frame_components) return std::nullopt;
      unsigned h_max = 1, v_max = 1;
      for (int c = 0; c < frame_components; ++c) {
        unsigned factors = byte_at(f, body + 6 + 3 * c + 1);
        h_max = std::max(h_max, factors >> 4);
        v_max = std::max(v_max, factors & 15);
      }
      for (int c = 0; c < frame_components; ++c) {
        unsigned factors = byte_at(f, body + 6 + 3 * c + 1);
        // Each component's size is rounded up from its share of the largest factors; a factor of 0
        // counts as 1.
        std::uint64_t w = (std::uint64_t{facts.width} * std::max(1u, factors >> 4) + h_max - 1) / h_max;
        std::uint64_t h = (std::uint64_t{facts.height} * std::max(1u, factors & 15) + v_max - 1) / v_max;
        facts.samples += w * h;
      }
      facts.whole_image = (marker & 3) == 2;  // SOF2, SOF6, SOF10, SOF14: progressive
    } else if (marker == 0xDA) {
      if (frame_components == 0) return std::nullopt;
      // Byte 0 of a scan header is its component count; a first scan with fewer components than
      // the frame means a non-interleaved file.
      if (++facts.scans == 1 && static_cast<int>(byte_at(f, body)) < frame_components) facts.whole_image = true;
      // The coded data runs to the next marker other than a restart.
      at = end;
      // Skips the entropy-coded data. FF 00 is a stuffed byte and FF D0 to D7 are restarts, so the
      // scan ends at any other FF pair or at the file's end.
      for (;;) {
        const void* ff = std::memchr(f.data() + at, 0xFF, f.size() - at);
        if (!ff) {
          at = f.size();
          break;
        }
        at = static_cast<std::size_t>(static_cast<const char*>(ff) - f.data());
        if (at + 1 >= f.size()) {
          at = f.size();
          break;
        }
        unsigned next = byte_at(f, at + 1);
        if (next != 0x00 && !(next >= 0xD0 && next <= 0xD7)) break;
        at += 2;
      }
      continue;
    }
    at = end;
  }
  if (frame_components == 0 || facts.width == 0 || facts.height == 0) return std::nullopt;
  return facts;
}

std::optional<PictureSize> read_heif_size(std::string_view file) {
  auto meta = child(file, "meta");
  // meta is a full box: its first 4 bytes are version and flags, skipped before its children are
  // read.
  if (!meta || meta->size() < 4) return std::nullopt;
  auto properties = child(meta->substr(4), "iprp");
  if (!properties) return std::nullopt;
  auto container = child(*properties, "ipco");
  if (!container) return std::nullopt;
  std::optional<PictureSize> largest;
  Box box;
  std::string_view rest = *container;
  while (take_box(rest, box)) {
    if (box.type != "ispe" || box.body.size() < 12) continue;
    // ispe also begins with 4 bytes of version and flags, followed by width and height.
    PictureSize size{be32(box.body, 4), be32(box.body, 8)};
    if (!largest || std::uint64_t{size.width} * size.height > std::uint64_t{largest->width} * largest->height)
      largest = size;
  }
  return largest;
}

std::expected<Thumbnail, NoThumbnail> decode_thumbnail(ImageFormat format, std::string_view file) {
  // Also rejects an empty view, which warm_up_image gives for an unknown format.
  if (file.empty() || file.size() > thumbnail_byte_limit) return std::unexpected(NoThumbnail::too_large);
  Sizing sizing;
  if (auto refused = check_header(format, file, sizing)) return std::unexpected(*refused);
  Owned<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type(loader_name(format), nullptr));
  if (!loader) return std::unexpected(NoThumbnail::undecodable);
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &sizing);
  bool written = true;
  constexpr std::size_t chunk = 256u << 10;
  // Fed in 256 KiB pieces, so that a refusal at size-prepared stops further writes at once.
  for (std::size_t at = 0; at < file.size() && written && !sizing.refused; at += chunk) {
    std::size_t n = std::min(chunk, file.size() - at);
    written = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(file.data() + at), n, nullptr);
  }
  // Closed in any case, so the loader lets go of what it holds.
  bool closed = gdk_pixbuf_loader_close(loader.get(), nullptr);
  // Checked before the write and close results, because a 0 x 0 size also makes the loader fail,
  // and that failure means the picture was too large.
  if (sizing.refused) return std::unexpected(NoThumbnail::too_large);
  if (!written || !closed) return std::unexpected(NoThumbnail::undecodable);
  // The loader keeps this reference, so it is not wrapped in Owned; the turned copy is a new
  // reference, so it is.
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!decoded) return std::unexpected(NoThumbnail::undecodable);
  Owned<GdkPixbuf> upright(gdk_pixbuf_apply_embedded_orientation(decoded));
  if (!upright) return std::unexpected(NoThumbnail::undecodable);
  auto out = encode(upright.get());
  if (!out) return std::unexpected(NoThumbnail::undecodable);
  return std::move(*out);
}

bool warm_up_loader(ImageFormat format) {
  // Decoding the built-in image goes through check_header and the real loader. The loop then
  // encodes a 2 x 2 picture with and without alpha, so both the JPEG and PNG savers run.
  if (!decode_thumbnail(format, warm_up_image(format))) return false;
  // Both encoders, whichever the photo will need.
  for (bool alpha : {false, true}) {
    Owned<GdkPixbuf> picture(gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, 2, 2));
    if (!picture) return false;
    gdk_pixbuf_fill(picture.get(), 0x80808080);
    if (!encode(picture.get())) return false;
  }
  return true;
}

}  // namespace qm::app
