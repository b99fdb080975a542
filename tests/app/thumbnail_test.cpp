// The thumbnails of sample photos: scaled while decoded, HEIC too, and none
// of a file too large or a picture too large to be worth decoding.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "thumbnail.h"

namespace fs = std::filesystem;
using namespace qm::app;

namespace {

const fs::path fixtures = fs::path(QM_SOURCE_DIR) / "tests" / "fixtures" / "photos";

std::uint32_t crc32(const std::string& bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string chunk(const std::string& kind, const std::string& data) {
  return be32(static_cast<std::uint32_t>(data.size())) + kind + data + be32(crc32(kind + data));
}

// A PNG that claims `width` x `height` pixels of colour type `colour`, with
// one stored (uncompressed) deflate block of `rows` filled rows.
std::string png(std::uint32_t width, std::uint32_t height, char colour, std::uint32_t rows) {
  std::string header = be32(width) + be32(height) + std::string{8, colour, 0, 0, 0};
  const std::uint32_t channels = colour == 6 ? 4 : 3;
  std::string raw;
  for (std::uint32_t y = 0; y < rows; ++y) raw += '\0' + std::string(width * channels, '\x80');
  // zlib: header, one final stored block, adler-32.
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  auto n = static_cast<std::uint16_t>(raw.size());
  std::string z = std::string{0x78, 0x01, 0x01} + static_cast<char>(n & 0xFF) + static_cast<char>(n >> 8) +
                  static_cast<char>(~n & 0xFF) + static_cast<char>((~n >> 8) & 0xFF) + raw + be32((b << 16) | a);
  return "\x89PNG\r\n\x1a\n" + chunk("IHDR", header) + chunk("IDAT", z) + chunk("IEND", "");
}

struct Files : ::testing::Test {
  fs::path root;
  void SetUp() override {
    char tmpl[] = "/tmp/qm-thumbs-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    root = tmpl;
  }
  void TearDown() override { fs::remove_all(root); }

  fs::path write(const std::string& name, const std::string& bytes) {
    std::ofstream(root / name, std::ios::binary) << bytes;
    return root / name;
  }

  static std::optional<Thumbnail> thumbnail_of(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    auto out = make_thumbnail(fd, fs::file_size(file));
    ::close(fd);
    return out;
  }
};

TEST_F(Files, PhotosAreScaledToTheTilesSize) {
  struct Case {
    fs::path file;
    int width, height;
    std::string_view type;
  } cases[] = {
      {fixtures / "gradient.jpg", 540, 360, "image/jpeg"},    // 1200 x 800
      {fixtures / "gradient.heic", 480, 360, "image/jpeg"},   // 640 x 480
      {write("small.png", png(48, 36, 2, 36)), 48, 36, "image/jpeg"},     // never enlarged
      {write("clear.png", png(40, 30, 6, 30)), 40, 30, "image/png"},      // transparency kept
      {write("strip.png", png(1600, 10, 2, 10)), 1440, 9, "image/jpeg"},  // the long side bounded
  };
  for (const Case& c : cases) {
    auto t = thumbnail_of(c.file);
    ASSERT_TRUE(t) << c.file;
    EXPECT_EQ(t->width, c.width) << c.file;
    EXPECT_EQ(t->height, c.height) << c.file;
    EXPECT_EQ(t->type, c.type) << c.file;
    if (c.type == "image/jpeg") EXPECT_TRUE(t->bytes.starts_with("\xff\xd8\xff")) << c.file;
    else EXPECT_TRUE(t->bytes.starts_with("\x89PNG")) << c.file;
  }
}

TEST_F(Files, NoThumbnailOfWhatIsTooLargeOrNoPicture) {
  fs::path huge = root / "huge.jpg";
  { std::ofstream(huge, std::ios::binary); }
  fs::resize_file(huge, thumbnail_byte_limit + 1);  // sparse: never read
  const fs::path cases[] = {
      huge,
      write("zeros.jpg", std::string(4096, '\0')),
      write("text.jpg", "not a photo at all"),
      // Claims more pixels than are worth decoding; only its header is there.
      write("bomb.png", png(40000, 40000, 2, 0)),
      write("empty.jpg", ""),
  };
  for (const fs::path& file : cases) EXPECT_FALSE(thumbnail_of(file)) << file;
}

TEST(ThumbnailCache, KeepsTheNewestWithinItsBounds) {
  ThumbnailCache cache;
  auto make = [](std::size_t bytes) {
    auto t = std::make_shared<Thumbnail>();
    t->bytes.assign(bytes, 'x');
    return std::shared_ptr<const Thumbnail>(t);
  };
  for (std::size_t i = 0; i < ThumbnailCache::max_items; ++i) cache.put(std::to_string(i), make(10));
  EXPECT_TRUE(cache.find("0"));  // now the newest
  cache.put("new", make(10));
  EXPECT_TRUE(cache.find("0"));
  EXPECT_FALSE(cache.find("1"));  // the oldest went
  // A large one pushes out as many as its bytes need.
  cache.put("large", make(ThumbnailCache::max_bytes - 15));
  EXPECT_TRUE(cache.find("large"));
  EXPECT_TRUE(cache.find("0"));
  EXPECT_FALSE(cache.find("new"));
  EXPECT_LE(cache.bytes, ThumbnailCache::max_bytes);
  cache.put("too large", make(ThumbnailCache::max_bytes + 1));
  EXPECT_FALSE(cache.find("too large"));
}

}  // namespace
