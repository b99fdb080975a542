// The window's two URL schemes: which page file a URL names, and which local
// files the page may load.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "schemes.h"

namespace fs = std::filesystem;
using namespace qm::app;

namespace {

// One case: a path and the exact URL that file_url must build for it.
struct UrlCase {
  std::string path;
  std::string url;
};

// The cases give the rule. Letters, digits, '/', '.', '-', '_' and '~' stay as they are. Every
// other byte becomes %XX with upper-case hex. That covers the space, the reserved URL characters
// '?', '#', '%', '&' and '+', each byte of a UTF-8 character, a lone 0xFF and a newline.
TEST(FileUrl, EncodesEveryByteOutsideTheSafeSet) {
  const UrlCase cases[] = {
      {"/a b/c.jpg", "qm-file://localhost/a%20b/c.jpg"},
      {"/Users/you/Pictures/IMG_0001.HEIC", "qm-file://localhost/Users/you/Pictures/IMG_0001.HEIC"},
      {"/x/~keep-this_too.png", "qm-file://localhost/x/~keep-this_too.png"},
      {"/q?a#b%c&d+e", "qm-file://localhost/q%3Fa%23b%25c%26d%2Be"},
      {"/caf\xc3\xa9.jpg", "qm-file://localhost/caf%C3%A9.jpg"},
      {"/bad\xff.jpg", "qm-file://localhost/bad%FF.jpg"},
      {"/line\nbreak", "qm-file://localhost/line%0Abreak"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_url(c.path), c.url) << c.path;
}

// The round trip covers all 255 nonzero bytes. Byte 0 is left out because the decoder refuses both
// a raw NUL and an escaped one, as the last checks show.
TEST(PercentDecode, ReadsBackEveryByteAndRefusesBrokenEscapes) {
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  std::string url = file_url(all);
  // file_origin is the URL prefix up to the path, so only the escaped path is decoded.
  auto back = percent_decode(url.substr(file_origin.size()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, all);
  // Lower-case hex is accepted too, so escaped dots decode to a real "..". Callers must check
  // segments after decoding.
  EXPECT_EQ(percent_decode("%2e%2E"), "..");
  for (const char* broken : {"%", "%4", "a%zz", "%g0", "a%00b"})
    EXPECT_FALSE(percent_decode(broken)) << broken;
  EXPECT_FALSE(percent_decode(std::string_view("a\0b", 3)));
}

TEST(PageFile, NamesOnlyFilesOfThePageItself) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"qm://app/", "index.html"},
      {"qm://app/index.html", "index.html"},
      {"qm://app/index.html?ready#results", "index.html"},
      {"qm://app/app.js", "app.js"},
      {"qm://app/fonts/plex-mono-400.v2.woff2", "fonts/plex-mono-400.v2.woff2"},
      {"qm://app/fonts%2Fplex-mono-500.v2.woff2", "fonts/plex-mono-500.v2.woff2"},
      {"qm://app/../etc/passwd", std::nullopt},
      {"qm://app/fonts/../../x", std::nullopt},
      {"qm://app/%2e%2e/x", std::nullopt},
      {"qm://app/.hidden", std::nullopt},
      {"qm://app/a//b", std::nullopt},
      {"qm://app/fonts/", std::nullopt},
      {"qm://app/a%5Cb", std::nullopt},
      {"qm://app/a%00b", std::nullopt},
      {"qm://app/%zz", std::nullopt},
      {"qm://other/index.html", std::nullopt},
      {"qm://app", std::nullopt},
      {"qm-file://localhost/etc/passwd", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
  };
  for (const auto& [uri, name] : cases) EXPECT_EQ(page_file(uri), name) << uri;
}

// Only the text after the last dot counts, in any case, so ".JPG" and ".jpeg" both give
// image/jpeg. No extension, a name that is only an extension ("/p/.png") or an unknown one gives
// application/octet-stream.
TEST(ContentType, ByExtensionInAnyCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"index.html", "text/html"},           {"app.css", "text/css"},
      {"app.js", "text/javascript"},         {"fonts/x.v2.woff2", "font/woff2"},
      {"/p/IMG_1.JPG", "image/jpeg"},        {"/p/a.jpeg", "image/jpeg"},
      {"/p/a.png", "image/png"},             {"/p/a.HEIC", "image/heic"},
      {"/p/a.webp", "image/webp"},           {"/p/a.tiff", "image/tiff"},
      {"/p/a.gif", "image/gif"},             {"/p/noext", "application/octet-stream"},
      {"/p/.png", "application/octet-stream"}, {"/p/a.exe", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(content_type(name), type) << name;
}

// A folder of photos, one of them allowed, and a second folder outside.
class LocalFiles : public ::testing::Test {
 protected:
  // A new mkdtemp directory per test, removed in TearDown, so no test sees another's links, FIFOs
  // or files.
  fs::path root;
  // SetUp allows exactly two files.
  AllowList allowed;

  // The tree holds: an allowed JPEG whose folder and name contain spaces; photos/other.png, a
  // neighbour that is not allowed; private/secret.txt, outside the photos folder; and an allowed
  // PNG whose name holds a 0xFF byte, so it is not UTF-8.
  void SetUp() override {
    char tmpl[] = "/tmp/qm-schemes-XXXXXX";
    // mkdtemp rewrites the XXXXXX in tmpl in place, so tmpl then names the directory it made.
    ASSERT_TRUE(::mkdtemp(tmpl));
    root = fs::path(tmpl);
    fs::create_directories(root / "photos" / "trip day");
    fs::create_directories(root / "private");
    write(root / "photos" / "trip day" / "IMG 1.JPG", "jpeg bytes");
    write(root / "photos" / "other.png", "png bytes");
    write(root / "private" / "secret.txt", "secret");
    write(root / "photos" / "caf\xc3\xa9 \xff.png", "odd name");
    allowed.allow((root / "photos" / "trip day" / "IMG 1.JPG").string());
    allowed.allow((root / "photos" / "caf\xc3\xa9 \xff.png").string());
  }
  void TearDown() override { fs::remove_all(root); }

  static void write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }

  // What the scheme serves for `path`: its bytes, or the refusal.
  qm::Result<std::string> fetch(const std::string& path, std::string suffix = "") {
    // The request goes the page's way: path to URL by file_url, plus any suffix (query, fragment
    // or broken escape), then open_local_file.
    auto file = open_local_file(file_url(path) + suffix, allowed);
    if (!file) return std::unexpected(file.error());
    // One read of the reported size. The descriptor is closed before the count is checked, so a
    // short read does not leak it.
    std::string bytes(file->size, '\0');
    ssize_t n = ::read(file->fd, bytes.data(), bytes.size());
    ::close(file->fd);
    if (n != static_cast<ssize_t>(bytes.size())) return std::unexpected("short read");
    return bytes;
  }
};

// open_local_file hands back an open descriptor that the caller must close, the type by extension,
// the size (10, the length of "jpeg bytes") and the decoded path.
TEST_F(LocalFiles, ServesAllowedFilesWithTheirType) {
  auto jpg = (root / "photos" / "trip day" / "IMG 1.JPG").string();
  auto file = open_local_file(file_url(jpg), allowed);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->type, "image/jpeg");
  EXPECT_EQ(file->size, 10u);
  EXPECT_EQ(file->path, jpg);
  ::close(file->fd);
  EXPECT_EQ(fetch(jpg), "jpeg bytes");
  // A query and fragment after an allowed path do not change what is served.
  EXPECT_EQ(fetch(jpg, "?v=2#x"), "jpeg bytes");
  EXPECT_EQ(fetch((root / "photos" / "caf\xc3\xa9 \xff.png").string()), "odd name");
}

TEST_F(LocalFiles, RefusesEverythingElse) {
  // Closes any descriptor it was given, so a file served by mistake does not leak into later
  // checks.
  auto refused = [&](const std::string& uri) {
    auto file = open_local_file(uri, allowed);
    if (file) ::close(file->fd);
    return !file.has_value();
  };
  const std::string base = (root / "photos").string();
  EXPECT_TRUE(refused(file_url(base + "/other.png")));            // a neighbour
  EXPECT_TRUE(refused(file_url((root / "private/secret.txt").string())));
  // The path starts under photos, but its ".." steps end in private. It is judged by where it
  // ends.
  EXPECT_TRUE(refused(file_url(base + "/trip day/../../private/secret.txt")));
  EXPECT_TRUE(refused(file_url(base)));                           // the folder itself
  EXPECT_TRUE(refused(file_url("/etc/passwd")));
  EXPECT_TRUE(refused(file_url(base + "/nothing.png")));
  // Not the local-file origin, or not an absolute path after it.
  EXPECT_TRUE(refused("qm-file://evil" + base + "/trip%20day/IMG%201.JPG"));
  // Dropping the leading '/' joins the path onto the host, making "localhosttmp/...", which is not
  // the local-file origin.
  EXPECT_TRUE(refused("qm-file://localhost" + base.substr(1) + "/trip%20day/IMG%201.JPG"));
  EXPECT_TRUE(refused("file://" + base + "/trip%20day/IMG%201.JPG"));
  // A trailing escaped NUL or a lone '%' spoils a path that is otherwise allowed.
  EXPECT_TRUE(refused(file_url(base + "/trip day/IMG 1.JPG") + "%00"));
  EXPECT_TRUE(refused(file_url(base + "/trip day/IMG 1.JPG") + "%"));
}

// Both the allowed names and each request are resolved to canonical paths before they are
// compared.
TEST_F(LocalFiles, ComparesCanonicalPaths) {
  // Another spelling or a link to an allowed file reaches the same file.
  EXPECT_EQ(fetch((root / "private/../photos/./trip day/IMG 1.JPG").string()), "jpeg bytes");
  // A link to the allowed file's folder gives a second spelling that resolves to the same file.
  fs::create_symlink(root / "photos" / "trip day", root / "link-to-trip");
  EXPECT_EQ(fetch((root / "link-to-trip" / "IMG 1.JPG").string()), "jpeg bytes");
  // A link planted in an allowed file's place leads elsewhere: refused.
  auto jpg = root / "photos" / "trip day" / "IMG 1.JPG";
  fs::remove(jpg);
  // The request resolves to private/secret.txt when it is made, and that file is not on the list.
  fs::create_symlink(root / "private" / "secret.txt", jpg);
  EXPECT_FALSE(fetch(jpg.string()));
}

// allow stores the resolved target, so allowing a link allows the file it points to. A path that
// cannot be resolved is never added.
TEST_F(LocalFiles, AllowingThroughALinkAllowsTheFileItself) {
  fs::create_symlink(root / "photos" / "other.png", root / "alias.png");
  allowed.allow((root / "alias.png").string());
  EXPECT_TRUE(allowed.allows((root / "photos" / "other.png").string()));
  EXPECT_EQ(fetch((root / "photos" / "other.png").string()), "png bytes");
  allowed.allow((root / "gone.png").string());  // cannot be canonicalized: left out
  EXPECT_FALSE(allowed.allows((root / "gone.png").string()));
}

// Each object put in the allowed file's place must be refused: a FIFO with no writer, then a
// directory, then nothing at all.
TEST_F(LocalFiles, RefusesAFifoOrFolderInAnAllowedFilesPlaceWithoutBlocking) {
  auto jpg = root / "photos" / "trip day" / "IMG 1.JPG";
  fs::remove(jpg);
  ASSERT_EQ(::mkfifo(jpg.c_str(), 0600), 0);
  EXPECT_FALSE(fetch(jpg.string()));  // would hang here if the FIFO were opened blocking
  fs::remove(jpg);
  fs::create_directory(jpg);
  EXPECT_FALSE(fetch(jpg.string()));
  fs::remove(jpg);
  EXPECT_FALSE(fetch(jpg.string()));  // deleted
}

// In the page's text, the 0xFF byte is U+FFFD (EF BF BD). The allow list maps that text back to
// the one allowed name that produces it.
TEST_F(LocalFiles, AnAllowedFileWhoseNameIsNotUtf8IsServedByItsText) {
  // The page has only the text, with U+FFFD for the byte that is not UTF-8.
  auto text = (root / "photos" / "caf\xc3\xa9 \xef\xbf\xbd.png").string();
  EXPECT_EQ(fetch(text), "odd name");
  // The text of a file that was not allowed stands for nothing.
  write(root / "photos" / "x\xfe.png", "not allowed");
  // "x\xfe.png" has the same text, but it was never allowed, so nothing stands behind it.
  EXPECT_FALSE(fetch((root / "photos" / "x\xef\xbf\xbd.png").string()));
}

TEST_F(LocalFiles, TheEmptyPathForgetsEveryAllowedFile) {
  auto jpg = (root / "photos" / "trip day" / "IMG 1.JPG").string();
  auto odd = (root / "photos" / "caf\xc3\xa9 \xef\xbf\xbd.png").string();
  // Allowing the empty path clears the list, including the text lookups. Files allowed later still
  // work, and cleared ones stay refused.
  allowed.allow("");
  EXPECT_FALSE(fetch(jpg));
  EXPECT_FALSE(fetch(odd));
  allowed.allow((root / "photos" / "other.png").string());
  EXPECT_EQ(fetch((root / "photos" / "other.png").string()), "png bytes");
  EXPECT_FALSE(fetch(jpg));
}

// Names that differ only in bytes that are not UTF-8 share one text: it
// stands for neither, rather than for whichever was allowed last.
TEST_F(LocalFiles, ATextThatStandsForTwoAllowedFilesServesNeither) {
  // The 0xFE byte also becomes U+FFFD, so two allowed names now share one text.
  write(root / "photos" / "caf\xc3\xa9 \xfe.png", "other odd name");
  allowed.allow((root / "photos" / "caf\xc3\xa9 \xfe.png").string());
  auto text = (root / "photos" / "caf\xc3\xa9 \xef\xbf\xbd.png").string();
  EXPECT_FALSE(allowed.by_text(text));
  EXPECT_FALSE(fetch(text));
  // Asked for by its exact bytes, each file is still served.
  EXPECT_EQ(fetch((root / "photos" / "caf\xc3\xa9 \xfe.png").string()), "other odd name");
}

TEST_F(LocalFiles, RefusesPathsLongerThanTheSystemLimit) {
  std::string deep = (root / "photos").string();
  while (deep.size() < 5000) deep += "/" + std::string(200, 'd');
  EXPECT_FALSE(fetch(deep + "/x.png"));
}

}  // namespace
