/*
 * Tests the report's wording helpers, its three renderings and the reading of report.json. Helpers
 * are driven by tables of inputs and the exact text expected. Whole documents are compared with
 * fixture files: fixture_report parses a .json fixture, and its markdown, HTML and JSON must match
 * the matching files byte for byte, so to_json reproduces what parse_report read. Further tests
 * pin HTML escaping and the isolating of names, compact JSON, the exact refusal sentence for each
 * malformed input, and older files that lack the newer members.
 */
#include "qm/report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "support.h"

namespace {

using qm::Gap;
using qm::Report;
using qm::SourceReport;
using namespace std::string_literals;

// QM_FIXTURES names the fixture directory; each file is read whole into a string.
std::string fixture(const std::string& name) {
  return qm::test::read_file(std::string(QM_FIXTURES) + "/report/" + name);
}

// A parse failure is recorded with its sentence and an empty Report comes back, so the caller's
// checks fail instead of reading a missing value.
Report fixture_report(const std::string& name) {
  qm::Result<Report> r = qm::parse_report(fixture(name + ".json"));
  EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error());
  return r.value_or(Report{});
}

// Only name, kind and files are set; every other member keeps its default.
SourceReport source(std::string name, std::string kind, std::uint64_t files) {
  SourceReport s;
  s.name = std::move(name);
  s.kind = std::move(kind);
  s.files = files;
  return s;
}

// Commas every three digits from the right, across the whole range of uint64_t.
TEST(Report, Thousands) {
  struct Case { std::uint64_t n; const char* text; };
  const Case cases[] = {
      {0, "0"},           {7, "7"},           {999, "999"},          {1000, "1,000"},
      {12408, "12,408"},  {100000, "100,000"}, {999999, "999,999"},  {1234567, "1,234,567"},
      {std::numeric_limits<std::uint64_t>::max(), "18,446,744,073,709,551,615"},
  };
  for (const Case& c : cases) EXPECT_EQ(qm::thousands(c.n), c.text) << c.n;
}

TEST(Report, GbText) {
  struct Case { std::uint64_t bytes; const char* text; };
  // The unit is chosen from the unrounded bytes: below 10^6 KB, below 10^9 MB, below 10^11 GB with
  // one decimal, then whole GB. So 999,999 bytes stays in KB as 1000 KB, and 99,999,999,999 gives
  // 100.0 GB. Halves go to even (2500 bytes 2 KB, 3500 4 KB), and one byte still shows 1 KB.
  const Case cases[] = {
      {0, "0 KB"},
      {1, "1 KB"},
      {999, "1 KB"},
      {1000, "1 KB"},
      {1499, "1 KB"},
      {1500, "2 KB"},
      {2500, "2 KB"},  // tie to even
      {3500, "4 KB"},
      {999'499, "999 KB"},
      {999'999, "1000 KB"},  // unit chosen before rounding
      {1'000'000, "1 MB"},
      {2'500'000, "2 MB"},
      {999'999'999, "1000 MB"},
      {1'000'000'000, "1.0 GB"},
      {1'250'000'000, "1.2 GB"},  // tie to even
      {1'350'000'000, "1.4 GB"},
      {12'345'678'901, "12.3 GB"},
      {48'200'000'000, "48.2 GB"},
      {99'999'999'999, "100.0 GB"},
      {100'000'000'000, "100 GB"},
      {1'234'567'890'123, "1235 GB"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744074 GB"},
  };
  for (const Case& c : cases) EXPECT_EQ(qm::gb_text(c.bytes), c.text) << c.bytes;
}

// Whole dollars with halves rounded away from zero, 5.5 to 6 and 6.5 to 7, unlike gb_text, and
// thousands separators.
TEST(Report, YearlyCost) {
  struct Case { double usd; const char* text; };
  const Case cases[] = {
      {5.0, "about US$5"},   {5.5, "about US$6"},     {6.5, "about US$7"},  // halves away from zero
      {12.05, "about US$12"}, {1234.5, "about US$1,235"}, {999999.4, "about US$999,999"},
  };
  for (const Case& c : cases) EXPECT_EQ(qm::yearly_cost(c.usd), c.text) << c.usd;
}

// Only nonzero kinds are listed, joined with commas and a final "and", each singular or plural;
// all zero gives "No files."
TEST(Report, Kinds) {
  struct Case { std::uint64_t photos, videos, documents, other; const char* text; };
  const Case cases[] = {
      {0, 0, 0, 0, "No files."},
      {1, 0, 0, 0, "1 photo."},
      {0, 0, 0, 1, "1 other file."},
      {0, 2, 0, 0, "2 videos."},
      {0, 1, 1, 0, "1 video and 1 document."},
      {1204, 37, 1, 12, "1,204 photos, 37 videos, 1 document and 12 other files."},
      {3, 0, 5, 2000, "3 photos, 5 documents and 2,000 other files."},
  };
  for (const Case& c : cases) {
    Report r;
    r.totals.photos = c.photos;
    r.totals.videos = c.videos;
    r.totals.documents = c.documents;
    r.totals.other = c.other;
    EXPECT_EQ(qm::kinds(r), c.text);
  }
}

// Accounted for is the sum of duplicate, single-copy, cloud-only and failed files: 5000 + 7405 + 1
// + 2 = 12,408, and 2 + 1 + 2 + 0 = 5 out of 6 in.
TEST(Report, Headline) {
  struct Case { std::uint64_t files, dup, single, cloud, failed; const char* text; };
  const Case cases[] = {
      {0, 0, 0, 0, 0, "0 files in. 0 accounted for."},
      {1, 0, 1, 0, 0, "1 file in. 1 accounted for."},
      {12408, 5000, 7405, 1, 2, "12,408 files in. 12,408 accounted for."},
      {6, 2, 1, 2, 0, "6 files in. 5 accounted for."},
  };
  for (const Case& c : cases) {
    Report r;
    r.totals.files = c.files;
    r.totals.duplicate_files = c.dup;
    r.totals.single_copy_files = c.single;
    r.totals.cloud_only_files = c.cloud;
    r.totals.failed_files = c.failed;
    EXPECT_EQ(qm::headline(r), c.text);
  }
}

TEST(Report, DoubledLine) {
  struct Case { std::uint64_t copies, bytes; double usd; const char* text; };
  // A cost is shown only for more than one copy with usd at least 5; 4.99 and NaN fall back to the
  // "taking" form, and one copy never shows a cost, even at US$40.
  const Case cases[] = {
      {0, 0, 0.0, "No file is stored twice."},
      {1, 2'000'000, 40.0, "1 extra copy, taking 2 MB."},  // never a cost for one copy
      {2, 3'000, 4.99, "2 extra copies, taking 3 KB."},
      {2, 3'000, 5.0, "2 extra copies. 3 KB, about US$5 a year."},
      {1310, 48'200'000'000, 12.05, "1,310 extra copies. 48.2 GB, about US$12 a year."},
      {7, 1'000, std::nan(""), "7 extra copies, taking 1 KB."},
  };
  for (const Case& c : cases) {
    Report r;
    r.duplicates.extra_copies = c.copies;
    r.duplicates.extra_bytes = c.bytes;
    r.duplicates.usd_per_year = c.usd;
    EXPECT_EQ(qm::doubled_line(r), c.text);
  }
}

// this_mac and drive read "on", other kinds and unknown names "in"; for a name listed twice the
// first row decides, so Twice, a folder first, reads "in".
TEST(Report, Place) {
  const std::vector<SourceReport> sources = {
      source("Home", "this_mac", 1),  source("Travel SSD", "drive", 1), source("Documents", "folder", 1),
      source("Dropbox", "dropbox", 1), source("Twice", "folder", 1),    source("Twice", "drive", 1),
  };
  struct Case { const char* name; const char* text; };
  const Case cases[] = {
      {"Home", "on Home"},       {"Travel SSD", "on Travel SSD"}, {"Documents", "in Documents"},
      {"Dropbox", "in Dropbox"}, {"Twice", "in Twice"},           {"Old Disk", "in Old Disk"},
      {"home", "in home"},  // names match byte for byte
  };
  for (const Case& c : cases) EXPECT_EQ(qm::place(sources, c.name), c.text);
}

// Only gaps between the largest and second-largest sources by files count: the entry from the
// second largest to the largest comes first, then the other way, and an entry needs a nonzero
// third field. The first matching entry wins; equal sizes keep list order, so First counts as the
// largest and Second to First is chosen.
TEST(Report, MainGap) {
  auto gap = [](const char* from, const char* to, std::uint64_t only) { return Gap{from, to, only, 0}; };
  struct Case {
    const char* what;
    std::vector<SourceReport> sources;
    std::vector<Gap> gaps;
    int chosen;  // index into gaps, -1 for none
  };
  const std::vector<SourceReport> two = {source("Small", "folder", 10), source("Big", "drive", 50)};
  const Case cases[] = {
      {"one source", {source("Big", "drive", 50)}, {gap("Big", "Big", 3)}, -1},
      {"second-largest first", two, {gap("Big", "Small", 4), gap("Small", "Big", 2)}, 1},
      {"falls back to the largest", two, {gap("Small", "Big", 0), gap("Big", "Small", 4)}, 1},
      {"first matching entry", two, {gap("Small", "Big", 2), gap("Small", "Big", 9)}, 0},
      {"nothing missing either way", two, {gap("Small", "Big", 0), gap("Big", "Small", 0)}, -1},
      {"empty gap map", two, {}, -1},
      {"other sources never chosen",
       {source("Small", "folder", 10), source("Big", "drive", 50), source("Mid", "folder", 20)},
       {gap("Small", "Big", 5), gap("Big", "Small", 5), gap("Big", "Mid", 0), gap("Mid", "Big", 0)},
       -1},
      {"tie goes to the first listed",
       {source("First", "folder", 7), source("Second", "folder", 7)},
       {gap("First", "Second", 1), gap("Second", "First", 1)},
       1},
  };
  for (const Case& c : cases) {
    Report r;
    r.sources = c.sources;
    r.gap_map = c.gaps;
    // main_gap points into r.gap_map, so the test compares addresses, not contents.
    const Gap* g = qm::main_gap(r);
    if (c.chosen < 0)
      EXPECT_EQ(g, nullptr) << c.what;
    else
      EXPECT_EQ(g, &r.gap_map[c.chosen]) << c.what;
  }
}

// The doubled line and the single-copy count always come, even at zero; the main gap, cloud-only
// and failed lines come only when they have something to say. 999 bytes shows as 1 KB.
TEST(Report, Findings) {
  Report none;
  EXPECT_EQ(qm::findings(none), (std::vector<std::string>{"No file is stored twice.", "0 exist in one place only."}));

  Report r;
  r.sources = {source("Backup Disk", "drive", 900), source("Pictures", "folder", 400)};
  r.gap_map = {Gap{"Pictures", "Backup Disk", 214, 10}};
  r.totals.single_copy_files = 1;
  r.totals.cloud_only_files = 1;
  r.duplicates.extra_copies = 1;
  r.duplicates.extra_bytes = 999;
  EXPECT_EQ(qm::findings(r), (std::vector<std::string>{
                                 "1 extra copy, taking 1 KB.",
                                 "1 exists in one place only.",
                                 "214 are in Pictures but not on Backup Disk.",
                                 "1 is only in the cloud and was not compared.",
                             }));

  // Verbs follow each count, "1 is" against "1,500 are", and a failed file adds a fifth line.
  r.gap_map = {Gap{"Pictures", "Backup Disk", 1, 10}};
  r.totals.single_copy_files = 3902;
  r.totals.cloud_only_files = 1500;
  r.totals.failed_files = 1;
  EXPECT_EQ(qm::findings(r), (std::vector<std::string>{
                                 "1 extra copy, taking 1 KB.",
                                 "3,902 exist in one place only.",
                                 "1 is in Pictures but not on Backup Disk.",
                                 "1,500 are only in the cloud and were not compared.",
                                 "1 could not be read.",
                             }));
}

// Hand-written reports and the documents they must give.
TEST(Report, Documents) {
  // Each fixture is rendered three ways; the JSON check means to_json must give back the very text
  // it was parsed from.
  for (const char* name : {"empty", "family", "odd"}) {
    SCOPED_TRACE(name);
    Report r = fixture_report(name);
    EXPECT_EQ(r.to_markdown(), fixture(std::string(name) + ".md"));
    EXPECT_EQ(r.to_html(), fixture(std::string(name) + ".html"));
    EXPECT_EQ(r.to_json().value(), fixture(std::string(name) + ".json"));
  }
}

TEST(Report, HtmlShape) {
  Report r = fixture_report("empty");
  std::string html = r.to_html();
  // The empty fixture's page has exactly 19 newlines and none at its end.
  EXPECT_EQ(std::count(html.begin(), html.end(), '\n'), 19);
  EXPECT_NE(html.back(), '\n');
  EXPECT_NE(html.find("</table></div><p class=\"small\""), std::string::npos);

  r.accounted = false;
  // accounted set to false must bring in its sentence in the page.
  EXPECT_NE(r.to_html().find("Nothing was written to any source.</p>"), std::string::npos);
}

TEST(Report, Esc) {
  // &, <, > and double quotes are escaped, single quotes and non-ASCII text kept; an entity
  // already present is escaped again, so text must pass through esc once only.
  EXPECT_EQ(qm::esc("Tom & Jerry's \"Best\" <2019>"), "Tom &amp; Jerry's &quot;Best&quot; &lt;2019&gt;");
  EXPECT_EQ(qm::esc("&lt;"), "&amp;lt;");
  EXPECT_EQ(qm::esc("é 📷 '"), "é 📷 '");
}

// A name, path or sentence can never open an element or an attribute in the page.
TEST(Report, HtmlEscapesHostileText) {
  // The same hostile text fills every text field, gap, sample pair, suggestion and note, so any
  // field written without escaping leaves "<script" in the page.
  const std::string evil = "<script>alert(\"x\")</script>&";
  Report r;
  r.generated_at = "2025-03-04T09:05:07Z" + evil;
  r.generator_version = evil;
  r.schema_version = evil;
  SourceReport s = source(evil, "drive", 3);
  r.sources = {s, source("b", "folder", 2)};
  r.gap_map = {Gap{"b", evil, 1, 1}, Gap{evil, "b", 1, 1}};
  r.sample_pairs = {qm::SamplePair{evil, evil, evil, evil, 5, 2, "photo"}};
  r.suggestions = {evil};
  r.notes = {evil};
  r.totals.files = 5;
  std::string html = r.to_html();
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("\"x\""), std::string::npos);
  // No "&amp;amp;" means no field was escaped twice.
  EXPECT_EQ(html.find("&amp;amp;"), std::string::npos);  // escaped once only
  EXPECT_NE(html.find("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;"), std::string::npos);
  // A gap's names are escaped inside their bdi isolate.
  EXPECT_NE(html.find("<li><b>1</b> is in <bdi>b</bdi> but not on <bdi>&lt;script&gt;"), std::string::npos);
}

// Names inside sentences are isolated, so that a right-to-left name cannot
// reorder the words around it; paths and the places of sample pairs are
// isolated by the page's style.
TEST(Report, HtmlIsolatesNames) {
  const std::string rlo = "\xE2\x80\xAE";  // RIGHT-TO-LEFT OVERRIDE
  const std::string evil = "Evil" + rlo + "dir";
  Report r = fixture_report("family");
  r.sources[0].name = evil;
  // Evil is a prefix of the longer name, so names must be matched whole: Evilish and Medieval stay
  // unwrapped while each standalone Evil gets a bdi.
  r.sources[1].name = "Evil";  // a shorter name inside the longer one
  r.suggestions = {"Keep " + evil + ": it holds 3 files.", "Evil is here, and so is Evilish, " + evil + " and Evil."};
  r.notes = {"2 folders in Evil could not be read.", "Medieval prints were skipped."};
  std::string html = r.to_html();
  EXPECT_NE(html.find("<li>Keep <bdi>" + evil + "</bdi>: it holds 3 files.</li>"), std::string::npos);
  EXPECT_NE(html.find("<li><bdi>Evil</bdi> is here, and so is Evilish, <bdi>" + evil + "</bdi> and <bdi>Evil</bdi>.</li>"),
            std::string::npos);
  EXPECT_NE(html.find("<li>2 folders in <bdi>Evil</bdi> could not be read.</li>"), std::string::npos);
  EXPECT_NE(html.find("<li>Medieval prints were skipped.</li>"), std::string::npos);
  // Any finding that holds the overridden name must show it inside a bdi.
  for (const std::string& f : qm::findings(r)) {
    if (f.find(evil) != std::string::npos) {
      EXPECT_NE(html.find("<bdi>" + evil + "</bdi>"), std::string::npos) << f;
    }
  }
  EXPECT_NE(html.find("bdi,code,.small{unicode-bidi:isolate}"), std::string::npos);
  // Every name stays whole: the override never ends up outside an isolate.
  std::size_t at = 0;
  while ((at = html.find(rlo, at)) != std::string::npos) {
    // The nearest opening tag before each override must be one of the allowed ones.
    std::size_t open = html.rfind("<", at);
    EXPECT_TRUE(html.compare(open, 5, "<bdi>") == 0 || html.compare(open, 4, "<td>") == 0 ||
                html.compare(open, 6, "<code>") == 0 || html.compare(open, 19, "<span class=\"small\">") == 0 ||
                html.compare(open, 30, "<td style=\"text-align:left\">") == 0)
        << html.substr(open, 40);
    at += rlo.size();
  }
}

// Removes the whitespace between tokens of JSON text.
std::string squeeze(const std::string& json) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (in_string) {
      out += c;
      // An escaped character is copied with its backslash, so an escaped quote does not end the
      // string.
      if (c == '\\') out += json[++i];
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
      out += c;
    } else if (c != ' ' && c != '\n') {
      out += c;
    }
  }
  return out;
}

TEST(Report, CompactDiffersOnlyInWhitespace) {
  for (const char* name : {"empty", "family", "odd"}) {
    Report r = fixture_report(name);
    std::string compact = r.to_compact_json().value();
    // Compact JSON equals the pretty JSON with that whitespace removed and holds no newline.
    EXPECT_EQ(compact, squeeze(r.to_json().value())) << name;
    EXPECT_EQ(compact.find('\n'), std::string::npos);
  }
  Report r = fixture_report("empty");
  std::string compact = r.to_compact_json().value();
  // The start and end of the compact text pin the member order exactly, down to since as null.
  EXPECT_TRUE(compact.starts_with("{\"schema_version\":\"0.3.0\",\"generator\":\"quillmoor-scan\","));
  EXPECT_NE(compact.find(",\"gap_map\":[],\"sample_pairs\":[],\"suggestions\":[],\"accounted\":true,\"notes\":[],"
                         "\"unreadable_paths\":[],\"folder_copies\":[],\"single_copy_folders\":[],\"since\":null,\"excluded\":[]}"),
            std::string::npos);
}

TEST(Report, JsonRoundTripKeepsEveryValue) {
  Report r = fixture_report("family");
  // 0.1 + 0.2 must come back bit for bit, so doubles must be written with enough digits; NaN is
  // written as null, and the largest uint64_t and control characters, nul included, must survive.
  r.options.usd_per_gb_year = 0.1 + 0.2;
  r.duplicates.extra_gb = 1e21;
  r.duplicates.usd_per_year = std::numeric_limits<double>::quiet_NaN();
  r.single_copy.gb = 1.5e-7;
  r.totals.bytes = std::numeric_limits<std::uint64_t>::max();
  // The s suffix keeps the embedded nul; a plain literal would end the string there.
  r.notes.push_back("nul \0 and \x1f and \\ and \""s);
  std::string text = r.to_json().value();
  EXPECT_NE(text.find("\"usd_per_year\": null"), std::string::npos);
  qm::Result<Report> back = qm::parse_report(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->to_json().value(), text);
  EXPECT_EQ(back->options.usd_per_gb_year, 0.1 + 0.2);
  EXPECT_EQ(back->notes.back(), r.notes.back());
}

TEST(Report, ParseRefusesWhatIsNotAReport) {
  std::string good = fixture("empty.json");
  // Edits the first occurrence of from in the good fixture; if from is absent, find gives npos and
  // replace throws.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case { std::string text; const char* sentence; };
  // Each input gets one exact sentence naming the first failing member by its path, as
  // sources[0].name; a mismatched schema version gets its own wording.
  const Case cases[] = {
      {"", "This is not a Quillmoor report: it is empty."},
      {"<html></html>", "This is not a Quillmoor report: it is not valid JSON."},
      {good.substr(0, 200), "This is not a Quillmoor report: it is not valid JSON."},
      {"[1, 2]", "This is not a Quillmoor report: it is not a JSON object."},
      {"{\"name\": \"x\"}", "This is not a Quillmoor report: it has no schema_version text."},
      {replaced("\"0.3.0\"", "\"0.4.0\""), "This report has schema version 0.4.0, and Quillmoor reads version 0.3.0 only."},
      {replaced("\"generated_at\": \"2025-12-31T23:59:59Z\",", ""),
       "This is not a Quillmoor report: the member generated_at is missing."},
      {replaced("\"threads\": 1", "\"threads\": -1"),
       "This is not a Quillmoor report: the member options.threads is not a count."},
      {replaced("\"threads\": 1", "\"threads\": 1.5"),
       "This is not a Quillmoor report: the member options.threads is not a count."},
      {replaced("\"hash_all\": true", "\"hash_all\": 1"),
       "This is not a Quillmoor report: the member options.hash_all is not true or false."},
      {replaced("\"usd_per_gb_year\": 0.25", "\"usd_per_gb_year\": \"0.25\""),
       "This is not a Quillmoor report: the member options.usd_per_gb_year is not a number."},
      {replaced("\"name\": \"Desktop\"", "\"name\": 7"),
       "This is not a Quillmoor report: the member sources[0].name is not text."},
      {replaced("\"sources\": [", "\"sources\": [1, "),
       "This is not a Quillmoor report: the member sources[0] is not an object."},
      {replaced("\"gap_map\": []", "\"gap_map\": {}"),
       "This is not a Quillmoor report: the member gap_map is not a list."},
      {replaced("\"sample_pairs\": []", "\"sample_pairs\": [{\"source_a\": \"x\"}]"),
       "This is not a Quillmoor report: the member sample_pairs[0].path_a is missing."},
      {replaced("\"notes\": []", "\"notes\": [\"a\", null]"),
       "This is not a Quillmoor report: the member notes[1] is not text."},
      {replaced("\"single_copy\": {", "\"single_copy\": 3, \"x\": {"),
       "This is not a Quillmoor report: the member single_copy is not an object."},
      {replaced("\"unreadable_paths\": []", "\"unreadable_paths\": {}"),
       "This is not a Quillmoor report: the member unreadable_paths is not a list."},
      {replaced("\"unreadable_paths\": []", "\"unreadable_paths\": [{\"source\": \"x\", \"path\": \"/x\"}]"),
       "This is not a Quillmoor report: the member unreadable_paths[0].reason is missing."},
      {replaced("\"folder_copies\": []", "\"folder_copies\": [{\"kind\": \"same\", \"copy_source\": \"x\"}]"),
       "This is not a Quillmoor report: the member folder_copies[0].copy_path is missing."},
      {replaced("\"single_copy_folders\": []", "\"single_copy_folders\": [7]"),
       "This is not a Quillmoor report: the member single_copy_folders[0] is not an object."},
      {replaced("\"excluded\": []", "\"excluded\": [{\"rule\": \"x\", \"kind\": \"name\"}]"),
       "This is not a Quillmoor report: the member excluded[0].left_out is missing."},
      {replaced("\"since\": null", "\"since\": []"),
       "This is not a Quillmoor report: the member since is not an object or null."},
      {replaced("\"since\": null", "\"since\": {\"previous\": \"x\"}"),
       "This is not a Quillmoor report: the member since.places is missing."},
  };
  for (const Case& c : cases) {
    qm::Result<Report> r = qm::parse_report(c.text);
    // ASSERT stops the loop at the first input that parses, before error() is read.
    ASSERT_FALSE(r.has_value()) << c.sentence;
    EXPECT_EQ(r.error(), c.sentence);
  }
}

// report.json from before the unreadable paths were named (and the whole
// folders found) still reads, and renders as it did: without the lists,
// whatever its rows count.
TEST(Report, ReadsReportsWithoutUnreadablePaths) {
  std::string text = fixture("family.json");
  std::size_t from = text.find(",\n  \"unreadable_paths\"");
  ASSERT_NE(from, std::string::npos);
  // Replaces everything from the comma before unreadable_paths to the final brace with a newline,
  // so the later members, since among them, are gone and the object still closes.
  text.replace(from, text.rfind('}') - from, "\n");
  qm::Result<Report> old = qm::parse_report(text);
  ASSERT_TRUE(old.has_value()) << old.error();
  EXPECT_TRUE(old->unreadable_paths.empty());
  // The row still counts one unreadable folder, yet with no named paths the section on folders not
  // read is left out.
  EXPECT_EQ(old->sources[1].unreadable, 1u);
  EXPECT_FALSE(old->since);
  std::string md = fixture("family.md");
  const std::size_t since = md.find("Since 10 February");  // newer still: gone with the rest
  ASSERT_NE(since, std::string::npos);
  // Cuts the Since paragraph through its blank line, since since was cut with the other members.
  md.erase(since, md.find("\n\n", since) + 2 - since);
  // The markdown must end just before the newline that opens the Folders not read heading.
  EXPECT_EQ(old->to_markdown(), md.substr(0, md.find("\n## Folders not read")));
  EXPECT_EQ(old->to_html().find("Folders not read"), std::string::npos);
}

// A folder is named by its place and its path below the place's root.
TEST(Report, FolderNames) {
  // A name is the source name plus the path below its root, with a trailing separator on the root
  // ignored; a path outside its root, or under an unknown source, is written in full. Components
  // are compared whole, so Pictures 2/a is not below Pictures.
  Report r;
  r.sources = {source("Pictures", "folder", 1), source("Whole disk", "drive", 1), source("Pictures 2", "folder", 1)};
  r.sources[0].root = "/Users/ann/Pictures";
  r.sources[1].root = "/";
  r.sources[2].root = "/Users/ann/Pictures 2/";
  struct Case { const char* source; const char* path; const char* name; };
  const Case cases[] = {
      {"Pictures", "/Users/ann/Pictures", "Pictures"},
      {"Pictures", "/Users/ann/Pictures/2019/Trip", "Pictures/2019/Trip"},
      {"Whole disk", "/", "Whole disk"},
      {"Whole disk", "/srv/photos", "Whole disk/srv/photos"},
      {"Pictures 2", "/Users/ann/Pictures 2/a", "Pictures 2/a"},
      {"Pictures", "/Users/ann/Pictures 2/a", "/Users/ann/Pictures 2/a"},  // not below its root: in full
      {"Gone", "/x/y", "/x/y"},
  };
  for (const Case& c : cases) EXPECT_EQ(qm::folder_name(r, c.source, c.path), c.name) << c.path;
}

// The report names the paths it keeps and counts the rest its rows hold.
TEST(Report, NamesUnreadablePathsAndCountsTheRest) {
  // The rows count 14 unreadable and two paths are named, so both lists end with "and 12 more";
  // the markdown survives a JSON round trip unchanged.
  Report r = fixture_report("family");
  r.sources[0].unreadable = 2;
  r.sources[1].unreadable = 12;
  r.unreadable_paths.push_back({"Pictures", "/Users/ann/Pictures/x", "input/output error"});
  std::string md = r.to_markdown();
  EXPECT_TRUE(md.ends_with("## Folders not read\n\n"
                           "- `/Volumes/Travel SSD/<Private> & \"Old\"` (Travel SSD): permission denied\n"
                           "- `/Users/ann/Pictures/x` (Pictures): input/output error\n"
                           "- and 12 more\n"))
      << md;
  EXPECT_NE(r.to_html().find("<li><code>/Users/ann/Pictures/x</code> <span class=\"small\">Pictures</span>: "
                             "input/output error</li><li>and 12 more</li></ul>"),
            std::string::npos);
  qm::Result<Report> back = qm::parse_report(r.to_json().value());
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->to_markdown(), md);
}

}  // namespace
