/*
 * Tests the qm::path helpers as string functions. The expected results show ".." kept as a name,
 * not resolved against a parent, a leading "./" on a relative path kept, and a relative path never
 * equal to an absolute one.
 */
#include "qm/path.h"

#include <gtest/gtest.h>

namespace {

using namespace qm;

// Repeated and trailing separators and inner or trailing "." components are ignored; "/" and "//"
// are equal.
TEST(Path, EqualIgnoresRepeatedAndTrailingSeparatorsAndDots) {
  struct Case { const char* a; const char* b; bool equal; };
  const Case cases[] = {
      {"/a/b", "/a//b/", true},   {"/a/./b", "/a/b", true}, {"a/b", "./a/b", false},
      {"/a/../b", "/b", false},   {"/", "//", true},         {"/a", "a", false},
      {"/a/b/", "/a/b/.", true},
  };
  for (const Case& c : cases) EXPECT_EQ(path::equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(Path, ParentFileNameExtension) {
  // parent trims trailing and repeated separators before cutting, and the root has no parent.
  EXPECT_EQ(path::parent("/a//b/"), "/a");
  EXPECT_EQ(path::parent("/a"), "/");
  EXPECT_EQ(path::parent("/"), std::nullopt);
  EXPECT_EQ(path::file_name("/a/b.."), "b..");
  // A last component of ".." has no file name, while "b.." is an ordinary one.
  EXPECT_EQ(path::file_name("/a/.."), std::nullopt);
  struct Case { const char* p; std::optional<std::string_view> ext; };
  // The extension is the text after the last dot of the file name; a leading dot alone gives none,
  // and a trailing dot gives an empty extension, distinct from nullopt.
  const Case cases[] = {
      {"/x/photo.JPG", "JPG"}, {"/x/.bashrc", std::nullopt}, {"/x/archive", std::nullopt},
      {"/x/backup.tar.gz", "gz"}, {"/x/a.", ""}, {"/x/a.\xff", std::nullopt}, {"/", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(path::extension(c.p), c.ext) << c.p;
}

TEST(Path, StartsWithAndStripPrefix) {
  EXPECT_TRUE(path::starts_with("/Volumes/Backup", "/Volumes"));
  // Prefixes are matched by whole components, so /VolumesX does not start with /Volumes.
  EXPECT_FALSE(path::starts_with("/VolumesX/Backup", "/Volumes"));
  // The rest comes back without leading or repeated separators, empty when both paths are equal,
  // nullopt when the prefix does not match.
  EXPECT_EQ(path::strip_prefix("/h/dev//a/", "/h"), "dev/a");
  EXPECT_EQ(path::strip_prefix("/h", "/h"), "");
  EXPECT_EQ(path::strip_prefix("/x", "/h"), std::nullopt);
}

}  // namespace
