// The walk of one source: its folders in depth-first order, the files they
// list handed on one by one.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "qm/exclude.h"
#include "qm/file_kind.h"
#include "qm/function_ref.h"
#include "qm/platform.h"
#include "qm/skip.h"
#include "qm/source.h"

namespace qm {

inline std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// One listed file as the walk hands it on; `path` is the walk's only copy
// of it, for the receiver to keep.
struct WalkedFile {
  std::string path;
  std::uint64_t size = 0;
  // The file's st_dev and st_ino from the walk's own look at it; a package's
  // are its folder's. Both 0 when the walk did not look (an iCloud placeholder).
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // Its modification and status-change times, in nanoseconds since 1970.
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  FileKind kind = FileKind::other;
  bool cloud_only = false;
  bool package = false;
};

// A path the walk could not read, with the system's reason (an errno value).
struct Unreadable {
  std::string path;
  int error = 0;
};

// The unreadable paths a walk keeps by name; `unreadable` counts them all.
inline constexpr std::size_t kept_unreadable = 10;

struct WalkStats {
  std::vector<std::string> code_projects;
  std::vector<std::string> photo_libraries;
  std::uint64_t sidecars = 0;
  std::uint64_t empty = 0;
  std::uint64_t junk = 0;
  std::uint64_t software_folders = 0;
  std::uint64_t unreadable = 0;
  std::vector<Unreadable> unreadable_paths;  // the first kept_unreadable, in walk order
  // Folders left out because they are Quillmoor's own (see LeaveOut).
  std::uint64_t left_out = 0;
  // Per rule of the person's (LeaveOut::rules), the entries it left out.
  std::vector<std::uint64_t> excluded;
};

// Folders no walk enters wherever they lie in a source: Quillmoor's own data
// folder. A folder is matched by its name first, so that other folders cost no
// extra look, then by device and inode: another folder of that name is walked,
// and ours is left out also where a link or bind mount above it shows it under
// another path.
// Besides, the person's own rules: folders and names never walked.
struct LeaveOut {
  std::vector<std::string> names;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ids;  // st_dev, st_ino
  Exclusions rules;

  // The folders of `paths` that exist, links followed; the rest are ignored.
  static LeaveOut of(const std::vector<std::string>& paths, std::vector<ExcludeRule> rules = {});
  bool empty() const { return ids.empty() && rules.empty(); }
};

// A file as the walk lists it, long before the list is handed on.
struct Listed {
  std::uint64_t size = 0;
  std::uint64_t device = 0;  // both 0 when the walk did not look
  std::uint64_t inode = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool cloud_only = false;
  bool package = false;
  bool linked = false;  // it has more than one name (or is a folder)
};

// The files a walk has listed so far, by their place in the order `take`
// will get them.
struct ListedFiles {
  FunctionRef<Listed(std::size_t index)> at;
  FunctionRef<std::string(std::size_t index)> path;
};
using ListedFn = FunctionRef<void(std::size_t index, const ListedFiles& files)>;

// Where the walk hands its files, once every folder is listed: `expect` hears
// how many there are, so a list can be grown once to its final size; then
// `take` gets each file in listing order. `listed`, when given, hears of
// each file at once, on the walking thread.
struct WalkSink {
  FunctionRef<void(std::size_t count)> expect;
  FunctionRef<void(WalkedFile&& file)> take;
  const ListedFn* listed = nullptr;
};

// Called with the number of files listed so far, at every multiple of 1000.
using WalkProgress = std::function<void(std::uint64_t)>;

WalkStats walk(const Source& source, const std::atomic<bool>& stop, const WalkProgress& progress,
               const WalkSink& sink, const LeaveOut* leave_out = nullptr);

// The walk with its files appended to `list` as the records `make` makes of
// them (Record make(WalkedFile&&)), the list grown once.
// Its pages are made present a stretch at a time, just ahead of the records,
// while the walk frees what it handed on.
template <class Record, class Make>
WalkStats walk_into(const Source& source, const std::atomic<bool>& stop, const WalkProgress& progress,
                    std::vector<Record>& list, Make&& make, const ListedFn* listed = nullptr,
                    const LeaveOut* leave_out = nullptr) {
  static constexpr std::size_t stretch = 4096;
  auto expect = [&list](std::size_t count) { list.reserve(list.size() + count); };
  auto take = [&list, &make](WalkedFile&& file) {
    std::size_t at = list.size();
    if (at % stretch == 0) platform::prefault(list.data() + at, std::min(stretch, list.capacity() - at) * sizeof(Record));
    list.push_back(make(std::move(file)));
  };
  return walk(source, stop, progress, WalkSink{expect, take, listed}, leave_out);
}

}  // namespace qm
