/*
 * Runs the thumbnail helper on an open file and keeps its results. The helper answers with a frame
 * that thumbnail_frame writes and read_thumbnail_frame checks: four magic bytes, a type letter,
 * then width, height and length as little-endian 32-bit numbers, then the image bytes.
 * thumbnail_for asks ThumbnailCache first, then the cache's failure memory, and only then runs the
 * helper. It remembers, under the same key, failures that the file itself caused. The cache keeps
 * thumbnails most recent first, bounded by count and bytes, and forgets failures in insertion
 * order; each method holds the one lock.
 */
#include "thumbnail.h"

#include <algorithm>

#include "thumbnail_sandbox.h"

namespace qm::app {

namespace {

constexpr std::string_view frame_magic = "QMT1";
// The header is 4 magic bytes, 1 type letter and 3 × 4 number bytes, so a 160×120 thumbnail of
// 5000 bytes makes a 5017-byte frame.
constexpr std::size_t frame_header = 17;

void put32(std::string& out, std::uint32_t v) {
  // Writes the lowest byte first, and get32 reads the same order back: 300 is written as 44, 1, 0,
  // 0.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t get32(std::string_view in, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)]);
  return v;
}

}  // namespace

std::string thumbnail_frame(const Thumbnail& thumbnail) {
  std::string out(frame_magic);
  // Any type other than PNG is labelled 'J'; the reader then insists that the bytes match the
  // letter.
  out.push_back(thumbnail.type == "image/png" ? 'P' : 'J');
  put32(out, static_cast<std::uint32_t>(thumbnail.width));
  put32(out, static_cast<std::uint32_t>(thumbnail.height));
  put32(out, static_cast<std::uint32_t>(thumbnail.bytes.size()));
  out += thumbnail.bytes;
  return out;
}

Result<Thumbnail> read_thumbnail_frame(std::string_view frame) {
  const std::string wrong = "The thumbnail helper's answer is not a thumbnail.";
  // The upper limit bounds the frame before any field is read. The length check below makes the
  // declared size agree exactly with what arrived.
  if (frame.size() < frame_header || frame.size() > thumbnail_frame_limit || !frame.starts_with(frame_magic))
    return fail(wrong);
  Thumbnail out;
  char type = frame[4];
  std::uint32_t width = get32(frame, 5);
  std::uint32_t height = get32(frame, 9);
  std::uint32_t length = get32(frame, 13);
  if (length != frame.size() - frame_header) return fail(wrong);
  // Never enlarged, so any size up to the largest a thumbnail has.
  if (width == 0 || height == 0 || std::min(width, height) > static_cast<std::uint32_t>(thumbnail_side) ||
      std::max(width, height) > 4u * thumbnail_side)
    return fail(wrong);
  std::string_view bytes = frame.substr(frame_header);
  // The letter and the image's leading signature bytes must agree, so PNG bytes labelled 'J' are
  // refused.
  if (type == 'J' && bytes.starts_with("\xff\xd8\xff")) out.type = "image/jpeg";
  else if (type == 'P' && bytes.starts_with("\x89PNG\r\n\x1a\n")) out.type = "image/png";
  else return fail(wrong);
  out.width = static_cast<int>(width);
  out.height = static_cast<int>(height);
  out.bytes.assign(bytes);
  return out;
}

std::shared_ptr<const Thumbnail> ThumbnailCache::find(const std::string& key) {
  std::lock_guard guard(lock);
  for (auto it = items.begin(); it != items.end(); ++it)
    if (it->first == key) {
      // splice moves the hit to the front without copying, so the back holds the least recently
      // used entry.
      items.splice(items.begin(), items, it);
      return items.front().second;
    }
  return nullptr;
}

void ThumbnailCache::put(const std::string& key, std::shared_ptr<const Thumbnail> thumbnail) {
  // A thumbnail larger than the whole byte budget is not stored. Otherwise the byte check below
  // could evict the new entry itself.
  if (!thumbnail || thumbnail->bytes.size() > max_bytes) return;
  std::lock_guard guard(lock);
  // Replacing a key first takes its old bytes off the total, so each key appears once in the list.
  for (auto it = items.begin(); it != items.end(); ++it)
    if (it->first == key) {
      bytes -= it->second->bytes.size();
      items.erase(it);
      break;
    }
  bytes += thumbnail->bytes.size();
  items.emplace_front(key, std::move(thumbnail));
  // Evicts from the back until both the item count and the byte total fit.
  while (items.size() > max_items || bytes > max_bytes) {
    bytes -= items.back().second->bytes.size();
    items.pop_back();
  }
}

bool ThumbnailCache::has_failed(const std::string& key) {
  std::lock_guard guard(lock);
  return failed.contains(key);
}

void ThumbnailCache::remember_failure(const std::string& key) {
  std::lock_guard guard(lock);
  if (!failed.insert(key).second) return;
  failed_order.push_back(key);
  // Once more than max_failed keys are held, the oldest are forgotten first. A repeated key keeps
  // its original place.
  while (failed_order.size() > max_failed) {
    failed.erase(failed_order.front());
    failed_order.pop_front();
  }
}

std::string thumbnail_helper_beside_program() { return program_folder() + "/quillmoor-thumbnail"; }

Result<std::shared_ptr<const Thumbnail>> thumbnail_for(ThumbnailCache& cache, const std::string& helper,
                                                       const std::string& key, int fd, std::uint64_t size) {
  // A cached thumbnail wins even over a remembered failure.
  if (auto made = cache.find(key)) return made;
  if (cache.has_failed(key))
    return fail("Quillmoor could not make a thumbnail of this file before, and it has not changed since.");
  // Empty and over-limit files are refused before the helper runs, and are not remembered as
  // failures.
  if (size == 0 || size > thumbnail_byte_limit) return fail("This file is too large for a thumbnail.");
  auto run = run_helper({helper}, fd, thumbnail_deadline, thumbnail_frame_limit);
  // A helper that cannot be started is not the file's fault, so the key is not marked.
  if (!run) return fail(run.error());
  // From here on the file is at fault, and is not tried again until it changes.
  auto refuse = [&](std::string why) {
    cache.remember_failure(key);
    return fail(std::move(why));
  };
  switch (run->end) {
    case HelperEnd::out_of_time: return refuse("Making a thumbnail of this file took too long.");
    case HelperEnd::signalled:
    case HelperEnd::too_much_output: return refuse("Quillmoor's thumbnail helper failed on this file.");
    case HelperEnd::exited: break;
  }
  // A nonzero status is one of the helper's NoThumbnail reasons. Any other status is taken as the
  // helper not working here and is not remembered.
  switch (run->status) {
    case 0: {
      auto thumbnail = read_thumbnail_frame(run->output);
      if (!thumbnail) return refuse(thumbnail.error());
      auto made = std::make_shared<const Thumbnail>(std::move(*thumbnail));
      cache.put(key, made);
      return made;
    }
    case static_cast<int>(NoThumbnail::not_a_photo):
      return refuse("Quillmoor makes thumbnails of JPEG, PNG, GIF, TIFF, WebP and HEIC photos only.");
    case static_cast<int>(NoThumbnail::too_large): return refuse("This photo is too large for a thumbnail.");
    case static_cast<int>(NoThumbnail::undecodable): return refuse("Quillmoor cannot make a thumbnail of this file.");
    default: return fail("Quillmoor's thumbnail helper cannot run on this system.");
  }
}

}  // namespace qm::app
