// qm scans: the scan folders kept in Quillmoor's data folder, newest first.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "commands.h"
#include "qm/path.h"
#include "qm/report.h"
#include "qm/scan_outputs.h"
#include "qm/text.h"

namespace qm::cli {

namespace {

std::string counted(std::uint64_t n, const char* one, const char* many) {
  return thousands(n) + " " + (n == 1 ? one : many);
}

// "2 sources, 1,234 files, 56 extra copies", or why the report cannot be read.
// A folder whose catalogue does not agree with its report.json was not written
// to the end (a full disk, a killed process) and is marked as incomplete.
std::string what_it_holds(const std::string& folder) {
  std::string json_path = path::join(folder, report_json_file);
  Result<std::string> text = read_report_file(json_path);
  if (!text) return "report.json cannot be read: " + text.error();
  Result<Report> report = parse_report(*text);
  if (!report) return "report.json cannot be read: " + report.error();
  std::string counts = counted(report->sources.size(), "source", "sources") + ", " +
                       counted(report->totals.files, "file", "files") + ", " +
                       counted(report->duplicates.extra_copies, "extra copy", "extra copies");
  if (!scan_complete(folder, *text, report->totals.files)) return "incomplete, writing it did not finish: " + counts;
  return counts;
}

}  // namespace

int scans(Args args) {
  if (!args.empty()) return usage_error("qm scans takes no arguments, not " + std::string(args[0]) + ".");
  Result<std::string> root = scans_folder();
  if (!root) {
    std::fprintf(stderr, "%s\n", text::for_terminal(root.error()).c_str());
    return 1;
  }

  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(*root, ec);
  if (ec == std::errc::no_such_file_or_directory) {
    std::printf("No scans yet in %s.\n", text::for_terminal(*root).c_str());
    return finish_output();
  }
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code kind_ec;
    if (it->is_directory(kind_ec)) names.push_back(it->path().filename().string());
  }
  if (ec) {
    std::fprintf(stderr, "Quillmoor cannot list %s: %s\n", text::for_terminal(*root).c_str(), ec.message().c_str());
    return 1;
  }
  if (names.empty()) std::printf("No scans yet in %s.\n", text::for_terminal(*root).c_str());

  // Folders are named after the report's time, so the names sort by age.
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return newer_scan_name(a, b); });
  for (const std::string& name : names) {
    std::string folder = path::join(*root, name);
    // A data folder's path may hold control characters: shown escaped, one line a scan.
    std::string line = text::for_terminal(name + "  " + what_it_holds(folder) + "  " +
                                          path::join(folder, report_html_file)) + "\n";
    std::fputs(line.c_str(), stdout);
  }
  return finish_output();
}

}  // namespace qm::cli
