// Copies that share their storage: hard links, clones and one file reached
// by several paths, on real file systems.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <sstream>

#include "mounts.h"
#include "qm/scan.h"
#include "scan_matching.h"
#include "shared_storage.h"
#include "support.h"

namespace qm {
namespace {

using test::Mounted;
using test::shell_quoted;
using test::sh;
using test::TempDir;
using test::write_file;

std::string noise(std::size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

using test::sources_at;

// Every file settled long ago, and no stop: each is asked where its data lies.
constexpr std::int64_t settled = std::numeric_limits<std::int64_t>::max();
const std::atomic<bool> going{false};

ScannedFile listed(std::uint32_t dev, std::uint64_t ino, std::uint64_t size) {
  ScannedFile f;
  f.path = test::kept_path("/f" + std::to_string(ino));
  f.dev = dev;
  f.ino = ino;
  f.size = size;
  return f;
}

// ---- Without a file system ------------------------------------------------

TEST(SharedStorage, SameDeviceAndInodeIsOneFile) {
  // A same inode number on another device, or an unknown inode, is another file.
  std::vector<ScannedFile> files = {listed(1, 7, 100), listed(1, 7, 100), listed(2, 7, 100), listed(1, 0, 100),
                                    listed(1, 0, 100), listed(1, 7, 100), listed(1, 8, 100)};
  Candidates all = choose_candidates(files, false);
  ASSERT_EQ(all.positions.size(), 7u);
  std::vector<Alias> aliases = same_files(files, all);
  ASSERT_EQ(aliases.size(), 2u);
  EXPECT_EQ(aliases[0].first, 0u);
  EXPECT_EQ(aliases[0].candidate, 1u);
  EXPECT_EQ(aliases[1].first, 0u);
  EXPECT_EQ(aliases[1].candidate, 5u);

  std::vector<std::uint32_t> asked;
  SharedStorage s = measure_storage(files, {{0, 1, 2, 3, 4, 5, 6}}, [&asked](std::uint32_t p) {
    asked.push_back(p);
    return -1;  // the file system cannot say: full size
  }, settled, going);
  // 1 and 5 are 0 again; 2 is on another device; 3 and 4 are unknown; 6 is
  // another file on 0's device, so only 0 and 6 are asked where their data lies.
  ASSERT_EQ(s.extra_bytes.size(), 1u);
  EXPECT_EQ(s.extra_bytes[0], 400u);
  EXPECT_EQ(s.shared_copies, 2u);
  EXPECT_EQ(asked, (std::vector<std::uint32_t>{0, 6}));

  // A set whose members lie on different devices is never asked.
  int opened = 0;
  std::vector<ScannedFile> apart = {listed(1, 5, 10), listed(2, 6, 10), listed(3, 7, 10)};
  s = measure_storage(apart, {{0, 1, 2}}, [&opened](std::uint32_t) {
    ++opened;
    return -1;
  }, settled, going);
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(s.extra_bytes[0], 20u);
  EXPECT_EQ(s.shared_copies, 0u);
}

TEST(SharedStorage, NoteIsSingularOrPlural) {
  EXPECT_EQ(shared_storage_note(0), "");
  EXPECT_EQ(shared_storage_note(1),
            "1 of the extra copies shares its storage with another copy (a hard link or a clone), so removing it "
            "would free no space.");
  EXPECT_EQ(shared_storage_note(1500),
            "1,500 of the extra copies share their storage with another copy (a hard link or a clone), so removing "
            "them would free no space.");
}

// ---- On real file systems -------------------------------------------------

// A file, its hard link, its clone, a plain copy and a clone of which 64 KiB
// were written again with the same bytes: the clone and the link take no
// space, the copy all of its size, the rewritten clone only what was written.
TEST(SharedStorage, HardLinksAndClonesOnXfsAndBtrfs) {
  for (const char* type : {"xfs", "btrfs"}) {
    SCOPED_TRACE(type);
    TempDir t;
    Mounted fs(t / type, type);
    if (!fs) GTEST_SKIP() << fs.why;
    const std::size_t size = 2'000'000;
    const std::string data = noise(size, 1);
    write_file(fs / "set/a.jpg", data);
    ASSERT_EQ(::link((fs / "set/a.jpg").c_str(), (fs / "set/b.jpg").c_str()), 0);
    ASSERT_TRUE(sh("cp --reflink=always " + shell_quoted(fs / "set/a.jpg") + " " + shell_quoted(fs / "set/c.jpg")));
    ASSERT_TRUE(sh("cp --reflink=never " + shell_quoted(fs / "set/a.jpg") + " " + shell_quoted(fs / "set/d.jpg")));
    ASSERT_TRUE(sh("cp --reflink=always " + shell_quoted(fs / "set/a.jpg") + " " + shell_quoted(fs / "set/e.jpg")));
    {
      std::fstream e(fs / "set/e.jpg", std::ios::in | std::ios::out | std::ios::binary);
      e.seekp(65536);
      e.write(data.data() + 65536, 65536);
    }

    // Just written, the clones' data may not have its final place: the scan
    // counts each whole, and only the hard link as taking nothing.
    auto r = scan(sources_at({fs / "set"}), ScanOptions{}, {});
    ASSERT_TRUE(r) << r.error();
    const Duplicates& d = r->report.duplicates;
    EXPECT_EQ(d.groups, 1u);
    EXPECT_EQ(d.extra_copies, 4u);
    EXPECT_EQ(d.extra_bytes, 3 * size);
    EXPECT_EQ(r->shared_copies, 1u);
    EXPECT_EQ(r->report.totals.duplicate_files, 5u);

    // Once settled (written out here at once), the storage they share is seen.
    ASSERT_TRUE(sh("sync -f " + shell_quoted(fs / "set/a.jpg")));
    std::vector<std::uint32_t> asked;
    SharedStorage s = measure_storage(r->files, r->groups, [&](std::uint32_t at) {
      asked.push_back(at);
      return ::open(r->files[at].path.str().c_str(), O_RDONLY | O_CLOEXEC);
    }, settled, going);
    EXPECT_EQ(s.extra_bytes, (std::vector<std::uint64_t>{size + 65536}));
    EXPECT_EQ(s.shared_copies, 2u);
    EXPECT_EQ(shared_storage_note(s.shared_copies), shared_storage_note(2));

    // A stop ends the asking: what is left counts whole.
    const std::atomic<bool> stopped{true};
    s = measure_storage(r->files, r->groups, [&](std::uint32_t at) {
      return ::open(r->files[at].path.str().c_str(), O_RDONLY | O_CLOEXEC);
    }, settled, stopped);
    EXPECT_EQ(s.extra_bytes, (std::vector<std::uint64_t>{3 * size}));
  }
}

// ext4 gives no file another's storage: after the first file of a volume,
// no other is opened to ask, and every copy but a hard link counts whole.
TEST(SharedStorage, VolumeWithoutClonesIsAskedOnce) {
  TempDir t;
  Mounted fs(t / "ext4", "ext4");
  if (!fs) GTEST_SKIP() << fs.why;
  std::vector<std::string> paths;
  for (const char* name : {"a1", "a2", "a3", "b1", "b2"}) {
    paths.push_back(fs / name);
    write_file(paths.back(), noise(name[0] == 'a' ? 50'000 : 70'000, name[0]));
  }
  paths.push_back(fs / "a4");
  ASSERT_EQ(::link(paths[0].c_str(), paths.back().c_str()), 0);
  std::vector<ScannedFile> files;
  for (const std::string& p : paths) {
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    ScannedFile f = listed(1, st.st_ino, static_cast<std::uint64_t>(st.st_size));
    f.path = test::kept_path(p);
    files.push_back(f);
  }
  std::vector<std::uint32_t> opened;
  SharedStorage s = measure_storage(files, {{0, 1, 2, 5}, {3, 4}}, [&](std::uint32_t at) {
    opened.push_back(at);
    return ::open(files[at].path.str().c_str(), O_RDONLY | O_CLOEXEC);
  }, settled, going);
  EXPECT_EQ(opened, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(s.extra_bytes, (std::vector<std::uint64_t>{100'000, 70'000}));
  EXPECT_EQ(s.shared_copies, 1u);
}

// The command line, as a person sees it: three extra copies taking the size
// of one file, and the note.
TEST(SharedStorage, CommandLineSaysWhatRemovingWouldFree) {
  TempDir t;
  Mounted fs(t / "xfs", "xfs");
  if (!fs) GTEST_SKIP() << fs.why;
  write_file(fs / "set/a.jpg", noise(2'000'000, 2));
  ASSERT_EQ(::link((fs / "set/a.jpg").c_str(), (fs / "set/b.jpg").c_str()), 0);
  ASSERT_TRUE(sh("cp " + shell_quoted(fs / "set/a.jpg") + " " + shell_quoted(fs / "set/c.jpg")));  // a clone, as cp makes one
  ASSERT_TRUE(sh("cp --reflink=never " + shell_quoted(fs / "set/a.jpg") + " " + shell_quoted(fs / "set/d.jpg")));
  test::Run run = test::run_qm({"scan", "--quiet", fs / "set", "--out", t / "out"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The clone was made a moment ago, so its data may not have its final place
  // yet: it counts whole, and only the hard link as freeing nothing.
  EXPECT_NE(run.out.find("3 extra copies, taking 4 MB."), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("- " + shared_storage_note(1) + "\n"), std::string::npos) << run.out;
}

// tmpfs numbers inodes afresh on each mount: equal numbers on two mounts are
// two files, read each on its own, each copy taking its full size.
TEST(SharedStorage, SameInodeNumberOnTwoTmpfsMounts) {
  TempDir t;
  Mounted one(t / "one", "tmpfs"), two(t / "two", "tmpfs");
  if (!one || !two) GTEST_SKIP() << one.why << two.why;
  struct Case {
    std::string second;
    std::uint64_t groups, extra_bytes;
  } cases[] = {{noise(5000, 3), 1, 5000}, {noise(5000, 4), 0, 0}};
  for (const Case& c : cases) {
    write_file(one / "a/f.bin", noise(5000, 3));
    write_file(two / "b/f.bin", c.second);
    struct stat a, b;
    ASSERT_EQ(stat((one / "a/f.bin").c_str(), &a), 0);
    ASSERT_EQ(stat((two / "b/f.bin").c_str(), &b), 0);
    if (a.st_ino != b.st_ino) GTEST_SKIP() << "the two tmpfs mounts gave different inode numbers";
    auto r = scan(sources_at({one / "a", two / "b"}), ScanOptions{}, {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->report.totals.hashed, 2u);
    EXPECT_EQ(r->report.duplicates.groups, c.groups);
    EXPECT_EQ(r->report.duplicates.extra_bytes, c.extra_bytes);
    EXPECT_EQ(r->shared_copies, 0u);
  }
}

std::uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// Three hard-linked snapshots of one tree (cp -al, as backup tools make
// them): every file is read once, and the extra copies take no space.
TEST(SharedStorage, HardLinkedSnapshotsAreReadOnce) {
  TempDir t;
  const std::size_t size = 256 * 1024, count = 6;
  for (std::size_t i = 0; i < count; ++i) write_file(t / ("snap1/photos/" + std::to_string(i) + ".jpg"), noise(size, 10 + i));
  for (const char* snap : {"snap2", "snap3"})
    ASSERT_TRUE(sh("cp -al " + shell_quoted(t / "snap1") + " " + shell_quoted(t / snap)));
  if (std::ifstream("/proc/self/io").fail()) GTEST_SKIP() << "this system does not count the bytes a process reads";

  Progress last;
  std::uint64_t before = bytes_read_so_far();
  auto r = scan(sources_at({t / "snap1", t / "snap2", t / "snap3"}), ScanOptions{},
                [&last](Progress p) { if (p.phase == Progress::Phase::hashing) last = p; });
  std::uint64_t read = bytes_read_so_far() - before;
  ASSERT_TRUE(r) << r.error();
  EXPECT_GE(read, count * size);
  EXPECT_LT(read, 2 * count * size);
  // Progress still counts every path.
  EXPECT_EQ(last.done, 3 * count);
  EXPECT_EQ(last.total, 3 * count);
  EXPECT_EQ(last.bytes_done, 3 * count * size);
  const Duplicates& d = r->report.duplicates;
  EXPECT_EQ(d.groups, count);
  EXPECT_EQ(d.extra_copies, 2 * count);
  EXPECT_EQ(d.extra_bytes, 0u);
  EXPECT_EQ(r->shared_copies, 2 * count);
  EXPECT_EQ(d.cross_source_groups, count);
  // Every path has the digest of the one read.
  for (const auto& group : r->groups)
    for (std::uint32_t p : group) EXPECT_EQ(r->files[p].hash(r->reads), r->files[group[0]].hash(r->reads));
}

}  // namespace
}  // namespace qm
