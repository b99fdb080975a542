#include "thumbnail.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

namespace qm::app {

namespace {

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Unref>;

// Picks the decoded size before any pixel is decoded: the shorter side down
// to thumbnail_side, the longer at most four times that; never enlarged.
// 0 x 0 makes the decoder give up (a picture too large to be worth it).
void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer) {
  if (width <= 0 || height <= 0) return gdk_pixbuf_loader_set_size(loader, 0, 0);
  GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(loader);
  char* name = format ? gdk_pixbuf_format_get_name(format) : nullptr;
  bool scales_while_reading = name && std::strcmp(name, "jpeg") == 0;
  g_free(name);
  std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  if (pixels > thumbnail_pixel_limit * (scales_while_reading ? 8 : 1))
    return gdk_pixbuf_loader_set_size(loader, 0, 0);
  double scale = std::min({1.0, static_cast<double>(thumbnail_side) / std::min(width, height),
                           4.0 * thumbnail_side / std::max(width, height)});
  if (scale >= 1.0) return;
  gdk_pixbuf_loader_set_size(loader, std::max(1, static_cast<int>(std::lround(width * scale))),
                             std::max(1, static_cast<int>(std::lround(height * scale))));
}

}  // namespace

std::optional<Thumbnail> make_thumbnail(int fd, std::uint64_t size) {
  if (size == 0 || size > thumbnail_byte_limit) return std::nullopt;
  Owned<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), nullptr);
  auto buffer = std::make_unique<unsigned char[]>(256u << 10);
  std::uint64_t total = 0;
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buffer.get(), 256u << 10);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    total += static_cast<std::uint64_t>(n);
    // A file that grew past the limit since it was measured is not read on.
    if (total > thumbnail_byte_limit) {
      ok = false;
      break;
    }
    if (!gdk_pixbuf_loader_write(loader.get(), buffer.get(), static_cast<gsize>(n), nullptr)) {
      ok = false;
      break;
    }
  }
  // Closed in any case, so the loader lets go of what it holds.
  GError* error = nullptr;
  bool closed = gdk_pixbuf_loader_close(loader.get(), &error);
  if (error) g_error_free(error);
  if (!ok || !closed) return std::nullopt;
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!decoded) return std::nullopt;
  Owned<GdkPixbuf> upright(gdk_pixbuf_apply_embedded_orientation(decoded));
  if (!upright) return std::nullopt;

  Thumbnail out;
  bool alpha = gdk_pixbuf_get_has_alpha(upright.get());
  out.type = alpha ? "image/png" : "image/jpeg";
  out.width = gdk_pixbuf_get_width(upright.get());
  out.height = gdk_pixbuf_get_height(upright.get());
  gchar* data = nullptr;
  gsize length = 0;
  bool saved = alpha ? gdk_pixbuf_save_to_buffer(upright.get(), &data, &length, "png", nullptr, nullptr)
                     : gdk_pixbuf_save_to_buffer(upright.get(), &data, &length, "jpeg", nullptr, "quality", "85",
                                                 nullptr);
  if (!saved || !data) {
    g_free(data);
    return std::nullopt;
  }
  out.bytes.assign(data, length);
  g_free(data);
  return out;
}

std::shared_ptr<const Thumbnail> ThumbnailCache::find(const std::string& key) {
  std::lock_guard guard(lock);
  for (auto it = items.begin(); it != items.end(); ++it)
    if (it->first == key) {
      items.splice(items.begin(), items, it);
      return items.front().second;
    }
  return nullptr;
}

void ThumbnailCache::put(const std::string& key, std::shared_ptr<const Thumbnail> thumbnail) {
  if (!thumbnail || thumbnail->bytes.size() > max_bytes) return;
  std::lock_guard guard(lock);
  for (auto it = items.begin(); it != items.end(); ++it)
    if (it->first == key) {
      bytes -= it->second->bytes.size();
      items.erase(it);
      break;
    }
  bytes += thumbnail->bytes.size();
  items.emplace_front(key, std::move(thumbnail));
  while (items.size() > max_items || bytes > max_bytes) {
    bytes -= items.back().second->bytes.size();
    items.pop_back();
  }
}

}  // namespace qm::app
