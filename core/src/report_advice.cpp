// The report's advice and notes: finished sentences, in the order the reader sees them.
#include "report_advice.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "qm/path.h"
#include "qm/platform.h"
#include "qm/scan.h"
#include "qm/text.h"

namespace qm {

namespace {

// What to do first: a longer list reads as a chore and buries the first step.
constexpr std::size_t max_suggestions = 3;

// The count's form: the first wording for exactly 1, the second for any other count.
std::string_view one(std::uint64_t n, std::string_view singular, std::string_view plural) {
  // The count 1 takes the singular and every other count takes the plural, 0 included, so 0 reads
  // as "0 files".
  return n == 1 ? singular : plural;
}

// Fills each "{}" of `pattern` with the next piece.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> pieces) {
  // Builds the result one character at a time. Once the pieces run out, any further "{}" is copied
  // as it stands, and pieces left over are dropped. For example, fill("{} of {}", {"2", "3"})
  // gives "2 of 3", and fill("{} {}", {"x"}) gives "x {}".
  std::string out;
  auto piece = pieces.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // Only a "{" directly followed by "}" is a slot, so a lone "{" or "}" is copied unchanged.
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' && piece != pieces.end()) {
      out += *piece++;
      // Skips the "}" of the slot just filled.
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// Sources that count as local storage: this_mac, folder and drive. The single-copy advice only
// looks at these.
bool is_local(SourceKind kind) {
  return kind == SourceKind::this_mac || kind == SourceKind::folder || kind == SourceKind::drive;
}

// Six cloud kinds. Every other kind, including google_takeout and the local kinds, is not cloud,
// so it never takes part in the paying-twice advice.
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
  // Null stays the answer when no row qualifies with a nonzero value.
  const SourceReport* best = nullptr;
  for (const SourceReport& row : rows) {
    // A row with 0 is skipped, so an all-zero column gives no advice.
    if (!qualifies(row) || row.*member == 0) continue;
    // The ">=" lets a later equal row replace the earlier one. With values 5, 0 and 5, the third
    // row wins.
    if (best == nullptr || row.*member >= best->*member) best = &row;
  }
  return best;
}

// "A", "A and B", "A, B and C".
std::string listed(const std::vector<std::string>& items) {
  // An empty list gives an empty string.
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The separator goes before item i: " and " before the last item, ", " before any other. Three
    // items give "A, B and C".
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

// EACCES and EPERM are the errors that mean the system refused access, as opposed to other read
// failures. Both the summary and the notes add the platform's kept-out advice for these.
bool refused(int err) { return err == EACCES || err == EPERM; }

// The first `count` unreadable paths of the walks, in source order, with their errno.
std::vector<std::pair<std::string, int>> first_unreadable(const std::vector<WalkStats>& stats, std::size_t count) {
  // Walks every source's kept paths in order and stops adding once `count` is reached.
  std::vector<std::pair<std::string, int>> out;
  for (const WalkStats& s : stats)
    for (const Unreadable& u : s.unreadable_paths)
      if (out.size() < count) out.emplace_back(text::lossy(u.path), u.error);
  return out;
}

// The shown items, then how many more there were: "A, B, C and 4 more".
std::string with_more(std::vector<std::string> shown, std::uint64_t total) {
  // `total` is the full unreadable count, which can exceed the paths shown. With 3 shown and a
  // total of 7, this appends "4 more". When the total is no larger than what is shown, nothing is
  // added.
  if (total > shown.size()) shown.push_back(thousands(total - shown.size()) + " more");
  return listed(shown);
}

const Source* source_of(const std::vector<Source>& sources, const SourceReport& row) {
  // row.id is used as an index into `sources`. An id past the end gives null instead of reading
  // out of range.
  return row.id < sources.size() ? &sources[row.id] : nullptr;
}

const Source* source_named(const std::vector<Source>& sources, std::string_view name) {
  // The first source with that name wins, so duplicate names all resolve to the first one.
  for (const Source& s : sources)
    if (s.name == name) return &s;
  return nullptr;
}

}  // namespace

std::string reason_text(int err) {
  // The system's message for the errno value in the generic category.
  std::string why = std::generic_category().message(err);
  // Lowercases the first letter so the message can sit inside a sentence, as in "Permission
  // denied" becoming "permission denied". A message whose first two letters are both capitals,
  // such as an acronym, is left as it is.
  if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z' && (why.size() < 2 || !(why[1] >= 'A' && why[1] <= 'Z')))
    why[0] = static_cast<char>(why[0] - 'A' + 'a');
  return why;
}

std::string unreadable_summary(const ScanResult& result) {
  std::uint64_t total = 0;
  std::vector<std::string> places;
  bool any_refused = false;
  // stats[i] is paired with sources[i]. Only the indexes both vectors share are read.
  for (std::size_t i = 0; i < result.stats.size() && i < result.sources.size(); ++i) {
    const WalkStats& s = result.stats[i];
    if (s.unreadable == 0) continue;
    total += s.unreadable;
    places.push_back(result.sources[i].name);
    // Checks every kept path, not just the three shown, for a refused error.
    for (const Unreadable& u : s.unreadable_paths) any_refused = any_refused || refused(u.error);
  }
  // Empty when nothing was unreadable, so the caller can leave the summary out.
  if (total == 0) return {};
  std::vector<std::string> shown;
  // Up to three paths, each followed by its reason in parentheses.
  for (const auto& [path, err] : first_unreadable(result.stats, 3)) shown.push_back(path + " (" + reason_text(err) + ")");
  std::string out = "Quillmoor could not read some folders in " + listed(places);
  // With no kept paths the sentence ends after the list of places. Otherwise the sample plus "N
  // more" follows a colon.
  out += shown.empty() ? std::string(".") : ": " + with_more(std::move(shown), total) + ".";
  if (any_refused) {
    out += ' ';
    out += platform::kept_out_advice();
  }
  return out;
}

std::string shared_storage_note(std::uint64_t copies) {
  // Empty when no copies share storage, which is the same rule notes() uses before adding this
  // note.
  if (copies == 0) return {};
  return fill("{} of the extra copies {} with another copy (a hard link or a clone), so removing {} would free no "
              "space.",
              {thousands(copies), one(copies, "shares its storage", "share their storage"), one(copies, "it", "them")});
}

std::vector<std::string> suggestions(const Report& report, const std::vector<Source>& sources) {
  std::vector<std::string> out;
  const auto& rows = report.sources;
  // Empty when the row's id has no source, and such a row then fails the local test below.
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
    // This dereference is reached only for a row that passed the filter, and that filter requires
    // kind_of to have found a source.
    const Source& s = *source_of(sources, *row);
    std::uint64_t n = row->single_copy;
    // A folder whose root sits under a volume root is worded as a drive too.
    bool drive = s.kind == SourceKind::drive || platform::under_volume_root(s.root);
    // The preposition: "on" a drive or this_mac, "in" a folder.
    std::string_view word = drive || s.kind == SourceKind::this_mac ? "on" : "in";
    const std::string failure = drive ? "If that drive fails" : "If " + std::string(platform::this_computer()) + " fails";
    out.push_back(fill("{} {} only {} {}. {}, {} gone. Merge {} before you clear anything.",
                       {thousands(n), one(n, "file exists", "files exist"), word, row->name, failure,
                        one(n, "it is", "they are"), one(n, "it", "them")}));
  }

  // Paying twice for cloud storage.
  const Gap* paid = nullptr;
  // Picks the pair of cloud sources sharing the most files.
  for (const Gap& gap : report.gap_map) {
    // Pairs sharing nothing are skipped. The >= keeps the last of equal counts, and both
    // directions of a pair carry the same in_both.
    if (gap.in_both == 0) continue;
    // Gap entries hold source names, so names are looked up again, and duplicate names resolve to
    // the first source.
    const Source* from = source_named(sources, gap.from);
    const Source* to = source_named(sources, gap.to);
    // Both ends must be found and both must be cloud.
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
    // An empty optional compares unequal, so a row without a source gets the general wording.
    if (kind_of(*row) == SourceKind::google_takeout) {
      out.push_back(fill("{} repeats {} {} across albums. Takeout puts a copy in every album a photo is in.",
                         {row->name, thousands(n), one(n, "file", "files")}));
    } else {
      // "1 file" is spelled out because the pattern below needs the count and the noun together.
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

  // Keeps the first three in the order pushed: single copies, paying twice, copies within a
  // source, cloud-only. At most four are pushed, so only the cloud-only advice can be dropped.
  if (out.size() > max_suggestions) out.resize(max_suggestions);
  // The fallback appears only when there is no advice and no extra copies at all.
  if (out.empty() && report.duplicates.extra_copies == 0)
    out.push_back("No doubles found. Add another source to compare it with these.");
  return out;
}

std::vector<std::string> notes(const Report& report, const std::vector<Source>& sources,
                               const std::vector<WalkStats>& stats, std::uint64_t shared_copies) {
  std::vector<std::string> out;
  // Adds up one SourceReport column over every row, named by a pointer to member.
  auto sum = [&report](std::uint64_t SourceReport::*member) {
    std::uint64_t total = 0;
    for (const SourceReport& row : report.sources) total += row.*member;
    return total;
  };

  out.push_back(
      "The scan finds exact copies, with the same bytes under any name. The paid clean also finds near copies "
      "and edited copies.");
  // Only added when not every file was hashed.
  if (!report.options.hash_all)
    out.push_back("Files with a size no other file has cannot be copies, so they were not hashed.");

  if (std::uint64_t n = sum(&SourceReport::cloud_only); n >= 1)
    out.push_back(fill(
        "{} {} only in the cloud and could be copies. The free scan does not download files, so {} not compared.",
        {thousands(n), one(n, "file is", "files are"), one(n, "it was", "they were")}));

  // Resolved once here so each is_source call resolves only its own path.
  std::vector<std::string> resolved_roots;
  resolved_roots.reserve(sources.size());
  for (const Source& s : sources) resolved_roots.push_back(resolve(s.root));
  // Tells whether `p` is already a source root. With photos_only it checks Apple Photos sources
  // alone. This keeps projects and libraries that were already added from being reported as
  // skipped.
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
    // Only this_mac sources get the home-skip note and the list of skipped code projects.
    if (s.kind != SourceKind::this_mac) continue;
    // The platform supplies the pattern; the source name fills its "{}".
    out.push_back(fill(platform::home_skipped_note(), {s.name}));
    std::vector<std::string> projects;
    // Looks up the walk's stats by source id. An id with no stats gives an empty project list.
    if (s.id < stats.size())
      for (const std::string& p : stats[s.id].code_projects) {
        if (is_source(p, false)) continue;
        // A project under the source root is shown as "~/" plus its relative path, and any other
        // project by its full path.
        if (auto rel = path::strip_prefix(p, s.root))
          projects.push_back("~/" + text::lossy(*rel));
        else
          projects.push_back(text::lossy(p));
      }
    // Sorting makes the two projects named stable, alphabetically the first two.
    std::sort(projects.begin(), projects.end());
    // No skipped projects gives no note. One gets its own wording, and two or more name just the
    // first two.
    if (projects.size() == 1)
      out.push_back(fill("In {}, the code project {} was skipped. Add it as its own source to read everything in it.",
                         {s.name, projects[0]}));
    else if (projects.size() >= 2)
      out.push_back(fill(
          "In {}, {} code projects were skipped, like {} and {}. Add one as its own source to read everything in it.",
          {s.name, thousands(projects.size()), projects[0], projects[1]}));
  }

  // Each of these three notes appears only when its column adds up to at least 1.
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

  // Counts per source the Photos libraries found inside it that are not already Apple Photos
  // sources.
  for (std::size_t i = 0; i < sources.size() && i < stats.size(); ++i) {
    std::uint64_t n = 0;
    for (const std::string& lib : stats[i].photo_libraries)
      if (!is_source(lib, true)) ++n;
    if (n == 0) continue;
    std::string libraries =
        n == 1 ? std::string("a Photos library was") : fill("{} Photos libraries were", {thousands(n)});
    out.push_back(fill("In {}, {} skipped. Add {} as its own source.", {sources[i].name, libraries, one(n, "it", "each")}));
  }

  // One note for each Apple Photos source.
  for (const Source& s : sources)
    if (s.kind == SourceKind::apple_photos)
      out.push_back(fill("In {}, only originals on " + std::string(platform::this_computer()) +
                             " were read. Photos that iCloud keeps only in the cloud are not counted yet.",
                         {s.name}));

  // One note in total, however many Takeout sources there are.
  if (std::any_of(sources.begin(), sources.end(), [](const Source& s) { return s.kind == SourceKind::google_takeout; }))
    out.push_back(
        "Google Takeout's .json sidecars were counted but not read. Takeout puts a copy of a photo in every album it "
        "is in, so doubles there are expected.");

  // n comes from the rows' counters; the paths come from the walks' kept lists.
  if (std::uint64_t n = sum(&SourceReport::unreadable); n >= 1) {
    std::vector<std::pair<std::string, int>> first = first_unreadable(stats, 3);
    // all_refused can only stay true when at least one path was kept, and it then requires every
    // kept path to be refused. any_refused needs just one.
    bool all_refused = !first.empty(), any_refused = false;
    for (const WalkStats& s : stats)
      for (const Unreadable& u : s.unreadable_paths) {
        all_refused = all_refused && refused(u.error);
        any_refused = any_refused || refused(u.error);
      }
    std::vector<std::string> shown;
    // Only the paths are shown here; the reasons are dropped.
    for (auto& [path, err] : first) shown.push_back(std::move(path));
    std::string note = "Some folders could not be read";
    // The platform's reason is added only when every kept path was refused.
    if (all_refused) note += platform::kept_out_because();
    note += shown.empty() ? std::string(".") : ": " + with_more(std::move(shown), n) + ".";
    if (any_refused) {
      note += ' ';
      note += platform::kept_out_advice();
    }
    out.push_back(std::move(note));
  }

  // One note for each source whose walk left anything out, paired by index.
  for (std::size_t i = 0; i < sources.size() && i < stats.size(); ++i)
    if (std::uint64_t n = stats[i].left_out; n >= 1)
      out.push_back(fill("Quillmoor's own data folder inside {} was left out.", {sources[i].name}));

  // Always the last note.
  if (shared_copies >= 1) out.push_back(shared_storage_note(shared_copies));
  return out;
}
}  // namespace qm
