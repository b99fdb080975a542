// Small helpers shared by the tests: temporary trees, files, and running qm.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qm/scanned_file.h"
#include "qm/source.h"

namespace qm::test {

// A temporary folder, removed with everything in it (permissions restored) at the end.
struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& rel) const { return path + "/" + rel; }
};

// Writes `content` to `file`, creating parent folders.
void write_file(const std::string& file, const std::string& content);
void make_dirs(const std::string& dir);
std::string read_file(const std::string& file);
// `path` kept until the tests end, for a record made by hand.
PathText kept_path(std::string_view path);

// `levels` folders "d" one inside the next below `base`, made relative to open
// folders (one call each, not one per level of every prefix); gives the deepest.
std::string deep_chain(const std::string& base, int levels);

// Runs `fn` on a thread of its own with a stack of `bytes` (macOS gives
// secondary threads 512 KB) and waits for it to end.
void on_small_stack(std::size_t bytes, const std::function<void()>& fn);

// Sets an environment variable for the life of the object (nullopt unsets it).
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
};

struct Run {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the built qm with `args`; `env` entries replace (or, with no value, remove)
// variables of this process's environment.
Run run_qm(const std::vector<std::string>& args,
           const std::map<std::string, std::optional<std::string>>& env = {});

bool running_as_root();

// The sources at `paths`, as the scan is given them (ids in order, names from
// the paths); throws with the sentence when one cannot be made.
std::vector<Source> sources_at(const std::vector<std::string>& paths);

// Runs `body` where file permissions hold. Root passes every permission check,
// so then `body` runs in a child process that has become the user `nobody`
// (no groups) and the child's GoogleTest results are reported here; otherwise
// it runs here. Files the child makes belong to that user, so their owner's
// view (O_NOATIME allowed, chmod honoured) is the one it sees.
void without_root(const std::function<void()>& body);

// Gives `path` and everything below it to the user `without_root` runs as, so a
// tree made beforehand can be used there. Does nothing when not root.
void give_to_unprivileged(const std::string& path);

}  // namespace qm::test
