// report.md.
#include "qm/report.h"

namespace qm {

// Builds the Markdown report in a fixed section order, taking every sentence and number format
// from the shared helpers. Sections with nothing to show are left out whole: since, whole folders,
// gap map, sample pairs, suggestions, notes and folders not read.
std::string Report::to_markdown() const {
  std::string md = "# Quillmoor scan\n\n";
  md += generated_at + ". Nothing was written to any source.\n\n";
  md += "**" + headline(*this) + "**\n\n";
  md += kinds(*this) + "\n\n";
  for (const std::string& f : findings(*this)) md += "- " + f + "\n";
  md += "\n";
  // Written only when an earlier scan was compared. generated_at is passed so that the date of the
  // last scan drops its year when both share one.
  if (since) {
    for (const std::string& line : since_lines(*since, generated_at)) md += line + "\n";
    md += "**" + lost_line(*since) + "**\n\n";
  }
  // folder_lines already orders these lines by the bytes they free or hold, largest first.
  if (std::vector<FolderLine> lines = folder_lines(*this); !lines.empty()) {
    md += "## Whole folders\n\n";
    for (const FolderLine& line : lines) md += "- " + line.text + "\n";
    md += "\n";
  }

  md += "## Sources\n\n";
  md += "| Source | Kind | Files | Size | Photos | Videos | Documents | Other | Doubled | One copy | Cloud only | Failed |\n";
  md += "|:---|:---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
  for (const SourceReport& s : sources) {
    md += "| " + s.name + " | " + s.kind;
    // Count cells are grouped by thousands, so 1234567 becomes 1,234,567. Size goes through
    // gb_text, so its unit can differ from row to row.
    for (const std::string& cell :
         {thousands(s.files), gb_text(s.bytes), thousands(s.photos), thousands(s.videos),
          thousands(s.documents), thousands(s.other), thousands(s.duplicates), thousands(s.single_copy),
          thousands(s.cloud_only), thousands(s.failed)})
      md += " | " + cell;
    md += " |\n";
  }
  md += "\n";
  if (std::string rules = excluded_line(*this); !rules.empty()) md += rules + "\n\n";

  md += "## Doubled\n\n";
  // Uses "set" only when there is exactly one group; zero takes "sets".
  md += thousands(duplicates.groups) + (duplicates.groups == 1 ? " set" : " sets") + " of identical files, " +
        thousands(duplicates.cross_source_groups) + " across sources. " + doubled_line(*this) + "\n\n";

  md += "## One copy only\n\n";
  md += thousands(single_copy.files) + (single_copy.files == 1 ? " file exists" : " files exist") +
        " in one place only, taking " + gb_text(single_copy.bytes) + ".\n\n";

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
    for (std::size_t i = 0; i < suggestions.size(); ++i)
      md += std::to_string(i + 1) + ". " + suggestions[i] + "\n";
    md += "\n";
  }
  if (!notes.empty()) {
    md += "## Notes\n\n";
    for (const std::string& n : notes) md += "- " + n + "\n";
  }
  if (!unreadable_paths.empty()) {
    // Notes ends without a blank line, so one is added here only when Notes was written.
    md += notes.empty() ? "" : "\n";
    md += "## Folders not read\n\n";
    for (const UnreadablePath& u : unreadable_paths) md += "- `" + u.path + "` (" + u.source + "): " + u.reason + "\n";
    // Adds a line only when the sources counted more unreadable folders than are named; a count of
    // zero skips it.
    if (std::uint64_t more = unreadable_not_named(*this)) md += "- and " + thousands(more) + " more\n";
  }
  return md;
}

}  // namespace qm
