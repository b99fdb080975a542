// The thumbnails of sample photos, made by the confined helper process:
// scaled while decoded, HEIC too; none of a file too large, of a picture too
// large to be worth decoding, or of a file crafted to cost its decoder far
// more than its size; a file that failed is not tried again until it
// changes; and the confined process can neither open nor write a file.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "crafted_images.h"
#include "thumbnail.h"
#include "thumbnail_decode.h"
#include "thumbnail_sandbox.h"

namespace fs = std::filesystem;
using namespace qm::app;
namespace images = qm::test_images;

namespace {

#include "thumbnail_warm_up.inc"

const fs::path fixtures = fs::path(QM_SOURCE_DIR) / "tests" / "fixtures" / "photos";
const std::string helper = QM_THUMBNAIL_HELPER;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool memory_limited = false;
#else
constexpr bool memory_limited = true;
#endif

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

template <std::size_t N>
std::string bytes_of(const unsigned char (&array)[N]) {
  return std::string(reinterpret_cast<const char*>(array), N);
}

std::uint32_t crc32(const std::string& bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

std::string chunk(const std::string& kind, const std::string& data) {
  return images::be32(static_cast<std::uint32_t>(data.size())) + kind + data + images::be32(crc32(kind + data));
}

// A PNG that claims `width` x `height` pixels of colour type `colour`, with
// one stored (uncompressed) deflate block of `rows` filled rows.
std::string png(std::uint32_t width, std::uint32_t height, char colour, std::uint32_t rows) {
  std::string header = images::be32(width) + images::be32(height) + std::string{8, colour, 0, 0, 0};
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
                  static_cast<char>(~n & 0xFF) + static_cast<char>((~n >> 8) & 0xFF) + raw +
                  images::be32((b << 16) | a);
  return "\x89PNG\r\n\x1a\n" + chunk("IHDR", header) + chunk("IDAT", z) + chunk("IEND", "");
}

// The file's identity, as the window keys it.
std::string key_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  return file.string() + ':' + std::to_string(st.st_ino) + ':' + std::to_string(st.st_size) + ':' +
         std::to_string(st.st_ctim.tv_sec) + '.' + std::to_string(st.st_ctim.tv_nsec);
}

struct Files : ::testing::Test {
  fs::path root;
  ThumbnailCache cache;

  void SetUp() override {
    char tmpl[] = "/tmp/qm-thumbs-XXXXXX";
    ASSERT_TRUE(::mkdtemp(tmpl));
    root = tmpl;
  }
  void TearDown() override { fs::remove_all(root); }

  fs::path write(const std::string& name, const std::string& bytes) {
    fs::remove(root / name);
    std::ofstream(root / name, std::ios::binary) << bytes;
    return root / name;
  }

  qm::Result<std::shared_ptr<const Thumbnail>> thumbnail_of(const fs::path& file, const std::string& program = helper) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return qm::fail("cannot open " + file.string());
    auto out = thumbnail_for(cache, program, key_of(file), fd, fs::file_size(file));
    ::close(fd);
    return out;
  }

  static qm::Result<HelperRun> run(const std::vector<std::string>& argv, const fs::path& input,
                                   std::chrono::milliseconds deadline = thumbnail_deadline,
                                   std::size_t limit = thumbnail_frame_limit) {
    int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return qm::fail("cannot open " + input.string());
    auto out = run_helper(argv, fd, deadline, limit);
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
      // Each accepted format through its own loader (the loaders of GIF and
      // TIFF always give an alpha channel).
      {write("tiny.jpg", bytes_of(warm_jpeg)), 8, 8, "image/jpeg"},
      {write("tiny.gif", bytes_of(warm_gif)), 8, 8, "image/png"},
      {write("tiny.tiff", bytes_of(warm_tiff)), 8, 8, "image/png"},
      {write("tiny.webp", bytes_of(warm_webp)), 8, 8, "image/jpeg"},
      {write("tiny.heic", bytes_of(warm_heic)), 8, 8, "image/jpeg"},
      // Told by its content, not its name.
      {write("really a png.jpg", png(20, 10, 2, 10)), 20, 10, "image/jpeg"},
  };
  for (const Case& c : cases) {
    auto t = thumbnail_of(c.file);
    ASSERT_TRUE(t) << c.file << ": " << t.error();
    EXPECT_EQ((*t)->width, c.width) << c.file;
    EXPECT_EQ((*t)->height, c.height) << c.file;
    EXPECT_EQ((*t)->type, c.type) << c.file;
    if (c.type == "image/jpeg") EXPECT_TRUE((*t)->bytes.starts_with("\xff\xd8\xff")) << c.file;
    else EXPECT_TRUE((*t)->bytes.starts_with("\x89PNG")) << c.file;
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

// Each is refused by the helper's own checks, before its decoder could spend
// what the file asks for: it ends by itself, with its reason.
TEST_F(Files, CraftedImagesAreRefusedWithinTheHelpersLimits) {
  const std::string jpeg = contents(fixtures / "gradient.jpg");
  const std::string heic = contents(fixtures / "gradient.heic");
  ASSERT_FALSE(jpeg.empty());
  ASSERT_FALSE(heic.empty());
  struct Case {
    std::string name;
    std::string bytes;
    NoThumbnail why;
  } cases[] = {
      // 180 bytes that would hold 400 MB of coefficients while decoded.
      {"progressive.jpg", images::progressive_jpeg(8192, 8192, 3, false, 0), NoThumbnail::too_large},
      // 26 KB whose thousand scans would each redraw the picture.
      {"scans.jpg", images::progressive_jpeg(2048, 2048, 1, true, 999), NoThumbnail::too_large},
      {"pixmap.jpg", images::xpm, NoThumbnail::not_a_photo},
      {"drawing.jpg", images::svg, NoThumbnail::not_a_photo},
      // The heif loader would decode all 400 megapixels before saying their number.
      {"large.heic", images::with_heif_size(heic, 20000, 20000), NoThumbnail::too_large},
      {"cut.jpg", jpeg.substr(0, jpeg.size() / 2), NoThumbnail::undecodable},
      {"cut.heic", heic.substr(0, heic.size() / 2), NoThumbnail::undecodable},
      {"cut.png", png(48, 36, 2, 36).substr(0, 1000), NoThumbnail::undecodable},
      {"cut.webp", bytes_of(warm_webp).substr(0, 60), NoThumbnail::undecodable},
  };
  for (const Case& c : cases) {
    fs::path file = write(c.name, c.bytes);
    auto ran = run({helper}, file);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->end, HelperEnd::exited) << c.name << " ended by signal " << ran->status;
    EXPECT_EQ(ran->status, static_cast<int>(c.why)) << c.name;
    EXPECT_TRUE(ran->output.empty()) << c.name;
    EXPECT_FALSE(thumbnail_of(file)) << c.name;
  }
}

TEST_F(Files, AFileThatFailedIsNotTriedAgainUntilItChanges) {
  fs::path file = write("photo.jpg", images::xpm);
  auto first = thumbnail_of(file);
  ASSERT_FALSE(first);
  // A helper that is not there would fail differently: it is not started at all.
  auto again = thumbnail_of(file, "/nonexistent/quillmoor-thumbnail");
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("has not changed since"), std::string::npos) << again.error();

  write("photo.jpg", png(30, 20, 2, 20));  // changed: tried again
  auto changed = thumbnail_of(file);
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ((*changed)->width, 30);

  // A helper that cannot start is the machine's fault, not the file's.
  fs::path other = write("other.png", png(31, 20, 2, 20));
  EXPECT_FALSE(thumbnail_of(other, "/nonexistent/quillmoor-thumbnail"));
  EXPECT_TRUE(thumbnail_of(other));

  // One that crashed on the file is the file's.
  fs::path crashing = write("crashing helper", "#!/bin/sh\nkill -SEGV $$\n");
  fs::permissions(crashing, fs::perms::owner_all);
  fs::path third = write("third.png", png(32, 20, 2, 20));
  EXPECT_FALSE(thumbnail_of(third, crashing.string()));
  auto after_crash = thumbnail_of(third);
  ASSERT_FALSE(after_crash);
  EXPECT_NE(after_crash.error().find("has not changed since"), std::string::npos) << after_crash.error();
}

// The helper starts with the photo as its input, the pipe as its output,
// nothing else open and no environment, whatever the window holds.
TEST_F(Files, TheHelperGetsOnlyItsInputAndOutput) {
  fs::path photo = write("photo.png", png(8, 8, 2, 8));
  int held = ::open(photo.c_str(), O_RDONLY);  // open in the window, not marked close-on-exec
  ASSERT_GE(held, 0);
  ::setenv("QM_THUMBNAIL_TEST_SECRET", "1", 1);
  auto ran = run({"/bin/sh", "-c", "ls /proc/$$/fd; cat /proc/$$/environ | wc -c; cmp - \"$0\" && echo same", photo},
                 photo);
  ::unsetenv("QM_THUMBNAIL_TEST_SECRET");
  ::close(held);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->end, HelperEnd::exited);
  EXPECT_EQ(ran->output, "0\n1\n0\nsame\n");
}

TEST_F(Files, TheWindowStopsAHelperThatTakesTooLongOrSaysTooMuch) {
  fs::path photo = write("photo.png", png(8, 8, 2, 8));
  auto slow = run({"/bin/sleep", "60"}, photo, std::chrono::milliseconds(300));
  ASSERT_TRUE(slow) << slow.error();
  EXPECT_EQ(slow->end, HelperEnd::out_of_time);
  auto talkative = run({"/usr/bin/yes"}, photo, thumbnail_deadline, 1000);
  ASSERT_TRUE(talkative) << talkative.error();
  EXPECT_EQ(talkative->end, HelperEnd::too_much_output);
  EXPECT_EQ(talkative->output.size(), 1000u);
  auto missing = run({"/nonexistent/quillmoor-thumbnail"}, photo);
  EXPECT_FALSE(missing);
}

// What a confined process may still do: each attempt runs in a child that
// limits and confines itself as the helper does, and ends as listed.
TEST_F(Files, TheConfinedHelperCannotOpenOrWriteFiles) {
  fs::path existing = write("secret.txt", "secret");
  fs::path created = root / "created.txt";
  struct Case {
    std::string what;
    std::function<bool()> attempt;  // true: failed as it should, without killing the process
    int signal;                     // or the signal that must end it instead
  } cases[] = {
      {"open a second file",
       [&] { return ::open(existing.c_str(), O_RDONLY) < 0 && errno == EACCES; }, 0},
      {"create a file",
       [&] { return ::open(created.c_str(), O_WRONLY | O_CREAT, 0600) < 0 && errno == EACCES; }, 0},
      {"take 2 GiB of memory",
       [] {
         // A sanitizer's shadow memory leaves the address space unlimited.
         return !memory_limited || std::malloc(2ull << 30) == nullptr;
       },
       0},
      {"write to a file opened before", [] { return ::write(3, "x", 1) < 0; }, SIGSYS},
      {"write to a file standing as its output", [] { return ::write(1, "x", 1) < 0; }, SIGXFSZ},
      {"start a program",
       [] {
         char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
         ::execv("/bin/true", argv);
         return false;
       },
       SIGSYS},
      {"start a process", [] { return ::fork() < 0; }, SIGSYS},
      {"open a socket", [] { return ::socket(AF_INET, SOCK_STREAM, 0) < 0; }, SIGSYS},
      {"make executable memory",
       [] { return ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED; },
       SIGSYS},
      {"signal another process", [] { return ::kill(::getppid(), SIGCONT) < 0; }, SIGSYS},
      {"spin past its processor time",
       [] {
         volatile std::uint64_t turns = 0;
         for (;;) turns = turns + 1;
         return false;
       },
       SIGXCPU},
  };
  for (const Case& c : cases) {
    fs::path output = root / "output.txt";
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int held = ::open(existing.c_str(), O_WRONLY);
      if (out < 0 || held < 0 || ::dup2(out, 1) < 0 || ::dup2(held, 3) < 0) ::_exit(90);
      if (!limit_process(thumbnail_memory_limit, 1)) ::_exit(91);
      if (!lock_down_process()) ::_exit(92);
      ::_exit(c.attempt() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 92) GTEST_SKIP() << "this kernel cannot filter system calls (seccomp)";
    if (c.signal == 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << c.what << ": " << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                                   : "exit " + std::to_string(WEXITSTATUS(status)));
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal)
          << c.what << ": " << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                                   : "exit " + std::to_string(WEXITSTATUS(status)));
    }
  }
  EXPECT_FALSE(fs::exists(created));
  EXPECT_EQ(contents(existing), "secret");
  EXPECT_EQ(fs::file_size(root / "output.txt"), 0u);
}

TEST(ThumbnailFrame, OnlyAWellFormedFrameIsBelieved) {
  Thumbnail made;
  made.bytes = "\xff\xd8\xff\xe0 and the rest";
  made.type = "image/jpeg";
  made.width = 360;
  made.height = 1440;
  std::string good = thumbnail_frame(made);
  auto back = read_thumbnail_frame(good);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->bytes, made.bytes);
  EXPECT_EQ(back->type, "image/jpeg");
  EXPECT_EQ(back->width, 360);
  EXPECT_EQ(back->height, 1440);

  auto with = [&](std::size_t at, const std::string& bytes) { return std::string(good).replace(at, bytes.size(), bytes); };
  const std::string le_huge = std::string("\xff\xff\xff\x7f", 4);
  const std::string bad[] = {
      "",
      good.substr(0, 16),
      with(0, "QMT2"),
      with(4, "P"),                                    // says PNG, holds a JPEG
      with(4, "X"),
      with(5, std::string("\0\0\0\0", 4)),             // no width
      with(5, std::string("\xa1\x05\0\0", 4)),         // 1441 wide and 1440 high
      with(9, le_huge),
      with(13, le_huge),                               // longer than it is
      good + "x",                                      // more than it says
      good.substr(0, good.size() - 1),
      with(17, "not a JPEG"),
      good + std::string(thumbnail_frame_limit, 'x'),
  };
  for (const std::string& frame : bad) EXPECT_FALSE(read_thumbnail_frame(frame)) << frame.size();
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

  // The files that failed, the oldest forgotten first.
  for (std::size_t i = 0; i <= ThumbnailCache::max_failed; ++i) cache.remember_failure("failed " + std::to_string(i));
  EXPECT_FALSE(cache.has_failed("failed 0"));
  EXPECT_TRUE(cache.has_failed("failed 1"));
  EXPECT_TRUE(cache.has_failed("failed " + std::to_string(ThumbnailCache::max_failed)));
  EXPECT_EQ(cache.failed.size(), ThumbnailCache::max_failed);
}

}  // namespace
