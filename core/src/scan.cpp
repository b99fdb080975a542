#include "qm/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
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

// ---- Reading while the walk goes on ---------------------------------------

// The sizes all the walks have listed so far, to tell the moment a size is
// seen a second time: from then on every file of that size is a candidate.
// Open addressing on the size (never 0 here), at most half full.
struct SizesSeen {
  struct Slot {
    std::uint64_t size = 0;    // 0: empty
    std::uint32_t source = 0;  // of the first file of the size, with the marks below
    std::uint32_t index = 0;   // the first file's place in its walk
  };
  static constexpr std::uint32_t shared = 1u << 31;  // seen at least twice
  static constexpr std::uint32_t unread = 1u << 30;  // the first is never read (cloud-only)
  std::vector<Slot> slots = std::vector<Slot>(1024);
  std::size_t used = 0;

  static std::size_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    return static_cast<std::size_t>(x ^ (x >> 33));
  }
  Slot& find(std::uint64_t size) {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = mix(size) & mask;; i = (i + 1) & mask)
      if (slots[i].size == size || slots[i].size == 0) return slots[i];
  }
  // Notes one file; gives what was known of its size before (size 0: nothing).
  Slot see(std::uint64_t size, std::uint32_t source, std::uint32_t index, bool read) {
    if (2 * (used + 1) > slots.size()) {
      std::vector<Slot> old(slots.size() * 2);
      old.swap(slots);
      for (const Slot& s : old)
        if (s.size != 0) find(s.size) = s;
    }
    Slot& slot = find(size);
    Slot before = slot;
    if (slot.size == 0) {
      slot = Slot{size, source | (read ? 0 : unread), index};
      ++used;
    } else {
      slot.source |= shared;
    }
    return before;
  }
};

// A file the walk has just listed that is certain to be a candidate.
struct EarlyJob {
  ScannedFile file;  // as the walk will hand it on
  std::uint32_t index = 0;
};

// What became of one such file.
struct EarlyDone;

// The same, kept until the scan takes it, in 40 bytes: a big scan keeps hundreds of thousands.
struct EarlyKept {
  std::uint32_t source_how = 0;  // the source, then the outcome and the way (2 bits each) above bit 24
  std::uint32_t index = 0;
  Hash hash{};

  static EarlyKept of(const EarlyDone& d);
  EarlyDone done() const;
};

struct EarlyDone {
  enum class Via : std::uint8_t { read, cache, cache_moved };
  std::uint32_t source = 0;
  std::uint32_t index = 0;
  ReadSlot slot;
  Via via = Via::read;
  std::uint64_t ticked = 0;  // its bytes counted as being read while it was read
};

static_assert(sizeof(EarlyKept) == 40);

EarlyKept EarlyKept::of(const EarlyDone& d) {
  return {d.source | static_cast<std::uint32_t>(d.slot.outcome) << 24 | static_cast<std::uint32_t>(d.via) << 26,
          d.index, d.slot.hash};
}

EarlyDone EarlyKept::done() const {
  return {source_how & 0xffffff, index,
          ReadSlot{hash, static_cast<Read::Outcome>((source_how >> 24) & 3)},
          static_cast<EarlyDone::Via>((source_how >> 26) & 3), 0};
}

// The digest cache and the volumes of its keys, used by the early readers
// and the scan's own thread in turn.
struct CacheAccess {
  std::optional<DigestCache> cache;
  Volumes volumes;
  std::mutex lock;

  // The digest stored for `f`, and whether it was stored under another path;
  // the caller holds `lock`.
  std::optional<std::pair<Hash, bool>> find(const ScannedFile& f, const ReadRoot& root) {
    const std::string* volume = cacheable(f) ? volumes.of(f, root) : nullptr;
    if (!volume || cache->damaged) return std::nullopt;
    auto found = cache_lookup(*cache, key_of(f, *volume));
    if (!found) return std::nullopt;
    return std::pair<Hash, bool>(found->first, found->second != f.path);
  }
};

ScannedFile scanned(std::uint32_t source, std::string&& path, const Listed& f) {
  // Device numbers fit 32 bits on Linux and the Mac; one that does not leaves the identity unknown.
  const bool fits = f.device <= UINT32_MAX;
  return ScannedFile{.path = std::move(path), .size = f.size, .ino = fits ? f.inode : 0, .mtime_ns = f.mtime_ns,
                     .ctime_ns = f.ctime_ns, .source_id = source, .dev = static_cast<std::uint32_t>(f.device),
                     .cloud_only = f.cloud_only, .package = f.package};
}

// Reads the files whose size has been listed twice while the walks go on,
// on threads of their own; what the walks leave for later is read after
// them as before. Until `publish`, what is read is kept here; from then on
// it goes to the scan at once.
struct EarlyReads {
  EarlyReads(const std::vector<ReadRoot>& r, const std::atomic<bool>& c, bool all, CacheAccess& cached,
             std::atomic<std::uint64_t>& t)
      : roots(r), cancel(c), hash_all(all), cache(cached), touched(t) {}
  EarlyReads(const EarlyReads&) = delete;
  EarlyReads& operator=(const EarlyReads&) = delete;
  ~EarlyReads() { join(); }

  const std::vector<ReadRoot>& roots;
  const std::atomic<bool>& cancel;
  const bool hash_all;
  CacheAccess& cache;
  std::atomic<std::uint64_t>& touched;

  // A bound on the paths waiting: what does not fit is read after the walk.
  static constexpr std::size_t most_waiting = 1024;
  // Files go to the readers in batches, so neither side waits on the other for each.
  static constexpr std::size_t batch = platform::small_read_batch;

  std::mutex sizes_lock;
  SizesSeen sizes;
  // The storage identities of queued files that have other names, so each is read once.
  std::set<std::pair<std::uint32_t, std::uint64_t>> linked;
  std::vector<std::vector<EarlyJob>> pending;  // per source: the batch its walk is filling
  std::atomic<bool> room{true};                // a relaxed hint: the readers take more

  std::mutex lock;
  std::condition_variable wake;
  bool closed = false;
  bool ended = false;
  std::deque<std::vector<EarlyJob>> queue;
  std::size_t waiting = 0;  // files in `queue`
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> reading;  // per reader: source, index
  std::deque<EarlyKept> finished;
  const std::function<void(const EarlyDone&)>* deliver = nullptr;
  // Once hashing is reported, hears of the bytes read, as the scan's own reads tell them.
  std::atomic<const std::function<void(std::uint64_t)>*> read_some{nullptr};
  std::vector<std::jthread> readers;

  // Hears one listed file of the walk of `source`, on its thread.
  void heard(std::uint32_t source, std::size_t index, const ListedFiles& files) {
    Listed f = files.at(index);
    if (f.cloud_only && f.size == 0) return;  // counts for no size
    const bool read = !f.cloud_only;
    const bool take = room.load(std::memory_order_relaxed);
    std::optional<std::uint32_t> first;
    bool read_this = read && take, read_first = false;
    {
      std::lock_guard held(sizes_lock);
      if (!hash_all) {
        SizesSeen::Slot before = sizes.see(f.size, source, static_cast<std::uint32_t>(index), read);
        if (before.size == 0) return;
        // The first of the size, when its walk is this one: the others are read later.
        if ((before.source & (SizesSeen::shared | SizesSeen::unread)) == 0 && before.source == source) {
          first = before.index;
          read_first = take;
        }
      }
      // A file with more than one name is read through the first of them only.
      auto once = [&](const Listed& l) { return l.inode == 0 || !l.linked || linked.emplace(l.device, l.inode).second; };
      if (read_first) read_first = once(files.at(*first));
      if (read_this) read_this = once(f);
    }
    std::vector<EarlyJob>& jobs = pending[source];
    if (read_first) jobs.push_back({scanned(source, files.path(*first), files.at(*first)), *first});
    if (read_this) jobs.push_back({scanned(source, files.path(index), f), static_cast<std::uint32_t>(index)});
    if (jobs.size() >= batch) flush(source);
  }

  // Hands the files the walk of `source` has gathered to the readers.
  void flush(std::uint32_t source) {
    std::vector<EarlyJob>& jobs = pending[source];
    if (jobs.empty()) return;
    {
      std::lock_guard held(lock);
      if (!closed && waiting < most_waiting) {
        waiting += jobs.size();
        queue.push_back(std::move(jobs));
        room.store(waiting < most_waiting, std::memory_order_relaxed);
      }
    }
    jobs = std::vector<EarlyJob>();
    wake.notify_one();
  }

  void start(std::size_t count, std::size_t sources) {
    pending.resize(sources);
    reading.resize(count);
    try {
      for (std::size_t r = 0; r < count; ++r) readers.emplace_back([this, r] { run(r); });
    } catch (const std::system_error&) {
      close();  // read after the walk instead
    }
  }

  void run(std::size_t me) {
    quiet();
    const std::uint64_t before = platform::atime_fallbacks();
    // Not cleared first: only what a read puts there is hashed, and its pages
    // are taken only as far as reads reach.
    thread_local std::unique_ptr<char[]> buffer;
    if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(read_buffer_size);
    std::vector<EarlyJob> jobs;
    std::vector<EarlyDone> done;
    std::vector<Wanted> wanted;
    std::vector<Read> got;
    std::vector<std::size_t> at;
    std::vector<std::uint64_t> ticked;
    auto on_read = [&](const Wanted& w, std::uint64_t n) {
      const std::function<void(std::uint64_t)>* to = read_some.load(std::memory_order_acquire);
      if (to == nullptr) return;
      ticked[static_cast<std::size_t>(&w - wanted.data())] += n;
      (*to)(n);
    };
    const FunctionRef<void(const Wanted&, std::uint64_t)> on_read_ref(on_read);
    for (;;) {
      jobs.clear();
      {
        std::unique_lock held(lock);
        wake.wait(held, [this] { return closed || !queue.empty(); });
        if (closed) {
          // Stays until the scan's own reads are over: ending now would free this
          // thread's resources while the workers make theirs, unordered.
          wake.wait(held, [this] { return ended; });
          break;
        }
        jobs = std::move(queue.front());
        queue.pop_front();
        waiting -= jobs.size();
        room.store(true, std::memory_order_relaxed);
        for (const EarlyJob& job : jobs) reading[me].emplace_back(job.file.source_id, job.index);
      }
      done.clear();
      wanted.resize(jobs.size());
      got.resize(jobs.size());
      at.resize(jobs.size());
      ticked.assign(jobs.size(), 0);
      std::size_t count = 0;
      {
        std::unique_lock held(cache.lock, std::defer_lock);
        if (cache.cache) held.lock();
        for (std::size_t j = 0; j < jobs.size(); ++j) {
          const ScannedFile& f = jobs[j].file;
          if (cache.cache) {
            if (auto found = cache.find(f, roots[f.source_id])) {
              done.push_back({f.source_id, jobs[j].index, ReadSlot{found->first, Read::Outcome::hashed},
                              found->second ? EarlyDone::Via::cache_moved : EarlyDone::Via::cache});
              continue;
            }
          }
          wanted[count] = roots[f.source_id].wanted(f.path);
          wanted[count].package = f.package;
          wanted[count].size = f.size;
          wanted[count].stop = &cancel;
          wanted[count].on_read = &on_read_ref;
          at[count++] = j;
        }
      }
      read_candidates(std::span(wanted.data(), count), std::span(got.data(), count), buffer.get());
      for (std::size_t c = 0; c < count; ++c)
        done.push_back(
            {jobs[at[c]].file.source_id, jobs[at[c]].index, ReadSlot::from(got[c]), EarlyDone::Via::read, ticked[c]});
      const std::function<void(const EarlyDone&)>* to = nullptr;
      {
        std::lock_guard held(lock);
        reading[me].clear();
        if (deliver == nullptr)
          for (const EarlyDone& d : done) finished.push_back(EarlyKept::of(d));
        else
          to = deliver;
      }
      if (to != nullptr)
        for (const EarlyDone& d : done) (*to)(d);
    }
    touched += platform::atime_fallbacks() - before;
  }

  // No more files are taken; what waits is left for the reads after the walk.
  void close() {
    {
      std::lock_guard held(lock);
      closed = true;
      std::deque<std::vector<EarlyJob>>().swap(queue);
      waiting = 0;
    }
    wake.notify_all();
  }

  // From now on each finished read goes to `to` at once; gives what was read
  // before, and the places still being read.
  std::pair<std::deque<EarlyKept>, std::vector<std::pair<std::uint32_t, std::uint32_t>>> publish(
      const std::function<void(const EarlyDone&)>& to, const std::function<void(std::uint64_t)>& bytes) {
    std::lock_guard held(lock);
    deliver = &to;
    read_some.store(&bytes, std::memory_order_release);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> now;
    for (const auto& places : reading) now.insert(now.end(), places.begin(), places.end());
    return {std::move(finished), std::move(now)};
  }

  // Lets the reads in progress finish and ends the threads.
  void join() {
    close();
    {
      std::lock_guard held(lock);
      ended = true;
    }
    wake.notify_all();
    readers.clear();
  }
};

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

  ScanResult result;
  std::vector<ReadRoot> roots;
  roots.reserve(sources.size());
  for (const Source& s : sources) roots.push_back(ReadRoot::open(s));
  // Digests that earlier scans stored; what they give is not read again.
  const std::int64_t reads_start = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch()).count();
  CacheAccess cache;
  if (options.cache) {
    if (auto opened = open_digest_cache(*options.cache))
      cache.cache.emplace(std::move(*opened));
    else
      result.cache_problem = opened.error();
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
    stats[i] = walk_into(sources[i], cancel, found, walked[i], record, early.readers.empty() ? nullptr : &listed);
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
  // Per candidate: 1 when another path leads to it first, 2 when read (or being read) already.
  std::vector<std::uint8_t> taken(total, 0);
  for (const Alias& a : aliases) taken[a.candidate] = 1;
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
    if (!k || taken[*k] == 1) {  // read through another path of the same file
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
      if (auto k = candidate_of(source, index); k && taken[*k] == 0) taken[*k] = 2;
    auto place = [&](const EarlyKept& e) { return offsets[e.source_how & 0xffffff] + e.index; };
    std::sort(finished.begin(), finished.end(),
              [&](const EarlyKept& a, const EarlyKept& b) { return place(a) < place(b); });
    for (const EarlyKept& kept : finished) {
      const EarlyDone d = kept.done();
      if (auto k = candidate_of(d.source, d.index); k && taken[*k] == 0) taken[*k] = 2;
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
    if (taken[k] == 0) to_read.push_back(k);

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
      wanted[j] = roots[f.source_id].wanted(f.path);
      wanted[j].package = f.package;
      wanted[j].size = f.size;
      wanted[j].stop = &cancel;
      wanted[j].on_read = &on_read_ref;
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
  std::jthread cache_writer;
  if (cache.cache && pool) {
    cache_writer = std::jthread([&, stopped] {
      auto ok = remember(*cache.cache, files, candidates, reads, to_read, moved, cache.volumes,
                         stopped ? nullptr : &sources, reads_start);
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
