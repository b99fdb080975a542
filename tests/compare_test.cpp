// What changed between two scans: the comparison of hand-built scans, the
// keyed hash behind it, and its sentences.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "qm/compare.h"
#include "siphash.h"
#include "support.h"

namespace qm {
namespace {

// One file of a hand-built scan: place (0 or 1), path below it, content tag
// ("" for a file the scan did not read), size, time and inode.
struct File {
  // Indexes the roots passed to scan_of and also becomes the file's source_id, so it must be below
  // the number of roots of the scan it goes into.
  std::uint32_t place;
  std::string path;
  std::string content;
  std::uint64_t size = 100;
  std::int64_t mtime = 1;
  std::uint64_t ino = 0;  // 0: a new inode of its own
  // A case sets 2 to put a file on another volume, as the moves between places do.
  std::uint32_t dev = 1;
};

// Each root becomes a Source whose id is its index and whose name is one letter, counting up from
// 'P'. Each File becomes a ScannedFile under its root. A file with a content tag gets a read slot
// whose hash holds the tag's bytes, zero padded and cut at the hash's size, so equal tags give
// equal hashes. A file with an empty tag gets no read slot at all.
ScanResult scan_of(const std::vector<std::string>& roots, const std::vector<File>& files) {
  ScanResult r;
  for (std::size_t i = 0; i < roots.size(); ++i) r.sources.push_back(Source{std::string(1, static_cast<char>('P' + i)), roots[i], i});
  std::uint64_t ino = 1000;
  for (const File& f : files) {
    ScannedFile s;
    s.source_id = f.place;
    s.path = test::kept_path(roots[f.place] + "/" + f.path);
    s.size = f.size;
    s.mtime_ns = f.mtime;
    s.dev = f.dev;
    // The counter restarts at 1000 on each call, so the n-th file without a set inode gets the
    // same number in the earlier and the later scan of a case.
    s.ino = f.ino ? f.ino : ino++;
    if (!f.content.empty()) {
      Hash h{};
      for (std::size_t i = 0; i < f.content.size() && i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(f.content[i]);
      // The index of the slot pushed next, which ties the file to its digest in r.reads.
      s.hash_at = static_cast<std::uint32_t>(r.reads.size());
      r.reads.push_back(ReadSlot{h, Read::Outcome::hashed});
    }
    r.files.push_back(s);
  }
  return r;
}

// The earlier scan always has the roots /a and /b. The later one has now_roots, which is also what
// the report's places must equal.
struct Case {
  const char* what;
  std::vector<File> before, now;
  // added removed moved changed lost copies_removed, as files
  std::array<std::uint64_t, 6> counts;
  std::vector<std::string> lost_paths = {};
  std::vector<std::string> now_roots = {"/a", "/b"};
};

// In "same name and size but another time is no move", a time of 8 against 7 breaks the match on
// name, size and time. The file then counts as one added and one removed, and having no copy, as
// lost under its old path.
const std::vector<Case> cases = {
    {"nothing changed", {{0, "x", "X"}, {1, "y", ""}}, {{0, "x", "X"}, {1, "y", ""}}, {0, 0, 0, 0, 0, 0}},
    {"a copy removed is not lost", {{0, "x", "X"}, {1, "x copy", "X"}}, {{0, "x", "X"}}, {0, 1, 0, 0, 0, 1}},
    {"the last copy removed is lost and named",
     {{0, "keep", "K"}, {0, "photo.jpg", "X", 300}, {0, "small", "S", 10}},
     {{0, "keep", "K"}},
     {0, 2, 0, 0, 2, 0},
     {"/a/photo.jpg", "/a/small"}},
    {"a rename within a place keeps the inode", {{0, "old name", "", 100, 5, 77}}, {{0, "new name", "", 100, 5, 77}},
     {0, 0, 1, 0, 0, 0}},
    {"a move to another place on another volume keeps the content", {{0, "x", "X", 100, 5, 77}},
     {{1, "moved/x", "X", 100, 9, 12, 2}}, {0, 0, 1, 0, 0, 0}},
    {"a move of a file neither scan read keeps its name, size and time", {{0, "d/solo.txt", "", 40, 7}},
     {{1, "e/solo.txt", "", 40, 7, 0, 2}}, {0, 0, 1, 0, 0, 0}},
    {"same name and size but another time is no move", {{0, "d/solo.txt", "", 40, 7}},
     {{1, "e/solo.txt", "", 40, 8, 0, 2}}, {1, 1, 0, 0, 1, 0}, {"/a/d/solo.txt"}},
    {"copied elsewhere with its time, then removed here: not lost",
     {{0, "x", "X"}, {0, "y", "Y"}},
     {{0, "y", "Y"}, {1, "copy of x", "X", 100, 1, 0, 2}, {1, "copy 2 of x", "X", 100, 1, 0, 2}},
     {1, 0, 1, 0, 0, 0}},
    {"a removed file whose content an unchanged file carries is not lost",
     {{0, "x", "X"}, {1, "x again", "X"}},
     {{1, "x again", ""}},  // unread now: its size is single in this scan
     {0, 1, 0, 0, 0, 1}},
    {"new content at the same path is changed", {{0, "x", "X"}}, {{0, "x", "Z"}}, {0, 0, 0, 1, 0, 0}},
    {"a new time at the same path is changed", {{0, "x", ""}}, {{0, "x", "", 100, 2}}, {0, 0, 0, 1, 0, 0}},
    {"new files are added", {{0, "x", "X"}}, {{0, "x", "X"}, {0, "n1", ""}, {1, "n2", "N"}}, {2, 0, 0, 0, 0, 0}},
    {"a place not scanned again is not compared",
     {{0, "x", "X"}, {1, "only there", "O"}},
     {{0, "x", "X"}},
     {0, 0, 0, 0, 0, 0},
     {},
     {"/a"}},
};

TEST(Compare, Changes) {
  // One random key serves every case, and both listings of a case are made with it, so their
  // content hashes can be matched.
  const CompareKey key = CompareKey::random();
  for (const Case& c : cases) {
    ScanResult before = scan_of({"/a", "/b"}, c.before);
    ScanResult now = scan_of(c.now_roots, c.now);
    Listing b = listing_of(before, key);
    // Ids start at 1 so that id - 1 in the lookup below indexes before.files.
    for (std::uint32_t i = 0; i < b.files.size(); ++i) b.files[i].id = i + 1;
    std::vector<std::uint32_t> asked;
    SinceReport s = compare_listings(b, listing_of(now, key), [&](const std::vector<std::uint32_t>& ids) {
      asked = ids;
      std::vector<std::string> paths;
      for (std::uint32_t id : ids) paths.push_back(before.files[id - 1].path.str());
      return paths;
    });
    // The six counts in the order of Case::counts.
    EXPECT_EQ((std::array<std::uint64_t, 6>{s.added.files, s.removed.files, s.moved.files, s.changed.files,
                                            s.lost.files, s.copies_removed.files}),
              c.counts)
        << c.what;
    EXPECT_EQ(s.lost_paths, c.lost_paths) << c.what;
    EXPECT_EQ(s.places, c.now_roots) << c.what;
    // Each removed file is counted exactly once, either as lost or as a removed copy.
    EXPECT_EQ(s.removed.files, s.lost.files + s.copies_removed.files) << c.what;
  }
}

// A scan of an older Quillmoor kept no times or inodes: a file at its path
// with its size is unchanged, a move is found by content or by name and size.
TEST(Compare, WithoutTimesPathSizeAndContentDecide) {
  const CompareKey key = CompareKey::random();
  ScanResult before = scan_of({"/a"}, {{0, "same", "", 100, 1}, {0, "renamed", "", 50, 1}, {0, "x", "X"}});
  ScanResult now = scan_of({"/a"}, {{0, "same", "", 100, 9}, {0, "d/renamed", "", 50, 3}, {0, "y", "X"}});
  Listing b = listing_of(before, key);
  b.has_stat = false;
  // With has_stat cleared and times, inodes and devices zeroed, "same" differs only in time yet is
  // not changed. "renamed" keeps its name and size in another folder, and x becomes y with equal
  // content, so both count as moves.
  for (ListedFile& f : b.files) f.mtime_ns = f.ino = f.dev = 0;
  SinceReport s = compare_listings(b, listing_of(now, key), nullptr);
  EXPECT_EQ(s.changed.files, 0u);
  EXPECT_EQ(s.moved.files, 2u);
  EXPECT_EQ(s.removed.files + s.added.files, 0u);
}

TEST(SipHash, ReferenceVectors) {
  // A key whose bytes run from 0 to 15 in little-endian order. The inputs are 0, 15 and 16 bytes
  // counting up from 0, so one has a partial last block and one ends on a whole 8-byte block.
  const SipKey key{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  std::string fifteen, sixteen;
  for (int i = 0; i < 15; ++i) fifteen += static_cast<char>(i);
  sixteen = fifteen + '\x0f';
  EXPECT_EQ(siphash(key, ""), 0x726fdb47dd0e0e31ull);
  EXPECT_EQ(siphash(key, fifteen), 0xa129ca6149be45e5ull);
  EXPECT_EQ(siphash(key, sixteen), 0x3f2acc7f57c29bdbull);
}

// Counts are pairs of files and bytes. Thousands get a comma, and one file takes the singular. The
// year is shown only when it differs from the year of the current time passed in.
TEST(Since, Sentences) {
  SinceReport s;
  s.previous = "2026-03-12T09:41:07Z";
  s.added = {1204, 0};
  s.removed = {3, 3000};
  s.moved = {18, 0};
  s.changed = {1, 0};
  EXPECT_EQ(since_lines(s, "2026-12-18T00:00:00Z"),
            (std::vector<std::string>{"Since 12 March: 1,204 files added, 3 removed, 18 moved, 1 changed."}));
  EXPECT_EQ(lost_line(s), "No file lost its last copy.");

  s.previous = "2025-12-01T23:00:00Z";
  s.added = {1, 5};
  // Byte totals use decimal units, so 3100000000 bytes read as 3.1 GB and 2500 as 2 KB. The
  // removed count is unchanged from the earlier state.
  s.copies_removed = {812, 3100000000};
  s.lost = {1, 2500};
  s.lost_paths = {"/home/ann/Pictures/IMG_1.JPG"};
  EXPECT_EQ(since_lines(s, "2026-01-02T00:00:00Z"),
            (std::vector<std::string>{"Since 1 December 2025: 1 file added, 3 removed, 18 moved, 1 changed.",
                                      "The clean-up freed 3.1 GB: 812 extra copies removed."}));
  EXPECT_EQ(lost_line(s), "1 file (2 KB) is gone and has no copy left: /home/ann/Pictures/IMG_1.JPG.");
  s.copies_removed = {1, 10};
  // Ten bytes show as 1 KB. With more than one lost file only the first path is named, after "such
  // as".
  s.lost = {3, 12000000};
  s.lost_paths.push_back("/x");
  EXPECT_EQ(since_lines(s, "2026-01-02T00:00:00Z")[1], "The clean-up freed 1 KB: 1 extra copy removed.");
  EXPECT_EQ(lost_line(s), "3 files (12 MB) are gone and have no copy left, such as /home/ann/Pictures/IMG_1.JPG.");
  // A previous time that cannot be read as a date is shown as it stands.
  s.previous = "not a date";
  EXPECT_EQ(since_lines(s, "2026-01-02T00:00:00Z")[0], "Since not a date: 1 file added, 3 removed, 18 moved, 1 changed.");
}

}  // namespace
}  // namespace qm
