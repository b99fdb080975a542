#include "qm/scan.h"

#include <fcntl.h>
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

#include "qm/iopolicy.h"
#include "qm/json.h"
#include "qm/path.h"
#include "qm/platform.h"
#include "qm/text.h"

namespace qm {

// ---- Records ------------------------------------------------------------

static std::string_view to_text(Progress::Phase phase) {
  static constexpr std::string_view texts[] = {"walking", "found", "walked", "hashing", "matching", "done"};
  return texts[static_cast<int>(phase)];
}

std::string Progress::to_json() const {
  std::string out = "{\"phase\":";
  json::put_string(out, to_text(phase));
  auto member = [&out](std::string_view key, std::uint64_t value) {
    out += ",\"";
    out += key;
    out += "\":";
    json::put_uint(out, value);
  };
  switch (phase) {
    case Phase::walking:
      member("source", source);
      break;
    case Phase::found:
    case Phase::walked:
      member("source", source);
      member("files", files);
      break;
    case Phase::hashing:
      member("done", done);
      member("total", total);
      member("bytes_done", bytes_done);
      member("bytes_total", bytes_total);
      break;
    case Phase::matching:
    case Phase::done:
      break;
  }
  out += '}';
  return out;
}

std::string_view to_text(FileLabel label) {
  static constexpr std::string_view texts[] = {"duplicate", "single_copy", "cloud_only", "failed"};
  return texts[static_cast<int>(label)];
}

std::string to_hex(const Hash& hash) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < hash.size(); ++i) {
    out[2 * i] = digits[hash[i] >> 4];
    out[2 * i + 1] = digits[hash[i] & 15];
  }
  return out;
}

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<Hash> from_hex(std::string_view text) {
  Hash hash{};
  if (text.size() != 2 * hash.size()) return std::nullopt;
  for (std::size_t i = 0; i < hash.size(); ++i) {
    int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    hash[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return hash;
}

ReadSlot ReadSlot::from(const Read& read) {
  ReadSlot slot;
  slot.outcome = read.outcome;
  if (read.outcome == Read::Outcome::hashed) {
    if (auto hash = from_hex(read.hash))
      slot.hash = *hash;
    else
      slot.outcome = Read::Outcome::failed;
  }
  return slot;
}

// ---- Candidates, reads and groups ---------------------------------------

Candidates choose_candidates(std::vector<ScannedFile>& files, bool hash_all) {
  // Size counts as a sorted list: 8 bytes a file, dropped on return.
  std::vector<std::uint64_t> sizes;
  sizes.reserve(files.size());
  for (const ScannedFile& f : files)
    if (!(f.cloud_only && f.size == 0)) sizes.push_back(f.size);
  std::sort(sizes.begin(), sizes.end());
  auto shared = [&sizes](std::uint64_t size) {
    auto it = std::lower_bound(sizes.begin(), sizes.end(), size);
    return it != sizes.end() && *it == size && it + 1 != sizes.end() && it[1] == size;
  };

  Candidates c;
  for (std::size_t i = 0; i < files.size(); ++i) {
    ScannedFile& f = files[i];
    bool is_shared = shared(f.size);
    if (f.cloud_only) {
      // Never read; a cloud-only file with a size nobody shares cannot be a copy.
      if (f.size == 0 || is_shared) f.label = FileLabel::cloud_only;
      continue;
    }
    if (hash_all || is_shared) {
      c.positions.push_back(static_cast<std::uint32_t>(i));
      c.shared.push_back(is_shared);
      c.bytes += f.size;
    }
  }
  return c;
}

std::vector<std::vector<std::uint32_t>> analyse(std::vector<ScannedFile>& files,
                                                const Candidates& candidates,
                                                std::span<const ReadSlot> reads) {
  // The hash index: hashed candidates sorted by their hash bytes, in candidate
  // order among equal hashes.
  std::vector<std::uint32_t> index;
  for (std::size_t k = 0; k < candidates.positions.size() && k < reads.size(); ++k) {
    ScannedFile& f = files[candidates.positions[k]];
    const ReadSlot& r = reads[k];
    switch (r.outcome) {
      case Read::Outcome::hashed:
        f.hash_at = static_cast<std::uint32_t>(k);
        index.push_back(static_cast<std::uint32_t>(k));
        break;
      case Read::Outcome::cloud_only:
        f.cloud_only = true;
        f.label = candidates.shared[k] ? FileLabel::cloud_only : FileLabel::single_copy;
        break;
      case Read::Outcome::failed:
        f.label = FileLabel::failed;
        break;
    }
  }
  std::sort(index.begin(), index.end(), [&reads](std::uint32_t a, std::uint32_t b) {
    int c = std::memcmp(reads[a].hash.data(), reads[b].hash.data(), sizeof(Hash));
    return c != 0 ? c < 0 : a < b;
  });

  std::vector<std::vector<std::uint32_t>> groups;
  for (std::size_t i = 0; i < index.size();) {
    std::size_t j = i + 1;
    while (j < index.size() && reads[index[j]].hash == reads[index[i]].hash) ++j;
    if (j - i >= 2) {
      std::vector<std::uint32_t> group;
      group.reserve(j - i);
      for (std::size_t k = i; k < j; ++k) group.push_back(candidates.positions[index[k]]);
      groups.push_back(std::move(group));
    }
    i = j;
  }
  std::sort(groups.begin(), groups.end());
  for (std::size_t g = 0; g < groups.size(); ++g)
    for (std::uint32_t p : groups[g]) {
      files[p].label = FileLabel::duplicate;
      files[p].group_at = static_cast<std::uint32_t>(g);
    }
  return groups;
}

// ---- The report ---------------------------------------------------------

namespace {

// Two n × n tables of counts, indexed [from][to].
struct GapTables {
  std::size_t n = 0;
  std::vector<std::uint64_t> only, both;
  explicit GapTables(std::size_t sources) : n(sources), only(n * n), both(n * n) {}

  void tally(const std::vector<bool>& present, std::uint64_t times = 1) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!present[i]) continue;
      for (std::size_t j = 0; j < n; ++j)
        if (j != i) (present[j] ? both : only)[i * n + j] += times;
    }
  }
};

}  // namespace

Report build_report(const std::vector<Source>& sources, const std::vector<ScannedFile>& files,
                    const std::vector<std::vector<std::uint32_t>>& groups,
                    const std::vector<WalkStats>& stats, const ReportOptions& options,
                    std::uint64_t sample_limit, std::uint64_t hashed) {
  const std::size_t n = sources.size();
  Report report;
  report.options = options;

  // Rows.
  report.sources.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    SourceReport& row = report.sources[i];
    row.id = sources[i].id;
    row.name = sources[i].name;
    row.kind = std::string(to_text(sources[i].kind));
    row.root = text::lossy(sources[i].root);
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
    SourceReport& row = report.sources[f.source_id];
    row.files += 1;
    row.bytes += f.size;
    switch (f.kind) {
      case FileKind::photo: row.photos += 1; break;
      case FileKind::video: row.videos += 1; break;
      case FileKind::document: row.documents += 1; break;
      case FileKind::other: row.other += 1; break;
    }
    switch (f.label) {
      case FileLabel::duplicate: row.duplicates += 1; break;
      case FileLabel::single_copy: row.single_copy += 1; break;
      case FileLabel::cloud_only: row.cloud_only += 1; break;
      case FileLabel::failed: row.failed += 1; break;
    }
  }

  // Groups: copies within a source, spread over sources, the gap tables.
  GapTables gaps(n);
  Duplicates& d = report.duplicates;
  std::vector<std::uint64_t> count(n, 0);
  std::vector<bool> present(n, false);
  std::vector<std::uint32_t> spanned(groups.size(), 0);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto& group = groups[g];
    std::fill(count.begin(), count.end(), 0);
    for (std::uint32_t p : group) count[files[p].source_id] += 1;
    for (std::size_t i = 0; i < n; ++i) {
      present[i] = count[i] != 0;
      if (count[i] >= 2) report.sources[i].duplicates_within += count[i];
      if (present[i]) spanned[g] += 1;
    }
    if (spanned[g] >= 2) d.cross_source_groups += 1;
    gaps.tally(present);
    std::uint64_t extra = group.size() - 1;
    d.extra_copies += extra;
    d.extra_bytes += files[group.front()].size * extra;
  }

  // Single copies, in bulk per source: each is one content present in its source only.
  std::vector<std::uint64_t> singles(n, 0);
  for (const ScannedFile& f : files)
    if (f.label == FileLabel::single_copy) {
      singles[f.source_id] += 1;
      report.single_copy.files += 1;
      report.single_copy.bytes += f.size;
    }
  for (std::size_t i = 0; i < n; ++i) {
    if (singles[i] == 0) continue;
    std::fill(present.begin(), present.end(), false);
    present[i] = true;
    gaps.tally(present, singles[i]);
  }

  if (n != 1)
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j)
        if (i != j)
          report.gap_map.push_back(
              {sources[i].name, sources[j].name, gaps.only[i * n + j], gaps.both[i * n + j]});

  d.groups = groups.size();
  d.extra_gb = static_cast<double>(d.extra_bytes) / 1e9;
  d.usd_per_year = d.extra_gb * options.usd_per_gb_year;
  report.single_copy.gb = static_cast<double>(report.single_copy.bytes) / 1e9;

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

  // Sample pairs: photos first, then groups in more sources, then larger files.
  std::vector<std::uint32_t> order(groups.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const ScannedFile& fa = files[groups[a].front()];
    const ScannedFile& fb = files[groups[b].front()];
    if (fa.kind != fb.kind) return fa.kind < fb.kind;
    if (spanned[a] != spanned[b]) return spanned[a] > spanned[b];
    return fa.size > fb.size;
  });
  if (order.size() > sample_limit) order.resize(sample_limit);
  for (std::uint32_t g : order) {
    const auto& group = groups[g];
    const ScannedFile& a = files[group[0]];
    const ScannedFile* b = &files[group[1]];
    for (std::uint32_t p : group)
      if (files[p].source_id != a.source_id) {
        b = &files[p];
        break;
      }
    report.sample_pairs.push_back({sources[a.source_id].name, text::lossy(a.path),
                                   sources[b->source_id].name, text::lossy(b->path), a.size,
                                   group.size(), std::string(to_text(a.kind))});
  }

  report.accounted =
      t.files == t.duplicate_files + t.single_copy_files + t.cloud_only_files + t.failed_files;
  report.suggestions = suggestions(report, sources);
  report.notes = notes(report, sources, stats);
  report.generated_at = utc_stamp(std::chrono::system_clock::now());
  return report;
}

// ---- Suggestions and notes ----------------------------------------------

namespace {

// The count's form: the first wording for exactly 1, the second for any other count.
std::string_view one(std::uint64_t n, std::string_view singular, std::string_view plural) {
  return n == 1 ? singular : plural;
}

// Fills each "{}" of `pattern` with the next piece.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> pieces) {
  std::string out;
  auto piece = pieces.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && piece != pieces.end()) {
      out += *piece++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

bool is_local(SourceKind kind) {
  return kind == SourceKind::this_mac || kind == SourceKind::folder || kind == SourceKind::drive;
}

bool is_cloud(SourceKind kind) {
  switch (kind) {
    case SourceKind::apple_photos:
    case SourceKind::icloud_drive:
    case SourceKind::onedrive:
    case SourceKind::dropbox:
    case SourceKind::google_drive:
    case SourceKind::box:
      return true;
    default:
      return false;
  }
}

// The row with the largest value of `member` among those `qualifies` lets in,
// the last of them on a tie; none when every value is 0.
template <class Member, class Qualifies>
const SourceReport* most(const std::vector<SourceReport>& rows, Member member, Qualifies qualifies) {
  const SourceReport* best = nullptr;
  for (const SourceReport& row : rows) {
    if (!qualifies(row) || row.*member == 0) continue;
    if (best == nullptr || row.*member >= best->*member) best = &row;
  }
  return best;
}

const Source* source_of(const std::vector<Source>& sources, const SourceReport& row) {
  return row.id < sources.size() ? &sources[row.id] : nullptr;
}

const Source* source_named(const std::vector<Source>& sources, std::string_view name) {
  for (const Source& s : sources)
    if (s.name == name) return &s;
  return nullptr;
}

}  // namespace

std::vector<std::string> suggestions(const Report& report, const std::vector<Source>& sources) {
  std::vector<std::string> out;
  const auto& rows = report.sources;
  auto kind_of = [&sources](const SourceReport& row) -> std::optional<SourceKind> {
    const Source* s = source_of(sources, row);
    return s ? std::optional(s->kind) : std::nullopt;
  };
  auto any = [](const SourceReport&) { return true; };

  // Files in one place only, on local storage.
  if (const SourceReport* row = most(rows, &SourceReport::single_copy, [&](const SourceReport& r) {
        auto k = kind_of(r);
        return k && is_local(*k);
      })) {
    const Source& s = *source_of(sources, *row);
    std::uint64_t n = row->single_copy;
    bool drive = s.kind == SourceKind::drive || platform::under_volume_root(s.root);
    std::string_view word = drive || s.kind == SourceKind::this_mac ? "on" : "in";
    std::string_view failure = drive ? "If that drive fails" : "If this Mac fails";
    out.push_back(fill("{} {} only {} {}. {}, {} gone. Merge {} before you clear anything.",
                       {thousands(n), one(n, "file exists", "files exist"), word, row->name, failure,
                        one(n, "it is", "they are"), one(n, "it", "them")}));
  }

  // Paying twice for cloud storage.
  const Gap* paid = nullptr;
  for (const Gap& gap : report.gap_map) {
    if (gap.in_both == 0) continue;
    const Source* from = source_named(sources, gap.from);
    const Source* to = source_named(sources, gap.to);
    if (!from || !to || !is_cloud(from->kind) || !is_cloud(to->kind)) continue;
    if (paid == nullptr || gap.in_both >= paid->in_both) paid = &gap;
  }
  if (paid) {
    std::uint64_t n = paid->in_both;
    out.push_back(fill("{} {} in both {} and {}. You pay to store {} twice.",
                       {thousands(n), one(n, "file is", "files are"), paid->from, paid->to,
                        one(n, "it", "them")}));
  }

  // Copies inside one source.
  if (const SourceReport* row = most(rows, &SourceReport::duplicates_within, any)) {
    std::uint64_t n = row->duplicates_within;
    if (kind_of(*row) == SourceKind::google_takeout) {
      out.push_back(fill("{} repeats {} {} across albums. Takeout puts a copy in every album a photo is in.",
                         {row->name, thousands(n), one(n, "file", "files")}));
    } else {
      std::string files = n == 1 ? std::string("1 file") : fill("{} files", {thousands(n)});
      out.push_back(fill("{} holds {} more than once. One copy of {} is enough.",
                         {row->name, files, one(n, "it", "each")}));
    }
  }

  // Cloud-only files.
  if (const SourceReport* row = most(rows, &SourceReport::cloud_only, any)) {
    std::uint64_t n = row->cloud_only;
    out.push_back(fill(
        "{} {} {} {} only in the cloud, so the scan did not compare {}. Delete nothing there until {} compared.",
        {thousands(n), one(n, "file in", "files in"), row->name, one(n, "is", "are"), one(n, "it", "them"),
         one(n, "it is", "they are")}));
  }

  if (out.size() > 3) out.resize(3);
  if (out.empty() && report.duplicates.extra_copies == 0)
    out.push_back("No doubles found. Add another source to compare it with these.");
  return out;
}

std::vector<std::string> notes(const Report& report, const std::vector<Source>& sources,
                               const std::vector<WalkStats>& stats) {
  std::vector<std::string> out;
  auto sum = [&report](std::uint64_t SourceReport::*member) {
    std::uint64_t total = 0;
    for (const SourceReport& row : report.sources) total += row.*member;
    return total;
  };

  out.push_back(
      "The scan finds exact copies, with the same bytes under any name. The paid clean also finds near copies "
      "and edited copies.");
  if (!report.options.hash_all)
    out.push_back("Files with a size no other file has cannot be copies, so they were not hashed.");

  if (std::uint64_t n = sum(&SourceReport::cloud_only); n >= 1)
    out.push_back(fill(
        "{} {} only in the cloud and could be copies. The free scan does not download files, so {} not compared.",
        {thousands(n), one(n, "file is", "files are"), one(n, "it was", "they were")}));

  std::vector<std::string> resolved_roots;
  resolved_roots.reserve(sources.size());
  for (const Source& s : sources) resolved_roots.push_back(resolve(s.root));
  auto is_source = [&](std::string_view p, bool photos_only) {
    std::string r = resolve(p);
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if (photos_only && sources[i].kind != SourceKind::apple_photos) continue;
      if (path::equal(r, resolved_roots[i])) return true;
    }
    return false;
  };

  for (std::size_t i = 0; i < sources.size(); ++i) {
    const Source& s = sources[i];
    if (s.kind != SourceKind::this_mac) continue;
    out.push_back(fill(
        "In {}, the Library and Applications folders were skipped. Apps keep their data there, and cloud folders "
        "are sources of their own.",
        {s.name}));
    std::vector<std::string> projects;
    if (s.id < stats.size())
      for (const std::string& p : stats[s.id].code_projects) {
        if (is_source(p, false)) continue;
        if (auto rel = path::strip_prefix(p, s.root))
          projects.push_back("~/" + text::lossy(*rel));
        else
          projects.push_back(text::lossy(p));
      }
    std::sort(projects.begin(), projects.end());
    if (projects.size() == 1)
      out.push_back(fill("In {}, the code project {} was skipped. Add it as its own source to read everything in it.",
                         {s.name, projects[0]}));
    else if (projects.size() >= 2)
      out.push_back(fill(
          "In {}, {} code projects were skipped, like {} and {}. Add one as its own source to read everything in it.",
          {s.name, thousands(projects.size()), projects[0], projects[1]}));
  }

  if (std::uint64_t n = sum(&SourceReport::software_folders); n >= 1)
    out.push_back(fill("{} {} of software {} skipped, like apps, caches and Python environments.",
                       {thousands(n), one(n, "folder", "folders"), one(n, "was", "were")}));
  if (std::uint64_t n = sum(&SourceReport::junk); n >= 1)
    out.push_back(fill("{} {} that Windows, Office or Finder {} on {} own {} skipped, like Thumbs.db.",
                       {thousands(n), one(n, "file", "files"), one(n, "makes", "make"), one(n, "its", "their"),
                        one(n, "was", "were")}));
  if (std::uint64_t n = sum(&SourceReport::empty); n >= 1)
    out.push_back(fill("{} empty {} skipped. There is nothing in {} to compare.",
                       {thousands(n), one(n, "file was", "files were"), one(n, "it", "them")}));

  for (std::size_t i = 0; i < sources.size() && i < stats.size(); ++i) {
    std::uint64_t n = 0;
    for (const std::string& lib : stats[i].photo_libraries)
      if (!is_source(lib, true)) ++n;
    if (n == 0) continue;
    std::string libraries =
        n == 1 ? std::string("a Photos library was") : fill("{} Photos libraries were", {thousands(n)});
    out.push_back(fill("In {}, {} skipped. Add {} as its own source.", {sources[i].name, libraries, one(n, "it", "each")}));
  }

  for (const Source& s : sources)
    if (s.kind == SourceKind::apple_photos)
      out.push_back(fill(
          "In {}, only originals on this Mac were read. Photos that iCloud keeps only in the cloud are not counted "
          "yet.",
          {s.name}));

  if (std::any_of(sources.begin(), sources.end(), [](const Source& s) { return s.kind == SourceKind::google_takeout; }))
    out.push_back(
        "Google Takeout's .json sidecars were counted but not read. Takeout puts a copy of a photo in every album it "
        "is in, so doubles there are expected.");

  if (std::any_of(report.sources.begin(), report.sources.end(), [](const SourceReport& r) { return r.unreadable >= 1; }))
    out.push_back(
        "Some folders could not be read. On a Mac, give Quillmoor Full Disk Access in System Settings, then scan "
        "again.");
  return out;
}

// ---- Helpers ------------------------------------------------------------

unsigned worker_count(unsigned threads, unsigned processors) {
  if (threads != 0) return threads;
  return std::max(1u, processors / 2);
}

std::string utc_stamp(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// ---- The pipeline -------------------------------------------------------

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
  int fd = -1;

  static ReadRoot open(const Source& source) {
    ReadRoot r;
    r.prefix = source.scan_root();
    while (r.prefix.size() > 1 && r.prefix.back() == '/') r.prefix.pop_back();
    r.fd = platform::open_read(r.prefix.c_str(), O_DIRECTORY);  // followed, as the walk does
    if (!r.prefix.ends_with('/')) r.prefix += '/';
    return r;
  }
  ReadRoot() = default;
  ReadRoot(ReadRoot&& other) noexcept : prefix(std::move(other.prefix)), fd(std::exchange(other.fd, -1)) {}
  ReadRoot& operator=(ReadRoot&&) = delete;
  ~ReadRoot() {
    if (fd >= 0) ::close(fd);
  }

  Wanted wanted(std::string_view path) const {
    Wanted w;
    if (path.size() > prefix.size() && path.starts_with(prefix)) {
      w.dir = fd;  // when the root could not be opened again, its files fail to open too
      w.path = path.substr(prefix.size());
      w.beneath = true;
    } else {
      w.path = path;  // a scan root that is itself a file, followed like the walk follows it
    }
    return w;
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
      return ScannedFile{.path = std::move(f.path), .size = f.size, .source_id = id, .kind = f.kind,
                         .cloud_only = f.cloud_only, .package = f.package};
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
  // One task per run of candidates, so small files can be read in batches.
  constexpr std::size_t run_length = platform::small_read_batch;
  const std::size_t runs = (total + run_length - 1) / run_length;
  auto read_run = [&](std::size_t r) {
    if (cancel.load(std::memory_order_relaxed)) return;  // stays failed; nothing counted
    // One read buffer per worker; the workers, and so the buffers, end with this scan.
    thread_local std::unique_ptr<char[]> buffer;
    if (!buffer) buffer = std::make_unique<char[]>(read_buffer_size);
    const std::size_t first = r * run_length, count = std::min<std::size_t>(run_length, total - first);
    std::array<Wanted, run_length> wanted;
    std::array<Read, run_length> got;
    for (std::size_t j = 0; j < count; ++j) {
      const ScannedFile& f = files[candidates.positions[first + j]];
      wanted[j] = roots[f.source_id].wanted(f.path);
      wanted[j].package = f.package;
      wanted[j].size = f.size;
      wanted[j].stop = &cancel;
    }
    read_candidates(std::span(wanted.data(), count), std::span(got.data(), count), buffer.get());
    for (std::size_t j = 0; j < count; ++j) {
      const std::uint64_t size = files[candidates.positions[first + j]].size;
      reads[first + j] = ReadSlot::from(got[j]);
      std::uint64_t b = bytes_done.fetch_add(size) + size;
      std::uint64_t d = done.fetch_add(1) + 1;
      if (d % 50 == 0 || d == total) {
        Progress p = event(Phase::hashing);
        p.done = d;
        p.total = total;
        p.bytes_done = b;
        p.bytes_total = bytes_total;
        emit(p);
      }
    }
  };
  if (auto ok = run_pool(workers, runs, read_run, touched); !ok) return fail(ok.error());
  if (cancel.load(std::memory_order_relaxed)) return fail("Scan stopped.");

  emit(event(Phase::matching));
  result.groups = analyse(result.files, candidates, reads);
  ReportOptions report_options{options.hash_all, workers, options.usd_per_gb_year};
  result.report = build_report(result.sources, result.files, result.groups, result.stats, report_options,
                               options.sample_limit, total);
  result.atime_touched = touched.load();
  emit(event(Phase::done));
  return result;
}

}  // namespace qm
