/*
 * Tests reading and hashing of candidates: a plain file must hash as the b3sum tool does, and a
 * package (a folder) hashes a stream holding, for each regular file in byte-sorted depth-first
 * order, its relative path, a NUL, its size as 8 little-endian bytes and its content. Links,
 * pipes, empty folders and .DS_Store files inside a package add nothing. Further tests check that
 * missing, replaced or unreadable entries, a wrong size or a set stop flag give a failed read,
 * that reads on a quiet thread leave access times alone, and that very deep packages are walked to
 * the end.
 */
#include "qm/hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "support.h"

namespace {

using namespace qm;
using test::deep_chain;
using test::make_dirs;
using test::TempDir;
using test::write_file;

// Expected hex hash of empty input: both a zero-byte file and a package with no regular files must
// give it.
const std::string empty_hash = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";

// b3sum's hash of one file, the oracle for our reading.
std::string b3sum(const std::string& file) {
  // --no-names makes b3sum print only the hex digits, so the first line is the hash plus a
  // newline.
  std::string cmd = "b3sum --no-names -- '" + file + "'";
  FILE* p = popen(cmd.c_str(), "r");
  // An error text is never 64 characters, so a caller that checks for 64 turns it into a failed
  // assertion.
  if (p == nullptr) return "popen failed";
  char line[128] = {};
  std::string out = std::fgets(line, sizeof line, p) ? line : "";
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Bytes no simple pattern would mistake for each other at any offset.
std::string noise(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  for (char& c : s) {
    seed = seed * 1664525u + 1013904223u;
    // Each step is a linear congruential update; only the top byte is kept, since the low bits of
    // such a generator repeat with short periods.
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

std::string hashed(const Read& r) {
  EXPECT_EQ(r.outcome, Read::Outcome::hashed);
  return to_hex(r.hash);
}

// The second argument of read_candidate is true for a package and false for a plain file, as the
// calls below use it.
std::string package_hash(const std::string& dir) { return hashed(read_candidate(dir, true)); }

std::string path_hash(const std::string& file) {
  // Errors become the text "error", which never equals a 64-digit hex hash.
  auto h = read_path(file, false);
  return h ? to_hex(*h) : "error";
}

TEST(HashFile, MatchesB3sumAroundBlockChunkAndBufferBoundaries) {
  TempDir tmp;
  const std::size_t mib = read_buffer_size;
  // Sizes sit at, just under and just over 64, 1024, 2048 and read_buffer_size, plus one past
  // three buffers, so every place where reading or hashing changes step is crossed.
  const std::size_t sizes[] = {0,    1,    63,   64,      65,      1023,    1024,   1025,
                               2047, 2048, 2049, 4096,    mib - 1, mib,     mib + 1, 2 * mib,
                               3 * mib + 1025};
  for (std::size_t size : sizes) {
    std::string file = tmp.path + "/f" + std::to_string(size);
    write_file(file, noise(size, static_cast<std::uint32_t>(size)));
    std::string expected = b3sum(file);
    ASSERT_EQ(expected.size(), 64u) << "b3sum did not answer for " << file;
    EXPECT_EQ(path_hash(file), expected) << size << " bytes";
    EXPECT_EQ(hashed(read_candidate(file, false)), expected) << size << " bytes";
  }
  EXPECT_EQ(path_hash(tmp / "f0"), empty_hash);
}

TEST(HashFile, MissingFileIsFailedAndKeepsTheOsError) {
  TempDir tmp;
  auto h = read_path(tmp / "gone", false);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().os_error, ENOENT);
  EXPECT_EQ(read_candidate(tmp / "gone", false).outcome, Read::Outcome::failed);
  EXPECT_EQ(read_candidate(tmp / "gone", true).outcome, Read::Outcome::failed);
}

// What the walk listed was replaced by another type of entry before the read.
TEST(ReadCandidate, AnotherTypeInItsPlaceIsFailed) {
  TempDir tmp;
  write_file(tmp / "was-a-package.pages", "now a file");
  write_file(tmp / "was-a-file.jpg/inside", "now a folder");
  // Each read is told the type the walk saw, so a file where a package was listed, or a folder
  // where a file was, fails instead of hashing what is there now.
  EXPECT_EQ(read_candidate(tmp / "was-a-package.pages", true).outcome, Read::Outcome::failed);
  EXPECT_EQ(read_candidate(tmp / "was-a-file.jpg", false).outcome, Read::Outcome::failed);
}

// The package stream: for each regular file in walk order, its relative path,
// 0x00, its size as 8 bytes little-endian, then its content.
struct Entry {
  std::string rel;
  std::string content;
};

std::string stream_of(const std::vector<Entry>& entries) {
  std::string s;
  for (const Entry& e : entries) {
    s += e.rel;
    s.push_back('\0');
    // Writes the size lowest byte first, so 1500 becomes DC 05 followed by six zero bytes.
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((e.content.size() >> (8 * i)) & 0xff));
    s += e.content;
  }
  return s;
}

TEST(HashPackage, StreamIsPathZeroSizeContentInDepthFirstByteOrder) {
  TempDir tmp;
  std::string pkg = tmp / "Album.photoslibrary";
  // Names sort as bytes per folder: "B" < "a" (a folder, its files next) < "a-b" < "a.txt";
  // sorting whole paths instead would put "a/x" after "a.txt".
  write_file(pkg + "/B", "upper");
  write_file(pkg + "/a/x", noise(1500, 7));
  write_file(pkg + "/a-b", "");
  write_file(pkg + "/a.txt", "dot");
  // A name byte that is not UTF-8 enters the stream as U+FFFD (EF BF BD), as the expected entry
  // shows.
  write_file(pkg + "/caf\xff", "not utf-8");
  const std::vector<Entry> expected = {
      {"B", "upper"}, {"a/x", noise(1500, 7)}, {"a-b", ""}, {"a.txt", "dot"}, {"caf\xef\xbf\xbd", "not utf-8"},
  };
  write_file(tmp / "stream", stream_of(expected));
  EXPECT_EQ(package_hash(pkg), b3sum(tmp / "stream"));
}

TEST(HashPackage, DeepFoldersAreWalkedCompletely) {
  TempDir tmp;
  std::string pkg = tmp / "deep.bundle";
  std::vector<Entry> expected;
  std::string rel;
  for (int level = 0; level < 100; ++level) {
    write_file(pkg + "/" + rel + "f", std::to_string(level));
    // Each new entry goes to the front: at every level folder d sorts before file f, and a
    // folder's files come next, so the deepest file comes first in the stream.
    expected.insert(expected.begin(), Entry{rel + "f", std::to_string(level)});
    rel += "d/";
  }
  write_file(tmp / "stream", stream_of(expected));
  EXPECT_EQ(package_hash(pkg), b3sum(tmp / "stream"));
}

// A small package with files at two depths.
void make_package(const std::string& pkg) {
  write_file(pkg + "/Info.plist", "<plist/>");
  write_file(pkg + "/Contents/photo.jpg", noise(70000, 1));
  write_file(pkg + "/Contents/Sub/notes.txt", "notes");
}

TEST(HashPackage, SameFilesHashAlikeWhateverThePackageIsCalled) {
  TempDir tmp;
  make_package(tmp / "one.pkg");
  make_package(tmp / "elsewhere/Other Name.app");
  EXPECT_EQ(package_hash(tmp / "one.pkg"), package_hash(tmp / "elsewhere/Other Name.app"));
  // The package path itself is followed when it is a link.
  ASSERT_EQ(symlink((tmp / "one.pkg").c_str(), (tmp / "link.pkg").c_str()), 0);
  EXPECT_EQ(package_hash(tmp / "link.pkg"), package_hash(tmp / "one.pkg"));
}

TEST(HashPackage, MovingOrChangingAFileChangesTheHash) {
  struct Case {
    const char* what;
    void (*change)(const std::string& pkg);
  };
  const Case cases[] = {
      {"moved into a subfolder",
       [](const std::string& p) {
         make_dirs(p + "/Contents/Moved");
         rename((p + "/Contents/Sub/notes.txt").c_str(), (p + "/Contents/Moved/notes.txt").c_str());
       }},
      {"renamed", [](const std::string& p) { rename((p + "/Info.plist").c_str(), (p + "/Info2.plist").c_str()); }},
      {"one byte changed", [](const std::string& p) { write_file(p + "/Contents/Sub/notes.txt", "notez"); }},
      {"grown", [](const std::string& p) { write_file(p + "/Contents/Sub/notes.txt", "notes!"); }},
      {"content shifted between files",
       [](const std::string& p) {
         write_file(p + "/Info.plist", "<plist/>n");
         // The total byte count stays the same while the split moves, so only the per-file sizes
         // in the stream can show the change.
         write_file(p + "/Contents/Sub/notes.txt", "otes");
       }},
      {"file added", [](const std::string& p) { write_file(p + "/Contents/extra", ""); }},
  };
  TempDir tmp;
  make_package(tmp / "base.pkg");
  std::string base = package_hash(tmp / "base.pkg");
  for (const Case& c : cases) {
    std::string pkg = tmp / (std::string(c.what) + ".pkg");
    make_package(pkg);
    c.change(pkg);
    EXPECT_NE(package_hash(pkg), base) << c.what;
  }
}

TEST(HashPackage, FinderFilesEmptyFoldersAndLinksChangeNothing) {
  struct Case {
    const char* what;
    void (*add)(const std::string& pkg);
  };
  const Case cases[] = {
      {".DS_Store files",
       [](const std::string& p) {
         write_file(p + "/.DS_Store", "view");
         write_file(p + "/Contents/.DS_Store", "view");
       }},
      {"empty folders", [](const std::string& p) { make_dirs(p + "/Empty/Deeper"); }},
      {"link to a file", [](const std::string& p) { symlink("Info.plist", (p + "/Contents/alias").c_str()); }},
      {"link to a folder", [](const std::string& p) { symlink("Contents", (p + "/ContentsLink").c_str()); }},
      {"dangling link", [](const std::string& p) { symlink("nowhere", (p + "/dangling").c_str()); }},
      {"named pipe", [](const std::string& p) { mkfifo((p + "/pipe").c_str(), 0644); }},
  };
  TempDir tmp;
  make_package(tmp / "base.pkg");
  std::string base = package_hash(tmp / "base.pkg");
  for (const Case& c : cases) {
    std::string pkg = tmp / (std::string(c.what) + ".pkg");
    make_package(pkg);
    c.add(pkg);
    // Each addition must leave the hash equal to the plain package's, since only regular files
    // reached without following links inside, other than .DS_Store, enter the stream.
    EXPECT_EQ(package_hash(pkg), base) << c.what;
  }
  // With nothing but those, a package hashes like empty input.
  std::string hollow = tmp / "hollow.pkg";
  write_file(hollow + "/.DS_Store", "view");
  make_dirs(hollow + "/a/b/c");
  write_file(hollow + "/a/.DS_Store", "");
  // With no regular file left the stream is empty, so the hash is that of empty input.
  EXPECT_EQ(package_hash(hollow), empty_hash);
}

TEST(HashPackage, UnreadableFileOrFolderInsideIsFailed) {
  // Mode 0 only blocks reading for a user without root privileges, which is why the body runs
  // through without_root.
  test::without_root([] {
    TempDir tmp;
    make_package(tmp / "file.pkg");
    chmod((tmp / "file.pkg/Contents/Sub/notes.txt").c_str(), 0);
    EXPECT_EQ(read_candidate(tmp / "file.pkg", true).outcome, Read::Outcome::failed);
    make_package(tmp / "folder.pkg");
    chmod((tmp / "folder.pkg/Contents/Sub").c_str(), 0);
    EXPECT_EQ(read_candidate(tmp / "folder.pkg", true).outcome, Read::Outcome::failed);
  });
}

struct timespec atime_of(const std::string& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_atim;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// relatime updates an access time older than the modification time, so a past
// access time shows every read that is not quiet.
void set_atime_past(const std::string& p) {
  // Sets the access time to a fixed past second and leaves the modification time as it is
  // (UTIME_OMIT); later checks compare with that second.
  const timespec times[2] = {{1000000000, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(Quiet, HashingLeavesAccessTimesAlone) {
  TempDir tmp;
  std::string file = tmp / "photo.jpg";
  write_file(file, noise(5000, 3));
  make_package(tmp / "lib.pkg");
  const std::vector<std::string> watched = {file, tmp / "lib.pkg", tmp / "lib.pkg/Contents",
                                            tmp / "lib.pkg/Contents/Sub/notes.txt"};

  // A plain read on a thread that is not quiet must move the access time, or
  // this file system cannot show the difference.
  set_atime_past(file);
  // The plain read runs on a new thread, one that is not quiet, so it shows whether this file
  // system moves access times at all.
  std::thread([&] {
    char buf[16];
    int fd = open(file.c_str(), O_RDONLY);
    ASSERT_GT(read(fd, buf, sizeof buf), 0);
    close(fd);
  }).join();
  // If even a plain read leaves the past time in place, access times never move here and the check
  // below would prove nothing.
  if (same_time(atime_of(file), {1000000000, 0})) GTEST_SKIP() << "this file system does not update access times";

  for (const std::string& p : watched) set_atime_past(p);
  std::thread([&] {
    EXPECT_EQ(read_candidate(file, false).outcome, Read::Outcome::hashed);
    EXPECT_EQ(read_candidate(tmp / "lib.pkg", true).outcome, Read::Outcome::hashed);
    EXPECT_TRUE(QUIET);
  }).join();
  // The file, the package folder, a folder inside it and a file two levels down must all keep the
  // past access time.
  for (const std::string& p : watched) EXPECT_TRUE(same_time(atime_of(p), {1000000000, 0})) << p;
}

// A stop set while a file of many gigabytes is being read ends that read:
// the file is sparse, so reading it whole would take seconds, not fail.
TEST(ReadCandidate, StopEndsALongRead) {
  TempDir tmp;
  // 16 shifted left by 30 is 16 GiB; ftruncate makes it sparse, so it takes little disk space
  // while a full read would still take seconds.
  const std::uint64_t size = 16ull << 30;
  for (const std::string& file : {tmp / "big.mov", tmp / "big.scriv/big.mov"}) {
    make_dirs(file.substr(0, file.rfind('/')));
    int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) GTEST_SKIP() << "no room for a sparse file here";
    close(fd);
  }
  for (bool package : {false, true}) {
    std::string path = package ? tmp / "big.scriv" : tmp / "big.mov";
    std::atomic<bool> stop{false};
    std::atomic<bool> started{false};
    Read read = Read::hashed({});
    std::thread reader([&] {
      started = true;
      // The fields as passed here are a base folder descriptor, the path, a flag left false,
      // whether it is a package, the size the walk saw and the stop flag; the caller owns the
      // buffer of read_buffer_size bytes.
      read = read_candidate(Wanted{AT_FDCWD, path, false, package, size, &stop}, std::make_unique<char[]>(read_buffer_size).get());
    });
    while (!started) std::this_thread::yield();
    // Stop is set as soon as the thread has started, long before 16 GiB could be read, so the read
    // must end failed.
    stop = true;
    reader.join();
    EXPECT_EQ(read.outcome, Read::Outcome::failed) << path;
  }
}

// The walk's size is what is read; a file that is now shorter or longer fails.
TEST(ReadCandidate, SizeMustBeTheWalks) {
  TempDir tmp;
  write_file(tmp / "f", "12345");
  write_file(tmp / "p.scriv/a", "12345");
  auto read = [&](const std::string& rel, bool package, std::optional<std::uint64_t> size) {
    return read_candidate(Wanted{AT_FDCWD, tmp / rel, false, package, size, nullptr},
                          std::make_unique<char[]>(read_buffer_size).get())
        .outcome;
  };
  for (bool package : {false, true}) {
    std::string rel = package ? "p.scriv" : "f";
    EXPECT_EQ(read(rel, package, 5), Read::Outcome::hashed) << rel;
    // The one file holds 5 bytes and the walk's size must match it exactly, so both 4 and 6 fail
    // for the file and for the package alike.
    EXPECT_EQ(read(rel, package, 4), Read::Outcome::failed) << rel;
    EXPECT_EQ(read(rel, package, 6), Read::Outcome::failed) << rel;
  }
}

// A deep package is read folder by folder, each opened once, and a stop ends it.
TEST(ReadCandidate, DeepPackageIsReadToTheEndOrStopped) {
  TempDir tmp;
  std::string pkg = tmp / "deep.scriv";
  // deep_chain builds 1900 nested folders under pkg; the slice keeps only the part after "pkg/".
  std::string rel = deep_chain(pkg, 1900).substr(pkg.size() + 1) + "/";
  std::ofstream(pkg + "/" + rel + "f") << "bottom";
  write_file(tmp / "stream", stream_of({{rel + "f", "bottom"}}));
  auto buffer = std::make_unique<char[]>(read_buffer_size);
  std::atomic<bool> stop{false};
  Read read = read_candidate(Wanted{AT_FDCWD, pkg, false, true, 6, &stop}, buffer.get());
  EXPECT_EQ(hashed(read), b3sum(tmp / "stream"));
  stop = true;
  // With the stop flag already set, a package that just hashed fine now gives a failed read.
  EXPECT_EQ(read_candidate(Wanted{AT_FDCWD, pkg, false, true, 6, &stop}, buffer.get()).outcome,
            Read::Outcome::failed);
}

}  // namespace
