#include "early_reads.h"

#include <memory>
#include <optional>
#include <span>
#include <system_error>

#include "qm/iopolicy.h"
#include "qm/scan.h"

namespace qm {

static_assert(sizeof(EarlyKept) == 40);
// Every source of a scan fits the field, so reading beside the walk never
// has to be turned off for a long list of places.
static_assert(max_sources < (std::size_t{1} << EarlyKept::source_bits));

namespace {
constexpr unsigned outcome_shift = EarlyKept::source_bits;
}  // namespace

EarlyKept EarlyKept::of(const EarlyDone& d) {
  return {d.source | static_cast<std::uint32_t>(d.slot.outcome) << outcome_shift, d.index, d.slot.hash};
}

EarlyDone EarlyKept::done() const {
  return {source(), index,
          ReadSlot{hash, static_cast<Read::Outcome>((source_how >> outcome_shift) & 3)}, 0};
}

void EarlyReads::heard(std::uint32_t source, std::size_t index, const ListedFiles& files) {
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
  if (read_first) jobs.push_back({scanned(source, PathText(), files.at(*first)), *first, files.path(*first)});
  if (read_this) jobs.push_back({scanned(source, PathText(), f), static_cast<std::uint32_t>(index), files.path(index)});
  if (jobs.size() >= batch) flush(source);
}

void EarlyReads::flush(std::uint32_t source) {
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

void EarlyReads::start(std::size_t count, std::size_t sources) {
  pending.resize(sources);
  reading.resize(count);
  try {
    for (std::size_t r = 0; r < count; ++r) readers.emplace_back([this, r] { run(r); });
  } catch (const std::system_error&) {
    close();  // read after the walk instead
  }
}

void EarlyReads::run(std::size_t me) {
  quiet();
  const std::uint64_t before = platform::atime_fallbacks();
  std::uint64_t probes = 0;
  // Not cleared first: only what a read puts there is hashed, and its pages
  // are taken only as far as reads reach.
  thread_local std::unique_ptr<char[]> buffer;
  if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(read_buffer_size);
  std::vector<EarlyJob> jobs;
  std::vector<EarlyDone> done;
  std::vector<Wanted> wanted;
  std::vector<Read> got;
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
      // What the cache may hold is looked up after the walk, all in one pass:
      // left here before it counts as being read, so the scan takes it over.
      if (cache.cache) {
        std::lock_guard held_cache(cache.lock);
        // Finding a file's volume opens it without reading it, which changes no
        // access time: not counted, as on the scan's own thread.
        const std::uint64_t probing = platform::atime_fallbacks();
        std::erase_if(jobs, [&](const EarlyJob& job) {
          ScannedFile f = job.file;
          f.path = PathText::of_kept(job.path);
          return cache.may_hold(f, roots[f.source_id]);
        });
        probes += platform::atime_fallbacks() - probing;
      }
      for (const EarlyJob& job : jobs) reading[me].emplace_back(job.file.source_id, job.index);
    }
    // The jobs stay where they are until the next batch: their paths with them.
    for (EarlyJob& job : jobs) job.file.path = PathText::of_kept(job.path);
    done.clear();
    wanted.resize(jobs.size());
    got.resize(jobs.size());
    ticked.assign(jobs.size(), 0);
    for (std::size_t j = 0; j < jobs.size(); ++j)
      wanted[j] = roots[jobs[j].file.source_id].wanted(jobs[j].file, cancel, on_read_ref);
    read_candidates(std::span(wanted), std::span(got), buffer.get());
    for (std::size_t j = 0; j < jobs.size(); ++j)
      done.push_back({jobs[j].file.source_id, jobs[j].index, ReadSlot::from(got[j]), ticked[j]});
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
  touched += platform::atime_fallbacks() - before - probes;
}

void EarlyReads::close() {
  {
    std::lock_guard held(lock);
    closed = true;
    std::deque<std::vector<EarlyJob>>().swap(queue);
    waiting = 0;
  }
  wake.notify_all();
}

std::pair<std::deque<EarlyKept>, std::vector<std::pair<std::uint32_t, std::uint32_t>>> EarlyReads::publish(
    const std::function<void(const EarlyDone&)>& to, const std::function<void(std::uint64_t)>& bytes) {
  std::lock_guard held(lock);
  deliver = &to;
  read_some.store(&bytes, std::memory_order_release);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> now;
  for (const auto& places : reading) now.insert(now.end(), places.begin(), places.end());
  return {std::move(finished), std::move(now)};
}

void EarlyReads::join() {
  close();
  {
    std::lock_guard held(lock);
    ended = true;
  }
  wake.notify_all();
  readers.clear();
}

}  // namespace qm
