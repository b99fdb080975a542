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
#include <mutex>
#include <numeric>
#include <system_error>
#include <thread>
#include <utility>

#include "early_reads.h"
#include "qm/digest_cache.h"
#include "qm/fd.h"
#include "qm/iopolicy.h"
#include "qm/platform.h"
#include "scan_reads.h"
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
  // The cache's key order is by volume name, then inode: each volume gets its
  // name's rank, and a file is sorted as 16 bytes of rank, inode and place
  // rather than as a whole entry. The entries are made one at a time.
  std::vector<std::string_view> names;
  for (const auto& [dev, name] : volumes.known)
    if (name) names.push_back(*name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  auto rank_of_name = [&](std::string_view name) -> std::optional<std::uint32_t> {
    auto at = std::lower_bound(names.begin(), names.end(), name);
    if (at == names.end() || *at != name) return std::nullopt;
    return static_cast<std::uint32_t>(at - names.begin());
  };
  auto rank_of = [&](std::uint32_t dev) -> std::optional<std::uint32_t> {
    const std::string* name = volumes.find(dev);
    return name ? rank_of_name(*name) : std::nullopt;
  };
  struct Keyed {
    std::uint64_t ino;
    std::uint32_t rank;
    std::uint32_t at;  // a candidate, or a file's place in `files`
    bool operator<(const Keyed& o) const { return rank != o.rank ? rank < o.rank : ino < o.ino; }
  };

  std::vector<Keyed> store;
  store.reserve(read_now.size() + moved.size());
  for (std::uint32_t k : read_now) {
    const ScannedFile& f = files[candidates.positions[k]];
    if (reads[k].outcome != Read::Outcome::hashed || !cacheable(f)) continue;
    if (f.mtime_ns >= reads_start - settled_ns || f.ctime_ns >= reads_start - settled_ns) continue;
    if (auto rank = rank_of(f.dev)) store.push_back({f.ino, *rank, k});
  }
  for (std::uint32_t k : moved) {
    const ScannedFile& f = files[candidates.positions[k]];
    if (auto rank = rank_of(f.dev)) store.push_back({f.ino, *rank, k});
  }
  // In key order the table's pages fill one after another instead of all at
  // once; stable, so a later entry of the same file still wins.
  std::stable_sort(store.begin(), store.end());
  auto entry = [&](std::size_t i) {
    const ScannedFile& f = files[candidates.positions[store[i].at]];
    return DigestEntry{key_of(f, names[store[i].rank]), f.path, reads[store[i].at].hash};
  };

  std::vector<std::string> roots;
  std::vector<Keyed> seen;
  if (sources) {
    for (const Source& s : *sources) roots.push_back(s.scan_root());
    for (std::uint32_t p : candidates.positions)
      if (cacheable(files[p]))
        if (auto rank = rank_of(files[p].dev)) seen.push_back({files[p].ino, *rank, p});
    std::sort(seen.begin(), seen.end());
  }
  auto was_seen = [&](std::string_view volume, std::uint64_t ino) {
    std::optional<std::uint32_t> rank = rank_of_name(volume);
    return rank && std::binary_search(seen.begin(), seen.end(), Keyed{ino, *rank, 0});
  };
  return cache_update(cache, store.size(), entry, roots, was_seen);
}

Progress event(Progress::Phase phase) {
  Progress p;
  p.phase = phase;
  return p;
}

}  // namespace

std::optional<std::string> too_many_sources(std::size_t count) {
  if (count <= max_sources) return std::nullopt;
  return "Quillmoor scans at most " + std::to_string(max_sources) + " places at once, and " +
         thousands(count) + " were given. Remove some, or scan them in several goes.";
}

std::optional<std::string> name_too_long(std::string_view name) {
  if (name.size() <= max_source_name) return std::nullopt;
  return "A place's name is too long (more than " + std::to_string(max_source_name) +
         " bytes). Give it a shorter name.";
}

Result<ScanResult> scan(const std::vector<Source>& sources, const ScanOptions& options, const ProgressFn& progress) {
  using Phase = Progress::Phase;
  if (sources.empty()) return fail("Add at least one source.");
  if (auto refused = too_many_sources(sources.size())) return fail(*refused);
  for (const Source& s : sources)
    if (auto refused = name_too_long(s.name)) return fail(*refused);
  for (std::size_t i = 0; i < sources.size(); ++i)
    if (sources[i].id != i) return fail("Each source's id must be its place in the list.");
  if (auto ok = check_overlap(sources); !ok) return fail(ok.error());
  // Places that all keep Quillmoor out would give an empty report that looks whole.
  if (std::none_of(sources.begin(), sources.end(), [](const Source& s) { return s.readable(); })) {
    std::vector<std::string> names;
    for (const Source& s : sources) names.push_back(s.name);
    return fail(platform::blocked_places(names));
  }
  const LeaveOut leave_out = LeaveOut::of(options.leave_out);

  const unsigned workers = worker_count(options.threads, platform::online_processors());
  const std::atomic<bool>& cancel = *options.cancel;
  auto emit = [&progress](const Progress& p) {
    if (progress) progress(p);
  };

  ScanResult result;
  std::vector<ReadRoot> roots;
  roots.reserve(sources.size());
  for (const Source& s : sources) roots.push_back(ReadRoot::open(s));
  // Digests that earlier scans stored; what they give is not read again.
  const std::int64_t reads_start = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch()).count();
  CacheAccess cache;
  if (options.cache) {
    if (auto opened = open_digest_cache(*options.cache)) {
      if (opened->remade) result.cache_problem = cache_remade;
      cache.cache.emplace(std::move(*opened));
    } else {
      result.cache_problem = opened.error();
    }
  }
  std::atomic<std::uint64_t> touched{0};

  // While the walks go on, the files whose size has been listed twice are
  // read beside them, on the workers the walks leave free, at least one.
  EarlyReads early(roots, cancel, options.hash_all, cache, touched);
  if (options.read_during_walk && sources.size() < (1u << 24))
    early.start(std::max<std::size_t>(1, workers - std::min<std::size_t>(workers, sources.size())), sources.size());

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
    const auto id = static_cast<std::uint32_t>(sources[i].id);
    auto record = [id](WalkedFile&& f) {
      ScannedFile r = scanned(id, std::move(f.path),
                              Listed{f.size, f.device, f.inode, f.mtime_ns, f.ctime_ns, f.cloud_only, f.package});
      r.kind = f.kind;
      return r;
    };
    auto heard = [&early, id](std::size_t index, const ListedFiles& files) { early.heard(id, index, files); };
    const ListedFn listed(heard);
    stats[i] = walk_into(sources[i], cancel, found, walked[i], record, early.readers.empty() ? nullptr : &listed,
                         &leave_out);
    if (!early.readers.empty()) early.flush(id);
    p.phase = Phase::walked;
    p.files = walked[i].size();
    emit(p);
  };
  auto walk_pool = run_pool(workers, sources.size(), walk_one, touched);
  early.close();
  if (!walk_pool) return fail(walk_pool.error());
  if (cancel.load(std::memory_order_relaxed)) return fail("Scan stopped.");

  result.sources = sources;
  result.stats = std::move(stats);
  // The first list is taken over whole; the others are moved onto its end and
  // freed one by one, so no second copy of every record exists at once.
  std::vector<std::uint32_t> offsets(sources.size(), 0);
  std::size_t listed = 0;
  for (std::size_t i = 0; i < walked.size(); ++i) {
    offsets[i] = static_cast<std::uint32_t>(listed);
    listed += walked[i].size();
  }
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
  std::atomic<std::uint64_t> bytes_reading{0};  // of files whose read has not finished yet
  const std::vector<ScannedFile>& files = result.files;
  // A file reached by several paths is read once, through the first of them.
  const std::vector<Alias> aliases = same_files(files, candidates);
  // Per candidate: another path leads to its file first (read only from here
  // on, also by the early readers).
  std::vector<std::uint8_t> aliased(total, 0);
  for (const Alias& a : aliases) aliased[a.candidate] = 1;
  // Per candidate, on this thread only: read or being read beside the walk.
  std::vector<std::uint8_t> early_taken(total, 0);
  // Progress counts paths: a file read once counts for each path to it.
  // Once stopped, nothing more is counted: the scan ends without its result.
  // `ticked`: its bytes counted as being read while it was read.
  auto count_done = [&](std::uint32_t k, std::uint64_t ticked = 0) {
    if (cancel.load(std::memory_order_relaxed)) return;
    auto [from, to] = std::equal_range(aliases.begin(), aliases.end(), Alias{k, 0},
                                       [](const Alias& a, const Alias& b) { return a.first < b.first; });
    const std::uint64_t paths = 1 + static_cast<std::uint64_t>(to - from);
    // Out of the bytes being read first, so a look at both never counts them twice.
    if (ticked != 0) bytes_reading.fetch_sub(ticked);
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

  // While a file is read its bytes count at once, and a record goes out at
  // most every 250 ms, so a long read never looks like a halt.
  using Clock = std::chrono::steady_clock;
  constexpr std::int64_t beat_ns = 250'000'000;
  auto now_ns = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  };
  std::atomic<std::int64_t> last_beat{now_ns()};
  const std::function<void(std::uint64_t)> read_some = [&](std::uint64_t n) {
    if (cancel.load(std::memory_order_relaxed)) return;
    bytes_reading.fetch_add(n);
    const std::int64_t now = now_ns();
    std::int64_t last = last_beat.load(std::memory_order_relaxed);
    if (now - last < beat_ns || !last_beat.compare_exchange_strong(last, now)) return;
    Progress p = event(Phase::hashing);
    p.done = done.load();
    p.total = total;
    p.bytes_done = std::min(bytes_total, bytes_done.load() + bytes_reading.load());
    p.bytes_total = bytes_total;
    emit(p);
  };

  // What was read during the walk is counted now; what is still being read
  // is counted as it finishes.
  auto candidate_of = [&](std::uint32_t source, std::uint32_t index) -> std::optional<std::uint32_t> {
    const std::uint32_t p = offsets[source] + index;
    auto at = std::lower_bound(candidates.positions.begin(), candidates.positions.end(), p);
    if (at == candidates.positions.end() || *at != p) return std::nullopt;
    return static_cast<std::uint32_t>(at - candidates.positions.begin());
  };
  std::mutex early_lock;
  std::vector<std::uint32_t> early_read, early_moved;
  std::uint64_t early_cached = 0;
  const std::function<void(const EarlyDone&)> deliver = [&](const EarlyDone& d) {
    std::optional<std::uint32_t> k = candidate_of(d.source, d.index);
    if (!k || aliased[*k]) {  // read through another path of the same file
      bytes_reading.fetch_sub(d.ticked);
      return;
    }
    reads[*k] = d.slot;
    {
      std::lock_guard held(early_lock);
      if (d.via == EarlyDone::Via::read) {
        early_read.push_back(*k);
      } else {
        ++early_cached;
        if (d.via == EarlyDone::Via::cache_moved) early_moved.push_back(*k);
      }
    }
    count_done(*k, d.ticked);
  };
  {
    auto [finished, reading] = early.publish(deliver, read_some);
    for (const auto& [source, index] : reading)
      if (auto k = candidate_of(source, index)) early_taken[*k] = 1;
    auto place = [&](const EarlyKept& e) { return offsets[e.source()] + e.index; };
    std::sort(finished.begin(), finished.end(),
              [&](const EarlyKept& a, const EarlyKept& b) { return place(a) < place(b); });
    for (const EarlyKept& kept : finished) {
      const EarlyDone d = kept.done();
      if (auto k = candidate_of(d.source, d.index)) early_taken[*k] = 1;
      deliver(d);
    }
  }
  // Whatever happens from here, the early readers end before what they use.
  struct JoinEarly {
    EarlyReads& early;
    ~JoinEarly() { early.join(); }
  } join_early{early};

  std::vector<std::uint32_t> to_read;
  to_read.reserve(total);
  for (std::uint32_t k = 0; k < total; ++k)
    if (!aliased[k] && !early_taken[k]) to_read.push_back(k);

  std::vector<std::uint32_t> moved;
  if (cache.cache) {
    // In the cache's own order (volume, then inode), so that lookups walk its pages once.
    std::vector<std::uint32_t> by_inode = to_read;
    std::sort(by_inode.begin(), by_inode.end(), [&](std::uint32_t a, std::uint32_t b) {
      const ScannedFile& fa = files[candidates.positions[a]];
      const ScannedFile& fb = files[candidates.positions[b]];
      return fa.dev != fb.dev ? fa.dev < fb.dev : fa.ino < fb.ino;
    });
    std::vector<bool> hit(total, false);
    {
      std::lock_guard held(cache.lock);
      for (std::uint32_t k : by_inode) {
        const ScannedFile& f = files[candidates.positions[k]];
        auto found = cache.find(f, roots[f.source_id]);
        if (!found) continue;
        reads[k] = ReadSlot{found->first, Read::Outcome::hashed};
        hit[k] = true;
        // Found under another path than the one stored: renamed, or its drive mounted elsewhere.
        if (found->second) moved.push_back(k);
        ++result.from_cache;
        count_done(k);
      }
    }
    std::erase_if(to_read, [&hit](std::uint32_t k) { return hit[k]; });
  }

  // One task per run of candidates, so small files can be read in batches.
  constexpr std::size_t run_length = platform::small_read_batch;
  const std::size_t runs = (to_read.size() + run_length - 1) / run_length;
  auto read_run = [&](std::size_t r) {
    if (cancel.load(std::memory_order_relaxed)) return;  // stays failed; nothing counted
    // One read buffer per worker; the workers, and so the buffers, end with this
    // scan. Not cleared first: only what a read puts there is hashed.
    thread_local std::unique_ptr<char[]> buffer;
    if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(read_buffer_size);
    const std::size_t first = r * run_length, count = std::min<std::size_t>(run_length, to_read.size() - first);
    std::array<Wanted, run_length> wanted;
    std::array<Read, run_length> got;
    std::array<std::uint64_t, run_length> ticked{};
    auto on_read = [&](const Wanted& w, std::uint64_t n) {
      ticked[static_cast<std::size_t>(&w - wanted.data())] += n;
      read_some(n);
    };
    const FunctionRef<void(const Wanted&, std::uint64_t)> on_read_ref(on_read);
    for (std::size_t j = 0; j < count; ++j) {
      const ScannedFile& f = files[candidates.positions[to_read[first + j]]];
      wanted[j] = roots[f.source_id].wanted(f, cancel, on_read_ref);
    }
    read_candidates(std::span(wanted.data(), count), std::span(got.data(), count), buffer.get());
    for (std::size_t j = 0; j < count; ++j) {
      const std::uint32_t k = to_read[first + j];
      reads[k] = ReadSlot::from(got[j]);
      count_done(k, ticked[j]);
    }
  };
  auto pool = run_pool(workers, runs, read_run, touched);
  early.join();
  const bool stopped = cancel.load(std::memory_order_relaxed);
  result.from_cache += early_cached;
  to_read.insert(to_read.end(), early_read.begin(), early_read.end());
  moved.insert(moved.end(), early_moved.begin(), early_moved.end());
  // The cache keeps what was read whole, also when the scan was stopped, and
  // is written on a thread of its own while the matching goes on.
  std::string store_problem;  // the writer's; read once it is joined
  std::jthread cache_writer;
  auto discarded = [&options] { return options.discard && options.discard->load(); };
  if (cache.cache && pool && !discarded()) {
    cache_writer = std::jthread([&, stopped] {
      auto ok = remember(*cache.cache, files, candidates, reads, to_read, moved, cache.volumes,
                         stopped ? nullptr : &sources, reads_start);
      if (!ok) store_problem = ok.error();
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
  result.atime_touched = touched.load();
  result.shared_copies = storage.shared_copies;
  result.extra_bytes = std::move(storage.extra_bytes);
  if (options.finish && !discarded())
    if (Result<void> finished = options.finish(result); !finished) return fail(finished.error());
  if (cache_writer.joinable()) cache_writer.join();
  if (!store_problem.empty()) result.cache_problem = store_problem;
  if (cache.cache && cache.cache->damaged) result.cache_problem = cache_damaged;
  emit(event(Phase::done));
  return result;
}

}  // namespace qm
