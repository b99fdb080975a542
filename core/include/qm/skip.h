// The skip rules: which entries of a source the walk leaves out, and why.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qm/function_ref.h"
#include "qm/source.h"

namespace qm {

struct Candidate {
  std::string name;  // last component as text
  std::string path;
  std::uint64_t depth = 0;
  bool is_dir = false;
};

enum class SkipVerdict : std::uint8_t { keep, ignore, junk, software, code_project, photos_library };

// The verdict on an entry known by its path; markers inside it are looked up by path.
SkipVerdict skip(const Candidate& candidate, SourceKind kind);

// What a name inside the directory being judged is, links followed.
enum class Inside : std::uint8_t { missing, file, folder, other };

// What the rules ask about a directory beyond its name, answered by the
// caller (the walk answers from its open folders): is it dataless, and what
// is `marker` inside it.
struct SkipProbe {
  FunctionRef<bool()> dataless;
  FunctionRef<Inside(const char* marker)> inside;
};

// The same rules for the entry `name` at `depth` below the scan root. Names
// are only compared with ASCII texts, so the raw bytes of a name give the
// same verdict as its lossy text.
SkipVerdict skip(std::string_view name, std::uint64_t depth, bool is_dir, SourceKind kind, const SkipProbe& probe);

// An iCloud placeholder, ".NAME.icloud", standing for the file NAME not downloaded.
bool is_placeholder_name(std::string_view name);

// A folder with a package's extension is listed as one file; for some types
// only when one of their marker names lies inside. The markers of the type of
// `name` (none needed when empty); nullopt when its extension is no package's.
std::optional<std::span<const char* const>> package_markers(std::string_view name);

// A file inside a package that is no part of its content (Finder's view
// settings): left out of the package's size by the walk and of its hash by
// the read alike, or the two would disagree and the read would fail.
bool package_ignores(std::string_view name);

}  // namespace qm
