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
#include "scan_progress.h"
#include "qm/catalogue.h"
#include "qm/compare.h"
#include "qm/digest_cache.h"
#include "qm/fd.h"
#include "qm/iopolicy.h"
#include "qm/platform.h"
#include "scan_reads.h"
#include "report_build.h"
#include "scan_matching.h"
#include "shared_storage.h"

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

// The cache's key order is by volume name, then inode: each volume gets its
// name's rank, and files are sorted as 4-byte places rather than as keys.
struct VolumeRanks {
  explicit VolumeRanks(const Volumes& known) {
    for (const auto& [dev, name] : known.known)
      if (name) names.push_back(*name);
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const auto& [dev, name] : known.known)
      if (name) by_dev.emplace_back(dev, *of_name(*name));
  }
  std::optional<std::uint32_t> of_name(std::string_view name) const {
    auto at = std::lower_bound(names.begin(), names.end(), name);
    if (at == names.end() || *at != name) return std::nullopt;
    return static_cast<std::uint32_t>(at - names.begin());
  }
  std::optional<std::uint32_t> of(std::uint32_t dev) const {
    for (const auto& [d, rank] : by_dev)
      if (d == dev) return rank;
    return std::nullopt;
  }

  std::vector<std::string_view> names;                         // sorted, each once
  std::vector<std::pair<std::uint32_t, std::uint32_t>> by_dev;  // a device's rank; a handful at most
};

// Sorts candidates into the cache's key order, in place: slower than sorting
// keys, but no second array; stable, so of two entries of one file the later
// stays later. Every candidate's volume must have a rank.
void in_key_order(std::vector<std::uint32_t>& ks, const VolumeRanks& ranks,
                  const std::vector<ScannedFile>& files, const Candidates& candidates) {
  std::stable_sort(ks.begin(), ks.end(), [&](std::uint32_t a, std::uint32_t b) {
    const ScannedFile& fa = files[candidates.positions[a]];
    const ScannedFile& fb = files[candidates.positions[b]];
    if (fa.dev != fb.dev) {
      const std::uint32_t ra = *ranks.of(fa.dev), rb = *ranks.of(fb.dev);
      if (ra != rb) return ra < rb;
    }
    return fa.ino < fb.ino;
  });
}

// Stores the digests read now, moves the entries of `moved` to the path
// their file was found under, and, after a whole scan (`sources` given), drops the entries
// of files below its roots that are gone. The entries are made one at a time.
Result<void> remember(DigestCache& cache, const std::vector<ScannedFile>& files, const Candidates& candidates,
                      const std::vector<ReadSlot>& reads, const std::vector<std::uint32_t>& read_now,
                      const std::vector<std::uint32_t>& moved, const Volumes& volumes,
                      const std::vector<Source>* sources, std::int64_t reads_start) {
  const VolumeRanks ranks(volumes);
  auto file = [&](std::uint32_t k) -> const ScannedFile& { return files[candidates.positions[k]]; };
  std::vector<std::uint32_t> store;
  store.reserve(read_now.size() + moved.size());
  for (std::uint32_t k : read_now) {
    const ScannedFile& f = file(k);
    if (reads[k].outcome != Read::Outcome::hashed || !cacheable(f)) continue;
    if (f.mtime_ns >= reads_start - settled_ns || f.ctime_ns >= reads_start - settled_ns) continue;
    if (ranks.of(f.dev)) store.push_back(k);
  }
  for (std::uint32_t k : moved)
    if (ranks.of(file(k).dev)) store.push_back(k);
  in_key_order(store, ranks, files, candidates);
  auto entry = [&](std::size_t i) {
    const ScannedFile& f = file(store[i]);
    return DigestEntry{key_of(f, ranks.names[*ranks.of(f.dev)]), f.path, reads[store[i]].hash};
  };

  std::vector<std::string> roots;
  if (sources)
    for (const Source& s : *sources) roots.push_back(s.scan_root());
  // Made at the first entry asked about: a first scan asks about none. One
  // word per file: a word two files share only keeps an entry a while longer.
  std::vector<std::uint64_t> seen;
  bool seen_made = false;
  auto word = [](std::uint32_t rank, std::uint64_t ino) { return ino ^ (std::uint64_t{rank} << 48); };
  auto was_seen = [&](std::string_view volume, std::uint64_t ino) {
    if (!seen_made) {
      seen_made = true;
      for (std::uint32_t p : candidates.positions)
        if (cacheable(files[p]))
          if (auto rank = ranks.of(files[p].dev)) seen.push_back(word(*rank, files[p].ino));
      std::sort(seen.begin(), seen.end());
    }
    std::optional<std::uint32_t> rank = ranks.of_name(volume);
    return rank && std::binary_search(seen.begin(), seen.end(), word(*rank, ino));
  };
  return cache_update(cache, store.size(), entry, roots, was_seen);
}

void send(const ProgressFn& progress, Progress::Phase phase) {
  Progress p;
  p.phase = phase;
  if (progress) progress(p);
}

const char* const stopped = "Scan stopped.";

// Set when nobody waits for the result any more: then nothing is kept.
bool discarded(const ScanOptions& options) { return options.discard && options.discard->load(); }

// ---- Before the walk ------------------------------------------------------

// The sentence refusing `sources` before anything is listed; none when they can be scanned.
std::optional<std::string> refusal(const std::vector<Source>& sources, const std::vector<ExcludeRule>& exclude) {
  if (sources.empty()) return "Add at least one source.";
  if (auto refused = too_many_sources(sources.size())) return refused;
  for (const Source& s : sources)
    if (auto refused = name_too_long(s.name)) return refused;
  for (std::size_t i = 0; i < sources.size(); ++i)
    if (sources[i].id != i) return "Each source's id must be its place in the list.";
  if (auto ok = check_overlap(sources, exclude); !ok) return ok.error();
  // Places that all keep Quillmoor out would give an empty report that looks whole.
  if (std::none_of(sources.begin(), sources.end(), [](const Source& s) { return s.readable(); })) {
    std::vector<std::string> names;
    for (const Source& s : sources) names.push_back(s.name);
    return platform::blocked_places(names);
  }
  return std::nullopt;
}

// Digests that earlier scans stored; what they give is not read again. Why
// the cache cannot be used goes to `problem`.
void open_cache(const ScanOptions& options, CacheAccess& cache, std::string& problem) {
  if (!options.cache) return;
  if (auto opened = open_digest_cache(*options.cache)) {
    if (opened->remade) problem = cache_remade;
    cache.cache.emplace(std::move(*opened));
  } else {
    problem = opened.error();
  }
}

// ---- Walking the sources --------------------------------------------------

// What each source's walk listed and counted.
struct Walked {
  std::vector<std::vector<ScannedFile>> lists;
  std::vector<PathArena> paths;  // per source: where its list's paths are kept
  std::vector<WalkStats> stats;
};

// One task per source, each straight into its own list of records; the early
// readers hear each file as it is listed, and take no more once all have ended.
Result<Walked> walk_sources(const std::vector<Source>& sources, const ScanOptions& options, unsigned workers,
                            EarlyReads& early, std::atomic<std::uint64_t>& touched, const ProgressFn& progress) {
  const LeaveOut leave_out = LeaveOut::of(options.leave_out, options.exclude);
  const std::atomic<bool>& cancel = *options.cancel;
  auto emit = [&progress](const Progress& p) {
    if (progress) progress(p);
  };
  Walked walked{std::vector<std::vector<ScannedFile>>(sources.size()), std::vector<PathArena>(sources.size()),
                std::vector<WalkStats>(sources.size())};
  auto walk_one = [&](std::size_t i) {
    Progress p;
    p.phase = Progress::Phase::walking;
    p.source = i;
    emit(p);
    auto found = [&emit, i](std::uint64_t files) {
      Progress found;
      found.phase = Progress::Phase::found;
      found.source = i;
      found.files = files;
      emit(found);
    };
    const auto id = static_cast<std::uint32_t>(sources[i].id);
    PathArena& paths = walked.paths[i];
    auto record = [id, &paths](WalkedFile&& f) {
      ScannedFile r = scanned(id, paths.keep(f.path),
                              Listed{f.size, f.device, f.inode, f.mtime_ns, f.ctime_ns, f.cloud_only, f.package});
      r.kind = f.kind;
      return r;
    };
    auto heard = [&early, id](std::size_t index, const ListedFiles& files) { early.heard(id, index, files); };
    const ListedFn listed(heard);
    walked.stats[i] = walk_into(sources[i], cancel, found, walked.lists[i], record,
                                early.readers.empty() ? nullptr : &listed, &leave_out);
    if (!early.readers.empty()) early.flush(id);
    p.phase = Progress::Phase::walked;
    p.files = walked.lists[i].size();
    emit(p);
  };
  Result<void> pool = run_pool(workers, sources.size(), walk_one, touched);
  early.close();
  if (!pool) return fail(pool.error());
  return walked;
}

// The walks' lists as one file table in source order; gives where each
// source's files begin in it. The first list is taken over whole; the others
// are moved onto its end and freed one by one, so no second copy of every
// record exists at once.
std::vector<std::uint32_t> gather(std::vector<std::vector<ScannedFile>>&& walked, std::vector<ScannedFile>& files) {
  std::vector<std::uint32_t> offsets(walked.size(), 0);
  std::size_t listed = 0;
  for (std::size_t i = 0; i < walked.size(); ++i) {
    offsets[i] = static_cast<std::uint32_t>(listed);
    listed += walked[i].size();
  }
  files = std::move(walked[0]);
  files.reserve(listed);
  for (std::size_t i = 1; i < walked.size(); ++i) {
    std::move(walked[i].begin(), walked[i].end(), std::back_inserter(files));
    std::vector<ScannedFile>().swap(walked[i]);
  }
  std::vector<std::vector<ScannedFile>>().swap(walked);
  return offsets;
}

// ---- Reading the candidates -----------------------------------------------

// What the phases from the end of the walks to the matching share: the
// candidates, what became of each and the count of what is done.
struct Hashing {
  Hashing(std::vector<ScannedFile>& all, Candidates chosen, std::vector<ReadSlot>& slots, const ProgressFn& emit,
          const std::atomic<bool>& cancel)
      : files(all),
        candidates(std::move(chosen)),
        reads(slots),
        progress(emit, cancel, candidates.positions.size(), candidates.bytes),
        aliases(same_files(files, candidates)),
        aliased(candidates.positions.size(), 0) {
    reads.resize(candidates.positions.size());
    for (const Alias& a : aliases) aliased[a.candidate] = 1;
  }

  std::uint32_t total() const { return static_cast<std::uint32_t>(candidates.positions.size()); }
  const ScannedFile& file(std::uint32_t k) const { return files[candidates.positions[k]]; }

  // Candidate `k` is done: progress counts paths, so a file read once counts
  // for each path to it. `ticked`: its bytes counted while it was read.
  void count_done(std::uint32_t k, std::uint64_t ticked = 0) {
    auto [from, to] = std::equal_range(aliases.begin(), aliases.end(), Alias{k, 0},
                                       [](const Alias& a, const Alias& b) { return a.first < b.first; });
    const std::uint64_t paths = 1 + static_cast<std::uint64_t>(to - from);
    progress.finished(paths, file(k).size * paths, ticked);
  }

  std::vector<ScannedFile>& files;
  const Candidates candidates;
  std::vector<ReadSlot>& reads;  // per candidate
  ReadProgress progress;
  // A file reached by several paths is read once, through the first of them.
  const std::vector<Alias> aliases;
  // Per candidate: another path leads to its file first (read only from here
  // on, also by the early readers).
  std::vector<std::uint8_t> aliased;
  // The candidates this scan reads (after the reads: all it read).
  std::vector<std::uint32_t> to_read;
  // Candidates whose digest the cache stored under another path than the one
  // they were found under: renamed, or their drive mounted elsewhere.
  std::vector<std::uint32_t> moved;
  std::uint64_t from_cache = 0;
};

// The reads beside the walk, as the scan takes them over: from then on the
// early readers deliver each finished read here on their own threads, until
// they are joined.
struct EarlyTaken {
  EarlyTaken(Hashing& h, std::vector<std::uint32_t> starts) : hashing(h), offsets(std::move(starts)) {}

  // The candidate that file `index` of `source`'s walk became; none when it is no candidate.
  std::optional<std::uint32_t> candidate_of(std::uint32_t source, std::uint32_t index) const {
    const std::uint32_t p = offsets[source] + index;
    const std::vector<std::uint32_t>& positions = hashing.candidates.positions;
    auto at = std::lower_bound(positions.begin(), positions.end(), p);
    if (at == positions.end() || *at != p) return std::nullopt;
    return static_cast<std::uint32_t>(at - positions.begin());
  }

  void deliver(const EarlyDone& d) {
    std::optional<std::uint32_t> k = candidate_of(d.source, d.index);
    if (!k || hashing.aliased[*k]) {  // read through another path of the same file
      hashing.progress.forget(d.ticked);
      return;
    }
    hashing.reads[*k] = d.slot;
    {
      std::lock_guard held(lock);
      read.push_back(*k);
    }
    hashing.count_done(*k, d.ticked);
  }

  // Once the early readers are joined: what they read and found joins the rest.
  void hand_over() { hashing.to_read.insert(hashing.to_read.end(), read.begin(), read.end()); }

  Hashing& hashing;
  const std::vector<std::uint32_t> offsets;  // where each source's files begin in the file table
  std::mutex lock;
  std::vector<std::uint32_t> read;
  const std::function<void(const EarlyDone&)> on_done = [this](const EarlyDone& d) { deliver(d); };
  const std::function<void(std::uint64_t)> on_bytes = [this](std::uint64_t n) { hashing.progress.reading(n); };
};

// What was read beside the walk is counted now, in file order; what is still
// being read is counted as it finishes. Leaves in `to_read` the candidates
// that neither the early readers nor another path's read take.
void take_early_reads(EarlyReads& early, EarlyTaken& taken) {
  Hashing& h = taken.hashing;
  // Per candidate: read or being read beside the walk.
  std::vector<std::uint8_t> early_taken(h.total(), 0);
  auto [finished, reading] = early.publish(taken.on_done, taken.on_bytes);
  for (const auto& [source, index] : reading)
    if (auto k = taken.candidate_of(source, index)) early_taken[*k] = 1;
  auto place = [&](const EarlyKept& e) { return taken.offsets[e.source()] + e.index; };
  std::sort(finished.begin(), finished.end(),
            [&](const EarlyKept& a, const EarlyKept& b) { return place(a) < place(b); });
  for (const EarlyKept& kept : finished) {
    const EarlyDone d = kept.done();
    if (auto k = taken.candidate_of(d.source, d.index)) early_taken[*k] = 1;
    taken.deliver(d);
  }
  h.to_read.reserve(h.total());
  for (std::uint32_t k = 0; k < h.total(); ++k)
    if (!h.aliased[k] && !early_taken[k]) h.to_read.push_back(k);
}

// Takes from the cache each candidate left whose digest an earlier scan
// stored, in the cache's own order (volume name, then inode), so that the
// lookups read it once.
void look_up_cache(CacheAccess& cache, const std::vector<ReadRoot>& roots, Hashing& h) {
  std::lock_guard held(cache.lock);
  // The volume of every candidate's device, also for storing what is read now.
  for (std::uint32_t k = 0; k < h.total(); ++k) {
    const ScannedFile& f = h.file(k);
    if (cacheable(f)) cache.volumes.of(f, roots[f.source_id]);
  }
  if (cache.cache->empty()) return;
  const VolumeRanks ranks(cache.volumes);
  // Sorted as keys: the lookups wait for this sort, the storing does not.
  struct Keyed {
    std::uint64_t ino;
    std::uint32_t rank;
    std::uint32_t at;
    bool operator<(const Keyed& o) const { return rank != o.rank ? rank < o.rank : ino < o.ino; }
  };
  std::vector<Keyed> keyed;
  keyed.reserve(h.to_read.size());
  for (std::uint32_t k : h.to_read)
    if (cacheable(h.file(k)))
      if (auto rank = ranks.of(h.file(k).dev)) keyed.push_back({h.file(k).ino, *rank, k});
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::uint32_t> wanted(keyed.size());
  for (std::size_t i = 0; i < keyed.size(); ++i) wanted[i] = keyed[i].at;
  std::vector<Keyed>().swap(keyed);
  std::vector<bool> hit(h.total(), false);
  cache_lookup(
      *cache.cache, wanted.size(),
      [&](std::size_t i) {
        const ScannedFile& f = h.file(wanted[i]);
        return DigestWanted{key_of(f, ranks.names[*ranks.of(f.dev)]), f.path};
      },
      [&](std::size_t i, const Hash& digest, std::string_view stored_path) {
        const std::uint32_t k = wanted[i];
        h.reads[k] = ReadSlot{digest, Read::Outcome::hashed};
        hit[k] = true;
        if (stored_path != h.file(k).path) h.moved.push_back(k);
        ++h.from_cache;
        h.count_done(k);
      });
  std::erase_if(h.to_read, [&hit](std::uint32_t k) { return hit[k]; });
}

// Reads what is left to read: one task per run of candidates, so small files
// can be read in batches.
Result<void> read_rest(Hashing& h, const std::vector<ReadRoot>& roots, const std::atomic<bool>& cancel,
                       unsigned workers, std::atomic<std::uint64_t>& touched) {
  constexpr std::size_t run_length = platform::small_read_batch;
  const std::vector<std::uint32_t>& to_read = h.to_read;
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
      h.progress.reading(n);
    };
    const FunctionRef<void(const Wanted&, std::uint64_t)> on_read_ref(on_read);
    for (std::size_t j = 0; j < count; ++j) {
      const ScannedFile& f = h.file(to_read[first + j]);
      wanted[j] = roots[f.source_id].wanted(f, cancel, on_read_ref);
    }
    read_candidates(std::span(wanted.data(), count), std::span(got.data(), count), buffer.get());
    for (std::size_t j = 0; j < count; ++j) {
      const std::uint32_t k = to_read[first + j];
      h.reads[k] = ReadSlot::from(got[j]);
      h.count_done(k, ticked[j]);
    }
  };
  return run_pool(workers, runs, read_run, touched);
}

// ---- Storing digests ------------------------------------------------------

// The cache's writer, on a thread of its own while the matching goes on; its
// problem is read once it is joined.
struct DigestStore {
  std::string problem;
  std::jthread writer;

  // Waits for the writer; gives its problem, empty when none.
  const std::string& join() {
    if (writer.joinable()) writer.join();
    return problem;
  }
};

// Keeps what was read whole, also when the scan was stopped; `sources` only
// after a whole scan, to drop the entries of files gone from them.
void store_digests(DigestStore& store, CacheAccess& cache, const Hashing& h, const std::vector<Source>* sources,
                   std::int64_t reads_start) {
  store.writer = std::jthread([&store, &cache, &h, sources, reads_start] {
    auto ok = remember(*cache.cache, h.files, h.candidates, h.reads, h.to_read, h.moved, cache.volumes, sources,
                       reads_start);
    if (!ok) store.problem = ok.error();
  });
}

// ---- The earlier scan -------------------------------------------------------

// The newest earlier scan of a place of this one, read from its catalogue
// beside the walk (it is on disk before the scan starts).
struct EarlierScan {
  CompareKey key = CompareKey::random();
  std::string folder;  // empty: none
  std::optional<Result<Listing>> listing;
  std::jthread reader;
  // This scan's files, listed beside the analysis once the reads are over.
  std::optional<Listing> now;
  std::jthread lister;

  void start(const ScanOptions& options, const std::vector<Source>& sources) {
    if (options.compare_with.empty()) return;
    reader = std::jthread([this, &options, &sources] {
      std::optional<std::string> found = earlier_scan(options.compare_with, sources);
      if (!found) return;
      folder = *found;
      const Exclusions rules = Exclusions::of(options.exclude);
      listing = read_listing(folder, key, options.cancel.get(), &rules);
      // A stop may have cut the reading short: no comparison rather than a wrong one.
      if (options.cancel->load()) listing.reset();
    });
  }
};

// Lists this scan's files for the comparison while the analysis goes on,
// when there is an earlier scan to compare with; each digest is the read's,
// which the analysis only reads.
void list_beside_analysis(EarlierScan& earlier, const Hashing& h) {
  if (earlier.reader.joinable()) earlier.reader.join();
  if (!earlier.listing || !*earlier.listing) return;
  earlier.lister = std::jthread([&earlier, &h] {
    const std::vector<std::uint32_t>& positions = h.candidates.positions;
    earlier.now = listing_of(
        h.files,
        [&](std::size_t p) -> std::optional<Hash> {
          auto at = std::lower_bound(positions.begin(), positions.end(), static_cast<std::uint32_t>(p));
          if (at == positions.end() || *at != p) return std::nullopt;
          const ReadSlot& r = h.reads[static_cast<std::size_t>(at - positions.begin())];
          return r.outcome == Read::Outcome::hashed ? std::optional<Hash>(r.hash) : std::nullopt;
        },
        earlier.key);
  });
}

// Adds the comparison with the earlier scan to the report: report.since, and
// a note when the earlier scan could not be read or kept no times.
void compare_with_earlier(ScanResult& result, EarlierScan& earlier) {
  if (earlier.reader.joinable()) earlier.reader.join();
  if (earlier.lister.joinable()) earlier.lister.join();
  if (!earlier.listing) return;
  if (!*earlier.listing) {
    result.report.notes.push_back("This scan was not compared with the last one: " + earlier.listing->error());
    return;
  }
  const Listing& before = **earlier.listing;
  const std::string& folder = earlier.folder;
  Listing now = earlier.now ? listing_of(result, std::move(*earlier.now)) : listing_of(result, earlier.key);
  earlier.now.reset();
  result.report.since = compare_listings(before, now, [&folder](const auto& ids) {
    Result<std::vector<std::string>> paths = catalogue::read_paths(folder, ids);
    return paths ? *paths : std::vector<std::string>();
  });
  if (!before.has_stat) result.report.notes.push_back(compared_without_times);
  earlier.listing.reset();
}

// ---- Analysing ------------------------------------------------------------

// Forms the groups, measures the storage their copies share and builds the
// report, stamped with the time it was built.
void analyse_reads(ScanResult& result, Hashing& h, const std::vector<ReadRoot>& roots, const ScanOptions& options,
                   unsigned workers, std::int64_t reads_start) {
  result.groups = analyse(result.files, h.candidates, h.reads);
  ReportOptions report_options{options.hash_all, workers, options.usd_per_gb_year};
  SharedStorage storage = measure_storage(result.files, result.groups, [&](std::uint32_t position) {
    const ScannedFile& f = result.files[position];
    return open_same(roots[f.source_id].wanted(f.path), f);
  }, reads_start - std::max(settled_ns, platform::unwritten_data_ns()), *options.cancel);
  result.report = build_report(result.sources, result.files, result.groups, result.stats, report_options,
                               options.sample_limit, h.total(), std::chrono::system_clock::now(), storage);
  std::vector<std::string> root_paths;
  for (const Source& s : result.sources) root_paths.push_back(s.root);
  result.folders = whole_folders(result.files, result.groups, root_paths, storage.extra_bytes);
  keep_folders(result.report, result.sources, result.folders);
  keep_exclusions(result.report, options.exclude, result.stats);
  result.shared_copies = storage.shared_copies;
  result.extra_bytes = std::move(storage.extra_bytes);
}

// Whatever happens, the early readers end before what they use.
struct JoinEarly {
  EarlyReads& early;
  ~JoinEarly() { early.join(); }
};

// And the listing beside the analysis before the reads it looks at.
struct JoinLister {
  EarlierScan& earlier;
  ~JoinLister() {
    if (earlier.lister.joinable()) earlier.lister.join();
  }
};

std::int64_t system_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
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
  if (std::optional<std::string> refused = refusal(sources, options.exclude)) return fail(*refused);
  const unsigned workers = worker_count(options.threads, platform::online_processors());
  const std::atomic<bool>& cancel = *options.cancel;
  ScanResult result;
  std::vector<ReadRoot> roots;
  roots.reserve(sources.size());
  for (const Source& s : sources) roots.push_back(ReadRoot::open(s));
  const std::int64_t reads_start = system_ns();
  CacheAccess cache;
  open_cache(options, cache, result.cache_problem);
  EarlierScan earlier;
  earlier.start(options, sources);
  std::atomic<std::uint64_t> touched{0};

  // While the walks go on, the files whose size has been listed twice are
  // read beside them, on the workers the walks leave free, at least one.
  EarlyReads early(roots, cancel, options.hash_all, cache, touched);
  if (options.read_during_walk)
    early.start(std::max<std::size_t>(1, workers - std::min<std::size_t>(workers, sources.size())), sources.size());
  Result<Walked> walked = walk_sources(sources, options, workers, early, touched, progress);
  if (!walked) return fail(walked.error());
  if (cancel.load(std::memory_order_relaxed)) return fail(stopped);
  result.sources = sources;
  result.stats = std::move(walked->stats);
  for (PathArena& paths : walked->paths) result.paths.take(std::move(paths));
  std::vector<std::uint32_t> offsets = gather(std::move(walked->lists), result.files);

  Hashing hashing(result.files, choose_candidates(result.files, options.hash_all), result.reads, progress, cancel);
  hashing.progress.start();
  EarlyTaken taken(hashing, std::move(offsets));
  JoinEarly join_early{early};
  take_early_reads(early, taken);
  if (cache.cache) look_up_cache(cache, roots, hashing);
  Result<void> read = read_rest(hashing, roots, cancel, workers, touched);
  early.join();  // every read is over: what the early readers did joins the rest
  taken.hand_over();
  result.from_cache = hashing.from_cache;
  const bool stop = cancel.load(std::memory_order_relaxed);
  DigestStore store;
  if (cache.cache && read && !discarded(options))
    store_digests(store, cache, hashing, stop ? nullptr : &sources, reads_start);
  if (!read) return fail(read.error());
  if (stop) return fail(stopped);

  send(progress, Progress::Phase::matching);
  // From here a stop changes nothing but the storage measuring, which it cuts
  // short: the files not yet asked count whole.
  // Every path to a file read once has its read.
  for (const Alias& a : hashing.aliases) hashing.reads[a.candidate] = hashing.reads[a.first];
  list_beside_analysis(earlier, hashing);
  JoinLister join_lister{earlier};
  analyse_reads(result, hashing, roots, options, workers, reads_start);
  compare_with_earlier(result, earlier);
  result.atime_touched = touched.load();
  if (options.finish && !discarded(options))
    if (Result<void> finished = options.finish(result); !finished) return fail(finished.error());
  if (const std::string& problem = store.join(); !problem.empty()) result.cache_problem = problem;
  if (cache.cache && cache.cache->damaged) result.cache_problem = cache_damaged;
  send(progress, Progress::Phase::done);
  return result;
}

}  // namespace qm
