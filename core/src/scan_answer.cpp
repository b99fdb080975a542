/*
 * Turns a finished scan's Report into the JSON answer the caller shows. outcome_json first asks
 * the report for its compact JSON, and passes back its failure without building anything.
 * Otherwise Outcome::of gathers the headline, kinds, findings, folder lines and the optional since
 * section. to_json then writes them all, with the compact report embedded unchanged.
 */
#include "qm/scan_answer.h"

#include "qm/json.h"
#include "qm/path.h"
#include "qm/scan_outputs.h"
#include "qm/text.h"

namespace qm {

Outcome Outcome::of(const Report& report, std::string compact, const std::string& folder, double seconds) {
  Outcome o;
  o.headline = qm::headline(report);
  o.kinds = qm::kinds(report);
  o.findings = qm::findings(report);
  o.folders = folder_lines(report);
  // Only the first shown_folder_lines folder lines are kept, and folders_more counts the rest: 12
  // lines with a limit of 10 keep 10 and give 2.
  if (o.folders.size() > shown_folder_lines) {
    o.folders_more = o.folders.size() - shown_folder_lines;
    o.folders.resize(shown_folder_lines);
  }
  if (report.since) {
    Since since;
    since.lines = since_lines(*report.since, report.generated_at);
    since.lost = lost_line(*report.since);
    since.lost_any = report.since->lost.files != 0;
    if (since.lost_any && !report.since->lost_paths.empty()) {
      since.names = {report.since->lost_paths.front()};
      since.path = lost_folder(report.since->lost_paths.front());
      // at counts every folder line before the cut, so it points just past all of them.
      since.at = folder_lines(report).size();
    }
    o.since = std::move(since);
  }
  o.report = std::move(compact);
  o.folder = text::lossy(folder);
  o.html = text::lossy(path::join(folder, report_html_file));
  o.seconds = seconds;
  return o;
}

std::string Outcome::to_json() const {
  json::Writer w;
  w.begin_object();
  w.key("headline").text(headline);
  w.key("kinds").text(kinds);
  w.key("findings").texts(findings);
  w.key("folders").begin_list();
  for (std::size_t i = 0; i < folders.size(); ++i) {
    w.begin_object();
    w.key("text").text(folders[i].text);
    w.key("names").texts(folders[i].names);
    w.key("path").text(folders[i].path);
    // at is each line's position in the kept list.
    w.key("at").count(i);
    w.end_object();
  }
  w.end_list();
  w.key("folders_more").count(folders_more);
  w.key("since");
  if (!since) {
    w.null();
  } else {
    w.begin_object();
    w.key("lines").texts(since->lines);
    w.key("lost").text(since->lost);
    w.key("lost_any").flag(since->lost_any);
    w.key("names").texts(since->names);
    w.key("path").text(since->path);
    // at is written only when a lost folder path was set.
    if (!since->path.empty()) w.key("at").count(since->at);
    w.end_object();
  }
  // The compact report is already JSON, so it goes in raw rather than as a quoted string.
  w.key("report").raw(report);
  w.key("folder").text(folder);
  w.key("html").text(html);
  w.key("seconds").number(seconds);
  w.end_object();
  return w.take();
}

// A lost path with no parent gives an empty folder.
std::string lost_folder(std::string_view lost_path) { return path::parent(lost_path).value_or(""); }

Result<std::string> outcome_json(const Report& report, const std::string& folder, double seconds) {
  Result<std::string> compact = report.to_compact_json();
  if (!compact) return fail(compact.error());
  return Outcome::of(report, std::move(*compact), folder, seconds).to_json();
}

}  // namespace qm
