// qm compare OLD NEW [--json]: what changed between two kept scans.
#include <string>
#include <string_view>

#include "commands.h"
#include "qm/catalogue.h"
#include "qm/compare.h"
#include "qm/report.h"
#include "qm/text.h"

namespace qm::cli {

// Parses arguments: after "--" even "-x" counts as a folder, and a lone "-" always does; a third
// folder is rejected at once.
int compare(Args args) {
  std::vector<std::string_view> folders;
  bool json = false, options_done = false;
  for (std::string_view a : args) {
    if (!options_done && a == "--") options_done = true;
    else if (!options_done && a == "--json") json = true;
    else if (!options_done && a.starts_with("-") && a.size() > 1)
      return usage_error("qm compare has no option " + std::string(a) + ".");
    else if (folders.size() == 2)
      return usage_error("qm compare takes two scan folders, the earlier first.");
    else
      folders.push_back(a);
  }
  if (folders.size() != 2) return usage_error("qm compare needs two scan folders, the earlier first.");

  const std::string before_folder(folders[0]), now_folder(folders[1]);
  const CompareKey key = CompareKey::random();
  Result<Listing> before = read_listing(before_folder, key);
  if (!before) return failed(before.error());
  Result<Listing> now = read_listing(now_folder, key);
  if (!now) return failed(now.error());
  // The callback turns file ids into paths from the earlier scan's catalogue; if that read fails
  // it gives no paths, and the command goes on.
  SinceReport since = compare_listings(*before, *now, [&](const std::vector<std::uint32_t>& ids) {
    Result<std::vector<std::string>> paths = catalogue::read_paths(before_folder, ids);
    return paths ? *paths : std::vector<std::string>();
  });
  // These are warnings on stderr only: the report is still written and they never change the exit
  // status.
  if (!before->has_stat || !now->has_stat) say(compared_without_times);
  if (since.places.empty()) say("The two scans have no place in common, so nothing was compared.");

  if (json) {
    std::string line = since_json(since) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
  } else {
    std::string out;
    for (const std::string& s : since_lines(since, now->generated_at)) out += text::for_terminal(s) + "\n";
    out += text::for_terminal(lost_line(since)) + "\n";
    // Index 0 is skipped; each later lost path goes on its own line, indented under the lost line.
    for (std::size_t i = 1; i < since.lost_paths.size(); ++i) out += "  " + text::for_terminal(since.lost_paths[i]) + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  // Returns 0, or 1 when something written to standard output was lost.
  return finish_output();
}

}  // namespace qm::cli
