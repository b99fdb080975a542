/*
 * Sorts a file extension into photo, video, document or other by a case-insensitive look-up in a
 * fixed table of known extensions, and gives each kind's word for display. The look-up runs once
 * per listed file, so it lower-cases into a stack buffer and scans the table linearly.
 */
#include "qm/file_kind.h"

#include <cstddef>

namespace qm {

std::string_view to_text(FileKind kind) {
  // The array is indexed by the kind's numeric value, so its words must stay in the same order as
  // the FileKind enumerators.
  static constexpr std::string_view texts[] = {"photo", "video", "document", "other"};
  return texts[static_cast<int>(kind)];
}

namespace {

struct KnownExtension {
  std::string_view ext;
  FileKind kind;
};

constexpr KnownExtension known_extensions[] = {
    {"jpg", FileKind::photo},      {"jpeg", FileKind::photo},     {"jpe", FileKind::photo},
    {"heic", FileKind::photo},     {"heif", FileKind::photo},     {"hif", FileKind::photo},
    {"png", FileKind::photo},      {"gif", FileKind::photo},      {"tif", FileKind::photo},
    {"tiff", FileKind::photo},     {"webp", FileKind::photo},     {"avif", FileKind::photo},
    {"bmp", FileKind::photo},      {"dng", FileKind::photo},      {"cr2", FileKind::photo},
    {"cr3", FileKind::photo},      {"nef", FileKind::photo},      {"arw", FileKind::photo},
    {"orf", FileKind::photo},      {"rw2", FileKind::photo},      {"raf", FileKind::photo},
    {"pef", FileKind::photo},      {"srw", FileKind::photo},      {"jp2", FileKind::photo},
    {"psd", FileKind::photo},
    {"mov", FileKind::video},      {"mp4", FileKind::video},      {"m4v", FileKind::video},
    {"avi", FileKind::video},      {"mkv", FileKind::video},      {"mts", FileKind::video},
    {"3gp", FileKind::video},      {"wmv", FileKind::video},      {"m2ts", FileKind::video},
    {"webm", FileKind::video},
    {"pdf", FileKind::document},   {"doc", FileKind::document},   {"dot", FileKind::document},
    {"odt", FileKind::document},   {"rtf", FileKind::document},   {"txt", FileKind::document},
    {"xls", FileKind::document},   {"csv", FileKind::document},   {"tsv", FileKind::document},
    {"ods", FileKind::document},   {"ppt", FileKind::document},   {"odp", FileKind::document},
    {"key", FileKind::document},   {"md", FileKind::document},    {"docx", FileKind::document},
    {"dotx", FileKind::document},  {"rtfd", FileKind::document},  {"xlsx", FileKind::document},
    {"xlsm", FileKind::document},  {"pptx", FileKind::document},  {"epub", FileKind::document},
    {"pages", FileKind::document}, {"scriv", FileKind::document}, {"numbers", FileKind::document},
};

// Sizes the stack buffer and the early reject; an extension longer than this is sorted as other
// without a look-up, so a longer table entry would never match unless this grows.
constexpr std::size_t longest_extension = 7;  // "numbers"

}  // namespace

FileKind file_kind(std::string_view extension) {
  // Runs once per listed file: lower-case into a small buffer, no allocation.
  if (extension.empty() || extension.size() > longest_extension) return FileKind::other;
  char buf[longest_extension];
  for (std::size_t i = 0; i < extension.size(); ++i) {
    char c = extension[i];
    // Only ASCII letters are lowered, so "JPEG" becomes "jpeg" and is a photo; other bytes,
    // including those of non-ASCII text, pass through unchanged and so never match the table.
    buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view lower(buf, extension.size());
  for (const KnownExtension& known : known_extensions)
    if (known.ext.size() == lower.size() && known.ext == lower) return known.kind;
  return FileKind::other;
}

}  // namespace qm
