// report.html: one page with its own style, light and dark.
#include <algorithm>
#include <string_view>
#include <vector>

#include "qm/report.h"

namespace qm {

// Escapes the four characters that markup and double-quoted attribute values treat as syntax and
// copies every other byte as it is, so multibyte UTF-8 text passes through whole. For example, a<b
// & "c" becomes a&lt;b &amp; &quot;c&quot;.
std::string esc(std::string_view text) {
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

// Colours live in custom properties on :root, and the dark-scheme media query only redefines them,
// so every rule serves both schemes. The string also closes head and opens body and main, so it
// has to be appended right after the title.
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
    "ol,ul.n{padding-left:20px}li{margin:4px 0;overflow-wrap:anywhere}.pairs li{margin:10px 0}.small{color:var(--muted);"
    "font-size:14px}.ok{color:var(--ok)}.lost{color:var(--accent)}.since{overflow-wrap:anywhere}"
    "bdi,code,.small{unicode-bidi:isolate}\n"
    "</style></head><body><main>\n";

// Adds no escaping: callers pass text already through esc, or numbers formatted by thousands or
// gb_text.
std::string td(std::string_view cell) { return "<td>" + std::string(cell) + "</td>"; }

// Only ASCII letters and digits count, so punctuation, spaces and every byte of a non-ASCII
// character mark a word boundary.
bool word_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The sentence through esc, with every whole occurrence of one of the names
// (longest first) isolated in <bdi>, so that a name's writing direction (a
// Hebrew name, a right-to-left override) cannot reorder the words around it.
std::string with_names(std::string_view text, const std::vector<std::string_view>& names) {
  std::string out;
  // plain is where the text not yet copied to out begins. It is flushed, escaped, only when a name
  // is found or at the end.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::string_view hit;
    // A name is only tried where a word starts, so Photos inside MyPhotos is left alone.
    if (i == 0 || !word_char(text[i - 1]))
      for (std::string_view n : names) {
        std::size_t end = i + n.size();
        // The first name in the list that matches and is followed by a boundary wins, which is why
        // callers order names longest first. With Photos Backup and Photos, the text Photos Backup
        // is wrapped once as the longer name. substr clamps at the text's end, so a name longer
        // than what remains just fails to compare.
        if (text.substr(i, n.size()) == n && (end == text.size() || !word_char(text[end]))) {
          hit = n;
          break;
        }
      }
    // An empty name never counts as a hit, and a position without a match advances one byte.
    if (hit.empty()) {
      ++i;
      continue;
    }
    out += esc(text.substr(plain, i - plain)) + "<bdi>" + esc(hit) + "</bdi>";
    // Skipping past the name keeps a shorter name inside it from being wrapped again.
    i += hit.size();
    plain = i;
  }
  // With no names, the whole text comes back escaped.
  return out + esc(text.substr(plain));
}

// A finding that starts with a number shows that number in bold.
std::string finding_item(const std::string& f, const std::vector<std::string_view>& names) {
  // Trace: "1,204 photos are only on Laptop" with names {Laptop} gives <li><b>1,204</b> photos are
  // only on <bdi>Laptop</bdi></li>. all_of holds on an empty range, so a finding that begins with
  // a space gets an empty bold. A finding with no space is not split.
  std::size_t space = f.find(' ');
  if (space != std::string::npos &&
      std::all_of(f.begin(), f.begin() + space, [](char c) { return (c >= '0' && c <= '9') || c == ','; }))
    return "<li><b>" + esc(f.substr(0, space)) + "</b> " + with_names(std::string_view(f).substr(space + 1), names) +
           "</li>";
  return "<li>" + with_names(f, names) + "</li>";
}

}  // namespace

std::string Report::to_html() const {
  // Turns a stamp in utc_stamp's form, 2025-03-01T09:30:05Z, into 2025-03-01 09:30:05 UTC by
  // replacing every T and every Z. It is escaped because generated_at may come from a parsed
  // report.json.
  std::string date = generated_at;
  std::string with_space;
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

  // These are the source names for with_names, with empty ones left out. stable_sort puts them
  // longest first, and names of equal length keep the sources' order.
  std::vector<std::string_view> names;
  for (const SourceReport& s : sources)
    if (!s.name.empty()) names.push_back(s.name);
  std::stable_sort(names.begin(), names.end(), [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  for (const std::string& f : findings(*this)) h += finding_item(f, names);
  h += "</ul>";
  if (since) {
    h += "<p class=\"since\">";
    for (const std::string& line : since_lines(*since, generated_at)) h += esc(line) + "<br>";
    // Only the first lost path is isolated in the lost sentence. The sentence is red when any file
    // was lost and green otherwise.
    std::vector<std::string_view> lost;
    if (!since->lost_paths.empty()) lost.push_back(since->lost_paths.front());
    h += std::string(since->lost.files ? "<strong class=\"lost\">" : "<strong class=\"ok\">") +
         with_names(lost_line(*since), lost) + "</strong></p>\n";
  }
  // Each folder line isolates only its own names, sorted longest first for the same reason as the
  // source names.
  if (std::vector<FolderLine> lines = folder_lines(*this); !lines.empty()) {
    h += "<h2>Whole folders</h2><ul class=\"n\">";
    for (const FolderLine& line : lines) {
      std::vector<std::string_view> folders(line.names.begin(), line.names.end());
      std::stable_sort(folders.begin(), folders.end(),
                       [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
      h += "<li>" + with_names(line.text, folders) + "</li>";
    }
    h += "</ul>";
  }

  // The cloud and failed columns appear only when their totals are nonzero. The header and every
  // row test the same two flags, so cells stay under their headings.
  bool cloud = totals.cloud_only_files > 0;
  bool failed = totals.failed_files > 0;
  h += "<h2>Sources</h2><div class=\"wrap\"><table><tr><th>Source</th><th>Files</th><th>Size</th>"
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
  if (std::string rules = excluded_line(*this); !rules.empty()) h += "<p class=\"small\">" + esc(rules) + "</p>";

  if (!gap_map.empty()) {
    h += "<h2>Gap map</h2><div class=\"wrap\"><table><tr><th>In</th><th>Not in</th><th>Count</th>"
         "<th>In both</th></tr>";
    // The Not in cell is set left by hand because the style right-aligns every cell but the first.
    for (const Gap& g : gap_map)
      h += "<tr>" + td(esc(g.from)) + "<td style=\"text-align:left\">" + esc(g.to) + "</td>" +
           td(thousands(g.only_in_from)) + td(thousands(g.in_both)) + "</tr>";
    h += "</table></div>";
  }
  if (!sample_pairs.empty()) {
    h += "<h2>Sample pairs</h2><ul class=\"n pairs\">";
    // Copies are printed with std::to_string, so they lack the thousands separators the other
    // counts get.
    for (const SamplePair& p : sample_pairs)
      h += "<li>" + std::to_string(p.copies) + " copies, " + gb_text(p.size) + "<br><code>" + esc(p.path_a) +
           "</code> <span class=\"small\">" + esc(p.source_a) + "</span><br><code>" + esc(p.path_b) +
           "</code> <span class=\"small\">" + esc(p.source_b) + "</span></li>";
    h += "</ul>";
  }
  if (!suggestions.empty()) {
    h += "<h2>Suggestions</h2><ol>";
    // Suggestions and notes isolate the same source names as the findings.
    for (const std::string& s : suggestions) h += "<li>" + with_names(s, names) + "</li>";
    h += "</ol>";
  }
  if (!notes.empty()) {
    h += "<h2>Notes</h2><ul class=\"n small\">";
    for (const std::string& n : notes) h += "<li>" + with_names(n, names) + "</li>";
    h += "</ul>";
  }
  if (!unreadable_paths.empty()) {
    h += "<h2>Folders not read</h2><ul class=\"n\">";
    for (const UnreadablePath& u : unreadable_paths)
      h += "<li><code>" + esc(u.path) + "</code> <span class=\"small\">" + esc(u.source) + "</span>: " +
           esc(u.reason) + "</li>";
    // The if's initializer skips this line when unreadable_not_named is zero.
    if (std::uint64_t more = unreadable_not_named(*this)) h += "<li>and " + thousands(more) + " more</li>";
    h += "</ul>";
  }
  // The version texts are escaped because they too can come from a parsed report.
  h += "<p class=\"small\" style=\"margin-top:40px\">Quillmoor " + esc(generator_version) +
       " \xC2\xB7 report schema " + esc(schema_version) + "</p></main></body></html>";
  return h;
}

}  // namespace qm
