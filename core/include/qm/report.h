// The report of one scan: its records, JSON, sentences and renderings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qm/result.h"

namespace qm {

struct ReportOptions {
  bool hash_all = false;
  std::uint64_t threads = 0;
  double usd_per_gb_year = 0.25;
};

struct SourceReport {
  std::uint64_t id = 0;
  std::string name;
  std::string kind;
  std::string root;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t photos = 0;
  std::uint64_t videos = 0;
  std::uint64_t documents = 0;
  std::uint64_t other = 0;
  std::uint64_t sidecars = 0;
  std::uint64_t empty = 0;
  std::uint64_t junk = 0;
  std::uint64_t software_folders = 0;
  std::uint64_t code_projects = 0;
  std::uint64_t unreadable = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t duplicates_within = 0;
  std::uint64_t single_copy = 0;
  std::uint64_t cloud_only = 0;
  std::uint64_t failed = 0;
};

struct Totals {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t photos = 0;
  std::uint64_t videos = 0;
  std::uint64_t documents = 0;
  std::uint64_t other = 0;
  std::uint64_t hashed = 0;
  std::uint64_t duplicate_files = 0;
  std::uint64_t single_copy_files = 0;
  std::uint64_t cloud_only_files = 0;
  std::uint64_t failed_files = 0;
};

struct Duplicates {
  std::uint64_t groups = 0;
  std::uint64_t cross_source_groups = 0;
  std::uint64_t extra_copies = 0;
  std::uint64_t extra_bytes = 0;
  double extra_gb = 0.0;
  double usd_per_year = 0.0;
};

struct SingleCopy {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  double gb = 0.0;
};

struct Gap {
  std::string from;
  std::string to;
  std::uint64_t only_in_from = 0;
  std::uint64_t in_both = 0;
};

struct SamplePair {
  std::string source_a;
  std::string path_a;
  std::string source_b;
  std::string path_b;
  std::uint64_t size = 0;
  std::uint64_t copies = 0;
  std::string kind;
  // path_a and path_b as the file system has them (the texts above show bytes
  // that are not UTF-8 as U+FFFD). Filled by the scan; not part of the JSON.
  std::string bytes_a;
  std::string bytes_b;
};

// A path the scan could not read. The report keeps the first
// `kept_unreadable_paths` of the scan (sources in order, each in walk order);
// each source's row counts all of its own in `unreadable`.
struct UnreadablePath {
  std::string source;  // the source's name
  std::string path;
  std::string reason;  // the system's, in words: "permission denied"
};

inline constexpr std::size_t kept_unreadable_paths = 10;

// A folder that is a whole copy of another ("same"), or whose every file has
// a copy inside another ("inside"). Sources by name, paths in full.
struct FolderCopyReport {
  std::string kind;
  std::string copy_source;
  std::string copy_path;
  std::string of_source;
  std::string of_path;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t freed_bytes = 0;  // what removing the copy folder would free
  // copy_path as the file system has it; filled by the scan, not part of the JSON.
  std::string copy_bytes;
};

// A folder whose every file exists there only.
struct SingleCopyFolderReport {
  std::string source;
  std::string path;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::string path_bytes;  // as copy_bytes above
};

// One of the person's rules and what it left out: the folders and files it
// matched, in all places.
struct ExcludedReport {
  std::string rule;
  std::string kind;  // "folder" or "name"
  std::uint64_t left_out = 0;
};

// A number of files and their size.
struct Tally {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// What changed since an earlier scan of the same places.
struct SinceReport {
  std::string previous;             // the earlier scan's generated_at
  std::vector<std::string> places;  // the roots both scans looked at: only these are compared
  Tally added;
  Tally removed;
  Tally moved;
  Tally changed;
  Tally lost;                       // removed, and their content nowhere now
  std::vector<std::string> lost_paths;  // the largest first, at most kept_lost_paths
  Tally copies_removed;             // removed, and their content still there
  std::uint64_t extra_bytes_before = 0;
  std::uint64_t extra_bytes_now = 0;
  // The first of lost_paths as the file system has it; filled by the scan,
  // not part of the JSON.
  std::string first_lost_bytes;
};

inline constexpr std::size_t kept_lost_paths = 100;

// Each list of folders keeps its first 100; the catalogue has them all.
inline constexpr std::size_t kept_folder_entries = 100;

struct Report {
  std::string schema_version = "0.3.0";
  std::string generator = "quillmoor-scan";
  std::string generator_version = "0.2.0";
  std::string generated_at;
  ReportOptions options;
  std::vector<SourceReport> sources;
  Totals totals;
  Duplicates duplicates;
  SingleCopy single_copy;
  std::vector<Gap> gap_map;
  std::vector<SamplePair> sample_pairs;
  std::vector<std::string> suggestions;
  bool accounted = true;
  std::vector<std::string> notes;
  // Newer than the other members: a report.json written before it lacks it and reads as none.
  std::vector<UnreadablePath> unreadable_paths;
  // Newer still, read as none from an older report.json.
  std::vector<FolderCopyReport> folder_copies;           // most freed first
  std::vector<SingleCopyFolderReport> single_copy_folders;  // largest first
  // The comparison with the newest earlier scan of a place of this one; none
  // (null in report.json) when there is no such scan.
  std::optional<SinceReport> since;
  // The person's rules, in their order; none in a report.json from before them.
  std::vector<ExcludedReport> excluded;

  // Pretty JSON: the text of report.json.
  Result<std::string> to_json() const;
  // The same members and values with no whitespace between tokens.
  Result<std::string> to_compact_json() const;
  std::string to_markdown() const;
  std::string to_html() const;
};

// Reads report.json text back; a text that is not a report of this version
// gives a sentence saying why. Floats read back to the same doubles.
Result<Report> parse_report(std::string_view json_text);

// Number formats.
std::string thousands(std::uint64_t n);
std::string gb_text(std::uint64_t bytes);
// "about US$" and the whole dollars, halves away from zero; for usd >= 5.
std::string yearly_cost(double usd);

// Sentences.
std::string kinds(const Report& report);
std::string headline(const Report& report);
std::string doubled_line(const Report& report);
// "on NAME" for this_mac and drive sources, "in NAME" otherwise.
std::string place(const std::vector<SourceReport>& sources, std::string_view name);
// The gap between the two largest sources worth a finding, or null.
const Gap* main_gap(const Report& report);
std::vector<std::string> findings(const Report& report);

// A folder as the sentences name it: its place's name, then its path below
// the place's root; the root alone is the place's name.
std::string folder_name(const Report& report, std::string_view source, std::string_view path);

// One folder entry of the report in words.
struct FolderLine {
  std::string text;                // "Backup/2019 is a whole copy of Pictures/2019: 2 files, 1 KB."
  std::vector<std::string> names;  // the folder names the text holds
  std::string source;              // the place of the folder to show, by name
  std::string path;                // the folder to show: the copy, or the folder with no copy
  std::string path_bytes;          // that path as the file system has it, when the scan filled it
};

// Every folder entry of the report, the space at stake largest first: what
// removing a copy frees, what a folder with no copy holds.
std::vector<FolderLine> folder_lines(const Report& report);

// The comparison in words: "Since 12 March: …", then what the clean-up freed
// when copies were removed; `date_now` is the report's own generated_at, so
// that the year is named only when it differs.
std::vector<std::string> since_lines(const SinceReport& since, std::string_view date_now);
// "Left out by your rules: /home/ann/VMs (3), *.vmdk (12)."; empty without rules.
std::string excluded_line(const Report& report);

// The comparison as report.json's `since` has it, on one line.
std::string since_json(const SinceReport& since);
// "No file lost its last copy." or which files did.
std::string lost_line(const SinceReport& since);

// The unreadable paths the rows count beyond those the report names.
std::uint64_t unreadable_not_named(const Report& report);

// Text made safe for HTML: & < > and " as entities.
std::string esc(std::string_view text);

}  // namespace qm
