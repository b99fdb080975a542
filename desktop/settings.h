// The window's settings, kept across starts in settings.json in Quillmoor's
// data folder: today the person's rules for what a scan skips.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qm/exclude.h"
#include "qm/result.h"

namespace qm::app {

inline constexpr const char* settings_file = "settings.json";

// The rules kept in the data folder `data`: none when the file is missing;
// none and a sentence (`problem`) when it cannot be read or is damaged.
struct Skipped {
  std::vector<ExcludeRule> rules;
  std::string problem;
};
Skipped read_skipped(const std::string& data);

// Replaces the kept rules, atomically: the file is written beside, then
// renamed over the old one. The folder is made, for this user alone, when missing.
Result<void> write_skipped(const std::string& data, const std::vector<ExcludeRule>& rules);

// The rules a page sent ({"rule", "kind"} objects), each checked: a folder
// must be a full path, a name one name. Repeats are dropped.
Result<std::vector<ExcludeRule>> rules_from(const nlohmann::json& list, std::string_view what);

// {"rules": [...], "problem": null | sentence}: the answer of skipped and set_skipped.
std::string skipped_json(const Skipped& skipped);

}  // namespace qm::app
