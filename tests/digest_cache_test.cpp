// The digest cache: what a scan again takes from it, every change that makes
// it read a file again, and a cache that is damaged, locked or out of reach.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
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
  // Entries whose path is `p` (all entries when empty).
  int rows(const std::string& p = "") const {
    sqlite3* db = nullptr;
    int n = -1;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* s = nullptr;
      const char* sql = p.empty() ? "SELECT count(*) FROM digest" : "SELECT count(*) FROM digest WHERE path = ?1";
      if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK) {
        if (!p.empty()) sqlite3_bind_blob(s, 1, p.data(), static_cast<int>(p.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(s) == SQLITE_ROW) n = sqlite3_column_int(s, 0);
      }
      sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return n;
  }
};

// What a scan found, without its times: equal with and without the cache.
std::string findings_of(const ScanResult& r) {
  std::string out;
  for (const auto& group : r.groups) {
    for (std::uint32_t p : group) out += r.files[p].path + " ";
    out += "\n";
  }
  for (const ScannedFile& f : r.files) {
    auto h = f.hash(r.reads);
    out += f.path + " " + std::string(to_text(f.label)) + " " + (h ? to_hex(*h) : "-") + "\n";
  }
  return out;
}

void put_times_back(const std::string& file, const struct stat& before) {
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(DigestCache, ScanAgainReadsOnlyWhatChanged) {
  TempDir t;
  Cached cache{t / "cache/digests.sqlite"};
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
  Cached cache{t / "digests.sqlite"};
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
  Cached cache{t / "digests.sqlite"};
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
  Cached cache{t / "digests.sqlite"};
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
  Cached cache{t / "digests.sqlite"};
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
// A cache the previous release wrote (this very table, without the marks) is
// kept and used as it is, not taken for a damaged one.
TEST(DigestCache, EarlierReleasesCacheIsKept) {
  TempDir t;
  write_file(t / "a/x1", "same");
  write_file(t / "a/x2", "same");
  write_file(t / "a/y", "else");
  settle();
  Cached cache{t / "c.sqlite"};
  ASSERT_TRUE(scan(sources_at({t / "a"}), cache.options(), {}));
  sql(cache.file, "PRAGMA application_id = 0; PRAGMA user_version = 0");
  auto again = scan(sources_at({t / "a"}), cache.options(), {});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->cache_problem, "");
  EXPECT_EQ(again->from_cache, 3u);
}

// Every digest and path of every scan is in the cache: this user's alone,
// also a cache an earlier version left readable to others.
TEST(DigestCache, IsReadableByItsUserAlone) {
  TempDir t;
  write_file(t / "a/x1", "same");
  write_file(t / "a/x2", "same");
  Cached cache{t / "c.sqlite"};
  const mode_t umask_was = ::umask(022);
  ASSERT_TRUE(scan(sources_at({t / "a"}), cache.options(), {}));
  ::chmod(cache.file.c_str(), 0644);
  ASSERT_TRUE(scan(sources_at({t / "a"}), cache.options(), {}));
  ::umask(umask_was);
  for (const char* end : {"", "-wal", "-shm"}) {
    struct stat st {};
    if (::stat((cache.file + end).c_str(), &st) != 0) continue;  // folded away when closed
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
      {"garbage", [](const std::string& d) { write_file(d + "/c.sqlite", std::string(5000, '\x7f')); return d + "/c.sqlite"; }, true},
      {"truncated database",
       [&](const std::string& d) {
         Cached good{d + "/c.sqlite"};
         EXPECT_TRUE(scan(sources_at({t / "a"}), good.options(), {}));
         ::truncate(good.file.c_str(), 3000);
         return good.file;
       },
       true},
      // Rows and files this program did not write: never believed, never a crash.
      {"a digest stored as text",
       [&](const std::string& d) {
         Cached good{d + "/c.sqlite"};
         EXPECT_TRUE(scan(sources_at({t / "a"}), good.options(), {}));
         sql(good.file, "UPDATE digest SET digest = 'af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262'");
         return good.file;
       },
       true},
      {"a NULL volume in a table of its own making, marked as ours",
       [&](const std::string& d) {
         Cached good{d + "/c.sqlite"};
         EXPECT_TRUE(scan(sources_at({t / "a"}), good.options(), {}));
         sql(good.file,
             "DROP TABLE digest; CREATE TABLE digest (volume, ino, size, mtime, ctime, digest, path,"
             " PRIMARY KEY (volume, ino)); INSERT INTO digest VALUES (NULL, 1, 4, 0, 0, x'00', CAST('" +
                 t / "a/gone" + "' AS BLOB))");
         return good.file;
       },
       true},
      {"another program's database",
       [](const std::string& d) {
         sql(d + "/c.sqlite", "CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('mine')");
         return d + "/c.sqlite";
       },
       true},
      {"a folder in its place", [](const std::string& d) { test::make_dirs(d + "/c.sqlite"); return d + "/c.sqlite"; }, false},
      {"a missing folder", [](const std::string& d) { return d + "/none/c.sqlite"; }, false},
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
  Cached cache{d / "c.sqlite"};
  ASSERT_TRUE(scan(sources_at({t / "a"}), cache.options(), {}));
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(cache.file.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  write_file(t / "a/y", "ELSE");
  auto locked = scan(sources_at({t / "a"}), cache.options(), {});
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  ASSERT_TRUE(locked) << locked.error();
  auto plain_again = scan(sources_at({t / "a"}), ScanOptions{}, {});
  EXPECT_EQ(findings_of(*locked), findings_of(*plain_again));
  EXPECT_NE(locked->cache_problem, "");
}

// Two scans at once, as the window and qm scan would run them: two processes
// sharing one cache file.
TEST(DigestCache, TwoScansAtOnce) {
  TempDir t;
  Cached cache{t / "data/app.quillmoor.Quillmoor/digests.sqlite"};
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
  Cached cache{t / "digests.sqlite"};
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
