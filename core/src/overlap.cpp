// The checks between the sources of one scan: names, places, one inside another.
#include <sys/stat.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "qm/exclude.h"
#include "qm/path.h"
#include "qm/source.h"
#include "qm/text.h"
#include "qm/skip.h"

namespace qm {

namespace {

// Would the walk of `outer`, starting at `base`, ever reach `inner_root`?
// It would not when some folder on the way down is left out by `skip`.
bool walk_reaches(const Source& outer, const std::string& base, const std::string& inner_root,
                  const Exclusions& rules) {
  std::optional<std::string> below = path::strip_prefix(inner_root, base);
  if (!below) return false;
  std::string step_path = base;
  std::uint64_t depth = 0;
  for (const path::Component& part : path::components(*below)) {
    if (part.part != path::Part::normal) continue;
    step_path = path::join(step_path, part.text);
    ++depth;
    struct stat st;
    // A step whose information cannot be read counts as a folder.
    bool is_dir = lstat(step_path.c_str(), &st) != 0 || S_ISDIR(st.st_mode);
    Candidate candidate{text::lossy(part.text), step_path, depth, is_dir};
    if (skip(candidate, outer.kind) != SkipVerdict::keep) return false;
    if (rules.match(part.text, is_dir, [&] { return step_path; }) >= 0) return false;
  }
  return true;
}

// The storage identity of a folder, following links; none when it cannot be read.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool known = false;
  bool operator==(const Identity& o) const { return known && o.known && dev == o.dev && ino == o.ino; }
};

Identity identity(const std::string& p) {
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino, true};
}

std::string words(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out.append(part);
  return out;
}

}  // namespace

Result<void> check_overlap(const std::vector<Source>& sources, const std::vector<ExcludeRule>& exclude) {
  const Exclusions rules = Exclusions::of(exclude);
  for (std::size_t i = 0; i < sources.size(); ++i) {
    std::string name_i = text::lower(sources[i].name);
    for (std::size_t j = 0; j < i; ++j)
      if (text::lower(sources[j].name) == name_i)
        return fail(words({"Two sources are called ", sources[j].name, ". Give one of them another name."}));
  }

  std::vector<std::string> roots;
  roots.reserve(sources.size());
  for (const Source& source : sources) roots.push_back(resolve(source.root));
  // A bind mount shows one folder under two paths that no resolving brings together.
  std::vector<Identity> ids;
  ids.reserve(sources.size());
  for (const std::string& root : roots) ids.push_back(identity(root));

  for (std::size_t b = 0; b < sources.size(); ++b) {
    std::string base = resolve(sources[b].scan_root());
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if (i == b) continue;
      if (path::equal(roots[b], roots[i])) {
        if (b < i) return fail(words({sources[i].name, " is added twice. Remove one."}));
        continue;
      }
      if (ids[b] == ids[i]) {
        if (b < i) return fail(words({sources[i].name, " is the same folder as ", sources[b].name, ". Remove one of them."}));
        continue;
      }
      if (path::starts_with(roots[i], base) && walk_reaches(sources[b], base, roots[i], rules))
        return fail(words({sources[i].name, " is inside ", sources[b].name, ". Remove one of them."}));
    }
  }
  return {};
}

}  // namespace qm
