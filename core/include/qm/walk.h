// The walk of one source, its skip rules, and the kind of a file.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qm/source.h"

namespace qm {

enum class FileKind : std::uint8_t { photo, video, document, other };

std::string_view to_text(FileKind kind);  // "photo", "video", "document", "other"

// The kind of a file from its extension (possibly empty).
FileKind file_kind(std::string_view extension);

struct FileEntry {
  std::string path;
  std::uint64_t source_id = 0;
  std::uint64_t size = 0;
  bool cloud_only = false;
  bool package = false;
  FileKind kind = FileKind::other;
};

struct WalkStats {
  std::vector<std::string> code_projects;
  std::vector<std::string> photo_libraries;
  std::uint64_t sidecars = 0;
  std::uint64_t empty = 0;
  std::uint64_t junk = 0;
  std::uint64_t software_folders = 0;
  std::uint64_t unreadable = 0;
};

struct Candidate {
  std::string name;  // last component as text
  std::string path;
  std::uint64_t depth = 0;
  bool is_dir = false;
};

enum class SkipVerdict : std::uint8_t { keep, ignore, junk, software, code_project, photos_library };

SkipVerdict skip(const Candidate& candidate, SourceKind kind);

struct WalkResult {
  std::vector<FileEntry> entries;
  WalkStats stats;
};

// Called with the number of entries listed so far, at every multiple of 1000.
using WalkProgress = std::function<void(std::uint64_t)>;

WalkResult walk(const Source& source, const std::atomic<bool>& stop, const WalkProgress& progress);

// The same walk, its files made straight into the scan's records (appended to
// `files`, with source_id the source's id), so that a scan of millions of
// files never holds two lists of them at once. Returns the statistics.
struct ScannedFile;  // qm/scanned_file.h
WalkStats walk_into(const Source& source, const std::atomic<bool>& stop, const WalkProgress& progress,
                    std::vector<ScannedFile>& files);

}  // namespace qm
