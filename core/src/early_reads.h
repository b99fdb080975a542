// Reading beside the walk: once a size has been listed twice, every file of
// that size is certain to be read, so it is read while the walks go on, on
// threads of their own. What they leave is read after the walks as before.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "qm/platform.h"
#include "qm/scanned_file.h"
#include "qm/walk.h"
#include "scan_reads.h"

namespace qm {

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
  ScannedFile file;  // as the walk will hand it on; its path is `path`, pointed to once the job is taken
  std::uint32_t index = 0;
  std::string path;
};

// What became of one such file.
struct EarlyDone {
  std::uint32_t source = 0;
  std::uint32_t index = 0;
  ReadSlot slot;
  std::uint64_t ticked = 0;  // its bytes counted as being read while it was read
};

// The same, kept until the scan takes it, in 40 bytes: a big scan keeps hundreds of thousands.
struct EarlyKept {
  // The source in the low bits, then the outcome in 2 bits.
  static constexpr unsigned source_bits = 24;
  std::uint32_t source_how = 0;
  std::uint32_t index = 0;
  Hash hash{};

  static EarlyKept of(const EarlyDone& d);
  EarlyDone done() const;
  std::uint32_t source() const { return source_how & ((1u << source_bits) - 1); }
};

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
  void heard(std::uint32_t source, std::size_t index, const ListedFiles& files);

  // Hands the files the walk of `source` has gathered to the readers.
  void flush(std::uint32_t source);

  void start(std::size_t count, std::size_t sources);

  void run(std::size_t me);

  // No more files are taken; what waits is left for the reads after the walk.
  void close();

  // From now on each finished read goes to `to` at once; gives what was read
  // before, and the places still being read.
  std::pair<std::deque<EarlyKept>, std::vector<std::pair<std::uint32_t, std::uint32_t>>> publish(
      const std::function<void(const EarlyDone&)>& to, const std::function<void(std::uint64_t)>& bytes);

  // Lets the reads in progress finish and ends the threads.
  void join();
};

}  // namespace qm
