// Whole folders: folders that are copies of other folders, folders whose
// files all lie inside another folder, and folders with no copy anywhere.
// Pure: computed from the scan's file table alone.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "qm/scanned_file.h"

namespace qm {

struct FolderCopy {
  // same: copy holds the same contents as `of`, the same number of times.
  // inside: every file of copy has a copy inside `of` (disjoint folders).
  enum class Kind { same, inside };
  Kind kind;
  std::uint32_t copy_source;
  std::string copy_path;
  std::uint32_t of_source;
  std::string of_path;
  std::uint64_t files, bytes;  // the copy folder's listed files and their sizes
  std::uint64_t freed_bytes;   // what removing the copy folder would free
};

// A folder whose every file exists there only.
struct SingleCopyFolder {
  std::uint32_t source;
  std::string path;
  std::uint64_t files, bytes;
};

struct WholeFolders {
  std::vector<FolderCopy> copies;               // most freed first, then largest, then path
  std::vector<SingleCopyFolder> single_copy;    // largest first
};

// `groups` are positions into `files`; `roots` the sources' roots by source
// id; `extra_bytes` per group as measure_storage gives it (empty: every
// extra copy takes its full size). Only topmost entries are given.
WholeFolders whole_folders(const std::vector<ScannedFile>& files,
                           const std::vector<std::vector<std::uint32_t>>& groups,
                           std::span<const std::string> roots, std::span<const std::uint64_t> extra_bytes);

}  // namespace qm
