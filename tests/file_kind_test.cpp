/*
 * Checks that file_kind sorts an extension into photo, video, document or other, lower-casing only
 * ASCII letters and needing an exact whole match, and that to_text names each kind while the enum
 * keeps photo before video and document before other.
 */
#include <gtest/gtest.h>

#include "qm/file_kind.h"

namespace {

using namespace qm;

TEST(FileKind, ByExtension) {
  struct Case { std::string_view ext; FileKind kind; };
  // Near misses such as jp, jpgg, numbersx, a leading space or a trailing NUL byte must all fall
  // to other, so a prefix, substring or trimmed match would fail here.
  const Case cases[] = {
      {"jpg", FileKind::photo},      {"JPG", FileKind::photo},       {"Jpeg", FileKind::photo},
      {"HEIC", FileKind::photo},     {"dng", FileKind::photo},       {"psd", FileKind::photo},
      {"jp2", FileKind::photo},      {"MOV", FileKind::video},       {"m2ts", FileKind::video},
      {"3gp", FileKind::video},      {"webm", FileKind::video},      {"PDF", FileKind::document},
      {"md", FileKind::document},    {"numbers", FileKind::document}, {"Pages", FileKind::document},
      {"key", FileKind::document},   {"rtfd", FileKind::document},   {"scriv", FileKind::document},
      {"", FileKind::other},         {"gz", FileKind::other},        {"zip", FileKind::other},
      {"mp3", FileKind::other},      {"aae", FileKind::other},       {"json", FileKind::other},
      {"band", FileKind::other},     {"sparsebundle", FileKind::other}, {"numbersx", FileKind::other},
      {"jp", FileKind::other},       {"jpgg", FileKind::other},      {" jpg", FileKind::other},
      // Only ASCII letters are lower-cased, so these never match.
      {"J\xC3\x80PG", FileKind::other}, {"\xC3\x8Apg", FileKind::other},
      {std::string_view("jpg\0", 4), FileKind::other},
  };
  // Comparing the texts rather than the enum values makes a failed case print kind names.
  for (const Case& c : cases) EXPECT_EQ(to_text(file_kind(c.ext)), to_text(c.kind)) << c.ext;
}

TEST(FileKind, TextsInDeclarationOrder) {
  EXPECT_EQ(to_text(FileKind::photo), "photo");
  EXPECT_EQ(to_text(FileKind::video), "video");
  EXPECT_EQ(to_text(FileKind::document), "document");
  EXPECT_EQ(to_text(FileKind::other), "other");
  EXPECT_LT(FileKind::photo, FileKind::video);
  EXPECT_LT(FileKind::document, FileKind::other);
}

}  // namespace
