// The report's numbers and sentences, shared by every rendering and the window.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "qm/path.h"
#include "qm/report.h"

namespace qm {

// ---- Number formats ----

std::string thousands(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  // Puts a comma before each digit whose count of remaining digits is a multiple of three: for
  // "1234567", i=1 leaves 6 and i=4 leaves 3, which gives 1,234,567. Zero gives "0".
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

namespace {

// Correctly rounded fixed-point digits, ties to even, never an exponent.
std::string fixed(double v, int decimals) {
  char buf[400];
  // The only caller passes a byte count divided by at least 1000, with at most one decimal, so the
  // text stays far shorter than the buffer.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string gb_text(std::uint64_t bytes) {
  // The unit is chosen before rounding, so 999,999 bytes stay "1000 KB".
  double g = static_cast<double>(bytes) / 1e9;
  // 150,400,000,000 bytes gives "150 GB" and 2,360,000,000 gives "2.4 GB". The unit is picked
  // before rounding here too: 99,960,000,000 bytes gives "100.0 GB".
  if (g >= 100) return fixed(g, 0) + " GB";
  if (g >= 1) return fixed(g, 1) + " GB";
  // Nothing is 0 KB; any other size below 1,000 bytes is 1 KB, never "0".
  if (bytes == 0) return "0 KB";
  // 500 bytes is raised to 1 and gives "1 KB". Ties round to even, so 1,500 bytes gives "2 KB" and
  // 2,500 bytes also gives "2 KB".
  if (bytes < 1'000'000) return fixed(std::max(static_cast<double>(bytes) / 1000, 1.0), 0) + " KB";
  // Millions of bytes up to just under 1 GB, with no decimal. 999,500,000 bytes is a tie and
  // rounds to even, giving "1000 MB".
  return fixed(static_cast<double>(bytes) / 1e6, 0) + " MB";
}

std::string yearly_cost(double usd) {
  // Unlike fixed, this rounds a tie up, so 2.5 gives 3.
  double whole = std::round(usd);  // halves away from zero
  std::uint64_t n = 0;
  // 2^64 as a double. Values at or above it are clamped, because converting them to uint64 would
  // be undefined. Negative values and NaN fail both tests and stay 0.
  if (whole >= 18446744073709551616.0)
    n = std::numeric_limits<std::uint64_t>::max();
  else if (whole > 0)
    n = static_cast<std::uint64_t>(whole);
  return "about US$" + thousands(n);
}

// ---- Sentences ----

std::string kinds(const Report& report) {
  struct Kind { std::uint64_t count; const char* one; const char* many; };
  const Totals& t = report.totals;
  // The order of this table is the order of the sentence; kinds with a zero count are dropped.
  const Kind all[] = {
      {t.photos, "photo", "photos"},
      {t.videos, "video", "videos"},
      {t.documents, "document", "documents"},
      {t.other, "other file", "other files"},
  };
  std::vector<std::string> parts;
  for (const Kind& k : all)
    if (k.count != 0) parts.push_back(thousands(k.count) + " " + (k.count == 1 ? k.one : k.many));
  if (parts.empty()) return "No files.";
  std::string out = parts[0];
  // Commas between parts and "and" before the last: {3 photos, 1 video, 2 other files} gives "3
  // photos, 1 video and 2 other files."
  for (std::size_t i = 1; i < parts.size(); ++i) out += (i + 1 == parts.size() ? " and " : ", ") + parts[i];
  return out + ".";
}

std::string headline(const Report& report) {
  const Totals& t = report.totals;
  // The sum of the four outcome counts, set beside the file total. For example, 10 files with 4
  // doubled, 5 single and 1 failed read "10 files in. 10 accounted for."
  std::uint64_t outcomes = t.duplicate_files + t.single_copy_files + t.cloud_only_files + t.failed_files;
  return thousands(t.files) + (t.files == 1 ? " file" : " files") + " in. " + thousands(outcomes) +
         " accounted for.";
}

std::string doubled_line(const Report& report) {
  const Duplicates& d = report.duplicates;
  // Four forms. The yearly cost is named only for more than one extra copy and only at US$5 a year
  // or more; below that it is left out.
  if (d.extra_copies == 0) return "No file is stored twice.";
  if (d.extra_copies == 1) return "1 extra copy, taking " + gb_text(d.extra_bytes) + ".";
  if (d.usd_per_year >= 5.0)
    return thousands(d.extra_copies) + " extra copies. " + gb_text(d.extra_bytes) + ", " +
           yearly_cost(d.usd_per_year) + " a year.";
  return thousands(d.extra_copies) + " extra copies, taking " + gb_text(d.extra_bytes) + ".";
}

std::string place(const std::vector<SourceReport>& sources, std::string_view name) {
  auto row = std::find_if(sources.begin(), sources.end(),
                          [&](const SourceReport& s) { return s.name == name; });
  // "on" for places of kind this_mac or drive. "in" for every other kind, and for a name that
  // matches no source.
  bool on = row != sources.end() && (row->kind == "this_mac" || row->kind == "drive");
  return (on ? "on " : "in ") + std::string(name);
}

std::uint64_t unreadable_not_named(const Report& report) {
  std::uint64_t total = 0;
  for (const SourceReport& row : report.sources) total += row.unreadable;
  // Only some paths are named. The rest is the per-source total minus the named ones, floored at
  // zero so that more names than the total never wrap around.
  return total > report.unreadable_paths.size() ? total - report.unreadable_paths.size() : 0;
}

const Gap* main_gap(const Report& report) {
  // Needs two sources. The stable sort keeps list order among sources with equal file counts.
  if (report.sources.size() < 2) return nullptr;
  std::vector<const SourceReport*> rows;
  for (const SourceReport& s : report.sources) rows.push_back(&s);
  std::stable_sort(rows.begin(), rows.end(),
                   [](const SourceReport* x, const SourceReport* y) { return x->files > y->files; });
  const std::string& a = rows[0]->name;
  const std::string& b = rows[1]->name;
  // What the second-largest holds and the largest lacks comes first.
  for (const auto& [from, to] : {std::pair{&b, &a}, std::pair{&a, &b}})
    for (const Gap& g : report.gap_map)
      if (g.from == *from && g.to == *to && g.only_in_from != 0) return &g;
  return nullptr;
}

std::vector<std::string> findings(const Report& report) {
  const Totals& t = report.totals;
  std::vector<std::string> out;
  // The doubled and one-copy sentences always come first. The gap, cloud-only and failed sentences
  // follow only when they apply.
  out.push_back(doubled_line(report));
  out.push_back(thousands(t.single_copy_files) + (t.single_copy_files == 1 ? " exists" : " exist") +
                " in one place only.");
  if (const Gap* g = main_gap(report))
    out.push_back(thousands(g->only_in_from) + (g->only_in_from == 1 ? " is " : " are ") +
                  place(report.sources, g->from) + " but not " + place(report.sources, g->to) + ".");
  if (t.cloud_only_files > 0)
    out.push_back(thousands(t.cloud_only_files) +
                  (t.cloud_only_files == 1 ? " is only in the cloud and was not compared."
                                           : " are only in the cloud and were not compared."));
  if (t.failed_files > 0) out.push_back(thousands(t.failed_files) + " could not be read.");
  return out;
}

}  // namespace qm

namespace qm {

// ---- Whole folders ----

std::string folder_name(const Report& report, std::string_view source, std::string_view path) {
  auto row = std::find_if(report.sources.begin(), report.sources.end(),
                          [&](const SourceReport& s) { return s.name == source; });
  std::optional<std::string> below;
  // With no matching source, or when strip_prefix gives nothing, the path is shown in full. The
  // root itself shows as the bare source name, and anything below it as source/rest.
  if (row != report.sources.end()) below = path::strip_prefix(path, row->root);
  if (!below) return std::string(path);  // no such place: the path in full
  if (below->empty()) return std::string(source);
  return std::string(source) + "/" + *below;
}

std::vector<FolderLine> folder_lines(const Report& report) {
  auto tail = [](std::uint64_t bytes, std::uint64_t freed) {
    // The freed part is named only when it is less than the whole. With 5 GB and 2 GB freed, the
    // line ends ", of which 2.0 GB would be freed."
    return freed < bytes ? ", of which " + gb_text(freed) + " would be freed." : std::string(".");
  };
  std::vector<std::pair<std::uint64_t, FolderLine>> weighed;
  for (const FolderCopyReport& c : report.folder_copies) {
    // Only the kinds "same" and "inside" make a line; every other kind is skipped.
    if (c.kind != "same" && c.kind != "inside") continue;
    FolderLine line;
    std::string copy = folder_name(report, c.copy_source, c.copy_path);
    std::string of = folder_name(report, c.of_source, c.of_path);
    std::string counts = thousands(c.files) + " files, " + gb_text(c.bytes) + tail(c.bytes, c.freed_bytes);
    line.text = c.kind == "same" ? copy + " is a whole copy of " + of + ": " + counts
                                 : "Everything in " + copy + " is also in " + of + ": " + counts;
    line.names = {copy, of};
    line.source = c.copy_source;
    line.path = c.copy_path;
    line.path_bytes = c.copy_bytes;
    // Copies are weighed by the bytes they would free and single-copy folders by the bytes they
    // hold, so both kinds rank on one scale.
    weighed.emplace_back(c.freed_bytes, std::move(line));
  }
  for (const SingleCopyFolderReport& s : report.single_copy_folders) {
    FolderLine line;
    std::string folder = folder_name(report, s.source, s.path);
    line.text = folder + " holds " + thousands(s.files) + " files that exist nowhere else: " + gb_text(s.bytes) + ".";
    line.names = {folder};
    line.source = s.source;
    line.path = s.path;
    line.path_bytes = s.path_bytes;
    weighed.emplace_back(s.bytes, std::move(line));
  }
  // The sort is stable, so among equal weights copy lines stay ahead of single-copy lines and keep
  // their input order.
  std::stable_sort(weighed.begin(), weighed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<FolderLine> out;
  out.reserve(weighed.size());
  for (auto& [weight, line] : weighed) out.push_back(std::move(line));
  return out;
}

}  // namespace qm

namespace qm {

// ---- Since the last scan ----

namespace {

// "12 March", with the year when it is not `now`'s; the text as it is when it is no date.
std::string day_text(std::string_view stamp, std::string_view now) {
  static const char* const months[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};
  int year = 0, month = 0, day = 0;
  // Text that does not start with a year, month and day, with the month in 1–12 and the day in
  // 1–31, is returned unchanged. The day is not checked against the month's length.
  if (stamp.size() < 10 || std::sscanf(std::string(stamp.substr(0, 10)).c_str(), "%4d-%2d-%2d", &year, &month, &day) != 3 ||
      month < 1 || month > 12 || day < 1 || day > 31)
    return std::string(stamp);
  std::string out = std::to_string(day);
  out += ' ';
  out += months[month - 1];
  // Compares only the first four characters of both texts. A `now` that does not begin with the
  // same year always adds the year.
  if (now.substr(0, 4) != stamp.substr(0, 4)) {
    out += ' ';
    out += std::to_string(year);
  }
  return out;
}

std::string files_text(std::uint64_t n) { return thousands(n) + (n == 1 ? " file" : " files"); }

}  // namespace

std::vector<std::string> since_lines(const SinceReport& since, std::string_view date_now) {
  std::vector<std::string> out;
  out.push_back("Since " + day_text(since.previous, date_now) + ": " + files_text(since.added.files) + " added, " +
                thousands(since.removed.files) + " removed, " + thousands(since.moved.files) + " moved, " +
                thousands(since.changed.files) + " changed.");
  // This second line is added only when the clean-up removed at least one copy.
  if (since.copies_removed.files != 0)
    out.push_back("The clean-up freed " + gb_text(since.copies_removed.bytes) + ": " +
                  thousands(since.copies_removed.files) +
                  (since.copies_removed.files == 1 ? " extra copy removed." : " extra copies removed."));
  return out;
}

std::string lost_line(const SinceReport& since) {
  const Tally& lost = since.lost;
  if (lost.files == 0) return "No file lost its last copy.";
  std::string head = files_text(lost.files) + " (" + gb_text(lost.bytes) + ")";
  // Without named paths the sentence names none. With several lost files only the first path is
  // given, as an example.
  if (since.lost_paths.empty())
    return head + (lost.files == 1 ? " is gone and has no copy left." : " are gone and have no copy left.");
  if (lost.files == 1) return head + " is gone and has no copy left: " + since.lost_paths.front() + ".";
  return head + " are gone and have no copy left, such as " + since.lost_paths.front() + ".";
}

}  // namespace qm

namespace qm {

std::string excluded_line(const Report& report) {
  // An empty string tells the caller to print nothing; to_markdown checks for it.
  if (report.excluded.empty()) return "";
  std::string out = "Left out by your rules: ";
  for (std::size_t i = 0; i < report.excluded.size(); ++i) {
    if (i != 0) out += ", ";
    // Each rule is followed by its count, so two rules read "Left out by your rules: X (1,204), Y
    // (3)."
    out += report.excluded[i].rule + " (" + thousands(report.excluded[i].left_out) + ")";
  }
  return out + ".";
}

}  // namespace qm
