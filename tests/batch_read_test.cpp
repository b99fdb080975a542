// Small candidates read in batches give exactly what reading them one by one gives.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qm/fd.h"
#include "qm/hash.h"
#include "qm/platform.h"
#include "qm/scan.h"
#include "support.h"

namespace {

using namespace qm;
using platform::Fd;
using test::make_dirs;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;
using Outcome = Read::Outcome;

// Environment variable that, set to "1" through ScopedEnv, makes platform::read_small decline
// every batch, so the same calls fall back to plain reads; each test compares a run with it and a
// run without it.
constexpr const char* refuse = "QM_NO_IO_URING";

// Counts this process's open descriptors by listing /proc/self/fd. The iterator's own descriptor
// is counted every time, so two counts taken this way are equal when nothing else was opened or
// closed.
std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A source folder of many small files with, among them, files that changed
// after the walk listed them. The walk's view is `wanted`.
struct Fixture {
  TempDir tmp;
  std::string src = tmp / "src";
  std::vector<std::string> paths;              // below src
  std::vector<std::uint64_t> sizes;            // as the walk saw them
  std::vector<Outcome> expect;
  std::vector<bool> package;
  Fd root;
  // Kept open for the fixture's whole life, so the FIFO keeps a writer and its queued bytes stay
  // readable for the final check.
  Fd fifo_writer;

  // Keeps paths, sizes, expect and package the same length, so index i in each describes one
  // candidate.
  void add(std::string rel, std::uint64_t walk_size, Outcome outcome, bool pkg = false) {
    paths.push_back(std::move(rel));
    sizes.push_back(walk_size);
    expect.push_back(outcome);
    package.push_back(pkg);
  }

  // Each special case is added just before the ordinary file of the same index, so special
  // candidates sit among ordinary ones. For example, "shrunk" lands between f/6 and f/7.
  Fixture() {
    write_file(tmp / "outside/same32", std::string(32, 'o'));
    write_file(tmp / "outside/inner", std::string(32, 'i'));
    auto special = [&](int i) {
      switch (i) {
        case 7:
          // The walk saw 10 bytes but the file holds 5, and at 20 it is the other way round: a
          // size that differs in either direction fails the read.
          write_file(src + "/shrunk", "12345");
          add("shrunk", 10, Outcome::failed);
          break;
        case 20:
          write_file(src + "/grown", "1234567890");
          add("grown", 5, Outcome::failed);
          break;
        case 33:
          EXPECT_EQ(mkfifo((src + "/fifo").c_str(), 0644), 0);
          // A writer holds it open with bytes waiting: none may be taken.
          fifo_writer.reset(open((src + "/fifo").c_str(), O_RDWR | O_NONBLOCK));
          EXPECT_EQ(write(fifo_writer.fd, "waiting", 7), 7);
          add("fifo", 7, Outcome::failed);
          break;
        case 40:
          // Followed, this link would give 32 readable zero bytes; the expected failure shows the
          // link is not read through.
          EXPECT_EQ(symlink("/dev/zero", (src + "/zero").c_str()), 0);
          add("zero", 32, Outcome::failed);
          break;
        case 41:
          // The target holds exactly 32 bytes, matching the walk size, so the failure comes from
          // the link itself and not from a size mismatch.
          EXPECT_EQ(symlink((tmp / "outside/same32").c_str(), (src + "/link").c_str()), 0);
          add("link", 32, Outcome::failed);
          break;
        case 60:
          // Here the link is a folder in the middle of the path: via/inner resolves to
          // outside/inner, also 32 bytes, and must still fail.
          EXPECT_EQ(symlink((tmp / "outside").c_str(), (src + "/via").c_str()), 0);
          add("via/inner", 32, Outcome::failed);
          break;
        case 61:
          add("missing", 32, Outcome::failed);
          break;
        case 62:
          make_dirs(src + "/folder");
          add("folder", 32, Outcome::failed);
          break;
        case 90:
          // One byte past small_file_size, and at 91 exactly small_file_size: both sides of the
          // limit must still end hashed.
          write_file(src + "/big", std::string(small_file_size + 1, 'b'));
          add("big", small_file_size + 1, Outcome::hashed);
          break;
        case 91:
          write_file(src + "/edge", std::string(small_file_size, 'e'));
          add("edge", small_file_size, Outcome::hashed);
          break;
        case 92:
          write_file(src + "/p.scriv/a", "in a package");
          add("p.scriv", 12, Outcome::hashed, true);
          break;
        case 93:
          write_file(src + "/sub/deeper/empty", "");
          add("sub/deeper/empty", 0, Outcome::hashed);
          break;
      }
    };
    for (int i = 0; i < 200; ++i) {
      special(i);
      std::string rel = "f/" + std::to_string(i);
      // The content is the index followed by (i*397)%9000 copies of one letter, so sizes spread up
      // to about 9000 bytes. For example, i=1 gives "1" plus 397 'b' (398 bytes), and i=23 gives
      // "23" plus 131 'x' (133 bytes).
      std::string content = std::to_string(i) + std::string((i * 397) % 9000, static_cast<char>('a' + i % 26));
      write_file(src + "/" + rel, content);
      add(rel, content.size(), Outcome::hashed);
    }
    root.reset(open(src.c_str(), O_DIRECTORY | O_RDONLY));
  }

  std::vector<Wanted> wanted(const std::atomic<bool>* stop = nullptr) const {
    std::vector<Wanted> out;
    for (std::size_t i = 0; i < paths.size(); ++i)
      out.push_back(Wanted{root.fd, paths[i], true, package[i], sizes[i], stop});
    return out;
  }

  // Reads every candidate in one read_candidates call, into a vector pre-sized to one Read per
  // Wanted, sharing one buffer of read_buffer_size.
  std::vector<Read> read_all(const std::atomic<bool>* stop = nullptr) const {
    auto w = wanted(stop);
    std::vector<Read> out(w.size());
    read_candidates(w, out, std::make_unique<char[]>(read_buffer_size).get());
    return out;
  }
};

bool same(const std::vector<Read>& a, const std::vector<Read>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].outcome != b[i].outcome || a[i].hash != b[i].hash) return false;
  return true;
}

// Probes once with a one-byte file. It is true only if read_small accepts the batch and marks its
// single entry done; otherwise the first test skips.
bool batching_here() {
  TempDir tmp;
  write_file(tmp / "a", "x");
  Fd root(open(tmp.path.c_str(), O_DIRECTORY | O_RDONLY));
  char into[1];
  platform::SmallRead one{root.fd, "a", 1, into, false};
  return platform::read_small(&one, 1) && one.done;
}

TEST(BatchRead, SameOutcomesAndDigestsAsReadingOneByOne) {
  Fixture fx;
  if (!batching_here()) GTEST_SKIP() << "this kernel or sandbox refuses io_uring; only the plain reads run";
  std::size_t fds = open_fds();
  std::vector<Read> batched = fx.read_all();
  EXPECT_EQ(open_fds(), fds) << "every file opened for a batch is closed";

  // The plain way, file by file, and through the same call with batching refused.
  std::vector<Read> plain;
  auto buffer = std::make_unique<char[]>(read_buffer_size);
  for (const Wanted& w : fx.wanted()) plain.push_back(read_candidate(w, buffer.get()));
  std::vector<Read> refused;
  {
    ScopedEnv off(refuse, "1");
    refused = fx.read_all();
  }
  EXPECT_TRUE(same(batched, plain));
  EXPECT_TRUE(same(refused, plain));

  for (std::size_t i = 0; i < fx.paths.size(); ++i) {
    EXPECT_EQ(batched[i].outcome, fx.expect[i]) << fx.paths[i];
    // Plain hashed files are also checked against read_path on their full path; packages are left
    // out of this check. A missing hash maps to "?", which no digest's hex equals.
    if (fx.expect[i] == Outcome::hashed && !fx.package[i]) {
      auto alone = read_path(fx.src + "/" + fx.paths[i], false);
      EXPECT_EQ(to_hex(batched[i].hash), alone ? to_hex(*alone) : "?") << fx.paths[i];
    }
  }
  // Nothing was taken from the pipe.
  char waiting[16];
  // The writer was opened read-write, so reading from it drains the FIFO. Getting all 7 bytes back
  // shows the batch took none.
  EXPECT_EQ(read(fx.fifo_writer.fd, waiting, sizeof waiting), 7);
}

TEST(BatchRead, StopBeforeTheReadsFailsEveryFileWithContent) {
  Fixture fx;
  std::atomic<bool> stop{true};
  std::vector<Read> batched = fx.read_all(&stop);
  std::vector<Read> refused;
  {
    ScopedEnv off(refuse, "1");
    refused = fx.read_all(&stop);
  }
  EXPECT_TRUE(same(batched, refused));
  // Files with walk size 0 are not checked, since there is nothing to read from them.
  for (std::size_t i = 0; i < fx.paths.size(); ++i)
    if (fx.sizes[i] > 0) {
      EXPECT_EQ(batched[i].outcome, Outcome::failed) << fx.paths[i];
    }
}

TEST(BatchRead, RefusedOrOversizedBatchesLeaveEveryFileToTheCaller) {
  TempDir tmp;
  write_file(tmp / "a", "abc");
  Fd root(open(tmp.path.c_str(), O_DIRECTORY | O_RDONLY));
  // Each entry gets its own 4-byte slice of one array, and there is one more entry than
  // small_read_batch. All entries name the same 3-byte file.
  char into[4 * (platform::small_read_batch + 1)];
  std::vector<platform::SmallRead> files;
  for (std::size_t i = 0; i <= platform::small_read_batch; ++i)
    files.push_back(platform::SmallRead{root.fd, "a", 3, into + 4 * i, true});
  {
    ScopedEnv off(refuse, "1");
    EXPECT_FALSE(platform::read_small(files.data(), 1));
    EXPECT_FALSE(files[0].done);
  }
  // Batching is allowed here, but the count exceeds small_read_batch by one. The whole batch is
  // declined and no entry is marked done.
  EXPECT_FALSE(platform::read_small(files.data(), files.size()));
  for (const auto& f : files) EXPECT_FALSE(f.done);
}

// A scan gives the same reads and the same progress events either way.
TEST(BatchRead, ScanReadsAndProgressMatchThePlainReads) {
  TempDir dir;
  for (int i = 0; i < 300; ++i) write_file(dir / ("src/same/" + std::to_string(i)), std::string(100, 'a' + i % 26) + std::to_string(1000 + i));
  for (int i = 0; i < 40; ++i) write_file(dir / ("src/big/" + std::to_string(i)), std::string(small_file_size * 2, 'a' + i % 3));
  auto run = [&] {
    auto source = Source::detect(0, std::nullopt, dir / "src");
    EXPECT_TRUE(source);
    std::vector<std::string> events;
    ScanOptions options;
    options.threads = 1;
    options.read_during_walk = false;  // what is read beside the walk depends on timing
    auto r = scan({*source}, options, [&events](Progress p) {
      if (p.phase == Progress::Phase::hashing) events.push_back(p.to_json());
    });
    EXPECT_TRUE(r) << r.error();
    std::vector<std::pair<std::string, std::optional<Hash>>> hashes;
    for (const ScannedFile& f : r->files) hashes.emplace_back(f.path, f.hash(r->reads));
    return std::make_pair(events, hashes);
  };
  auto batched = run();
  decltype(batched) plain;
  {
    ScopedEnv off(refuse, "1");
    plain = run();
  }
  EXPECT_EQ(batched.first, plain.first);
  EXPECT_EQ(batched.second, plain.second);
  ASSERT_FALSE(batched.first.empty());
  // 340 hashed files give 2 + 340/50 = 8 events: the start, six at 50 through 300, and the last at
  // 340.
  EXPECT_EQ(batched.first.size(), 2u + 340 / 50);  // the start, every 50th and the last
}

}  // namespace
