/*
 * Tests check_overlap, which refuses a list of sources when two share a name, name the same
 * folder, or one lies inside another whose walk would read it. Each case builds sources with make,
 * numbers them through numbered so that ids follow list order, and compares the sentence error_of
 * returns with the one expected; an empty string means the list was accepted. The places are real
 * directories under a TempDir, made before the check, and the symlink and bind-mount cases show
 * that places are compared as folders, not as path text. The bind-mount case is skipped unless the
 * process runs as root.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qm/source.h"
#include "mounts.h"
#include "support.h"

namespace qm {
namespace {

using test::make_dirs;
using test::TempDir;
using test::write_file;

// Every source made here starts with id 0, so make alone leaves all ids equal; numbered must run
// before check_overlap sees them.
Source make(std::string name, std::string root, SourceKind kind) { return Source{std::move(name), std::move(root), 0, kind}; }

// Takes the vector by value and returns the numbered copy: the first source gets id 0, the second
// 1, and so on. So "the later one" in the error sentences means the higher index.
std::vector<Source> numbered(std::vector<Source> sources) {
  for (std::size_t i = 0; i < sources.size(); ++i) sources[i].id = i;
  return sources;
}

// Folds the result into one string so that tables of cases can use EXPECT_EQ: the refusal
// sentence, or an empty string on success. Only the one sentence returned is visible, so a case
// shows which test wins when several apply.
std::string error_of(const std::vector<Source>& sources) {
  auto result = check_overlap(numbered(sources));
  return result ? std::string() : result.error();
}

TEST(Overlap, NamesAreComparedAfterLowerCasingBeforeAnyPath) {
  TempDir t;
  make_dirs(t / "a");
  make_dirs(t / "b");
  // Photos and photos collide after lower-casing, and the sentence names the spelling listed
  // first, Photos at index 0.
  EXPECT_EQ(error_of({make("Photos", t / "a", SourceKind::folder), make("photos", t / "b", SourceKind::folder)}),
            "Two sources are called Photos. Give one of them another name.");
  // Full lower-casing, and the name test wins over the place test.
  EXPECT_EQ(error_of({make("Straße", t / "a", SourceKind::folder), make("Docs", t / "b", SourceKind::folder),
                      make("STRASSE", t / "a", SourceKind::folder), make("straße", t / "a", SourceKind::folder)}),
            "Two sources are called Straße. Give one of them another name.");
  // Different names in different folders pass, and error_of gives its empty string.
  EXPECT_EQ(error_of({make("A", t / "a", SourceKind::folder), make("B", t / "b", SourceKind::folder)}), "");
}

TEST(Overlap, SamePlaceTwiceNamesTheLaterOne) {
  TempDir t;
  make_dirs(t / "real");
  // The link resolves to the real folder, so the two sources are one place although their paths
  // differ as text; the sentence names Linked, the later source.
  ASSERT_EQ(symlink((t / "real").c_str(), (t / "link").c_str()), 0);
  EXPECT_EQ(error_of({make("Real", t / "real", SourceKind::folder), make("Linked", t / "link", SourceKind::folder)}),
            "Linked is added twice. Remove one.");
  // A trailing separator does not make a new place: t/real/ and t/real collide, and Two, at index
  // 1, is named.
  EXPECT_EQ(error_of({make("One", t / "real/", SourceKind::folder), make("Two", t / "real", SourceKind::folder)}),
            "Two is added twice. Remove one.");
}

// A bind mount shows one folder under a second path that no link resolving
// leads back to.
TEST(Overlap, SameFolderThroughABindMount) {
  TempDir t;
  make_dirs(t / "real/sub");
  make_dirs(t / "bound");
  // The || stops before mount when not root; whether root is missing or mount fails, the test is
  // skipped, not failed.
  if (!test::running_as_root() || ::mount((t / "real").c_str(), (t / "bound").c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "bind mounts need root";
  // Declared after t, so its destructor runs before t's and the bind mount is detached first, also
  // when an EXPECT fails.
  struct Unmount {
    std::string point;
    ~Unmount() { ::umount2(point.c_str(), MNT_DETACH); }
  } unmount{t / "bound"};
  // No link leads from one path to the other, so only comparing the folders themselves can join
  // them; in both orders the later source is named first and the earlier one last.
  EXPECT_EQ(error_of({make("Real", t / "real", SourceKind::folder), make("Bound", t / "bound", SourceKind::folder)}),
            "Bound is the same folder as Real. Remove one of them.");
  EXPECT_EQ(error_of({make("Bound", t / "bound", SourceKind::folder), make("Real", t / "real", SourceKind::folder)}),
            "Real is the same folder as Bound. Remove one of them.");
}

// A source inside another is refused unless the outer source's walk would leave it out. The cases
// show a this_mac walk leaving out a Photos library and a git working copy, and a folder walk
// leaving out a .photoslibrary, node_modules and hidden folders but not a git working copy. A
// missing subfolder is still inside, and whatever lies on a drive or in a Takeout export is inside
// it.
TEST(Overlap, InsideUnlessTheOuterWalkLeavesItOut) {
  TempDir t;
  std::string home = t / "home";
  // Each place the cases name is created here except work/not/yet, so only that case checks a path
  // that does not exist.
  make_dirs(home + "/Library/CloudStorage/Dropbox/Photos");
  make_dirs(home + "/Library/Mobile Documents/com~apple~CloudDocs");
  make_dirs(home + "/Pictures/Photos Library.photoslibrary/originals");
  make_dirs(home + "/Documents/Taxes");
  make_dirs(home + "/dev/app/.git");
  make_dirs(home + "/work/node_modules/pkg");
  make_dirs(home + "/work/.hidden/x");
  make_dirs(home + "/work/Trip.photoslibrary");
  make_dirs(t / "Backup/Photos");
  make_dirs(t / "export/Takeout/Google Photos");

  struct Case {
    std::string what;
    std::vector<Source> sources;
    std::string want;  // empty: accepted
  };
  // Inner listed first still gives the inner source first in the sentence, so the order of the
  // list does not decide which name comes first.
  const Case cases[] = {
      // Linux walks the home folder's Library (the Mac leaves it out): what lies there is inside.
      {"home and iCloud Drive",
       {make("Mac", home, SourceKind::this_mac),
        make("iCloud Drive", home + "/Library/Mobile Documents/com~apple~CloudDocs", SourceKind::icloud_drive)},
       "iCloud Drive is inside Mac. Remove one of them."},
      {"home and a provider folder",
       {make("Dropbox Photos", home + "/Library/CloudStorage/Dropbox/Photos", SourceKind::dropbox),
        make("Mac", home, SourceKind::this_mac)},
       "Dropbox Photos is inside Mac. Remove one of them."},
      {"home and its Photos library",
       {make("Mac", home, SourceKind::this_mac),
        make("Apple Photos", home + "/Pictures/Photos Library.photoslibrary", SourceKind::apple_photos)},
       ""},
      {"home and Documents",
       {make("Mac", home, SourceKind::this_mac), make("Documents", home + "/Documents", SourceKind::folder)},
       "Documents is inside Mac. Remove one of them."},
      {"inner listed first",
       {make("Taxes", home + "/Documents/Taxes", SourceKind::folder), make("Mac", home, SourceKind::this_mac)},
       "Taxes is inside Mac. Remove one of them."},
      {"home and a git working copy", {make("Mac", home, SourceKind::this_mac), make("App", home + "/dev/app", SourceKind::folder)}, ""},
      {"a folder and the same working copy",
       {make("Dev", home + "/dev", SourceKind::folder), make("App", home + "/dev/app", SourceKind::folder)},
       "App is inside Dev. Remove one of them."},
      {"a folder and its Photos library",
       {make("Work", home + "/work", SourceKind::folder),
        make("Trip", home + "/work/Trip.photoslibrary", SourceKind::apple_photos)},
       ""},
      {"a folder and its node_modules",
       {make("Work", home + "/work", SourceKind::folder), make("Pkg", home + "/work/node_modules/pkg", SourceKind::folder)},
       ""},
      {"a folder and a hidden subfolder",
       {make("Work", home + "/work", SourceKind::folder), make("Hidden", home + "/work/.hidden", SourceKind::folder)},
       ""},
      {"a folder and a missing subfolder",
       {make("Work", home + "/work", SourceKind::folder), make("Later", home + "/work/not/yet", SourceKind::folder)},
       "Later is inside Work. Remove one of them."},
      {"a drive and a folder on it",
       {make("Backup", t / "Backup", SourceKind::drive), make("Photos", t / "Backup/Photos", SourceKind::folder)},
       "Photos is inside Backup. Remove one of them."},
      {"a Takeout export and its own Takeout folder",
       {make("Google Takeout", t / "export", SourceKind::google_takeout),
        make("Takeout", t / "export/Takeout", SourceKind::folder)},
       "Takeout is inside Google Takeout. Remove one of them."},
      {"unrelated places",
       {make("Backup", t / "Backup", SourceKind::drive), make("Mac", home, SourceKind::this_mac)},
       ""},
  };
  // The << c.what labels the failing case, since all cases share one loop.
  for (const Case& c : cases) EXPECT_EQ(error_of(c.sources), c.want) << c.what;
}

}  // namespace
}  // namespace qm
