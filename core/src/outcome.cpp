/*
 * Outcome::of copies the summary parts of a report and makes the folder and its report.html path
 * valid UTF-8 with text::lossy. to_json writes them all as one compact JSON object in a fixed key
 * order.
 */
#include "qm/outcome.h"

#include "qm/json.h"
#include "qm/path.h"
#include "qm/text.h"

namespace qm {

Outcome Outcome::of(const Report& report, std::string compact, const std::string& folder, double seconds) {
  Outcome o;
  o.headline = qm::headline(report);
  o.kinds = qm::kinds(report);
  o.findings = qm::findings(report);
  o.report = std::move(compact);
  o.folder = text::lossy(folder);
  o.html = text::lossy(path::join(folder, "report.html"));
  o.seconds = seconds;
  return o;
}

std::string Outcome::to_json() const {
  std::string out = "{\"headline\":";
  json::put_string(out, headline);
  out += ",\"kinds\":";
  json::put_string(out, kinds);
  out += ",\"findings\":[";
  for (std::size_t i = 0; i < findings.size(); ++i) {
    if (i) out += ',';
    json::put_string(out, findings[i]);
  }
  out += "],\"report\":";
  // The compact report goes in as it is, so it must already be JSON.
  out += report;
  out += ",\"folder\":";
  json::put_string(out, folder);
  out += ",\"html\":";
  json::put_string(out, html);
  out += ",\"seconds\":";
  json::put_float(out, seconds);
  return out + "}";
}

}  // namespace qm
