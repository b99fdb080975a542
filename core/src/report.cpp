/*
 * Saves a scan Report as JSON, reads that JSON back, and renders the same report as Markdown, as
 * HTML and as a short Outcome summary. Writing goes through a small Writer that tracks, for each
 * open object or list, whether anything has been written yet, and that decides where commas and
 * line breaks go. Reading goes through a Reader that keeps only the first error and turns every
 * later getter into a no-op. The sentence helpers (thousands, gb_text, kinds, headline, findings)
 * feed the Markdown, HTML and Outcome output alike, so a wording change shows up in all three.
 */
#include "qm/report.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "qm/json.h"
#include "qm/path.h"
#include "qm/text.h"

namespace qm {

namespace {

// Writes JSON in our two layouts: pretty (two spaces per level, one member or
// element per line) and compact (no whitespace between tokens).
struct Writer {
  std::string out;
  // Read on every token, so it must be set before the first open() for the whole document to share
  // one layout.
  bool pretty = true;
  std::vector<bool> empty;  // per open object or list: nothing written yet

  // Depth is the number of open containers, so a member of the options object (depth 2) starts on
  // a new line after four spaces.
  void indent() {
    out += '\n';
    out.append(2 * empty.size(), ' ');
  }
  void open(char bracket) {
    out += bracket;
    empty.push_back(true);
  }
  void close(char bracket) {
    // The flag is popped before indenting, so the closing bracket lands at the parent's depth,
    // under the line that opened it. An empty container never indents, so it prints as {} or [].
    bool was_empty = empty.back();
    empty.pop_back();
    if (!was_empty && pretty) indent();
    out += bracket;
  }
  // Starts the next element of the current list.
  void next() {
    // The first element of a container gets no comma and every later one is preceded by one. A
    // container must be open, because back() on an empty stack is undefined.
    if (!empty.back()) out += ',';
    empty.back() = false;
    if (pretty) indent();
  }
  void key(std::string_view name) {
    // A member counts as one element of its object, so it shares next()'s comma and line-break
    // handling.
    next();
    json::put_string(out, name);
    out += pretty ? ": " : ":";
  }
  void member(std::string_view name, std::string_view v) {
    key(name);
    json::put_string(out, v);
  }
  void member(std::string_view name, std::uint64_t v) {
    key(name);
    json::put_uint(out, v);
  }
  void member_float(std::string_view name, double v) {
    key(name);
    json::put_float(out, v);
  }
  void member_flag(std::string_view name, bool v) {
    key(name);
    out += v ? "true" : "false";
  }
  void member(std::string_view name, const std::vector<std::string>& list) {
    key(name);
    // An empty vector prints as [] on the key's own line.
    open('[');
    for (const std::string& s : list) {
      next();
      json::put_string(out, s);
    }
    close(']');
  }
};

// The caller has already called next(), so this object is placed after the comma and indent that
// separate it from the previous source.
void write_source(Writer& w, const SourceReport& s) {
  w.open('{');
  w.member("id", s.id);
  w.member("name", s.name);
  w.member("kind", s.kind);
  w.member("root", s.root);
  w.member("files", s.files);
  w.member("bytes", s.bytes);
  w.member("photos", s.photos);
  w.member("videos", s.videos);
  w.member("documents", s.documents);
  w.member("other", s.other);
  w.member("sidecars", s.sidecars);
  w.member("empty", s.empty);
  w.member("junk", s.junk);
  w.member("software_folders", s.software_folders);
  w.member("code_projects", s.code_projects);
  w.member("unreadable", s.unreadable);
  w.member("duplicates", s.duplicates);
  w.member("duplicates_within", s.duplicates_within);
  w.member("single_copy", s.single_copy);
  w.member("cloud_only", s.cloud_only);
  w.member("failed", s.failed);
  w.close('}');
}

// Members come out in a fixed order. Each nested object or list is framed by key() or next(), then
// open() and close(), so the empty-flag stack is back to zero after the final close.
std::string write_report(const Report& r, bool pretty) {
  Writer w;
  w.pretty = pretty;
  w.open('{');
  w.member("schema_version", r.schema_version);
  w.member("generator", r.generator);
  w.member("generator_version", r.generator_version);
  w.member("generated_at", r.generated_at);

  w.key("options");
  w.open('{');
  w.member_flag("hash_all", r.options.hash_all);
  w.member("threads", r.options.threads);
  w.member_float("usd_per_gb_year", r.options.usd_per_gb_year);
  w.close('}');

  w.key("sources");
  w.open('[');
  for (const SourceReport& s : r.sources) {
    // next() comes before the nested open so that each source object is separated and indented
    // like any other list element.
    w.next();
    write_source(w, s);
  }
  w.close(']');

  const Totals& t = r.totals;
  w.key("totals");
  w.open('{');
  w.member("files", t.files);
  w.member("bytes", t.bytes);
  w.member("photos", t.photos);
  w.member("videos", t.videos);
  w.member("documents", t.documents);
  w.member("other", t.other);
  w.member("hashed", t.hashed);
  w.member("duplicate_files", t.duplicate_files);
  w.member("single_copy_files", t.single_copy_files);
  w.member("cloud_only_files", t.cloud_only_files);
  w.member("failed_files", t.failed_files);
  w.close('}');

  const Duplicates& d = r.duplicates;
  w.key("duplicates");
  w.open('{');
  w.member("groups", d.groups);
  w.member("cross_source_groups", d.cross_source_groups);
  w.member("extra_copies", d.extra_copies);
  w.member("extra_bytes", d.extra_bytes);
  w.member_float("extra_gb", d.extra_gb);
  w.member_float("usd_per_year", d.usd_per_year);
  w.close('}');

  w.key("single_copy");
  w.open('{');
  w.member("files", r.single_copy.files);
  w.member("bytes", r.single_copy.bytes);
  w.member_float("gb", r.single_copy.gb);
  w.close('}');

  w.key("gap_map");
  w.open('[');
  for (const Gap& g : r.gap_map) {
    w.next();
    w.open('{');
    w.member("from", g.from);
    w.member("to", g.to);
    w.member("only_in_from", g.only_in_from);
    w.member("in_both", g.in_both);
    w.close('}');
  }
  w.close(']');

  w.key("sample_pairs");
  w.open('[');
  for (const SamplePair& p : r.sample_pairs) {
    w.next();
    w.open('{');
    w.member("source_a", p.source_a);
    w.member("path_a", p.path_a);
    w.member("source_b", p.source_b);
    w.member("path_b", p.path_b);
    w.member("size", p.size);
    w.member("copies", p.copies);
    w.member("kind", p.kind);
    w.close('}');
  }
  w.close(']');

  w.member("suggestions", r.suggestions);
  w.member_flag("accounted", r.accounted);
  w.member("notes", r.notes);
  w.close('}');
  // By this point every container is closed, so out holds the complete document and can be moved
  // out of the local Writer.
  return std::move(w.out);
}

// Reading report.json back. Each getter names the member's path in its
// sentence when the member is missing or of the wrong type.
using Json = nlohmann::json;

// Wraps a reason into the single sentence used for every read failure and adds the closing full
// stop.
std::string not_report(std::string_view why) {
  return "This is not a Quillmoor report: " + std::string(why) + ".";
}

struct Reader {
  // Empty while all is well. The first failure is stored here and never overwritten, because
  // find() refuses to look anything up once it is set.
  std::string error;

  // where is a path prefix ending in a dot, or empty at top level, so messages name members such
  // as sources[2].name. Once error is set this returns null, so every later getter does nothing.
  const Json* find(const Json& obj, const std::string& where, std::string_view name) {
    if (!error.empty()) return nullptr;
    auto it = obj.find(name);
    if (it == obj.end()) {
      error = not_report("the member " + where + std::string(name) + " is missing");
      return nullptr;
    }
    return &*it;
  }
  void wrong(const std::string& where, std::string_view name, std::string_view what) {
    error = not_report("the member " + where + std::string(name) + " is not " + std::string(what));
  }
  void text(const Json& obj, const std::string& where, std::string_view name, std::string& v) {
    const Json* j = find(obj, where, name);
    if (!j) return;
    if (!j->is_string()) return wrong(where, name, "text");
    v = j->get<std::string>();
  }
  void count(const Json& obj, const std::string& where, std::string_view name, std::uint64_t& v) {
    const Json* j = find(obj, where, name);
    if (!j) return;
    // nlohmann stores non-negative whole numbers as unsigned, so this accepts exactly those; a
    // value such as -1 or 2.0 is reported as not a count.
    if (!j->is_number_unsigned()) return wrong(where, name, "a count");
    v = j->get<std::uint64_t>();
  }
  // Our writer prints NaN and infinities as null; they read back as NaN.
  void number(const Json& obj, const std::string& where, std::string_view name, double& v) {
    const Json* j = find(obj, where, name);
    if (!j) return;
    if (j->is_null()) {
      v = std::numeric_limits<double>::quiet_NaN();
      return;
    }
    // Integers pass is_number too and are converted to double.
    if (!j->is_number()) return wrong(where, name, "a number");
    v = j->get<double>();
  }
  void flag(const Json& obj, const std::string& where, std::string_view name, bool& v) {
    const Json* j = find(obj, where, name);
    if (!j) return;
    if (!j->is_boolean()) return wrong(where, name, "true or false");
    v = j->get<bool>();
  }
  const Json* object(const Json& obj, const std::string& where, std::string_view name) {
    // Returns null both for a missing member and for one of the wrong type; in either case error
    // has been set.
    const Json* j = find(obj, where, name);
    if (j && !j->is_object()) {
      wrong(where, name, "an object");
      return nullptr;
    }
    return j;
  }
  const Json* list(const Json& obj, const std::string& where, std::string_view name) {
    const Json* j = find(obj, where, name);
    if (j && !j->is_array()) {
      wrong(where, name, "a list");
      return nullptr;
    }
    return j;
  }
  // Checks that every element of a list is an object; gives the elements' paths.
  bool objects(const Json& list, const std::string& path) {
    // Checking every element first lets the callers' loops use each element as an object without
    // further checks. The path has no trailing dot here, giving names like gap_map[1].
    for (std::size_t i = 0; i < list.size(); ++i)
      if (!list[i].is_object()) {
        error = not_report("the member " + path + "[" + std::to_string(i) + "] is not an object");
        return false;
      }
    return true;
  }
  void texts(const Json& obj, std::string_view name, std::vector<std::string>& v) {
    // Used only for top-level lists, hence the empty prefix. Strings before a bad element are
    // already pushed, but the error makes parse_report discard the whole Report.
    const Json* j = list(obj, "", name);
    if (!j) return;
    for (std::size_t i = 0; i < j->size(); ++i) {
      if (!(*j)[i].is_string()) {
        error = not_report("the member " + std::string(name) + "[" + std::to_string(i) + "] is not text");
        return;
      }
      v.push_back((*j)[i].get<std::string>());
    }
  }
};

}  // namespace

// Same members and order as to_compact_json; the two differ only in whitespace.
Result<std::string> Report::to_json() const { return write_report(*this, true); }

Result<std::string> Report::to_compact_json() const { return write_report(*this, false); }

// Checks the document member by member and returns either a fully filled Report or the first
// problem found, phrased as one sentence.
Result<Report> parse_report(std::string_view json_text) {
  // Whitespace-only input gets its own message here, because the parser would only report invalid
  // JSON.
  if (json_text.find_first_not_of(" \t\n\r") == std::string_view::npos) return fail(not_report("it is empty"));
  // With exceptions turned off, nlohmann returns a discarded value on a syntax error instead of
  // throwing.
  Json doc = Json::parse(json_text, nullptr, false);
  if (doc.is_discarded()) return fail(not_report("it is not valid JSON"));
  if (!doc.is_object()) return fail(not_report("it is not a JSON object"));

  Report r;
  // The version is checked before the Reader runs, so a report of another version gets a version
  // message rather than complaints about members it may lack. A freshly built Report's
  // schema_version is the version this code accepts.
  auto version = doc.find("schema_version");
  if (version == doc.end() || !version->is_string())
    return fail(not_report("it has no schema_version text"));
  if (version->get<std::string>() != r.schema_version)
    return fail("This report has schema version " + version->get<std::string>() +
                ", and Quillmoor reads version " + r.schema_version + " only.");

  Reader rd;
  // Read again through the Reader only for its type check; the value already equals the default.
  rd.text(doc, "", "schema_version", r.schema_version);
  rd.text(doc, "", "generator", r.generator);
  rd.text(doc, "", "generator_version", r.generator_version);
  rd.text(doc, "", "generated_at", r.generated_at);

  // A missing or mistyped options member sets rd.error and skips this block. Later blocks still
  // run, but each getter returns at once.
  if (const Json* o = rd.object(doc, "", "options")) {
    rd.flag(*o, "options.", "hash_all", r.options.hash_all);
    rd.count(*o, "options.", "threads", r.options.threads);
    rd.number(*o, "options.", "usd_per_gb_year", r.options.usd_per_gb_year);
  }

  // Because of the &&, objects() runs only when the list exists. Each element is appended before
  // its members are read, and the loop stops at the first error.
  if (const Json* list = rd.list(doc, "", "sources"); list && rd.objects(*list, "sources")) {
    for (std::size_t i = 0; i < list->size() && rd.error.empty(); ++i) {
      const Json& j = (*list)[i];
      std::string at = "sources[" + std::to_string(i) + "].";
      SourceReport& s = r.sources.emplace_back();
      rd.count(j, at, "id", s.id);
      rd.text(j, at, "name", s.name);
      rd.text(j, at, "kind", s.kind);
      rd.text(j, at, "root", s.root);
      rd.count(j, at, "files", s.files);
      rd.count(j, at, "bytes", s.bytes);
      rd.count(j, at, "photos", s.photos);
      rd.count(j, at, "videos", s.videos);
      rd.count(j, at, "documents", s.documents);
      rd.count(j, at, "other", s.other);
      rd.count(j, at, "sidecars", s.sidecars);
      rd.count(j, at, "empty", s.empty);
      rd.count(j, at, "junk", s.junk);
      rd.count(j, at, "software_folders", s.software_folders);
      rd.count(j, at, "code_projects", s.code_projects);
      rd.count(j, at, "unreadable", s.unreadable);
      rd.count(j, at, "duplicates", s.duplicates);
      rd.count(j, at, "duplicates_within", s.duplicates_within);
      rd.count(j, at, "single_copy", s.single_copy);
      rd.count(j, at, "cloud_only", s.cloud_only);
      rd.count(j, at, "failed", s.failed);
    }
  }

  if (const Json* o = rd.object(doc, "", "totals")) {
    Totals& t = r.totals;
    rd.count(*o, "totals.", "files", t.files);
    rd.count(*o, "totals.", "bytes", t.bytes);
    rd.count(*o, "totals.", "photos", t.photos);
    rd.count(*o, "totals.", "videos", t.videos);
    rd.count(*o, "totals.", "documents", t.documents);
    rd.count(*o, "totals.", "other", t.other);
    rd.count(*o, "totals.", "hashed", t.hashed);
    rd.count(*o, "totals.", "duplicate_files", t.duplicate_files);
    rd.count(*o, "totals.", "single_copy_files", t.single_copy_files);
    rd.count(*o, "totals.", "cloud_only_files", t.cloud_only_files);
    rd.count(*o, "totals.", "failed_files", t.failed_files);
  }

  if (const Json* o = rd.object(doc, "", "duplicates")) {
    Duplicates& d = r.duplicates;
    rd.count(*o, "duplicates.", "groups", d.groups);
    rd.count(*o, "duplicates.", "cross_source_groups", d.cross_source_groups);
    rd.count(*o, "duplicates.", "extra_copies", d.extra_copies);
    rd.count(*o, "duplicates.", "extra_bytes", d.extra_bytes);
    rd.number(*o, "duplicates.", "extra_gb", d.extra_gb);
    rd.number(*o, "duplicates.", "usd_per_year", d.usd_per_year);
  }

  if (const Json* o = rd.object(doc, "", "single_copy")) {
    rd.count(*o, "single_copy.", "files", r.single_copy.files);
    rd.count(*o, "single_copy.", "bytes", r.single_copy.bytes);
    rd.number(*o, "single_copy.", "gb", r.single_copy.gb);
  }

  if (const Json* list = rd.list(doc, "", "gap_map"); list && rd.objects(*list, "gap_map")) {
    for (std::size_t i = 0; i < list->size() && rd.error.empty(); ++i) {
      const Json& j = (*list)[i];
      std::string at = "gap_map[" + std::to_string(i) + "].";
      Gap& g = r.gap_map.emplace_back();
      rd.text(j, at, "from", g.from);
      rd.text(j, at, "to", g.to);
      rd.count(j, at, "only_in_from", g.only_in_from);
      rd.count(j, at, "in_both", g.in_both);
    }
  }

  if (const Json* list = rd.list(doc, "", "sample_pairs"); list && rd.objects(*list, "sample_pairs")) {
    for (std::size_t i = 0; i < list->size() && rd.error.empty(); ++i) {
      const Json& j = (*list)[i];
      std::string at = "sample_pairs[" + std::to_string(i) + "].";
      SamplePair& p = r.sample_pairs.emplace_back();
      rd.text(j, at, "source_a", p.source_a);
      rd.text(j, at, "path_a", p.path_a);
      rd.text(j, at, "source_b", p.source_b);
      rd.text(j, at, "path_b", p.path_b);
      rd.count(j, at, "size", p.size);
      rd.count(j, at, "copies", p.copies);
      rd.text(j, at, "kind", p.kind);
    }
  }

  // suggestions and notes must be present as lists, even when they are empty.
  rd.texts(doc, "suggestions", r.suggestions);
  rd.flag(doc, "", "accounted", r.accounted);
  rd.texts(doc, "notes", r.notes);

  // Any getter failure drops the partly filled Report and returns only the first message.
  if (!rd.error.empty()) return fail(rd.error);
  return r;
}

// ---- Number formats ----

std::string thousands(std::uint64_t n) {
  // A comma goes before every digit whose remaining count is a multiple of three. For 1234567 (7
  // digits) that is before indexes 1 and 4, giving 1,234,567; 0 gives 0.
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

namespace {

// Correctly rounded fixed-point digits, ties to even, never an exponent.
std::string fixed(double v, int decimals) {
  // 400 bytes hold the largest finite double in fixed notation (309 integer digits) plus the few
  // decimals asked for here.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string gb_text(std::uint64_t bytes) {
  // The unit is chosen before rounding, so 999,999 bytes stay "1000 KB".
  double g = static_cast<double>(bytes) / 1e9;
  // For example, 150e9 bytes give 150 GB and 2,340,000,000 bytes give 2.3 GB.
  if (g >= 100) return fixed(g, 0) + " GB";
  if (g >= 1) return fixed(g, 1) + " GB";
  // Below one million bytes the size is shown in KB with a floor of 1, so 0 and 300 bytes both
  // read 1 KB. From there up to 1 GB it is shown in MB, and 2,500,000 bytes read 2 MB because the
  // tie rounds to even.
  if (bytes < 1'000'000) return fixed(std::max(static_cast<double>(bytes) / 1000, 1.0), 0) + " KB";
  return fixed(static_cast<double>(bytes) / 1e6, 0) + " MB";
}

std::string yearly_cost(double usd) {
  double whole = std::round(usd);  // halves away from zero
  std::uint64_t n = 0;
  // 18446744073709551616 is 2^64. Amounts at or above it clamp to the largest uint64, and negative
  // or NaN amounts fail both tests and stay 0, so the cast only sees values in range. For example,
  // 1234.5 rounds to 1235 and reads about US$1,235.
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
  const Kind all[] = {
      {t.photos, "photo", "photos"},
      {t.videos, "video", "videos"},
      {t.documents, "document", "documents"},
      {t.other, "other file", "other files"},
  };
  // Only non-zero kinds are named, in singular form for a count of 1. For example, 3 photos, 1
  // video, no documents and 2 other files read as 3 photos, 1 video and 2 other files.
  std::vector<std::string> parts;
  for (const Kind& k : all)
    if (k.count != 0) parts.push_back(thousands(k.count) + " " + (k.count == 1 ? k.one : k.many));
  if (parts.empty()) return "No files.";
  std::string out = parts[0];
  // The last part is joined with and, the earlier ones with commas.
  for (std::size_t i = 1; i < parts.size(); ++i) out += (i + 1 == parts.size() ? " and " : ", ") + parts[i];
  return out + ".";
}

std::string headline(const Report& report) {
  const Totals& t = report.totals;
  // The second number is the sum of the four outcome counts, not a recount of files, so it can
  // differ from the first.
  std::uint64_t outcomes = t.duplicate_files + t.single_copy_files + t.cloud_only_files + t.failed_files;
  return thousands(t.files) + (t.files == 1 ? " file" : " files") + " in. " + thousands(outcomes) +
         " accounted for.";
}

std::string doubled_line(const Report& report) {
  const Duplicates& d = report.duplicates;
  if (d.extra_copies == 0) return "No file is stored twice.";
  if (d.extra_copies == 1) return "1 extra copy, taking " + gb_text(d.extra_bytes) + ".";
  // The yearly cost is mentioned only for two or more extra copies costing at least 5 dollars a
  // year; a NaN cost fails this test and gets the plain sentence.
  if (d.usd_per_year >= 5.0)
    return thousands(d.extra_copies) + " extra copies. " + gb_text(d.extra_bytes) + ", " +
           yearly_cost(d.usd_per_year) + " a year.";
  return thousands(d.extra_copies) + " extra copies, taking " + gb_text(d.extra_bytes) + ".";
}

std::string place(const std::vector<SourceReport>& sources, std::string_view name) {
  auto row = std::find_if(sources.begin(), sources.end(),
                          [&](const SourceReport& s) { return s.name == name; });
  // The first source with a matching name decides. Kind this_mac or drive reads on NAME; any other
  // kind, or a name that matches no source, reads in NAME.
  bool on = row != sources.end() && (row->kind == "this_mac" || row->kind == "drive");
  return (on ? "on " : "in ") + std::string(name);
}

// Picks the gap to mention in findings. It returns null with fewer than two sources, or when
// neither direction between the two largest sources has a non-zero only_in_from. The pointer
// refers into report.gap_map, so it stays valid only as long as report does.
const Gap* main_gap(const Report& report) {
  if (report.sources.size() < 2) return nullptr;
  std::vector<const SourceReport*> rows;
  for (const SourceReport& s : report.sources) rows.push_back(&s);
  // stable_sort keeps report order among sources with equal file counts, so a tie goes to the
  // earlier source.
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
  // The doubled and one-copy sentences are always present; the gap, cloud-only and failed
  // sentences appear only when they have something to report. Most sentences start with a number,
  // which finding_item shows in bold in the HTML.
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

// ---- Markdown ----

std::string Report::to_markdown() const {
  std::string md = "# Quillmoor scan\n\n";
  md += generated_at + ". Nothing was written to any source.\n\n";
  md += "**" + headline(*this) + "**\n\n";
  md += kinds(*this) + "\n\n";
  for (const std::string& f : findings(*this)) md += "- " + f + "\n";
  md += "\n";

  md += "## Sources\n\n";
  // The header, the alignment row and each data row must all have twelve cells: name and kind,
  // then the ten values in the braced list below.
  md += "| Source | Kind | Files | Size | Photos | Videos | Documents | Other | Doubled | One copy | Cloud only | Failed |\n";
  md += "|:---|:---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const SourceReport& s : sources) {
    md += "| " + s.name + " | " + s.kind;
    for (const std::string& cell :
         {thousands(s.files), gb_text(s.bytes), thousands(s.photos), thousands(s.videos),
          thousands(s.documents), thousands(s.other), thousands(s.duplicates), thousands(s.single_copy),
          thousands(s.cloud_only), thousands(s.failed)})
      md += " | " + cell;
    md += " |\n";
  }
  md += "\n";

  md += "## Doubled\n\n";
  md += thousands(duplicates.groups) + (duplicates.groups == 1 ? " set" : " sets") + " of identical files, " +
        thousands(duplicates.cross_source_groups) + " across sources. " + doubled_line(*this) + "\n\n";

  md += "## One copy only\n\n";
  md += thousands(single_copy.files) + (single_copy.files == 1 ? " file exists" : " files exist") +
        " in one place only, taking " + gb_text(single_copy.bytes) + ".\n\n";

  // Empty sections are left out entirely, while the summary sections above always appear.
  if (!gap_map.empty()) {
    md += "## Gap map\n\n| In | Not in | Count | In both |\n|:---|:---|---:|---:|\n";
    for (const Gap& g : gap_map)
      md += "| " + g.from + " | " + g.to + " | " + thousands(g.only_in_from) + " | " + thousands(g.in_both) + " |\n";
    md += "\n";
  }
  if (!sample_pairs.empty()) {
    md += "## Sample pairs\n\n";
    for (const SamplePair& p : sample_pairs)
      md += "- " + std::to_string(p.copies) + " copies, " + gb_text(p.size) + ": `" + p.path_a + "` (" +
            p.source_a + ") and `" + p.path_b + "` (" + p.source_b + ")\n";
    md += "\n";
  }
  if (!suggestions.empty()) {
    md += "## Suggestions\n\n";
    // Suggestions are numbered from 1 in the order they are stored.
    for (std::size_t i = 0; i < suggestions.size(); ++i)
      md += std::to_string(i + 1) + ". " + suggestions[i] + "\n";
    md += "\n";
  }
  if (!notes.empty()) {
    md += "## Notes\n\n";
    for (const std::string& n : notes) md += "- " + n + "\n";
  }
  return md;
}

// ---- HTML ----

std::string esc(std::string_view text) {
  // Replaces the four characters below with entities and copies every other byte unchanged. It is
  // applied to report text before that text goes into the HTML.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// Ends by closing head and opening body and main, so it must be appended after the title and
// before any body content. The footer at the end of to_html closes main, body and html.
constexpr std::string_view html_style =
    "<style>\n"
    ":root{--bg:#f5f2f0;--surface:#fff;--fg:#1a1512;--muted:#6a615b;--line:#e3dcd7;--accent:#ad2f14;--ok:#17703a}\n"
    "@media (prefers-color-scheme:dark){:root{--bg:#141110;--surface:#1d1917;--fg:#ece7e4;--muted:#a79e98;"
    "--line:#322b27;--accent:#ff8a66;--ok:#6fcf8f}}\n"
    "*{box-sizing:border-box}body{margin:0;background:var(--bg);color:var(--fg);"
    "font:16px/1.55 -apple-system,BlinkMacSystemFont,\"Helvetica Neue\",sans-serif;padding:40px 16px 64px}\n"
    "main{max-width:880px;margin:0 auto}.mark{font-weight:800;font-size:22px;letter-spacing:-.03em}"
    ".mark span{color:var(--accent)}\n"
    "h1{font:400 40px/1.1 ui-serif,\"New York\",Georgia,serif;letter-spacing:-.02em;margin:28px 0 8px}"
    "h2{font-size:15px;text-transform:none;color:var(--muted);font-weight:600;margin:36px 0 10px}\n"
    ".kinds{font-size:17px;margin:0 0 6px}.meta{color:var(--muted);font-size:14px;margin:0 0 24px}"
    "ul.f{list-style:none;padding:0;margin:0;display:grid;gap:10px}\n"
    "ul.f li{background:var(--surface);border:1px solid var(--line);border-radius:12px;padding:14px 16px;"
    "font-size:17px}ul.f b{font-variant-numeric:tabular-nums}\n"
    ".wrap{overflow-x:auto;background:var(--surface);border:1px solid var(--line);border-radius:12px}"
    "table{border-collapse:collapse;width:100%;font-size:14px}\n"
    "th,td{padding:9px 12px;border-bottom:1px solid var(--line);text-align:right;white-space:nowrap;"
    "font-variant-numeric:tabular-nums}th:first-child,td:first-child{text-align:left}\n"
    "tr:last-child td{border-bottom:0}th{color:var(--muted);font-weight:600}"
    "code{font:13px ui-monospace,Menlo,monospace;word-break:break-all}\n"
    "ol,ul.n{padding-left:20px}li{margin:4px 0}.pairs li{margin:10px 0}.small{color:var(--muted);"
    "font-size:14px}.ok{color:var(--ok)}\n"
    "</style></head><body><main>\n";

// Does no escaping; callers pass esc() output or the digits from thousands and gb_text.
std::string td(std::string_view cell) { return "<td>" + std::string(cell) + "</td>"; }

// A finding that starts with a number shows that number in bold.
std::string finding_item(const std::string& f) {
  // The first word counts as a number when it is all digits and commas. So 1,234 extra copies.
  // puts 1,234 in bold, while No file is stored twice. is escaped whole.
  std::size_t space = f.find(' ');
  if (space != std::string::npos &&
      std::all_of(f.begin(), f.begin() + space, [](char c) { return (c >= '0' && c <= '9') || c == ','; }))
    return "<li><b>" + esc(f.substr(0, space)) + "</b> " + esc(f.substr(space + 1)) + "</li>";
  return "<li>" + esc(f) + "</li>";
}

}  // namespace

std::string Report::to_html() const {
  std::string date = generated_at;
  std::string with_space;
  // Each T becomes a space and each Z becomes UTC with a leading space. The result is escaped once
  // and reused in the title and in the meta line.
  for (char c : date) with_space += c == 'T' ? ' ' : c;
  std::string utc;
  for (char c : with_space) utc += c == 'Z' ? std::string(" UTC") : std::string(1, c);
  date = esc(utc);

  std::string h =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n";
  h += "<meta name=\"color-scheme\" content=\"light dark\"><title>Quillmoor scan, " + date + "</title>\n";
  h += html_style;
  h += "<div class=\"mark\">qm<span>.</span></div>\n";
  h += "<h1>" + esc(headline(*this)) + "</h1>\n";
  h += "<p class=\"kinds\">" + esc(kinds(*this)) + "</p>\n";
  // The green sentence appears only when accounted is true.
  h += "<p class=\"meta\">Scanned " + date + ". Nothing was written to any source." +
       (accounted ? " <span class=\"ok\">Every file has one outcome.</span>" : "") + "</p>\n";
  h += "<ul class=\"f\">";

  for (const std::string& f : findings(*this)) h += finding_item(f);

  // Cloud only and Failed columns appear only when their totals are non-zero. The same two flags
  // gate both the header and the row cells, which keeps the columns aligned. Unlike the Markdown
  // table, this one has no Kind column.
  bool cloud = totals.cloud_only_files > 0;
  bool failed = totals.failed_files > 0;
  h += "</ul><h2>Sources</h2><div class=\"wrap\"><table><tr><th>Source</th><th>Files</th><th>Size</th>"
       "<th>Photos</th><th>Videos</th><th>Documents</th><th>Other</th><th>Doubled</th><th>One copy</th>";
  if (cloud) h += "<th>Cloud only</th>";
  if (failed) h += "<th>Failed</th>";
  h += "</tr>";
  for (const SourceReport& s : sources) {
    h += "<tr>" + td(esc(s.name)) + td(thousands(s.files)) + td(gb_text(s.bytes)) + td(thousands(s.photos)) +
         td(thousands(s.videos)) + td(thousands(s.documents)) + td(thousands(s.other)) +
         td(thousands(s.duplicates)) + td(thousands(s.single_copy));
    if (cloud) h += td(thousands(s.cloud_only));
    if (failed) h += td(thousands(s.failed));
    h += "</tr>";
  }
  h += "</table></div>";

  if (!gap_map.empty()) {
    h += "<h2>Gap map</h2><div class=\"wrap\"><table><tr><th>In</th><th>Not in</th><th>Count</th>"
         "<th>In both</th></tr>";
    for (const Gap& g : gap_map)
      h += "<tr>" + td(esc(g.from)) + "<td style=\"text-align:left\">" + esc(g.to) + "</td>" +
           td(thousands(g.only_in_from)) + td(thousands(g.in_both)) + "</tr>";
    h += "</table></div>";
  }
  if (!sample_pairs.empty()) {
    h += "<h2>Sample pairs</h2><ul class=\"n pairs\">";
    for (const SamplePair& p : sample_pairs)
      h += "<li>" + std::to_string(p.copies) + " copies, " + gb_text(p.size) + "<br><code>" + esc(p.path_a) +
           "</code> <span class=\"small\">" + esc(p.source_a) + "</span><br><code>" + esc(p.path_b) +
           "</code> <span class=\"small\">" + esc(p.source_b) + "</span></li>";
    h += "</ul>";
  }
  if (!suggestions.empty()) {
    h += "<h2>Suggestions</h2><ol>";
    for (const std::string& s : suggestions) h += "<li>" + esc(s) + "</li>";
    h += "</ol>";
  }
  if (!notes.empty()) {
    h += "<h2>Notes</h2><ul class=\"n small\">";
    for (const std::string& n : notes) h += "<li>" + esc(n) + "</li>";
    h += "</ul>";
  }
  h += "<p class=\"small\" style=\"margin-top:40px\">Quillmoor " + esc(generator_version) +
       " \xC2\xB7 report schema " + esc(schema_version) + "</p></main></body></html>";
  return h;
}

Outcome Outcome::of(const Report& report, std::string compact, const std::string& folder, double seconds) {
  Outcome o;
  o.headline = qm::headline(report);
  o.kinds = qm::kinds(report);
  o.findings = qm::findings(report);
  // compact is stored unchanged as report, so it must already be JSON text for to_json. The
  // folder, and the path of report.html inside it, are passed through text::lossy.
  o.report = std::move(compact);
  o.folder = text::lossy(folder);
  o.html = text::lossy(path::join(folder, "report.html"));
  o.seconds = seconds;
  return o;
}

std::string Outcome::to_json() const {
  // Builds compact JSON by hand with a fixed member order. report is spliced in raw rather than
  // quoted, so it appears as a nested object.
  std::string out = "{\"headline\":";
  json::put_string(out, headline);
  out += ",\"kinds\":";
  json::put_string(out, kinds);
  out += ",\"findings\":[";
  for (std::size_t i = 0; i < findings.size(); ++i) {
    // A comma goes before every finding except the first.
    if (i) out += ',';
    json::put_string(out, findings[i]);
  }
  out += "],\"report\":";
  out += report;
  out += ",\"folder\":";
  json::put_string(out, folder);
  out += ",\"html\":";
  json::put_string(out, html);
  out += ",\"seconds\":";
  // seconds is written with put_float, the same call that writes the report's own floating-point
  // members.
  json::put_float(out, seconds);
  return out + "}";
}

}  // namespace qm
