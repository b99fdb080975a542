// The two URL schemes of the window: "qm" serves the built-in page files,
// "qm-file" serves the local files a scan allowed (photo thumbnails). The
// decisions are plain functions so they can be tested without a window.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "qm/result.h"

namespace qm::app {

inline constexpr std::string_view page_origin = "qm://app/";
inline constexpr std::string_view file_origin = "qm-file://localhost";

// The media type for a file name, by its extension (any case);
// "application/octet-stream" when the extension is unknown.
std::string_view content_type(std::string_view name);

// The local-file URL of `path`: every byte outside [A-Za-z0-9/._~-]
// percent-encoded with upper-case hex digits.
std::string file_url(std::string_view path);

// `s` with its %XX escapes decoded; none when an escape is malformed or
// decodes to a NUL byte.
std::optional<std::string> percent_decode(std::string_view s);

// The name of the built-in page file that `uri` asks for ("index.html" for
// the bare origin); none when the URI is not on the page's origin, or names
// a parent, a hidden or an empty component.
std::optional<std::string> page_file(std::string_view uri);

// The canonical paths of the files the page may load. Filled from any thread.
struct AllowList {
  std::mutex lock;
  std::set<std::string> files;
  // The page knows a path that is not UTF-8 only by its text (U+FFFD for the
  // bytes that are not): that text, and the canonical paths it stands for.
  std::map<std::string, std::set<std::string>> texts;

  // Adds the canonical form of `path`; a path that cannot be canonicalized
  // is left out. The empty path forgets every file allowed so far.
  void allow(const std::string& path);
  bool allows(const std::string& canonical);
  // The canonical path of the allowed file whose text is `text`; none when
  // no file has it, or more than one (names that look alike on the page).
  std::optional<std::string> by_text(const std::string& text);
};

// An allowed local file, opened for reading.
struct LocalFile {
  int fd = -1;  // owned by the caller
  std::string path;
  std::string_view type;
  std::uint64_t size = 0;
};

// Opens the file that a local-file URL names, when the allow list holds its
// canonical path and it is still a regular file; otherwise the reason.
Result<LocalFile> open_local_file(std::string_view uri, AllowList& allowed);

}  // namespace qm::app
