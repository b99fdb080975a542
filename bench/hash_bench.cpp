// Speed of reading files as the scan does, through its read_candidate with a
// worker's buffer: files in the page cache, a package of small files, and
// BLAKE3 alone as the ceiling.
#include <benchmark/benchmark.h>
#include <blake3.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "qm/hash.h"

namespace {

// Files live in one temporary folder for the whole run.
struct Scratch {
  std::string dir;
  Scratch() {
    char tmpl[] = "/tmp/qm-hash-bench-XXXXXX";
    dir = mkdtemp(tmpl) ? tmpl : "/tmp";
  }
  ~Scratch() {
    nftw(dir.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 16,
         FTW_PHYS | FTW_DEPTH);
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

void write_bytes(const std::string& file, std::size_t size) {
  std::string block(1 << 16, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
  FILE* f = std::fopen(file.c_str(), "wb");
  for (std::size_t done = 0; f != nullptr && done < size; done += block.size())
    std::fwrite(block.data(), 1, std::min(block.size(), size - done), f);
  if (f != nullptr) std::fclose(f);
}

// A file of `size` bytes, written once and read once so the page cache holds it.
const std::string& cached_file(std::size_t size) {
  static std::map<std::size_t, std::string> files;
  auto [it, fresh] = files.try_emplace(size, scratch().dir + "/f" + std::to_string(size));
  if (fresh) {
    write_bytes(it->second, size);
    (void)qm::read_candidate(it->second, false);
  }
  return it->second;
}

void BM_HashFile(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  const std::string& file = cached_file(size);
  auto buffer = std::make_unique<char[]>(qm::read_buffer_size);
  for (auto _ : state) {
    qm::Read read = qm::read_candidate(file, false, buffer.get());
    if (read.outcome != qm::Read::Outcome::hashed) state.SkipWithError("the read failed");
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_HashFile)->Arg(4 << 10)->Arg(1 << 20)->Arg(64 << 20)->Arg(1 << 30)->Unit(benchmark::kMillisecond)->UseRealTime();

// The ceiling: BLAKE3 over 1 MiB blocks already in memory, no reads.
void BM_Blake3Update(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  auto buffer = std::make_unique<char[]>(qm::read_buffer_size);
  for (std::size_t i = 0; i < qm::read_buffer_size; ++i) buffer[i] = static_cast<char>(i * 31);
  for (auto _ : state) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    for (std::size_t done = 0; done < size; done += qm::read_buffer_size)
      blake3_hasher_update(&hasher, buffer.get(), qm::read_buffer_size);
    std::uint8_t out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher, out, BLAKE3_OUT_LEN);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Blake3Update)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// A package of 1000 files of 4 KiB in 10 folders.
void BM_HashPackage(benchmark::State& state) {
  static const std::string pkg = [] {
    std::string p = scratch().dir + "/lib.photoslibrary";
    mkdir(p.c_str(), 0755);
    for (int d = 0; d < 10; ++d) {
      std::string folder = p + "/" + std::to_string(d);
      mkdir(folder.c_str(), 0755);
      for (int f = 0; f < 100; ++f) write_bytes(folder + "/IMG_" + std::to_string(f) + ".heic", 4096);
    }
    (void)qm::read_candidate(p, true);
    return p;
  }();
  auto buffer = std::make_unique<char[]>(qm::read_buffer_size);
  for (auto _ : state) {
    qm::Read read = qm::read_candidate(pkg, true, buffer.get());
    if (read.outcome != qm::Read::Outcome::hashed) state.SkipWithError("the read failed");
    benchmark::DoNotOptimize(read);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 1000));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 1000 * 4096));
}
BENCHMARK(BM_HashPackage)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
