// Every number of a scan's report, section by section, from its files and groups.
#include "report_build.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <numeric>

#include "qm/text.h"
#include "report_advice.h"
#include "shared_storage.h"

namespace qm {

// ---- The report ---------------------------------------------------------

namespace {

// Two n × n tables of counts, indexed [from][to].
struct GapTables {
  // Both tables are flattened, cell [from][to] at from * n + to. only counts contents in `from`
  // that `to` lacks, and both counts contents the two share.
  std::size_t n = 0;
  std::vector<std::uint64_t> only, both;
  explicit GapTables(std::size_t sources) : n(sources), only(n * n), both(n * n) {}

  // For each source i that holds the content and each other source j, adds `times` to both or
  // only. With n = 3 and present {1, 1, 0}, both[0][1] and both[1][0] grow, and so do only[0][2]
  // and only[1][2]. `present` must have n entries.
  void tally(const std::vector<bool>& present, std::uint64_t times = 1) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!present[i]) continue;
      for (std::size_t j = 0; j < n; ++j)
        if (j != i) (present[j] ? both : only)[i * n + j] += times;
    }
  }
};

// One row per source: what its walk counted, then its files by kind and label.
void count_rows(Report& report, const std::vector<Source>& sources, const std::vector<WalkStats>& stats,
                const std::vector<ScannedFile>& files) {
  // Rows follow source order, so row i belongs to sources[i].
  const std::size_t n = sources.size();
  report.sources.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    SourceReport& row = report.sources[i];
    row.id = sources[i].id;
    row.name = sources[i].name;
    row.kind = std::string(to_text(sources[i].kind));
    row.root = text::lossy(sources[i].root);
    // A source with no stats keeps those walk counts at zero.
    if (i < stats.size()) {
      const WalkStats& s = stats[i];
      row.sidecars = s.sidecars;
      row.empty = s.empty;
      row.junk = s.junk;
      row.software_folders = s.software_folders;
      row.code_projects = s.code_projects.size();
      row.unreadable = s.unreadable;
    }
  }
  for (const ScannedFile& f : files) {
    // f.source_id indexes the rows directly, so it must be below the number of sources.
    SourceReport& row = report.sources[f.source_id];
    row.files += 1;
    row.bytes += f.size;
    switch (f.kind) {
      case FileKind::photo: row.photos += 1; break;
      case FileKind::video: row.videos += 1; break;
      case FileKind::document: row.documents += 1; break;
      case FileKind::other: row.other += 1; break;
    }
    // Each file adds to exactly one label column.
    switch (f.label) {
      case FileLabel::duplicate: row.duplicates += 1; break;
      case FileLabel::single_copy: row.single_copy += 1; break;
      case FileLabel::cloud_only: row.cloud_only += 1; break;
      case FileLabel::failed: row.failed += 1; break;
    }
  }
}

// The groups: copies within a source, groups spread over sources, the extra
// copies and what they take, and each group in the gap tables. Gives per group
// the number of sources it spans.
std::vector<std::uint32_t> count_groups(Report& report, const std::vector<ScannedFile>& files,
                                        const std::vector<std::vector<std::uint32_t>>& groups,
                                        const SharedStorage& storage, GapTables& gaps) {
  const std::size_t n = report.sources.size();
  Duplicates& d = report.duplicates;
  // Scratch space reused for every group and reset at the start of each.
  std::vector<std::uint64_t> count(n, 0);
  std::vector<bool> present(n, false);
  std::vector<std::uint32_t> spanned(groups.size(), 0);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto& group = groups[g];
    std::fill(count.begin(), count.end(), 0);
    for (std::uint32_t p : group) count[files[p].source_id] += 1;
    for (std::size_t i = 0; i < n; ++i) {
      present[i] = count[i] != 0;
      // Every file of a source with at least two in the group is added, not just the extras. A
      // group with 3 files in A and 1 in B adds 3 to A.
      if (count[i] >= 2) report.sources[i].duplicates_within += count[i];
      if (present[i]) spanned[g] += 1;
    }
    if (spanned[g] >= 2) d.cross_source_groups += 1;
    gaps.tally(present);
    // One file per group is kept, so a group of 4 has 3 extra copies. The group is taken to hold
    // at least one file.
    std::uint64_t extra = group.size() - 1;
    d.extra_copies += extra;
    // Uses the shared-storage byte count for the group when there is one. Otherwise it assumes
    // every copy is the size of the first file.
    d.extra_bytes += g < storage.extra_bytes.size() ? storage.extra_bytes[g] : files[group.front()].size * extra;
  }
  d.groups = groups.size();
  // Decimal gigabytes, 1e9 bytes each, priced per year at the configured rate.
  d.extra_gb = static_cast<double>(d.extra_bytes) / 1e9;
  d.usd_per_year = d.extra_gb * report.options.usd_per_gb_year;
  // Returned for pick_sample_pairs, which ranks groups that span more sources first.
  return spanned;
}

// The single copies, in bulk per source: each is one content present in its
// source only.
void count_single_copies(Report& report, const std::vector<ScannedFile>& files, GapTables& gaps) {
  const std::size_t n = report.sources.size();
  std::vector<std::uint64_t> singles(n, 0);
  for (const ScannedFile& f : files)
    if (f.label == FileLabel::single_copy) {
      singles[f.source_id] += 1;
      report.single_copy.files += 1;
      report.single_copy.bytes += f.size;
    }
  std::vector<bool> present(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    if (singles[i] == 0) continue;
    std::fill(present.begin(), present.end(), false);
    present[i] = true;
    // Each single copy counts as "only" from its source to every other source and never as "both",
    // so the whole count is added in one call per source.
    gaps.tally(present, singles[i]);
  }
  report.single_copy.gb = static_cast<double>(report.single_copy.bytes) / 1e9;
}

// Every ordered pair of sources with what one holds that the other lacks;
// none for a single source.
void fill_gap_map(Report& report, const std::vector<Source>& sources, const GapTables& gaps) {
  const std::size_t n = sources.size();
  // A lone source gives no pairs; with none, the loops add nothing. Otherwise there are n × (n −
  // 1) entries, ordered by from and then to.
  if (n == 1) return;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      if (i != j)
        report.gap_map.push_back({sources[i].name, sources[j].name, gaps.only[i * n + j], gaps.both[i * n + j]});
}

void add_totals(Report& report, std::uint64_t hashed) {
  Totals& t = report.totals;
  for (const SourceReport& row : report.sources) {
    t.files += row.files;
    t.bytes += row.bytes;
    t.photos += row.photos;
    t.videos += row.videos;
    t.documents += row.documents;
    t.other += row.other;
    t.duplicate_files += row.duplicates;
    t.single_copy_files += row.single_copy;
    t.cloud_only_files += row.cloud_only;
    t.failed_files += row.failed;
  }
  t.hashed = hashed;
  // True when the four label counts add up to every file counted.
  report.accounted =
      t.files == t.duplicate_files + t.single_copy_files + t.cloud_only_files + t.failed_files;
}

// Up to `limit` sample pairs: photos first, then groups in more sources, then
// larger files; each pairs a group's first file with one of another source
// where there is one.
void pick_sample_pairs(Report& report, const std::vector<Source>& sources, const std::vector<ScannedFile>& files,
                       const std::vector<std::vector<std::uint32_t>>& groups,
                       const std::vector<std::uint32_t>& spanned, std::uint64_t limit) {
  std::vector<std::uint32_t> order(groups.size());
  std::iota(order.begin(), order.end(), 0u);
  // Sorts by FileKind's order, then by sources spanned (most first), then by the first file's size
  // (largest first). The stable sort keeps group order on full ties.
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const ScannedFile& fa = files[groups[a].front()];
    const ScannedFile& fb = files[groups[b].front()];
    if (fa.kind != fb.kind) return fa.kind < fb.kind;
    if (spanned[a] != spanned[b]) return spanned[a] > spanned[b];
    return fa.size > fb.size;
  });
  if (order.size() > limit) order.resize(limit);
  for (std::uint32_t g : order) {
    const auto& group = groups[g];
    const ScannedFile& a = files[group[0]];
    // Falls back to the group's second file when every file sits in one source. This needs groups
    // of at least two files.
    const ScannedFile* b = &files[group[1]];
    // Takes the first file from a different source, if there is one.
    for (std::uint32_t p : group)
      if (files[p].source_id != a.source_id) {
        b = &files[p];
        break;
      }
    report.sample_pairs.push_back({sources[a.source_id].name, text::lossy(a.path),
                                   sources[b->source_id].name, text::lossy(b->path), a.size,
                                   group.size(), std::string(to_text(a.kind)), a.path.str(), b->path.str()});
  }
}

// The first kept_unreadable_paths paths the walks could not read, sources in order.
void keep_unreadable_paths(Report& report, const std::vector<Source>& sources, const std::vector<WalkStats>& stats) {
  // Stops keeping paths at the cap. Sources are paired with stats by index.
  for (std::size_t i = 0; i < sources.size() && i < stats.size(); ++i)
    for (const Unreadable& u : stats[i].unreadable_paths)
      if (report.unreadable_paths.size() < kept_unreadable_paths)
        report.unreadable_paths.push_back({sources[i].name, text::lossy(u.path), reason_text(u.error)});
}

}  // namespace

Report build_report(const std::vector<Source>& sources, const std::vector<ScannedFile>& files,
                    const std::vector<std::vector<std::uint32_t>>& groups,
                    const std::vector<WalkStats>& stats, const ReportOptions& options,
                    std::uint64_t sample_limit, std::uint64_t hashed,
                    std::chrono::system_clock::time_point generated_at, const SharedStorage& storage) {
  Report report;
  report.options = options;
  // The order matters. Rows must exist before count_groups adds to duplicates_within. Both count
  // steps fill the gap tables before fill_gap_map reads them. The advice and notes read the
  // finished rows, duplicates and gap map.
  count_rows(report, sources, stats, files);
  GapTables gaps(sources.size());
  const std::vector<std::uint32_t> spanned = count_groups(report, files, groups, storage, gaps);
  count_single_copies(report, files, gaps);
  fill_gap_map(report, sources, gaps);
  add_totals(report, hashed);
  pick_sample_pairs(report, sources, files, groups, spanned, sample_limit);
  keep_unreadable_paths(report, sources, stats);
  report.suggestions = suggestions(report, sources);
  report.notes = notes(report, sources, stats, storage.shared_copies);
  report.generated_at = utc_stamp(generated_at);
  return report;
}

void keep_folders(Report& report, const std::vector<Source>& sources, const WholeFolders& folders) {
  // An out-of-range source index gives an empty name.
  auto name = [&](std::uint32_t source) { return source < sources.size() ? sources[source].name : std::string(); };
  for (const FolderCopy& c : folders.copies) {
    // Each list is capped at kept_folder_entries.
    if (report.folder_copies.size() == kept_folder_entries) break;
    // Each folder copy is labelled "same" for its Kind::same and "inside" for every other kind.
    report.folder_copies.push_back({c.kind == FolderCopy::Kind::same ? "same" : "inside", name(c.copy_source),
                                    text::lossy(c.copy_path), name(c.of_source), text::lossy(c.of_path), c.files,
                                    c.bytes, c.freed_bytes, c.copy_path});
  }
  for (const SingleCopyFolder& f : folders.single_copy) {
    if (report.single_copy_folders.size() == kept_folder_entries) break;
    report.single_copy_folders.push_back({name(f.source), text::lossy(f.path), f.files, f.bytes, f.path});
  }
}

void keep_exclusions(Report& report, const std::vector<ExcludeRule>& rules, const std::vector<WalkStats>& stats) {
  // For each rule, adds up what every walk left out under rule i. A walk whose counts stop short
  // of i adds nothing.
  for (std::size_t i = 0; i < rules.size(); ++i) {
    std::uint64_t left_out = 0;
    for (const WalkStats& s : stats)
      if (i < s.excluded.size()) left_out += s.excluded[i];
    report.excluded.push_back({text::lossy(rules[i].rule), std::string(to_text(rules[i].kind)), left_out});
  }
}

std::string utc_stamp(std::chrono::system_clock::time_point when) {
  // Drops fractions of a second before converting to time_t.
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
  std::tm tm{};
  // Converts to broken-down UTC time.
  gmtime_r(&t, &tm);
  char text[32];
  // ISO 8601 in UTC with a trailing "Z". The result fits easily in the 32-byte buffer.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

}  // namespace qm
