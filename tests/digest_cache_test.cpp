// The digest cache: what a scan again takes from it, every change that makes
// it read a file again, and a cache that is damaged, locked or out of reach.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "mounts.h"
#include "qm/digest_cache.h"
#include "qm/scan.h"
#include "support.h"

namespace qm {
namespace {

using test::Mounted;
using test::sh;
using test::shell_quoted;
using test::TempDir;
using test::write_file;

using test::sources_at;

// Files changed less than two seconds before a scan are read but not kept:
// the tests let their trees settle first.
void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(2100)); }

// Runs `script` on the SQLite file at `file`, made when missing.
void sql(const std::string& file, const std::string& script) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, script.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(db);
}

struct Cached {
  std::string file;
  ScanOptions options(ScanOptions o = {}) const {
    o.cache = file;
    return o;
  }
  // Entries whose path is `p` (all entries when empty); -1 when there is no cache to read.
  int rows(const std::string& p = "") const {
    int n = 0;
    auto read = read_digest_cache(file, [&](const DigestEntry& e) { n += p.empty() || e.path == p; });
    return read ? n : -1;
  }
};

// What a scan found, without its times: equal with and without the cache.
std::string findings_of(const ScanResult& r) {
  std::string out;
  for (const auto& group : r.groups) {
    for (std::uint32_t p : group) out += r.files[p].path.str() + " ";
    out += "\n";
  }
  for (const ScannedFile& f : r.files) {
    auto h = f.hash(r.reads);
    out += f.path.str() + " " + std::string(to_text(f.label)) + " " + (h ? to_hex(*h) : "-") + "\n";
  }
  return out;
}

void put_times_back(const std::string& file, const struct stat& before) {
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(DigestCache, ScanAgainReadsOnlyWhatChanged) {
  TempDir t;
  Cached cache{t / "cache/digests.cache"};
  test::make_dirs(t / "cache");
  write_file(t / "a/same1", "same bytes");
  write_file(t / "a/same2", "same bytes");
  write_file(t / "a/put-back", "aaaa");        // rewritten, its times put back
  write_file(t / "a/twin", "aaaa");
  write_file(t / "a/renamed-over", "bbbb");    // replaced by another file of its size and times
  write_file(t / "a/grows", "cccc");
  write_file(t / "a/removed", "dddd");
  write_file(t / "other", "bbbb");
  settle();

  auto first = scan(sources_at({t / "a"}), cache.options(), {});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->from_cache, 0u);
  EXPECT_EQ(first->cache_problem, "");
  EXPECT_EQ(cache.rows(), 7);

  auto again = scan(sources_at({t / "a"}), cache.options(), {});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->from_cache, 7u);
  EXPECT_EQ(findings_of(*again), findings_of(*first));

  struct stat st;
  ASSERT_EQ(stat((t / "a/put-back").c_str(), &st), 0);
  write_file(t / "a/put-back", "AAAA");
  put_times_back(t / "a/put-back", st);
  ASSERT_EQ(stat((t / "a/renamed-over").c_str(), &st), 0);
  put_times_back(t / "other", st);
  ASSERT_EQ(::rename((t / "other").c_str(), (t / "a/renamed-over").c_str()), 0);
  write_file(t / "a/grows", "ccccc");
  ASSERT_EQ(::unlink((t / "a/removed").c_str()), 0);

  auto changed = scan(sources_at({t / "a"}), cache.options(), {});
  ASSERT_TRUE(changed) << changed.error();
  auto fresh = scan(sources_at({t / "a"}), ScanOptions{}, {});
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(findings_of(*changed), findings_of(*fresh));
  // Only the two untouched copies and the twin came from the cache.
  EXPECT_EQ(changed->from_cache, 3u);
  // The rewritten file is no copy of its twin any more; the removed one's entry is gone.
  EXPECT_EQ(changed->report.duplicates.groups, 1u);
  EXPECT_EQ(cache.rows(t / "a/removed"), 0);
}

// A digest is kept only for a file whose times lie well before it was read:
// a file rewritten within the same clock tick keeps the times it had.
TEST(DigestCache, RecentOrFutureTimesAreNeverTrusted) {
  TempDir t;
  Cached cache{t / "digests.cache"};
  write_file(t / "a/old1", "old");
  write_file(t / "a/old2", "old");
  write_file(t / "a/future1", "new");
  write_file(t / "a/future2", "new");
  const struct timespec future[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 86400, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (t / "a/future1").c_str(), future, 0), 0);
  settle();
  write_file(t / "a/just-now1", "now");
  write_file(t / "a/just-now2", "now");

  for (int round = 0; round < 2; ++round) {
    auto r = scan(sources_at({t / "a"}), cache.options(), {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->from_cache, round == 0 ? 0u : 3u) << round;  // the old pair and future2
    EXPECT_EQ(r->report.duplicates.groups, 3u);
  }
  EXPECT_EQ(cache.rows(t / "a/future1"), 0);
  EXPECT_EQ(cache.rows(t / "a/just-now1"), 0);
}

// 300 files of one size, scanned with one worker and stopped once 100 are
// read; `discard` also leaves the scan behind, as a stop nobody waits for.
static Result<ScanResult> stopped_after_100(const std::string& folder, const Cached& cache, bool discard) {
  for (int i = 0; i < 300; ++i) write_file(folder + "/f" + std::to_string(i), std::string(100, 'x'));
  settle();
  ScanOptions o = cache.options();
  o.threads = 1;
  o.read_during_walk = false;  // else all may be read before the stop
  o.discard = std::make_shared<std::atomic<bool>>(false);
  return scan(sources_at({folder}), o, [&](Progress p) {
    if (p.phase == Progress::Phase::hashing && p.done >= 100 && !o.cancel->load()) {
      o.discard->store(discard);
      o.cancel->store(true);
    }
  });
}

// Stopped while reading: what was read whole is kept, and the next scan
// reads only the rest.
TEST(DigestCache, StoppedScanKeepsWhatItFinished) {
  TempDir t;
  Cached cache{t / "digests.cache"};
  auto stopped = stopped_after_100(t / "a", cache, false);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Scan stopped.");
  const int kept = cache.rows();
  EXPECT_GE(kept, 100);
  EXPECT_LT(kept, 300);

  auto resumed = scan(sources_at({t / "a"}), cache.options(), {});
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(resumed->from_cache, static_cast<std::uint64_t>(kept));
  EXPECT_EQ(resumed->report.duplicates.extra_copies, 299u);
  EXPECT_EQ(cache.rows(), 300);
}

// A scan that nobody waits for any more (left behind after a stop) keeps
// nothing, not even what it read whole.
TEST(DigestCache, ADiscardedScanKeepsNothing) {
  TempDir t;
  Cached cache{t / "digests.cache"};
  auto stopped = stopped_after_100(t / "a", cache, true);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Scan stopped.");
  EXPECT_LE(cache.rows(), 0);  // no table, or an empty one
}

// What the caller does with the finished result runs while the digests are
// stored, sees the whole result, and its failure is the scan's; the digests
// are still kept.
TEST(DigestCache, FinishRunsBesideTheStoring) {
  TempDir t;
  Cached cache{t / "digests.cache"};
  for (int i = 0; i < 20; ++i) write_file(t / ("a/f" + std::to_string(i)), std::to_string(i % 10));
  settle();
  ScanOptions o = cache.options();
  std::uint64_t seen_groups = 0;
  o.finish = [&](const ScanResult& r) -> Result<void> {
    seen_groups = r.report.duplicates.groups;
    return fail("Quillmoor could not write the report.");
  };
  auto r = scan(sources_at({t / "a"}), o, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Quillmoor could not write the report.");
  EXPECT_EQ(seen_groups, 10u);
  EXPECT_EQ(cache.rows(), 20);

  bool ran = false;
  o.finish = [&](const ScanResult&) -> Result<void> {
    ran = true;
    return {};
  };
  o.discard = std::make_shared<std::atomic<bool>>(true);
  EXPECT_TRUE(scan(sources_at({t / "a"}), o, {}));
  EXPECT_FALSE(ran);
}

// Broken, locked or unreachable: the scan goes on as without a cache, says
// why, and a damaged file is made anew.
// The cache earlier versions kept in SQLite beside it is removed, with its
// journal files; the scan goes on with a cache of its own.
TEST(DigestCache, EarlierVersionsCacheIsRemoved) {
  TempDir t;
  write_file(t / "a/x1", "same");
  write_file(t / "a/x2", "same");
  write_file(t / "a/y", "else");
  settle();
  sql(t / "digests.sqlite", "CREATE TABLE digest (volume TEXT, ino INTEGER)");
  write_file(t / "digests.sqlite-wal", "");
  Cached cache{t / "digests.cache"};
  auto first = scan(sources_at({t / "a"}), cache.options(), {});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->cache_problem, "");
  EXPECT_FALSE(std::filesystem::exists(t / "digests.sqlite"));
  EXPECT_FALSE(std::filesystem::exists(t / "digests.sqlite-wal"));
  auto again = scan(sources_at({t / "a"}), cache.options(), {});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->from_cache, 3u);
}

// Every digest and path of every scan is in the cache: this user's alone,
// also a cache an earlier version left readable to others.
TEST(DigestCache, IsReadableByItsUserAlone) {
  TempDir t;
  write_file(t / "a/x1", "same");
  write_file(t / "a/x2", "same");
  settle();
  Cached cache{t / "c.cache"};
  const mode_t umask_was = ::umask(022);
  ASSERT_TRUE(scan(sources_at({t / "a"}), cache.options(), {}));
  ::chmod(cache.file.c_str(), 0644);
  ASSERT_TRUE(scan(sources_at({t / "a"}), cache.options(), {}));
  ::umask(umask_was);
  for (const char* end : {"", ".lock"}) {
    struct stat st {};
    ASSERT_EQ(::stat((cache.file + end).c_str(), &st), 0) << end;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << end;
  }
}

TEST(DigestCache, ProblemsNeverChangeAScan) {
  TempDir t;
  write_file(t / "a/x1", "same");
  write_file(t / "a/x2", "same");
  write_file(t / "a/y", "else");
  settle();
  auto plain = scan(sources_at({t / "a"}), ScanOptions{}, {});
  ASSERT_TRUE(plain) << plain.error();

  struct Case {
    std::string what;
    std::function<std::string(const std::string& dir)> make;  // gives the cache path
    bool works_afterwards;
  } cases[] = {
      {"garbage", [](const std::string& d) { write_file(d + "/c.cache", std::string(5000, '\x7f')); return d + "/c.cache"; }, true},
      {"truncated database",
       [&](const std::string& d) {
         Cached good{d + "/c.cache"};
         EXPECT_TRUE(scan(sources_at({t / "a"}), good.options(), {}));
         ::truncate(good.file.c_str(), 3000);
         return good.file;
       },
       true},
      {"cut short at the end of a chunk",
       [&](const std::string& d) {
         Cached good{d + "/c.cache"};
         EXPECT_TRUE(scan(sources_at({t / "a"}), good.options(), {}));
         ::truncate(good.file.c_str(), static_cast<off_t>(std::filesystem::file_size(good.file)) - 32);  // the end chunk's head and count
         return good.file;
       },
       true},
      // An entry edited in place, such as a digest made to match another file's: never believed.
      {"one byte of a digest changed",
       [&](const std::string& d) {
         Cached good{d + "/c.cache"};
         EXPECT_TRUE(scan(sources_at({t / "a"}), good.options(), {}));
         std::string bytes = test::read_file(good.file);
         const std::size_t at = bytes.find((t / "a/x1").substr(0, 8));
         EXPECT_NE(at, std::string::npos);
         bytes[at - 1] ^= 1;  // the last byte of the digest before the path
         write_file(good.file, bytes);
         return good.file;
       },
       true},
      {"another program's database",
       [](const std::string& d) {
         sql(d + "/c.cache", "CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('mine')");
         return d + "/c.cache";
       },
       true},
      {"a folder in its place", [](const std::string& d) { test::make_dirs(d + "/c.cache"); return d + "/c.cache"; }, false},
      {"a missing folder", [](const std::string& d) { return d + "/none/c.cache"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    Cached cache{c.make(d.path)};
    auto r = scan(sources_at({t / "a"}), cache.options(), {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(findings_of(*r), findings_of(*plain));
    if (c.works_afterwards) {
      // The damage is told, in the words for when it was found.
      EXPECT_TRUE(r->cache_problem == cache_remade || r->cache_problem == cache_damaged) << r->cache_problem;
      // Made anew at once, or once found damaged: within two more scans it serves again.
      for (int i = 0; i < 2; ++i) r = scan(sources_at({t / "a"}), cache.options(), {});
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->from_cache, 3u);
      EXPECT_EQ(findings_of(*r), findings_of(*plain));
    } else {
      EXPECT_NE(r->cache_problem, "");
    }
  }

  // Another process holds the cache's write lock for longer than a scan waits.
  TempDir d;
  Cached cache{d / "c.cache"};
  ASSERT_TRUE(scan(sources_at({t / "a"}), cache.options(), {}));
  const int holder = ::open((cache.file + ".lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  write_file(t / "a/y", "ELSE");
  auto locked = scan(sources_at({t / "a"}), cache.options(), {});
  ::close(holder);
  ASSERT_TRUE(locked) << locked.error();
  auto plain_again = scan(sources_at({t / "a"}), ScanOptions{}, {});
  EXPECT_EQ(findings_of(*locked), findings_of(*plain_again));
  EXPECT_EQ(locked->cache_problem,
            "The digest cache could not be written (another scan was storing its digests), so it was left as it was.");
}

// Two scans at once, as the window and qm scan would run them: two processes
// sharing one cache file.
TEST(DigestCache, TwoScansAtOnce) {
  TempDir t;
  Cached cache{t / "data/app.quillmoor.Quillmoor/digests.cache"};
  test::make_dirs(t / "data/app.quillmoor.Quillmoor");
  for (int i = 0; i < 200; ++i) write_file(t / ("a/f" + std::to_string(i)), std::to_string(i % 50) + std::string(40, 'x'));
  for (int i = 0; i < 200; ++i) write_file(t / ("b/f" + std::to_string(i)), std::to_string(i % 70) + std::string(40, 'y'));
  settle();
  for (int round = 0; round < 2; ++round) {
    test::Run other;
    std::thread cli([&] {
      other = test::run_qm({"scan", "--quiet", t / "b", "--out", t / "out"}, {{"XDG_DATA_HOME", t / "data"}});
    });
    auto r = scan(sources_at({t / "a"}), cache.options(), {});
    cli.join();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->cache_problem, "");
    EXPECT_EQ(r->report.duplicates.groups, 50u);
    EXPECT_EQ(r->from_cache, round == 0 ? 0u : 200u);
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(other.err, "");
    EXPECT_NE(other.out.find("130 extra copies"), std::string::npos) << other.out;
  }
  EXPECT_EQ(cache.rows(), 400);
}

// A drive unmounted and mounted again through another loop device, at
// another place: its device number changes, its files still hit.
TEST(DigestCache, RemountedDriveStillHits) {
  TempDir t;
  Cached cache{t / "digests.cache"};
  std::string image;
  {
    Mounted fs(t / "first", "xfs");
    if (!fs) GTEST_SKIP() << fs.why;
    for (int i = 0; i < 20; ++i) write_file(fs / ("photos/p" + std::to_string(i)), std::to_string(i % 10));
    ::sync();
    settle();
    auto r = scan(sources_at({fs / "photos"}), cache.options(), {});
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(cache.rows(), 20) << r->cache_problem;
    image = fs.image;
    fs.image.clear();  // kept for the second mount
  }
  // Hold one loop device so the image lands on another.
  std::string blocker = t / "blocker.img";
  ASSERT_TRUE(sh("truncate -s 1M " + shell_quoted(blocker)));
  test::sh("losetup -f " + shell_quoted(blocker));
  test::make_dirs(t / "second");
  struct Cleanup {
    std::string point, image, blocker;
    ~Cleanup() {
      ::umount2(point.c_str(), MNT_DETACH);
      ::unlink(image.c_str());
      test::sh("losetup -j " + shell_quoted(blocker) + " | cut -d: -f1 | xargs -r losetup -d");
    }
  } cleanup{t / "second", image, blocker};
  ASSERT_TRUE(sh("mount -o loop " + shell_quoted(image) + " " + shell_quoted(t / "second")));

  auto again = scan(sources_at({t / "second/photos"}), cache.options(), {});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->from_cache, 20u);
  EXPECT_EQ(again->report.duplicates.groups, 10u);
}

}  // namespace
}  // namespace qm
