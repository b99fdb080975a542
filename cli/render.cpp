// qm render FILE|SCAN_FOLDER [--format json|md|html|sentences]: a report.json rendered again.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "commands.h"
#include "qm/json.h"
#include "qm/path.h"
#include "qm/report.h"
#include "qm/scan_outputs.h"
#include "qm/text.h"

namespace qm::cli {

namespace {

// Builds the sentences format: one line of JSON with headline, kinds and findings, ended by a
// newline, as a Result so it fits the format choice below.
Result<std::string> sentences_line(const Report& report) {
  json::Writer w;
  w.begin_object();
  w.key("headline").text(headline(report));
  w.key("kinds").text(kinds(report));
  w.key("findings").texts(findings(report));
  w.end_object();
  return w.take() + "\n";
}

}  // namespace

int render(Args args) {
  std::string_view file;
  std::string_view format = "md";
  bool have_file = false;
  bool options_done = false;
  // Options and the file may come in any order; after -- every argument is taken as the file.
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (options_done) {
      if (have_file) return usage_error("qm render takes one file.");
      file = a;
      have_file = true;
    } else if (a == "--") {
      options_done = true;
    } else if (a == "--format") {
      if (i + 1 == args.size()) return usage_error("--format needs a value after it.");
      format = args[++i];
    } else if (a.starts_with("--format=")) {
      format = a.substr(9);
    } else if (!have_file && !(a.starts_with("-") && a.size() > 1)) {
      file = a;
      have_file = true;
    } else if (have_file && !a.starts_with("-")) {
      return usage_error("qm render takes one file.");
    } else {
      return usage_error("qm render has no option " + std::string(a) + ".");
    }
  }
  if (!have_file) return usage_error("qm render needs the report.json to read.");
  if (format != "json" && format != "md" && format != "html" && format != "sentences")
    return usage_error("--format needs json, md, html or sentences, not " + std::string(format) + ".");

  // A scan folder stands for its report.json.
  std::string path(file);
  std::error_code ec;
  // If the check fails, ec holds the error and is_directory returns false, so the path is used as
  // given and any failure shows up when it is read.
  if (std::filesystem::is_directory(path, ec)) path = path::join(path, report_json_file);
  // Only a regular file of a report's size: never a pipe or a device without end.
  Result<std::string> text = read_report_file(path);
  if (!text) return failed("Quillmoor cannot read " + path + ": " + text.error() + ".");
  Result<Report> report = parse_report(*text);
  if (!report) return failed(report.error());

  // The HTML and Markdown texts are wrapped in a Result so all four branches have one type; md is
  // the default chosen above.
  Result<std::string> out = format == "json"        ? report->to_json()
                            : format == "sentences" ? sentences_line(*report)
                            : format == "html"      ? Result<std::string>(report->to_html())
                                                    : Result<std::string>(report->to_markdown());
  if (!out) return failed(out.error());
  std::fwrite(out->data(), 1, out->size(), stdout);
  return finish_output();
}

}  // namespace qm::cli
