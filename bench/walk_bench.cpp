// Speed of the walk: qm::walk_into, as the scan calls it, over a generated
// tree of QM_BENCH_FILES files (default 100,000; 10 x 10 x 10 folders, the
// files spread over the leaves) against `find TREE -type f -printf '%s %p\n'`,
// which also reads every file's size. The tree lives in /tmp/qm-walk-tree-N,
// is made once, deterministically, and kept for later runs.
//
// BM_WalkProcess starts this program again with --walk-once TREE for every
// run, so each walk meets a fresh process as a scan does, and takes the time
// of the walk call itself (the counter process_ms has the whole process);
// BM_Find takes the time of one find process. BM_Walk repeats the walk in
// this process. bench/walk_vs_find.sh runs them interleaved and prints the
// ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "qm/walk.h"

extern char** environ;

namespace {

std::size_t file_count() {
  const char* n = getenv("QM_BENCH_FILES");
  return n ? std::stoul(n) : 100000;
}

void make_dir(const std::string& p) { mkdir(p.c_str(), 0755); }

// Builds the tree unless its completion mark is there already.
const std::string& tree() {
  static const std::string root = [] {
    std::size_t files = file_count();
    std::string dir = "/tmp/qm-walk-tree-" + std::to_string(files);
    std::string mark = dir + ".done";
    struct stat st;
    if (stat(mark.c_str(), &st) == 0) return dir;
    make_dir(dir);
    constexpr std::size_t fan = 10, leaves = fan * fan * fan;
    std::string content(256, 'q');
    for (std::size_t i = 0; i < files; ++i) {
      std::size_t leaf = i % leaves;
      std::string p = dir + "/Year " + std::to_string(2000 + leaf / (fan * fan));
      make_dir(p);
      p += "/Month " + std::to_string(leaf / fan % fan + 1);
      make_dir(p);
      p += "/Day " + std::to_string(leaf % fan + 1);
      make_dir(p);
      char name[32];
      std::snprintf(name, sizeof name, "/IMG_%06zu.JPG", i);
      p += name;
      int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) continue;
      ssize_t written = write(fd, content.data(), 1 + i % content.size());
      (void)written;
      close(fd);
    }
    int fd = open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
    return dir;
  }();
  return root;
}

// The walk's files, straight into one list as the scan takes them.
std::vector<qm::WalkedFile> walk_tree(const std::string& root) {
  qm::Source source{"Bench", root, 0, qm::SourceKind::folder};
  std::atomic<bool> stop{false};
  std::vector<qm::WalkedFile> files;
  qm::walk_into(source, stop, [](std::uint64_t) {}, files, [](qm::WalkedFile&& f) { return std::move(f); });
  return files;
}

// User plus system time of this thread, or of the finished child processes.
double cpu_ms(int who) {
  rusage ru{};
  getrusage(who, &ru);
  auto ms = [](const timeval& tv) { return tv.tv_sec * 1e3 + tv.tv_usec / 1e3; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

// Runs one child process, its standard output into `out` (or /dev/null when
// null); false on failure.
bool run_child(const char* program, const char* const* argv, std::string* out = nullptr) {
  int pipe_fds[2] = {-1, -1};
  if (out != nullptr && pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out != nullptr)
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program, &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (out != nullptr) {
    close(pipe_fds[1]);
    char buf[256];
    ssize_t n;
    while (rc == 0 && (n = read(pipe_fds[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<std::size_t>(n));
    close(pipe_fds[0]);
  }
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Each benchmark reports the CPU time of the walk itself in "cpu_ms" (per run).
void BM_Walk(benchmark::State& state) {
  const std::string& root = tree();
  std::size_t listed = 0;
  double cpu = 0;
  for (auto _ : state) {
    double cpu_before = cpu_ms(RUSAGE_THREAD);
    std::vector<qm::WalkedFile> result = walk_tree(root);
    cpu += cpu_ms(RUSAGE_THREAD) - cpu_before;
    listed = result.size();
    benchmark::DoNotOptimize(result);
    // The walk ends when it returns its list; freeing the list is the caller's.
    state.PauseTiming();
    result = {};
    state.ResumeTiming();
  }
  state.counters["process_ms"] = 0;
  state.counters["cpu_ms"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * listed));
}

void BM_WalkProcess(benchmark::State& state) {
  const std::string& root = tree();
  std::string self(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
  self.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  double cpu_before = cpu_ms(RUSAGE_CHILDREN);
  double process_ms = 0;
  for (auto _ : state) {
    const char* argv[] = {self.c_str(), "--walk-once", root.c_str(), nullptr};
    std::string out;
    auto start = std::chrono::steady_clock::now();
    if (!run_child(self.c_str(), argv, &out)) {
      state.SkipWithError("the walk process failed");
      break;
    }
    process_ms += ms_since(start);
    // The child prints the number of files and the milliseconds of the walk.
    double walk_ms = std::stod(out.substr(out.find(' ') + 1));
    state.SetIterationTime(walk_ms / 1e3);
  }
  state.counters["process_ms"] = benchmark::Counter(process_ms, benchmark::Counter::kAvgIterations);
  state.counters["cpu_ms"] = benchmark::Counter(cpu_ms(RUSAGE_CHILDREN) - cpu_before, benchmark::Counter::kAvgIterations);
}

void BM_Find(benchmark::State& state) {
  const std::string& root = tree();
  double cpu_before = cpu_ms(RUSAGE_CHILDREN);
  double process_ms = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const char* argv[] = {"find", root.c_str(), "-type", "f", "-printf", "%s %p\n", nullptr};
    if (!run_child("find", argv)) {
      state.SkipWithError("find failed");
      break;
    }
    process_ms += ms_since(start);
  }
  state.counters["process_ms"] = benchmark::Counter(process_ms, benchmark::Counter::kAvgIterations);
  state.counters["cpu_ms"] = benchmark::Counter(cpu_ms(RUSAGE_CHILDREN) - cpu_before, benchmark::Counter::kAvgIterations);
}

// The medians are what count: the first repetition warms the cache.
BENCHMARK(BM_Walk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(11);
BENCHMARK(BM_WalkProcess)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(11);
BENCHMARK(BM_Find)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(11);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--walk-once") == 0) {
    auto start = std::chrono::steady_clock::now();
    std::vector<qm::WalkedFile> result = walk_tree(argv[2]);
    double walk_ms = ms_since(start);
    std::printf("%zu %.3f\n", result.size(), walk_ms);
    std::fflush(stdout);
    _exit(result.empty() ? 1 : 0);  // like find, leave the freeing to the system
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tree();  // made before any timing, also when no benchmark is picked (walk_vs_find.sh asks for that)
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
