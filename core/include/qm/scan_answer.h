// What a finished scan answers, to the window and to `qm scan --json`.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qm/report.h"
#include "qm/result.h"

namespace qm {

// The folder the window may show for a lost file: the folder `lost_path` lies in.
std::string lost_folder(std::string_view lost_path);

// The whole-folder entries the window shows.
inline constexpr std::size_t shown_folder_lines = 5;

// Its sentences, the report's compact JSON text, the scan folder, its
// report.html and the seconds the scan took.
struct Outcome {
  std::string headline;
  std::string kinds;
  std::vector<std::string> findings;
  // The largest whole-folder entries, each with its place among all the
  // report's (`at`), and how many more the report holds.
  std::vector<FolderLine> folders;
  std::uint64_t folders_more = 0;
  // The comparison with the last scan, in words; none when there was none.
  struct Since {
    std::vector<std::string> lines;
    std::string lost;
    bool lost_any = false;
    std::vector<std::string> names;  // the paths the texts hold
    std::string path;                // the folder of the first lost file; empty: none
    std::uint64_t at = 0;            // its place after the report's whole-folder entries
  };
  std::optional<Since> since;
  std::string report;
  std::string folder;
  std::string html;
  double seconds = 0;

  // `folder` is the scan folder's path as bytes; the texts are made from it.
  static Outcome of(const Report& report, std::string compact, const std::string& folder, double seconds);
  std::string to_json() const;
};

// The compact JSON of the outcome of a scan whose report is `report`, written
// into the scan folder `folder` in `seconds`: the answer of the window's
// start_scan and the line of `qm scan --json`.
Result<std::string> outcome_json(const Report& report, const std::string& folder, double seconds);

}  // namespace qm
