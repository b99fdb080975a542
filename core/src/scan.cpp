#include "qm/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <numeric>
#include <system_error>
#include <thread>
#include <utility>

#include "qm/digest_cache.h"
#include "qm/fd.h"
#include "qm/iopolicy.h"
#include "qm/platform.h"
#include "scan_steps.h"

namespace qm {

unsigned worker_count(unsigned threads, unsigned processors) {
  if (threads != 0) return threads;
  return std::max(1u, processors / 2);
}

namespace {

// Runs tasks 0..count-1 on `workers` threads made for this call; each worker
// takes the next index until none is left. The threads are joined on return,
// whatever happened.
// `touched` adds up what the workers opened with access-time updates on.
template <class Task>
Result<void> run_pool(unsigned workers, std::size_t count, const Task& task, std::atomic<std::uint64_t>& touched) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> abandon{false};
  auto work = [&] {
    quiet();
    std::uint64_t before = platform::atime_fallbacks();
    while (!abandon.load(std::memory_order_relaxed)) {
      std::size_t i = next.fetch_add(1);
      if (i >= count) break;
      task(i);
    }
    touched += platform::atime_fallbacks() - before;
  };
  workers = static_cast<unsigned>(std::min<std::size_t>(workers, count));
  std::vector<std::jthread> pool;
  try {
    pool.reserve(workers);
    for (unsigned w = 0; w < workers; ++w) pool.emplace_back(work);
  } catch (const std::system_error& e) {
    abandon = true;
    return fail(e.what());
  }
  return {};
}

// A source's scan root, held open while its files are read: every file is
// opened relative to it, without following a link below it, however long
// its path (the walk did not follow links there either).
struct ReadRoot {
  std::string prefix;  // the root as the walk wrote it at the start of each path
  platform::Fd fd;

  static ReadRoot open(const Source& source) {
    ReadRoot r;
    r.prefix = source.scan_root();
    while (r.prefix.size() > 1 && r.prefix.back() == '/') r.prefix.pop_back();
    r.fd.reset(platform::open_read(r.prefix.c_str(), O_DIRECTORY));  // followed, as the walk does
    if (!r.prefix.ends_with('/')) r.prefix += '/';
    return r;
  }

  Wanted wanted(std::string_view path) const {
    Wanted w;
    if (path.size() > prefix.size() && path.starts_with(prefix)) {
      w.dir = fd.fd;  // when the root could not be opened again, its files fail to open too
      w.path = path.substr(prefix.size());
      w.beneath = true;
    } else {
      w.path = path;  // a scan root that is itself a file, followed like the walk follows it
    }
    return w;
  }
};

// Opens a listed file for asking where its data lies, when it is still the
// regular file the walk saw; -1 otherwise.
int open_same(const Wanted& wanted, const ScannedFile& f) {
  int fd = open_wanted(wanted, O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_ino != f.ino || st.st_dev != f.dev) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// ---- The digest cache ------------------------------------------------------

// Packages are read whole every time: a change deep inside one leaves its
// folder's times as they were.
bool cacheable(const ScannedFile& f) { return !f.package && f.ino != 0; }

DigestKey key_of(const ScannedFile& f, std::string_view volume) {
  return {volume, f.ino, f.size, f.mtime_ns, f.ctime_ns};
}

// The volume name of each device the candidates lie on, asked once per
// device of a file on it; none where the cache cannot be trusted.
struct Volumes {
  std::vector<std::pair<std::uint32_t, std::optional<std::string>>> known;

  const std::string* of(const ScannedFile& f, const ReadRoot& root) {
    for (const auto& [dev, name] : known)
      if (dev == f.dev) return name ? &*name : nullptr;
    int fd = open_same(root.wanted(f.path), f);
    if (fd < 0) return nullptr;  // asked again with the next file of its device
    known.emplace_back(f.dev, platform::volume_id(fd));
    ::close(fd);
    return known.back().second ? &*known.back().second : nullptr;
  }
  const std::string* find(std::uint32_t dev) const {
    for (const auto& [d, name] : known)
      if (d == dev) return name ? &*name : nullptr;
    return nullptr;
  }
};

// File-system clocks move in ticks: a file changed within the tick in which
// it was read keeps the times it had. Its digest is kept only when both times
// lie well before the reads began, and so before anything this scan read.
constexpr std::int64_t settled_ns = 2'000'000'000;

// Stores the digests read now, moves the entries of `moved` to the path
// their file was found under, and, after a whole scan (`sources` given), drops the entries
// of files below its roots that are gone.
Result<void> remember(DigestCache& cache, const std::vector<ScannedFile>& files, const Candidates& candidates,
                      const std::vector<ReadSlot>& reads, const std::vector<std::uint32_t>& read_now,
                      const std::vector<std::uint32_t>& moved, const Volumes& volumes,
                      const std::vector<Source>* sources, std::int64_t reads_start) {
  std::vector<DigestEntry> entries;
  for (std::uint32_t k : read_now) {
    const ScannedFile& f = files[candidates.positions[k]];
    if (reads[k].outcome != Read::Outcome::hashed || !cacheable(f)) continue;
    if (f.mtime_ns >= reads_start - settled_ns || f.ctime_ns >= reads_start - settled_ns) continue;
    if (const std::string* volume = volumes.find(f.dev)) entries.push_back({key_of(f, *volume), f.path, reads[k].hash});
  }
  std::vector<std::string> roots;
  std::vector<std::pair<std::string_view, std::uint64_t>> seen;
  for (std::uint32_t k : moved) {
    const ScannedFile& f = files[candidates.positions[k]];
    if (const std::string* volume = volumes.find(f.dev)) entries.push_back({key_of(f, *volume), f.path, reads[k].hash});
  }
  if (sources) {
    for (const Source& s : *sources) roots.push_back(s.scan_root());
    for (std::uint32_t p : candidates.positions)
      if (const std::string* volume = cacheable(files[p]) ? volumes.find(files[p].dev) : nullptr)
        seen.emplace_back(*volume, files[p].ino);
    std::sort(seen.begin(), seen.end());
  }
  return cache_update(cache, entries, roots, seen);
}

Progress event(Progress::Phase phase) {
  Progress p;
  p.phase = phase;
  return p;
}

}  // namespace

Result<ScanResult> scan(const std::vector<Source>& sources, const ScanOptions& options, const ProgressFn& progress) {
  using Phase = Progress::Phase;
  if (sources.empty()) return fail("Add at least one source.");
  for (std::size_t i = 0; i < sources.size(); ++i)
    if (sources[i].id != i) return fail("Each source's id must be its place in the list.");
  if (auto ok = check_overlap(sources); !ok) return fail(ok.error());

  const unsigned workers = worker_count(options.threads, platform::online_processors());
  const std::atomic<bool>& cancel = *options.cancel;
  auto emit = [&progress](const Progress& p) {
    if (progress) progress(p);
  };

  // Walk: one task per source, each straight into its own list of records.
  std::vector<std::vector<ScannedFile>> walked(sources.size());
  std::vector<WalkStats> stats(sources.size());
  auto walk_one = [&](std::size_t i) {
    Progress p = event(Phase::walking);
    p.source = i;
    emit(p);
    auto found = [&emit, i](std::uint64_t files) {
      Progress found = event(Phase::found);
      found.source = i;
      found.files = files;
      emit(found);
    };
    auto record = [id = static_cast<std::uint32_t>(sources[i].id)](WalkedFile&& f) {
      // Device numbers fit 32 bits on Linux and the Mac; one that does not leaves the identity unknown.
      const bool fits = f.device <= UINT32_MAX;
      return ScannedFile{.path = std::move(f.path), .size = f.size, .ino = fits ? f.inode : 0,
                         .mtime_ns = f.mtime_ns, .ctime_ns = f.ctime_ns, .source_id = id,
                         .dev = static_cast<std::uint32_t>(f.device), .kind = f.kind, .cloud_only = f.cloud_only,
                         .package = f.package};
    };
    stats[i] = walk_into(sources[i], cancel, found, walked[i], record);
    p.phase = Phase::walked;
    p.files = walked[i].size();
    emit(p);
  };
  std::atomic<std::uint64_t> touched{0};
  if (auto ok = run_pool(workers, sources.size(), walk_one, touched); !ok) return fail(ok.error());
  if (cancel.load(std::memory_order_relaxed)) return fail("Scan stopped.");

  ScanResult result;
  result.sources = sources;
  result.stats = std::move(stats);
  // The first list is taken over whole; the others are moved onto its end and
  // freed one by one, so no second copy of every record exists at once.
  std::size_t listed = 0;
  for (const auto& w : walked) listed += w.size();
  result.files = std::move(walked[0]);
  result.files.reserve(listed);
  for (std::size_t i = 1; i < walked.size(); ++i) {
    std::move(walked[i].begin(), walked[i].end(), std::back_inserter(result.files));
    std::vector<ScannedFile>().swap(walked[i]);
  }
  std::vector<std::vector<ScannedFile>>().swap(walked);

  // Hash: one task per candidate.
  Candidates candidates = choose_candidates(result.files, options.hash_all);
  const std::uint64_t total = candidates.positions.size();
  const std::uint64_t bytes_total = candidates.bytes;
  Progress start = event(Phase::hashing);
  start.total = total;
  start.bytes_total = bytes_total;
  emit(start);

  std::vector<ReadSlot>& reads = result.reads;
  reads.resize(total);
  std::atomic<std::uint64_t> done{0}, bytes_done{0};
  const std::vector<ScannedFile>& files = result.files;
  std::vector<ReadRoot> roots;
  roots.reserve(sources.size());
  for (const Source& s : sources) roots.push_back(ReadRoot::open(s));
  // A file reached by several paths is read once, through the first of them.
  const std::vector<Alias> aliases = same_files(files, candidates);
  std::vector<std::uint32_t> to_read;
  to_read.reserve(total - aliases.size());
  {
    std::vector<bool> alias(total, false);
    for (const Alias& a : aliases) alias[a.candidate] = true;
    for (std::uint32_t k = 0; k < total; ++k)
      if (!alias[k]) to_read.push_back(k);
  }
  // Progress counts paths: a file read once counts for each path to it.
  auto count_done = [&](std::uint32_t k) {
    auto [from, to] = std::equal_range(aliases.begin(), aliases.end(), Alias{k, 0},
                                       [](const Alias& a, const Alias& b) { return a.first < b.first; });
    const std::uint64_t paths = 1 + static_cast<std::uint64_t>(to - from);
    const std::uint64_t size = files[candidates.positions[k]].size * paths;
    std::uint64_t b = bytes_done.fetch_add(size) + size;
    std::uint64_t d = done.fetch_add(paths) + paths;
    if ((d - paths) / 50 != d / 50 || d == total) {
      Progress p = event(Phase::hashing);
      p.done = d;
      p.total = total;
      p.bytes_done = b;
      p.bytes_total = bytes_total;
      emit(p);
    }
  };

  // Digests that earlier scans stored; what they give is not read again.
  const std::int64_t reads_start = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch()).count();
  std::optional<DigestCache> cache;
  if (options.cache) {
    if (auto opened = open_digest_cache(*options.cache))
      cache.emplace(std::move(*opened));
    else
      result.cache_problem = opened.error();
  }
  Volumes volumes;
  std::vector<std::uint32_t> moved;
  if (cache) {
    // In the cache's own order (volume, then inode), so that lookups walk its pages once.
    std::vector<std::uint32_t> by_inode = to_read;
    std::sort(by_inode.begin(), by_inode.end(), [&](std::uint32_t a, std::uint32_t b) {
      const ScannedFile& fa = files[candidates.positions[a]];
      const ScannedFile& fb = files[candidates.positions[b]];
      return fa.dev != fb.dev ? fa.dev < fb.dev : fa.ino < fb.ino;
    });
    std::vector<bool> hit(total, false);
    for (std::uint32_t k : by_inode) {
      const ScannedFile& f = files[candidates.positions[k]];
      const std::string* volume = cacheable(f) ? volumes.of(f, roots[f.source_id]) : nullptr;
      std::optional<std::pair<Hash, std::string>> found;
      if (volume && !cache->damaged) found = cache_lookup(*cache, key_of(f, *volume));
      if (!found) continue;
      reads[k] = ReadSlot{found->first, Read::Outcome::hashed};
      hit[k] = true;
      // Found under another path than the one stored: renamed, or its drive mounted elsewhere.
      if (found->second != f.path) moved.push_back(k);
      ++result.from_cache;
      count_done(k);
    }
    std::erase_if(to_read, [&hit](std::uint32_t k) { return hit[k]; });
  }

  // One task per run of candidates, so small files can be read in batches.
  constexpr std::size_t run_length = platform::small_read_batch;
  const std::size_t runs = (to_read.size() + run_length - 1) / run_length;
  auto read_run = [&](std::size_t r) {
    if (cancel.load(std::memory_order_relaxed)) return;  // stays failed; nothing counted
    // One read buffer per worker; the workers, and so the buffers, end with this scan.
    thread_local std::unique_ptr<char[]> buffer;
    if (!buffer) buffer = std::make_unique<char[]>(read_buffer_size);
    const std::size_t first = r * run_length, count = std::min<std::size_t>(run_length, to_read.size() - first);
    std::array<Wanted, run_length> wanted;
    std::array<Read, run_length> got;
    for (std::size_t j = 0; j < count; ++j) {
      const ScannedFile& f = files[candidates.positions[to_read[first + j]]];
      wanted[j] = roots[f.source_id].wanted(f.path);
      wanted[j].package = f.package;
      wanted[j].size = f.size;
      wanted[j].stop = &cancel;
    }
    read_candidates(std::span(wanted.data(), count), std::span(got.data(), count), buffer.get());
    for (std::size_t j = 0; j < count; ++j) {
      const std::uint32_t k = to_read[first + j];
      reads[k] = ReadSlot::from(got[j]);
      count_done(k);
    }
  };
  auto pool = run_pool(workers, runs, read_run, touched);
  const bool stopped = cancel.load(std::memory_order_relaxed);
  // The cache keeps what was read whole, also when the scan was stopped, and
  // is written on a thread of its own while the matching goes on.
  std::jthread cache_writer;
  if (cache && pool) {
    cache_writer = std::jthread([&, stopped] {
      auto ok = remember(*cache, files, candidates, reads, to_read, moved, volumes, stopped ? nullptr : &sources,
                         reads_start);
      if (!ok) result.cache_problem = ok.error();
    });
  }
  if (!pool) return fail(pool.error());
  if (stopped) return fail("Scan stopped.");
  for (const Alias& a : aliases) reads[a.candidate] = reads[a.first];

  emit(event(Phase::matching));
  result.groups = analyse(result.files, candidates, reads);
  ReportOptions report_options{options.hash_all, workers, options.usd_per_gb_year};
  SharedStorage storage = measure_storage(result.files, result.groups, [&](std::uint32_t position) {
    const ScannedFile& f = result.files[position];
    return open_same(roots[f.source_id].wanted(f.path), f);
  });
  result.report = build_report(result.sources, result.files, result.groups, result.stats, report_options,
                               options.sample_limit, total, storage);
  if (cache_writer.joinable()) cache_writer.join();
  result.atime_touched = touched.load();
  result.shared_copies = storage.shared_copies;
  emit(event(Phase::done));
  return result;
}

}  // namespace qm
