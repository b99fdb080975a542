// The person's own rules for what a scan leaves out: a folder by its path, or
// a name (of a file or a folder) with * and ? as wildcards, in any letter case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qm/result.h"

namespace qm {

struct ExcludeRule {
  enum class Kind : unsigned char { folder, name };
  Kind kind = Kind::folder;
  std::string rule;  // a folder's resolved path, or a name pattern

  bool operator==(const ExcludeRule&) const = default;
};

std::string_view to_text(ExcludeRule::Kind kind);  // "folder", "name"

// A folder rule for `path`, resolved as a place is (relative to the working
// folder, links followed as far as the path exists). The folder need not
// exist: a drive may be unplugged.
Result<ExcludeRule> folder_rule(std::string_view path);
// A name rule; an empty pattern, or one with "/", gives one sentence.
Result<ExcludeRule> name_rule(std::string_view pattern);

// Whether `name` matches `pattern`: * any run of characters, ? one, letter
// case and Unicode normal form aside.
bool name_matches(std::string_view pattern, std::string_view name);

// The rules made ready for the walk.
struct Exclusions {
  std::vector<ExcludeRule> rules;

  static Exclusions of(std::vector<ExcludeRule> rules);
  bool empty() const { return rules.empty(); }
  // The rule that leaves out the entry `name` at `path` (a folder when
  // `is_dir`), or -1. `path` is asked for only when a folder rule could match.
  template <class PathFn>
  int match(std::string_view name, bool is_dir, PathFn&& path) const {
    if (rules.empty()) return -1;
    // Folding may take ICU: only when a name rule will look at it.
    const std::string key = has_names ? folded_name(name) : std::string();
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const ExcludeRule& r = rules[i];
      if (r.kind == ExcludeRule::Kind::name ? glob(patterns[i], key)
                                            : is_dir && last_names[i] == name && path() == r.rule)
        return static_cast<int>(i);
    }
    return -1;
  }
  // Whether the file at `path`, of a place whose root is `root`, lies in what
  // the rules leave out (a folder rule's folder, or a path component below
  // the root that a name rule matches).
  bool leaves_out(std::string_view root, std::string_view path) const;

 private:
  std::vector<std::string> patterns;    // per name rule: its pattern folded
  std::vector<std::string> last_names;  // per folder rule: its last name
  bool has_names = false;               // any name rule
  static std::string folded_name(std::string_view name);
  static bool glob(std::string_view pattern, std::string_view name);
};

}  // namespace qm
