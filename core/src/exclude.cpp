// The person's rules for what a scan leaves out.
#include "qm/exclude.h"

#include "qm/path.h"
#include "qm/source.h"
#include "qm/text.h"

namespace qm {

std::string_view to_text(ExcludeRule::Kind kind) { return kind == ExcludeRule::Kind::folder ? "folder" : "name"; }

Result<ExcludeRule> folder_rule(std::string_view path) {
  // Both empty paths and paths with a NUL byte are rejected before resolving, so every folder rule
  // holds a resolved path that leaves_out can compare by prefix.
  if (path.empty()) return fail("A folder to skip needs a path.");
  if (path.find('\0') != std::string_view::npos) return fail("A folder to skip cannot hold a NUL byte.");
  return ExcludeRule{ExcludeRule::Kind::folder, resolve(path)};
}

Result<ExcludeRule> name_rule(std::string_view pattern) {
  if (pattern.empty()) return fail("A name to skip cannot be empty.");
  // leaves_out tests name patterns against one path component at a time, so a pattern holding /
  // could never match anything.
  if (pattern.find('/') != std::string_view::npos)
    return fail("A name to skip is one name, without /: " + text::lossy(pattern) + " is a path.");
  if (pattern.find('\0') != std::string_view::npos) return fail("A name to skip cannot hold a NUL byte.");
  return ExcludeRule{ExcludeRule::Kind::name, std::string(pattern)};
}

std::string Exclusions::folded_name(std::string_view name) { return text::folded(name); }

// * and ? over code points; the classic two-pointer match with one star to
// go back to, linear in practice and never exponential.
bool Exclusions::glob(std::string_view pattern, std::string_view name) {
  // star is the pattern position just after the last * seen, and resume is the name position that
  // star currently absorbs up to; npos means no star yet, so any mismatch fails at once.
  std::size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = ++p;
      resume = n;
      continue;
    }
    if (p < pattern.size()) {
      const text::CodePoint pc = text::next_code_point(pattern, p);
      const text::CodePoint nc = text::next_code_point(name, n);
      if (pc.c == U'?' || pc.c == nc.c) {
        p = pc.end;
        n = nc.end;
        continue;
      }
    }
    // On a mismatch the last star swallows one more code point of the name and the rest of the
    // pattern is tried again from there: pattern "*b" on "ab" first fails 'b' against 'a', then
    // retries with the star taking "a" and matches.
    if (star == std::string_view::npos) return false;
    p = star;
    resume = text::next_code_point(name, resume).end;
    n = resume;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool name_matches(std::string_view pattern, std::string_view name) {
  return Exclusions::of({ExcludeRule{ExcludeRule::Kind::name, std::string(pattern)}}).match(name, false, [] {
    return std::string();
  }) == 0;
}

Exclusions Exclusions::of(std::vector<ExcludeRule> rules) {
  Exclusions out;
  out.rules = std::move(rules);
  for (const ExcludeRule& r : out.rules) {
    out.has_names = out.has_names || r.kind == ExcludeRule::Kind::name;
    // patterns and last_names stay parallel to rules, one entry per rule with an empty string for
    // the other kind, so index i fits all three; name patterns are folded once here rather than on
    // every match.
    out.patterns.push_back(r.kind == ExcludeRule::Kind::name ? folded_name(r.rule) : std::string());
    out.last_names.push_back(r.kind == ExcludeRule::Kind::folder ? std::string(path::file_name(r.rule).value_or(""))
                                                                 : std::string());
  }
  return out;
}

bool Exclusions::leaves_out(std::string_view root, std::string_view path) const {
  for (const ExcludeRule& r : rules)
    if (r.kind == ExcludeRule::Kind::folder && path::starts_with(path, r.rule) && !path::starts_with(root, r.rule))
      return true;
  std::optional<std::string> below = path::strip_prefix(path, root);
  // Paths outside the root get no name test at all.
  if (!below) return false;
  for (const path::Component& part : path::components(*below))
    if (part.part == path::Part::normal)
      for (std::size_t i = 0; i < rules.size(); ++i)
        if (rules[i].kind == ExcludeRule::Kind::name && glob(patterns[i], folded_name(part.text))) return true;
  return false;
}

}  // namespace qm
