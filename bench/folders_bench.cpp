// Cost of finding whole folders: whole_folders on a file table of
// QM_BENCH_FILES files (default 1,000,000) in folders of 100 files, two
// places of as many folders, a quarter of the folders a renamed copy of
// another quarter, in another layout.
// Reports the time and, as counters, the memory the call takes at its peak
// beyond the table (every operator new counted) and the table's own size.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "qm/folder_copies.h"

namespace {

std::atomic<std::int64_t> in_use{0}, peak{0};

void count_in(void* p) {
  if (!p) return;
  std::int64_t now = in_use += static_cast<std::int64_t>(malloc_usable_size(p));
  for (std::int64_t seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
  }
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  count_in(p);
  return p;
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // this operator new takes from malloc
void operator delete(void* p) noexcept {
  if (p) in_use -= static_cast<std::int64_t>(malloc_usable_size(p));
  std::free(p);
}
#pragma GCC diagnostic pop
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

std::size_t file_count() {
  const char* n = std::getenv("QM_BENCH_FILES");
  return n ? std::stoul(n) : 1000000;
}

struct Table {
  qm::PathArena paths;
  std::vector<qm::ScannedFile> files;
  std::vector<std::vector<std::uint32_t>> groups;
  std::vector<std::string> roots{"/Users/anna/Pictures", "/Volumes/Backup 2021"};
  std::vector<std::uint64_t> extra_bytes;
};

const Table& table() {
  static const Table t = [] {
    Table t;
    constexpr std::size_t per_folder = 100;
    const std::size_t folders = file_count() / per_folder;
    const std::size_t per_place = folders / 2;
    const std::size_t copied = per_place / 2;
    t.files.reserve(folders * per_folder);
    std::uint64_t ino = 1;
    auto add = [&](std::uint32_t source, std::string path, std::uint64_t size) {
      qm::ScannedFile file;
      file.source_id = source;
      file.path = t.paths.keep(path);
      file.size = size;
      file.dev = 1;
      file.ino = ino++;
      t.files.push_back(std::move(file));
    };
    // Pictures: albums by year; the first `copied` have a copy in the backup.
    for (std::size_t f = 0; f < per_place; ++f)
      for (std::size_t i = 0; i < per_folder; ++i)
        add(0, t.roots[0] + "/" + std::to_string(2000 + f % 25) + "/Album " + std::to_string(f) + "/IMG_" +
                   std::to_string(f * per_folder + i) + ".JPG",
            1000000 + (f * per_folder + i) * 7 % 4000000);
    // The backup: the copies under other names, each split over two
    // subfolders, beside as many folders of its own, in the same year folders.
    for (std::size_t f = 0; f < per_place; ++f)
      for (std::size_t i = 0; i < per_folder; ++i) {
        const std::string year = t.roots[1] + "/old laptop/" + std::to_string(2000 + f % 25);
        if (f >= copied) {
          add(1, year + "/own " + std::to_string(f) + "/" + std::to_string(i) + ".jpg", 5000000 + f * per_folder + i);
          continue;
        }
        const std::size_t of = f * per_folder + i;
        add(1, year + "/set " + std::to_string(f) + (i % 2 ? "/a/" : "/b/") + "copy " + std::to_string(i) + ".jpg",
            t.files[of].size);
        qm::ScannedFile& copy = t.files.back();
        copy.group_at = t.files[of].group_at = static_cast<std::uint32_t>(t.groups.size());
        copy.label = t.files[of].label = qm::FileLabel::duplicate;
        t.groups.push_back({static_cast<std::uint32_t>(of), static_cast<std::uint32_t>(t.files.size() - 1)});
        t.extra_bytes.push_back(copy.size);
      }
    return t;
  }();
  return t;
}

void BM_WholeFolders(benchmark::State& state) {
  const Table& t = table();
  std::int64_t table_bytes = in_use.load();
  std::int64_t extra = 0;
  std::size_t entries = 0;
  for (auto _ : state) {
    peak = in_use.load();
    const std::int64_t before = in_use.load();
    qm::WholeFolders found = qm::whole_folders(t.files, t.groups, t.roots, t.extra_bytes);
    extra = std::max(extra, peak.load() - before);
    entries = found.copies.size() + found.single_copy.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["peak_MB"] = static_cast<double>(extra) / 1e6;
  state.counters["table_MB"] = static_cast<double>(table_bytes) / 1e6;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * t.files.size()));
}
BENCHMARK(BM_WholeFolders)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
