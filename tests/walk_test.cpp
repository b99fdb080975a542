/*
 * Tests the folder walk: which files it hands on, which it leaves out and counts, and what its
 * WalkStats hold. Each test builds a tree inside a TempDir and walks it through run_walk or
 * walk_files, which collect every WalkedFile in a vector. by_rel and keys then turn the listing
 * into sorted paths relative to the root for comparison. Some tests lower the open-file limit or
 * walk on a thread with a small stack. Permission tests run inside without_root, because root
 * passes every permission check. The stop flag and progress callback are passed into every walk,
 * and one test checks what they do.
 */
#include "qm/walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support.h"

namespace qm {
namespace {

using test::deep_chain;
using test::on_small_stack;
using test::make_dirs;
using test::TempDir;
using test::write_file;

// Every test source is named "Test" and has 0 as its third field; only the root and the kind
// differ between tests.
Source source_at(const std::string& root, SourceKind kind) { return Source{"Test", root, 0, kind}; }

// A walk's files as the scan takes them, with its counts.
struct Walked {
  std::vector<WalkedFile> entries;
  WalkStats stats;
};

// The transform passed to walk_into moves each WalkedFile through unchanged, so entries hold
// exactly what the walk hands on. leave_out defaults to nullptr, so nothing is excluded unless a
// test passes a LeaveOut.
Walked walk_files(const Source& source, const std::atomic<bool>& stop, const WalkProgress& progress,
                  const LeaveOut* leave_out = nullptr) {
  Walked out;
  out.stats = walk_into(source, stop, progress, out.entries, [](WalkedFile&& f) { return std::move(f); }, nullptr,
                        leave_out);
  return out;
}

// The stop flag is never set and the progress callback is empty, so the whole tree is walked.
Walked run_walk(const Source& source) {
  std::atomic<bool> stop{false};
  return walk_files(source, stop, {});
}

// The listed entries by their path below `root`.
std::map<std::string, WalkedFile> by_rel(const Walked& result, const std::string& root) {
  std::map<std::string, WalkedFile> out;
  for (const WalkedFile& e : result.entries) {
    // Each path must start with root plus "/", which lets substr drop that prefix: for root
    // "/tmp/x/src", "/tmp/x/src/a.jpg" becomes "a.jpg".
    EXPECT_TRUE(e.path.starts_with(root + "/")) << e.path;
    // emplace fails on a key that is already present, so a file listed twice fails the test
    // instead of silently replacing the first entry.
    EXPECT_TRUE(out.emplace(e.path.substr(root.size() + 1), e).second) << "listed twice: " << e.path;
  }
  return out;
}

// Keys come out in std::map order, which is byte order. That is why expected lists put
// "IMG_0001.HEIC" and "Library/kept.txt" before "a.jpg": uppercase letters sort before lowercase.
std::vector<std::string> keys(const std::map<std::string, WalkedFile>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

void symlink_to(const std::string& target, const std::string& link) {
  // A failed ASSERT in a void helper returns only from this helper, and the calling test goes on.
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
}

// ---- walk ----

TEST(Walk, ListsFilesAndCountsWhatItLeavesOut) {
  TempDir t;
  std::string root = t / "src";
  write_file(root + "/a.jpg", "abc");
  write_file(root + "/b", "x");
  write_file(root + "/empty.txt", "");
  write_file(root + "/.DS_Store", "hidden");
  write_file(root + "/Thumbs.db", "j");
  write_file(root + "/sub/desktop.ini", "j");
  write_file(root + "/sub/~$Budget.xlsx", "j");
  write_file(root + "/sub/thumbs.db", "listed");
  write_file(root + "/sub/x.json", "{}");
  write_file(root + "/sub/deeper/clip.MOV", "12345");
  write_file(root + "/Xcode.app/Contents/file.jpg", "sw");
  write_file(root + "/node_modules/lib/index.js", "sw");
  write_file(root + "/venv/pyvenv.cfg", "sw");
  write_file(root + "/venv/lib/x.txt", "sw");
  write_file(root + "/cache/CACHEDIR.TAG", "sw");
  write_file(root + "/cache/blob.bin", "sw");
  write_file(root + "/Trip.photoslibrary/originals/p.jpg", "ph");
  write_file(root + "/.hidden/secret.jpg", "h");
  write_file(root + "/proj/.git/HEAD", "ref");
  write_file(root + "/proj/main.c", "int");
  write_file(root + "/.IMG_0001.HEIC.icloud", "placeholder bytes");
  write_file(root + "/..icloud", "x");
  write_file(root + "/Library/kept.txt", "k");

  auto result = run_walk(source_at(root, SourceKind::folder));
  auto listed = by_rel(result, root);
  // Hidden names (.hidden, .git) and every file inside a left-out folder are missing. The
  // lowercase sub/thumbs.db is still listed.
  EXPECT_EQ(keys(listed), (std::vector<std::string>{"IMG_0001.HEIC", "Library/kept.txt", "a.jpg", "b", "proj/main.c",
                                                    "sub/deeper/clip.MOV", "sub/thumbs.db", "sub/x.json"}));

  const WalkedFile& photo = listed["a.jpg"];
  EXPECT_EQ(photo.size, 3u);
  EXPECT_EQ(photo.kind, FileKind::photo);
  EXPECT_FALSE(photo.cloud_only);
  EXPECT_FALSE(photo.package);
  EXPECT_EQ(listed["sub/deeper/clip.MOV"].kind, FileKind::video);
  EXPECT_EQ(listed["sub/x.json"].kind, FileKind::other);
  EXPECT_EQ(listed["b"].kind, FileKind::other);

  // The stub ".IMG_0001.HEIC.icloud" is listed under the name without its leading dot and
  // ".icloud" suffix. Its size is 0, not the stub's 17 bytes, and its kind comes from the inner
  // name.
  const WalkedFile& placeholder = listed["IMG_0001.HEIC"];
  EXPECT_EQ(placeholder.size, 0u);
  EXPECT_TRUE(placeholder.cloud_only);
  EXPECT_EQ(placeholder.kind, FileKind::photo);

  const WalkStats& s = result.stats;
  EXPECT_EQ(s.junk, 3u);
  EXPECT_EQ(s.software_folders, 4u);
  // Only empty.txt counts as empty. The zero-size placeholder is listed rather than counted here.
  EXPECT_EQ(s.empty, 1u);
  EXPECT_EQ(s.sidecars, 0u);
  EXPECT_EQ(s.unreadable, 0u);
  EXPECT_TRUE(s.code_projects.empty());
  // The photo library is reported by its full path, and none of its files appear in the listing.
  EXPECT_EQ(s.photo_libraries, (std::vector<std::string>{root + "/Trip.photoslibrary"}));
}

TEST(Walk, FolderComesBeforeItsContentsInListingOrder) {
  TempDir t;
  std::string root = t.path;
  for (int i = 0; i < 5; ++i) write_file(root + "/d" + std::to_string(i) + "/f.txt", "x");
  write_file(root + "/d2/inner/g.txt", "x");
  auto result = run_walk(source_at(root, SourceKind::folder));
  // Depth first: a folder's whole subtree is listed before its next sibling.
  std::vector<std::string> folders;
  for (const WalkedFile& e : result.entries) {
    // Takes the two-character top folder name ("d0" to "d4"). A name is pushed only when it
    // differs from the last one, so exactly five names means each folder's files came in one
    // unbroken run. d2's inner/g.txt makes six entries in all.
    std::string top = e.path.substr(root.size() + 1, 2);
    if (folders.empty() || folders.back() != top) folders.push_back(top);
  }
  EXPECT_EQ(folders.size(), 5u);
  EXPECT_EQ(result.entries.size(), 6u);
}

TEST(Walk, Packages) {
  TempDir t;
  std::string root = t.path;
  write_file(root + "/Report.pages/Index.zip", "12345");
  write_file(root + "/Report.pages/.DS_Store", "0123456789");
  write_file(root + "/Report.pages/Data/img.jpg", "1234567");
  write_file(root + "/Report.pages/.hidden", "12");
  write_file(root + "/Notes.pages/readme.txt", "plain folder");
  make_dirs(root + "/Empty.KEY/Index");
  make_dirs(root + "/Empty.scriv");
  write_file(root + "/Take.logicx/Alternatives/000/ProjectData", "abcd");
  write_file(root + "/Song.band/projectData", "xyz");
  write_file(root + "/Other.band/notes.txt", "not a package");
  write_file(root + "/Letter.rtfd/TXT.rtf", "rtf");
  make_dirs(root + "/Linky.rtfd");
  symlink_to(root + "/Letter.rtfd/TXT.rtf", root + "/Linky.rtfd/TXT.rtf");
  write_file(root + "/Linky.rtfd/pic.png", "1");
  // Only the contents of a package's own tree count: links inside add nothing.
  write_file(root + "/Photos.sparsebundle/bands/0", "12");
  symlink_to(root + "/Report.pages/Index.zip", root + "/Photos.sparsebundle/link");
  // The scan root itself is never taken for a package.
  write_file(t / "Top.pages/Index.zip", "x");

  auto result = run_walk(source_at(root, SourceKind::folder));
  auto listed = by_rel(result, root);
  // Each package is listed as one entry at its folder path. Notes.pages holding only readme.txt
  // and Other.band without projectData are plain folders, so their files are listed instead.
  // Top.pages lies inside root here, so it is a package too.
  EXPECT_EQ(keys(listed), (std::vector<std::string>{"Letter.rtfd", "Linky.rtfd", "Notes.pages/readme.txt",
                                                    "Other.band/notes.txt", "Photos.sparsebundle", "Report.pages",
                                                    "Song.band", "Take.logicx", "Top.pages"}));
  struct Want {
    std::string rel;
    std::uint64_t size;
    FileKind kind;
  };
  // The sizes show what a package counts. Report.pages has 14 = Index.zip 5 + img.jpg 7 + .hidden
  // 2, leaving out .DS_Store's 10. Linky.rtfd has 1, from pic.png alone, because the link adds
  // nothing. Photos.sparsebundle has 2, from bands/0.
  const Want wants[] = {
      {"Report.pages", 14, FileKind::document}, {"Take.logicx", 4, FileKind::other},
      {"Song.band", 3, FileKind::other},        {"Letter.rtfd", 3, FileKind::document},
      {"Linky.rtfd", 1, FileKind::document},    {"Photos.sparsebundle", 2, FileKind::other},
  };
  for (const Want& w : wants) {
    const WalkedFile& e = listed[w.rel];
    EXPECT_TRUE(e.package) << w.rel;
    EXPECT_FALSE(e.cloud_only) << w.rel;
    EXPECT_EQ(e.size, w.size) << w.rel;
    EXPECT_EQ(e.kind, w.kind) << w.rel;
  }
  EXPECT_FALSE(listed["Notes.pages/readme.txt"].package);
  // Empty.KEY holds only an empty Index folder, yet like Empty.scriv it counts as empty and is not
  // listed.
  EXPECT_EQ(result.stats.empty, 2u);  // Empty.KEY and Empty.scriv
  EXPECT_EQ(result.stats.unreadable, 0u);

  // At the scan root a package-named folder is walked into.
  auto top = run_walk(source_at(t / "Top.pages", SourceKind::folder));
  ASSERT_EQ(top.entries.size(), 1u);
  EXPECT_EQ(top.entries[0].path, t / "Top.pages/Index.zip");
}

// The device and inode numbers are those of the walk's own look at each file
// (a package's are its folder's); a placeholder, never looked at, has none.
// The sink hears the number of files before the first of them.
TEST(Walk, HandsOnDeviceAndInode) {
  TempDir t;
  std::string root = t.path;
  write_file(root + "/a.jpg", "aaa");
  // The hard link b.jpg shares a.jpg's inode, so both entries must carry the same inode number.
  ASSERT_EQ(link((root + "/a.jpg").c_str(), (root + "/b.jpg").c_str()), 0);
  write_file(root + "/sub/c.txt", "c");
  write_file(root + "/Report.pages/Index.zip", "12345");
  write_file(root + "/.IMG_0001.HEIC.icloud", "stub");

  std::atomic<bool> stop{false};
  std::vector<WalkedFile> files;
  std::size_t expected = 0;
  bool expect_first = false;
  // Records whether the count arrived before any file and what that count was. walk then reports
  // through WalkSink, built from this lambda and take.
  auto expect = [&](std::size_t count) {
    expect_first = files.empty();
    expected = count;
  };
  auto take = [&](WalkedFile&& f) { files.push_back(std::move(f)); };
  walk(source_at(root, SourceKind::icloud_drive), stop, {}, WalkSink{expect, take});
  EXPECT_TRUE(expect_first);
  EXPECT_EQ(expected, files.size());

  std::map<std::string, WalkedFile> by_path;
  for (WalkedFile& f : files) by_path[f.path.substr(root.size() + 1)] = std::move(f);
  // Five entries: a.jpg, b.jpg, sub/c.txt, the Report.pages package and the placeholder.
  ASSERT_EQ(by_path.size(), 5u);
  for (const char* rel : {"a.jpg", "b.jpg", "sub/c.txt", "Report.pages"}) {
    struct stat st;
    // lstat rather than stat, so the expected numbers come from each entry itself and not from any
    // link target.
    ASSERT_EQ(lstat((root + "/" + rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(by_path[rel].device, static_cast<std::uint64_t>(st.st_dev)) << rel;
    EXPECT_EQ(by_path[rel].inode, static_cast<std::uint64_t>(st.st_ino)) << rel;
  }
  EXPECT_EQ(by_path["a.jpg"].inode, by_path["b.jpg"].inode);
  EXPECT_NE(by_path["a.jpg"].inode, by_path["sub/c.txt"].inode);
  EXPECT_EQ(by_path["IMG_0001.HEIC"].device, 0u);
  EXPECT_EQ(by_path["IMG_0001.HEIC"].inode, 0u);

  // A scan root that is a file.
  auto single = run_walk(source_at(root + "/sub/c.txt", SourceKind::folder));
  ASSERT_EQ(single.entries.size(), 1u);
  struct stat st;
  // For a root that is a file, the entry's numbers must match that file's own stat.
  ASSERT_EQ(stat((root + "/sub/c.txt").c_str(), &st), 0);
  EXPECT_EQ(single.entries[0].device, static_cast<std::uint64_t>(st.st_dev));
  EXPECT_EQ(single.entries[0].inode, static_cast<std::uint64_t>(st.st_ino));
}

TEST(Walk, TakeoutSidecars) {
  TempDir t;
  std::string root = t / "Takeout";
  write_file(root + "/Google Photos/Trip/IMG_0001.jpg", "jpeg");
  write_file(root + "/Google Photos/Trip/IMG_0001.jpg.json", "{}");
  write_file(root + "/Google Photos/Trip/metadata.json", "{}");
  write_file(root + "/archive_browser.html", "<html>");
  write_file(root + "/x.JSON", "{}");
  write_file(root + "/.y.json.icloud", "");
  write_file(root + "/empty.json", "");  // a sidecar before it is an empty file

  auto takeout = run_walk(source_at(root, SourceKind::google_takeout));
  EXPECT_EQ(keys(by_rel(takeout, root)),
            (std::vector<std::string>{"Google Photos/Trip/IMG_0001.jpg", "archive_browser.html"}));
  // Five sidecars: IMG_0001.jpg.json, metadata.json, x.JSON (the extension matched whatever its
  // case), the .y.json.icloud placeholder and empty.json.
  EXPECT_EQ(takeout.stats.sidecars, 5u);
  // empty.json counts only as a sidecar, so nothing counts as empty.
  EXPECT_EQ(takeout.stats.empty, 0u);

  auto folder = run_walk(source_at(root, SourceKind::folder));
  // As a plain folder, all seven files except the empty empty.json are listed, which includes the
  // placeholder. That gives six.
  EXPECT_EQ(folder.entries.size(), 6u);
  EXPECT_EQ(folder.stats.sidecars, 0u);
  EXPECT_EQ(folder.stats.empty, 1u);
}

// The home folder's walk leaves out code projects; on Linux applications
// keep their data in hidden folders, so Library and Applications are walked.
TEST(Walk, ThisComputerLeavesOutCodeProjects) {
  TempDir t;
  std::string home = t / "home";
  write_file(home + "/Library/Caches/c.jpg", "x");
  write_file(home + "/Applications/Tool/t.txt", "x");
  write_file(home + "/Documents/.git/HEAD", "x");
  write_file(home + "/Documents/d.txt", "x");
  write_file(home + "/dev/app/.git/HEAD", "x");
  write_file(home + "/dev/app/main.c", "x");
  write_file(home + "/dev/lib/.hg", "x");
  write_file(home + "/dev/notes.md", "x");
  write_file(home + "/Pictures/Old/Library/p.jpg", "x");
  make_dirs(home + "/Pictures/Photos Library.photoslibrary/originals");

  auto mac = run_walk(source_at(home, SourceKind::this_mac));
  // Documents holds a .git, yet it is walked and is not named a project. dev/app and dev/lib are
  // left out whole, and dev/lib is marked only by a .hg file.
  EXPECT_EQ(keys(by_rel(mac, home)),
            (std::vector<std::string>{"Applications/Tool/t.txt", "Documents/d.txt", "Library/Caches/c.jpg",
                                      "Pictures/Old/Library/p.jpg", "dev/notes.md"}));
  auto projects = mac.stats.code_projects;
  // Sorted before comparing, so the test does not depend on the order in which the walk meets the
  // projects.
  std::sort(projects.begin(), projects.end());
  EXPECT_EQ(projects, (std::vector<std::string>{home + "/dev/app", home + "/dev/lib"}));
  EXPECT_EQ(mac.stats.photo_libraries,
            (std::vector<std::string>{home + "/Pictures/Photos Library.photoslibrary"}));

  // Everywhere else code projects are walked like any folder.
  auto folder = run_walk(source_at(home + "/dev", SourceKind::folder));
  // With a folder source, app is walked. The hidden .git and .hg entries are still not listed, and
  // no project is recorded.
  EXPECT_EQ(keys(by_rel(folder, home + "/dev")), (std::vector<std::string>{"app/main.c", "notes.md"}));
  EXPECT_TRUE(folder.stats.code_projects.empty());
}

TEST(Walk, ApplePhotosLibrary) {
  TempDir t;
  std::string lib = t / "Trip.photoslibrary";
  write_file(lib + "/originals/A/IMG_1.HEIC", "heic");
  write_file(lib + "/originals/Nested.photoslibrary/x.jpg", "jpg");
  write_file(lib + "/resources/derivatives/thumb.jpg", "thumb");
  write_file(lib + "/database/Photos.sqlite", "db");

  Source photos{"Trip", lib, 0, SourceKind::apple_photos};
  auto result = run_walk(photos);
  // Only the files under originals are listed. A folder named like a library inside originals is
  // walked as a plain folder and is not reported as a library.
  EXPECT_EQ(keys(by_rel(result, lib)),
            (std::vector<std::string>{"originals/A/IMG_1.HEIC", "originals/Nested.photoslibrary/x.jpg"}));
  EXPECT_TRUE(result.stats.photo_libraries.empty());

  // A library with neither "originals" nor "Masters" yields no files.
  std::string bare = t / "Bare.photoslibrary";
  write_file(bare + "/database/Photos.sqlite", "db");
  auto none = run_walk(Source{"Bare", bare, 0, SourceKind::apple_photos});
  EXPECT_TRUE(none.entries.empty());
}

TEST(Walk, LinksAreLeftOutButALinkedScanRootIsFollowed) {
  TempDir t;
  write_file(t / "real/a.txt", "a");
  write_file(t / "outside/b.txt", "b");
  symlink_to(t / "outside", t / "real/dirlink");
  symlink_to(t / "outside/b.txt", t / "real/filelink.txt");
  symlink_to(t / "nowhere", t / "real/dangling");
  symlink_to(t / "real", t / "rootlink");

  // The root link is followed, and the listed path keeps the link's name. dirlink, filelink.txt
  // and the dangling link are skipped without counting as unreadable, empty, junk or software.
  auto result = run_walk(source_at(t / "rootlink", SourceKind::folder));
  ASSERT_EQ(result.entries.size(), 1u);
  EXPECT_EQ(result.entries[0].path, t / "rootlink/a.txt");
  EXPECT_EQ(result.stats.unreadable, 0u);
  EXPECT_EQ(result.stats.empty + result.stats.junk + result.stats.software_folders, 0u);
}

TEST(Walk, ScanRootThatCannotBeOpenedIsOneUnreadable) {
  TempDir t;
  auto missing = run_walk(source_at(t / "gone", SourceKind::folder));
  EXPECT_TRUE(missing.entries.empty());
  EXPECT_EQ(missing.stats.unreadable, 1u);
  ASSERT_EQ(missing.stats.unreadable_paths.size(), 1u);
  EXPECT_EQ(missing.stats.unreadable_paths[0].path, t / "gone");
  // The errno from the failed open is kept with the path: ENOENT for a root that does not exist.
  EXPECT_EQ(missing.stats.unreadable_paths[0].error, ENOENT);
}

// Turns the records into (path, errno) pairs so a whole list can be compared with one EXPECT_EQ.
std::vector<std::pair<std::string, int>> unreadable_paths(const WalkStats& stats) {
  std::vector<std::pair<std::string, int>> out;
  for (const Unreadable& u : stats.unreadable_paths) out.emplace_back(u.path, u.error);
  return out;
}

TEST(Walk, FoldersThatCannotBeReadAreCounted) {
  test::without_root([] {
    TempDir t;
    write_file(t / "src/ok.txt", "x");
    write_file(t / "src/locked/hidden.txt", "x");
    write_file(t / "src/Report.pages/Index.zip", "x");
    write_file(t / "src/Report.pages/Data/locked/a.jpg", "x");
    // Mode 0 denies the walk any read of these folders. This only works because without_root drops
    // root's privileges.
    chmod((t / "src/locked").c_str(), 0);
    chmod((t / "src/Report.pages/Data/locked").c_str(), 0);
    auto result = run_walk(source_at(t / "src", SourceKind::folder));
    EXPECT_EQ(keys(by_rel(result, t / "src")), (std::vector<std::string>{"ok.txt"}));
    EXPECT_EQ(result.stats.unreadable, 2u);
    // A package is named whole, whatever inside it failed.
    auto named = unreadable_paths(result.stats);
    std::sort(named.begin(), named.end());
    // Report.pages is named instead of its inner Data/locked, and the package is not listed at
    // all. Sorted because the walk's order is not fixed.
    EXPECT_EQ(named, (std::vector<std::pair<std::string, int>>{{t / "src/Report.pages", EACCES},
                                                               {t / "src/locked", EACCES}}));

    // Once the root itself is locked, nothing is listed and the root is the single unreadable
    // path.
    chmod((t / "src").c_str(), 0);
    auto root = run_walk(source_at(t / "src", SourceKind::folder));
    EXPECT_TRUE(root.entries.empty());
    EXPECT_EQ(root.stats.unreadable, 1u);
    EXPECT_EQ(unreadable_paths(root.stats), (std::vector<std::pair<std::string, int>>{{t / "src", EACCES}}));
  });
}

// Every unreadable folder is counted; the first ten are kept by name.
TEST(Walk, KeepsTheFirstTenUnreadablePaths) {
  test::without_root([] {
    TempDir t;
    for (int i = 0; i < 12; ++i) {
      std::string locked = t / ("src/" + std::to_string(i));
      make_dirs(locked);
      chmod(locked.c_str(), 0);
    }
    auto result = run_walk(source_at(t / "src", SourceKind::folder));
    EXPECT_EQ(result.stats.unreadable, 12u);
    // All twelve locked folders are counted, but only kept_unreadable of them are kept by name.
    ASSERT_EQ(result.stats.unreadable_paths.size(), kept_unreadable);
    for (const Unreadable& u : result.stats.unreadable_paths) {
      EXPECT_TRUE(u.path.starts_with(t / "src/")) << u.path;
      EXPECT_EQ(u.error, EACCES) << u.path;
    }
  });
}

// Quillmoor's own data folder is left out wherever it lies in a source, also
// when it is known by a path through a link; another folder of its name is not.
TEST(Walk, LeavesOutQuillmoorsOwnFolder) {
  TempDir t;
  std::string own = t / "src/data/app.quillmoor.Quillmoor";
  write_file(own + "/digests.cache", "x");
  write_file(own + "/scans/2026-01-01T00-00-00Z/report.json", "x");
  write_file(t / "src/other/app.quillmoor.Quillmoor/kept.txt", "x");
  write_file(t / "src/a.txt", "x");
  symlink_to(t / "src/data", t / "via");
  symlink_to(own, t / "renamed");

  struct Case {
    const char* what;
    std::vector<std::string> leave_out;
    std::vector<std::string> listed;
    std::uint64_t left_out;
  };
  const std::vector<std::string> all = {"a.txt", "data/app.quillmoor.Quillmoor/digests.cache",
                                        "data/app.quillmoor.Quillmoor/scans/2026-01-01T00-00-00Z/report.json",
                                        "other/app.quillmoor.Quillmoor/kept.txt"};
  // Each case expects the data folder to be left out as one item counted in left_out. A path
  // through the link "via" and a link with another name ("renamed") both match it, so the match is
  // by the folder itself. The folder of the same name under other stays listed.
  const Case cases[] = {
      {"nothing to leave out", {}, all, 0},
      {"the data folder", {own}, {"a.txt", "other/app.quillmoor.Quillmoor/kept.txt"}, 1},
      {"the data folder through a link", {t / "via/app.quillmoor.Quillmoor"}, {"a.txt", "other/app.quillmoor.Quillmoor/kept.txt"}, 1},
      {"a link of another name to the data folder", {t / "renamed"}, {"a.txt", "other/app.quillmoor.Quillmoor/kept.txt"}, 1},
      {"a data folder that does not exist", {t / "nowhere/app.quillmoor.Quillmoor"}, all, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> stop{false};
    LeaveOut leave_out = LeaveOut::of(c.leave_out);
    auto result = walk_files(source_at(t / "src", SourceKind::folder), stop, {}, &leave_out);
    EXPECT_EQ(keys(by_rel(result, t / "src")), c.listed);
    EXPECT_EQ(result.stats.left_out, c.left_out);
  }
}

// Running out of file handles in a deep tree counts as unreadable, not a crash.
TEST(Walk, OutOfFileHandlesIsUnreadable) {
  TempDir t;
  std::string deep = t.path;
  for (int i = 0; i < 40; ++i) {
    deep += "/d" + std::to_string(i);
    write_file(deep + "/f.txt", "x");
  }

  int open_now = 0;
  // Counts the descriptors this process has open, from /proc/self/fd on Linux, so the new limit
  // sits just above them.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++open_now;
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // Only ten spare descriptors, far fewer than the 40 nested folders, so the walk runs out partway
  // down.
  low.rlim_cur = static_cast<rlim_t>(open_now + 10);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto result = run_walk(source_at(t.path, SourceKind::folder));
  // The old limit is restored right after the walk, before any check can end the test with the
  // lower limit still set.
  setrlimit(RLIMIT_NOFILE, &old);

  // Some files near the top are listed, not all 40, and at least one folder is counted as
  // unreadable.
  EXPECT_GT(result.entries.size(), 3u);
  EXPECT_LT(result.entries.size(), 40u);
  EXPECT_GE(result.stats.unreadable, 1u);
}

// The walk keeps its open folders off the call stack: a deep tree walked on
// a thread with a small stack (as macOS gives secondary threads) still works.
TEST(Walk, DeepTreeOnASmallStack) {
  TempDir t;
  std::string deep = t.path;
  // 1500 nested folders named "d", deep enough that recursing once per level would overflow the
  // 256 KB stack used below.
  for (int i = 0; i < 1500; ++i) deep += "/d";
  write_file(deep + "/bottom.txt", "x");

  Walked result;
  on_small_stack(256 * 1024, [&] { result = run_walk(source_at(t.path, SourceKind::folder)); });
  ASSERT_EQ(result.entries.size(), 1u);
  EXPECT_EQ(result.entries[0].path, deep + "/bottom.txt");
  EXPECT_EQ(result.stats.unreadable, 0u);
}

TEST(Walk, ProgressEveryThousandAndStop) {
  TempDir t;
  for (int d = 0; d < 5; ++d) {
    // / binds tighter than +, so this is t's path plus "/d" plus the digit, for example ".../d3".
    std::string folder = t / "d" + std::to_string(d);
    for (int i = 0; i < 500; ++i) write_file(folder + "/f" + std::to_string(i), "x");
  }

  std::atomic<bool> stop{false};
  std::vector<std::uint64_t> calls;
  auto all = walk_files(source_at(t.path, SourceKind::folder), stop, [&](std::uint64_t n) { calls.push_back(n); });
  EXPECT_EQ(all.entries.size(), 2500u);
  // 2500 files give progress at 1000 and 2000 only. The remaining 500 after the last thousand
  // produce no call.
  EXPECT_EQ(calls, (std::vector<std::uint64_t>{1000, 2000}));

  calls.clear();
  auto stopped = walk_files(source_at(t.path, SourceKind::folder), stop, [&](std::uint64_t n) {
    calls.push_back(n);
    // Setting stop inside the callback halts the walk at that point, so exactly the first 1000
    // files are listed.
    stop = true;
  });
  EXPECT_EQ(stopped.entries.size(), 1000u);
  EXPECT_EQ(calls, (std::vector<std::uint64_t>{1000}));

  // Set before the call: nothing is listed, and a missing root is not counted.
  auto before = walk_files(source_at(t.path, SourceKind::folder), stop, {});
  EXPECT_TRUE(before.entries.empty());
  auto gone = walk_files(source_at(t / "gone", SourceKind::folder), stop, {});
  // With stop already set, even a missing root is not counted as unreadable.
  EXPECT_EQ(gone.stats.unreadable, 0u);
}

TEST(Walk, LeavesAccessTimesAlone) {
  TempDir t;
  write_file(t / "src/a/file.txt", "content");
  write_file(t / "src/Report.pages/Index.zip", "zip");
  write_file(t / "src/venv/pyvenv.cfg", "cfg");
  const std::string paths[] = {t / "src", t / "src/a", t / "src/a/file.txt", t / "src/Report.pages",
                               t / "src/venv"};
  // Old access times: relatime would refresh them on the next read.
  const timespec old_times[2] = {{1000000000, 0}, {0, UTIME_OMIT}};
  for (const std::string& p : paths) ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), old_times, 0), 0) << p;

  auto result = run_walk(source_at(t / "src", SourceKind::folder));
  EXPECT_EQ(result.entries.size(), 2u);
  for (const std::string& p : paths) {
    struct stat st;
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    // Every path keeps its old access time, including the folders, the package and the software
    // folder, so nothing the walk did moved it.
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000) << p;
  }
}

// A deep chain of folders inside a document package: its size is added up
// from an explicit stack, so a small thread stack is enough; deeper than the
// open-file limit, the package is one unreadable and is not listed.
TEST(Walk, DeepPackages) {
  TempDir t;
  // 1900 nested folders below Deep.scriv, built by deep_chain.
  std::string deep = deep_chain(t / "src/Deep.scriv", 1900);
  std::ofstream(deep + "/bottom.txt") << "12345";
  write_file(t / "src/Deep.scriv/top.txt", "123");

  Walked result;
  on_small_stack(256 * 1024, [&] { result = run_walk(source_at(t / "src", SourceKind::folder)); });
  ASSERT_EQ(result.entries.size(), 1u);
  EXPECT_TRUE(result.entries[0].package);
  // 8 bytes = bottom.txt 5 + top.txt 3. The package is one entry however deep its contents go.
  EXPECT_EQ(result.entries[0].size, 8u);
  EXPECT_EQ(result.stats.unreadable, 0u);

  int open_now = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++open_now;
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // Twenty spare descriptors, far fewer than the 1900 levels, so summing the package's size fails
  // partway. The package is then one unreadable and is not listed.
  low.rlim_cur = static_cast<rlim_t>(open_now + 20);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto limited = run_walk(source_at(t / "src", SourceKind::folder));
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_TRUE(limited.entries.empty());
  EXPECT_EQ(limited.stats.unreadable, 1u);
}

}  // namespace
}  // namespace qm
