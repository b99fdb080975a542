// Speed of the catalogue: catalogue::write of a scan with QM_BENCH_FILES files
// (default 1,000,000) against the sqlite3 shell's .import of the same rows, as
// CSV, into the same schema inside one transaction. bench/catalogue_bench.sh
// runs both and prints the ratio.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

#include "qm/catalogue.h"

namespace {

struct Scratch {
  std::string dir;
  Scratch() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && base[0] == '/' ? base : "/tmp") + "/qm-catalogue-bench-XXXXXX";
    dir = mkdtemp(tmpl.data()) ? tmpl : "/tmp";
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

std::size_t file_count() {
  const char* n = getenv("QM_BENCH_FILES");
  return n ? std::stoul(n) : 1000000;
}

// A photo library spread over four sources: half the files hashed, a fifth of
// all files in pairs of copies, the other half never read.
const qm::ScanResult& scan_result() {
  static const qm::ScanResult result = [] {
    qm::ScanResult r;
    const char* roots[] = {"/Users/anna/Pictures", "/Volumes/Backup 2021", "/Users/anna/Dropbox",
                           "/Users/anna/Library/Mobile Documents/com~apple~CloudDocs"};
    for (std::uint64_t i = 0; i < 4; ++i)
      r.sources.push_back(qm::Source{"Source " + std::to_string(i), roots[i], i, qm::SourceKind::folder});
    std::mt19937_64 rng(42);
    const std::size_t n = file_count();
    r.files.reserve(n);
    const char* exts[] = {".JPG", ".HEIC", ".mov", ".pdf", ".txt"};
    const qm::FileKind kinds[] = {qm::FileKind::photo, qm::FileKind::photo, qm::FileKind::video,
                                  qm::FileKind::document, qm::FileKind::other};
    for (std::size_t i = 0; i < n; ++i) {
      qm::ScannedFile f;
      f.source_id = static_cast<std::uint32_t>(i % 4);
      int k = static_cast<int>(rng() % 5);
      f.path = r.paths.keep(std::string(roots[f.source_id]) + "/" + std::to_string(2010 + i % 15) + "/" +
                            std::to_string(1 + i % 12) + "/IMG_" + std::to_string(i) + exts[k]);
      f.kind = kinds[k];
      f.size = rng() % 20000000;
      const std::size_t slot = i % 10;
      if (slot == 1) {  // a copy of the file before it
        qm::ScannedFile& first = r.files.back();
        f.size = first.size;
        f.hash_at = first.hash_at;
        first.group_at = f.group_at = static_cast<std::uint32_t>(r.groups.size());
        first.label = f.label = qm::FileLabel::duplicate;
        r.groups.push_back({static_cast<std::uint32_t>(i - 1), static_cast<std::uint32_t>(i)});
      } else if (slot < 5) {
        qm::Hash h;
        for (auto& b : h) b = static_cast<std::uint8_t>(rng());
        f.hash_at = static_cast<std::uint32_t>(r.reads.size());
        r.reads.push_back(qm::ReadSlot{h, qm::Read::Outcome::hashed});
      }
      r.files.push_back(std::move(f));
    }
    r.report.generated_at = "2025-03-04T09:05:07Z";
    r.report.totals.files = n;
    return r;
  }();
  return result;
}

// Outside the timing: no earlier database, and nothing of an earlier run left
// for the system to write back during this one.
void settle(benchmark::State& state, const std::string& db) {
  state.PauseTiming();
  unlink(db.c_str());
  unlink((db + "-journal").c_str());
  sync();
  state.ResumeTiming();
}

void BM_CatalogueWrite(benchmark::State& state) {
  const qm::ScanResult& r = scan_result();
  const std::string db = scratch().dir + "/catalogue.sqlite";
  for (auto _ : state) {
    settle(state, db);
    auto written = qm::catalogue::write(db, r);
    if (!written) state.SkipWithError(written.error().c_str());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * r.files.size()));
}
BENCHMARK(BM_CatalogueWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);

// The file rows as CSV with their row ids; an empty field stands for NULL.
std::string write_csv() {
  const qm::ScanResult& r = scan_result();
  std::string csv_path = scratch().dir + "/file.csv";
  FILE* out = std::fopen(csv_path.c_str(), "wb");
  std::string line;
  for (std::size_t i = 0; i < r.files.size(); ++i) {
    const qm::ScannedFile& f = r.files[i];
    line = std::to_string(i + 1) + "," + std::to_string(f.source_id) + ",\"" + f.path.str() + "\"," +
           std::to_string(f.size) + "," + std::string(qm::to_text(f.kind)) + "," +
           (f.hash(r.reads) ? qm::to_hex(*f.hash(r.reads)) : "") + "," + std::string(qm::to_text(f.label)) + "," +
           (f.group() ? std::to_string(*f.group()) : "") + "\n";
    std::fwrite(line.data(), 1, line.size(), out);
  }
  std::fclose(out);
  return csv_path;
}

void BM_Sqlite3Import(benchmark::State& state) {
  static const std::string csv = write_csv();
  const std::string dir = scratch().dir;
  const std::string script = dir + "/import.sql";
  const std::string db = dir + "/import.sqlite";
  {
    FILE* f = std::fopen(script.c_str(), "wb");
    std::fputs(qm::catalogue::schema, f);
    std::fputs("begin deferred;\n", f);
    std::fprintf(f, ".import --csv %s file\ncommit;\n", csv.c_str());
    std::fclose(f);
  }
  const std::string command = "sqlite3 -bail " + db + " < " + script;
  for (auto _ : state) {
    settle(state, db);
    if (std::system(command.c_str()) != 0) state.SkipWithError("sqlite3 failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * scan_result().files.size()));
}
BENCHMARK(BM_Sqlite3Import)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();
