/*
 * Checks skip, which takes a Candidate (name, full path, depth below the source root, whether it
 * is a folder) and a SourceKind, and returns a SkipVerdict. The first table uses paths that are
 * never created, so only name, depth, folder flag and kind can decide the result. The second test
 * builds real folders in a TempDir so the verdicts that depend on what a folder holds are
 * exercised. Each failure message carries the values needed to tell which row failed.
 */
#include "qm/skip.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "support.h"

namespace qm {
namespace {

using test::make_dirs;
using test::TempDir;
using test::write_file;

// Fails the current test and names the link when symlink does not return 0. An ASSERT inside a
// void helper only returns from the helper, so the caller goes on.
void symlink_to(const std::string& target, const std::string& link) {
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
}

// ---- skip: the rules that names settle ----

struct NameCase {
  std::string name;
  // Depth 0 is the source root itself. In the table, rows at depth 0 come back keep even for names
  // that are ignored or junk deeper down: Thumbs.db is keep at 0 but junk at 3.
  std::uint64_t depth;
  // The folder flag can change the verdict for the same name: Xcode.app and node_modules are keep
  // as files, but software as folders.
  bool is_dir;
  SourceKind kind;
  SkipVerdict want;
};

TEST(Skip, RulesSettledByName) {
  // Rows pin the edges of each rule. Thumbs.db is junk but thumbs.db is keep, and Icon is keep
  // while Icon followed by a carriage return is junk. Trip.PhotosLibrary still gives
  // photos_library. A Photos library inside an apple_photos source is keep rather than
  // photos_library.
  const NameCase cases[] = {
      {".hidden", 0, true, SourceKind::folder, SkipVerdict::keep},
      {"Thumbs.db", 0, false, SourceKind::folder, SkipVerdict::keep},
      {".git", 1, true, SourceKind::folder, SkipVerdict::ignore},
      {".DS_Store", 2, false, SourceKind::folder, SkipVerdict::ignore},
      {".IMG_0001.HEIC.icloud", 1, false, SourceKind::icloud_drive, SkipVerdict::keep},
      {".a.icloud", 1, false, SourceKind::folder, SkipVerdict::keep},
      {"..icloud", 1, false, SourceKind::folder, SkipVerdict::ignore},
      {".IMG.icloud", 1, true, SourceKind::folder, SkipVerdict::ignore},
      {"a", 1, false, SourceKind::folder, SkipVerdict::keep},
      {"Icon\r", 1, false, SourceKind::folder, SkipVerdict::junk},
      {"Icon", 1, false, SourceKind::folder, SkipVerdict::keep},
      {"Thumbs.db", 3, false, SourceKind::folder, SkipVerdict::junk},
      {"thumbs.db", 1, false, SourceKind::folder, SkipVerdict::keep},
      {"ehthumbs.db", 1, false, SourceKind::folder, SkipVerdict::junk},
      {"desktop.ini", 1, false, SourceKind::folder, SkipVerdict::junk},
      {"~$Budget.xlsx", 1, false, SourceKind::folder, SkipVerdict::junk},
      {"~Budget.xlsx", 1, false, SourceKind::folder, SkipVerdict::keep},
      {"Xcode.app", 1, false, SourceKind::folder, SkipVerdict::keep},
      {"node_modules", 1, false, SourceKind::folder, SkipVerdict::keep},
      {"System Volume Information", 1, true, SourceKind::drive, SkipVerdict::ignore},
      {"$RECYCLE.BIN", 1, true, SourceKind::drive, SkipVerdict::ignore},
      {"Backups.backupdb", 2, true, SourceKind::drive, SkipVerdict::ignore},
      {"Trip.photoslibrary", 3, true, SourceKind::folder, SkipVerdict::photos_library},
      {"Trip.PhotosLibrary", 1, true, SourceKind::this_mac, SkipVerdict::photos_library},
      {"Inner.photoslibrary", 1, true, SourceKind::apple_photos, SkipVerdict::keep},
      // The Mac's folders of applications' data; on Linux that data is in hidden folders.
      {"Library", 1, true, SourceKind::this_mac, SkipVerdict::keep},
      {"Applications", 1, true, SourceKind::this_mac, SkipVerdict::keep},
      {"Library", 2, true, SourceKind::this_mac, SkipVerdict::keep},
      {"Library", 1, true, SourceKind::folder, SkipVerdict::keep},
      {"Xcode.app", 2, true, SourceKind::folder, SkipVerdict::software},
      {"Sync.FRAMEWORK", 1, true, SourceKind::folder, SkipVerdict::software},
      {"Thing.xpc", 1, true, SourceKind::folder, SkipVerdict::software},
      {"node_modules", 1, true, SourceKind::folder, SkipVerdict::software},
      {"bower_components", 4, true, SourceKind::folder, SkipVerdict::software},
      {"site-packages", 1, true, SourceKind::folder, SkipVerdict::software},
      {"__pycache__", 1, true, SourceKind::this_mac, SkipVerdict::software},
      {"Report.pages", 1, true, SourceKind::folder, SkipVerdict::keep},
      {"Holiday", 1, true, SourceKind::this_mac, SkipVerdict::keep},
  };
  for (const NameCase& c : cases) {
    // The path is one the test never makes, so any rule that looks on disk finds nothing there.
    Candidate candidate{c.name, "/nonexistent-qm-walk/" + c.name, c.depth, c.is_dir};
    EXPECT_EQ(skip(candidate, c.kind), c.want) << c.name << " depth " << c.depth << " dir " << c.is_dir;
  }
}

// ---- skip: the rules that look inside a folder ----

TEST(Skip, MarkerProbes) {
  // Everything made below is removed along with the TempDir when the test ends.
  TempDir t;
  write_file(t / "cache/CACHEDIR.TAG", "Signature");
  make_dirs(t / "tagdir/CACHEDIR.TAG");  // a folder of that name is not the tag
  write_file(t / "venv/pyvenv.cfg", "home = /usr");
  make_dirs(t / "conda/conda-meta");
  // conda-meta as a file leaves the verdict keep, unlike the folder of that name in conda.
  write_file(t / "condafile/conda-meta", "");
  write_file(t / "elsewhere/pyvenv.cfg", "");
  make_dirs(t / "linked");
  // A pyvenv.cfg reached through a symlink still marks linked as software, as the table below
  // expects.
  symlink_to(t / "elsewhere/pyvenv.cfg", t / "linked/pyvenv.cfg");
  make_dirs(t / "git/.git");
  make_dirs(t / "svn/.svn");
  write_file(t / "hg/.hg", "");  // any kind of entry counts
  // Documents holds .git. Under this_mac it is keep at depth 1 and code_project at depth 2.
  make_dirs(t / "Documents/.git");
  make_dirs(t / "plain");

  struct ProbeCase {
    std::string rel;
    std::uint64_t depth;
    SourceKind kind;
    SkipVerdict want;
  };
  // Version-control markers give code_project only under this_mac, so git under a folder source
  // stays keep. Cache and environment markers give software under the folder and dropbox kinds
  // too.
  const ProbeCase cases[] = {
      {"cache", 1, SourceKind::folder, SkipVerdict::software},
      {"tagdir", 1, SourceKind::folder, SkipVerdict::keep},
      {"venv", 2, SourceKind::dropbox, SkipVerdict::software},
      {"conda", 1, SourceKind::folder, SkipVerdict::software},
      {"condafile", 1, SourceKind::folder, SkipVerdict::keep},
      {"linked", 1, SourceKind::folder, SkipVerdict::software},
      {"git", 1, SourceKind::folder, SkipVerdict::keep},
      {"git", 1, SourceKind::this_mac, SkipVerdict::code_project},
      {"svn", 2, SourceKind::this_mac, SkipVerdict::code_project},
      {"hg", 2, SourceKind::this_mac, SkipVerdict::code_project},
      {"Documents", 1, SourceKind::this_mac, SkipVerdict::keep},
      {"Documents", 2, SourceKind::this_mac, SkipVerdict::code_project},
      {"plain", 1, SourceKind::this_mac, SkipVerdict::keep},
  };
  for (const ProbeCase& c : cases) {
    // Every candidate here is a folder. The relative name doubles as the Candidate's name, while
    // the path is the real one under the TempDir.
    Candidate candidate{c.rel, t / c.rel, c.depth, true};
    EXPECT_EQ(skip(candidate, c.kind), c.want) << c.rel << " in " << to_text(c.kind);
  }
}

}  // namespace
}  // namespace qm
