// The advice and notes sentences of a report.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <functional>

#include "qm/scan.h"
#include "report_advice.h"
#include "support.h"

namespace {

using namespace qm;
using K = SourceKind;
using Lines = std::vector<std::string>;

// Sources with their report rows and walk statistics, filled in by each case.
struct World {
  // sources, stats and report.sources are always kept the same length by add, so index i names one
  // place in all three.
  std::vector<Source> sources;
  std::vector<WalkStats> stats;
  Report report;

  // A blank root becomes /Users/p/<name>, which is neither under /Volumes nor /mnt, so such a
  // folder reads as "in" a source on "this computer" in the advice.
  World& add(std::string name, K kind, std::string root = "") {
    if (root.empty()) root = "/Users/p/" + name;
    // The id is the position the source is about to take, so row(i).id equals i.
    std::uint64_t id = sources.size();
    sources.push_back({name, root, id, kind});
    stats.emplace_back();
    SourceReport row;
    row.id = id;
    row.name = name;
    // The kind is stored as text, as a row read from a report file holds it.
    row.kind = std::string(to_text(kind));
    row.root = root;
    report.sources.push_back(row);
    // Returning *this lets a case chain add calls and end with row(...) to set a count.
    return *this;
  }
  SourceReport& row(std::size_t i) { return report.sources[i]; }
  // Records a gap_map entry from one name to another with n in its fourth field, the count the
  // paying-twice advice reads; the third field stays 0.
  World& both(std::string from, std::string to, std::uint64_t n) {
    report.gap_map.push_back({from, to, 0, n});
    return *this;
  }
  // Both call the library on the world as it stands, so counts set after add are seen.
  Lines suggestions() const { return qm::suggestions(report, sources); }
  Lines notes() const { return qm::notes(report, sources, stats); }
};

// make fills a fresh World; expected is the whole list of sentences, in order.
struct Case {
  const char* what;
  std::function<void(World&)> make;
  Lines expected;
};

// A pointer to member lets one loop serve suggestions and notes; a new World per case keeps rows
// from leaking between cases.
void check(const std::vector<Case>& cases, Lines (World::*list)() const) {
  for (const Case& c : cases) {
    World w;
    c.make(w);
    EXPECT_EQ((w.*list)(), c.expected) << c.what;
  }
}

// Each advice sentence with a count of 1 and with more, checking singular and plural wording and
// thousands separators (1234 becomes 1,234). this_mac reads "on" with "this computer"; a drive, or
// any root under /Volumes or /mnt, reads "on" with "that drive"; other local folders read "in"
// with "this computer".
TEST(Suggestions, EachSentenceInBothForms) {
  const std::vector<Case> cases = {
      {"one single copy in a folder",
       [](World& w) { w.add("Pictures", K::folder).row(0).single_copy = 1; },
       {"1 file exists only in Pictures. If this computer fails, it is gone. Merge it before you clear anything."}},
      {"two single copies in a folder",
       [](World& w) { w.add("Pictures", K::folder).row(0).single_copy = 2; },
       {"2 files exist only in Pictures. If this computer fails, they are gone. Merge them before you clear anything."}},
      {"this Mac",
       [](World& w) { w.add("Mac", K::this_mac).row(0).single_copy = 1234; },
       {"1,234 files exist only on Mac. If this computer fails, they are gone. Merge them before you clear anything."}},
      {"a drive",
       [](World& w) { w.add("Backup", K::drive, "/srv/backup").row(0).single_copy = 3; },
       {"3 files exist only on Backup. If that drive fails, they are gone. Merge them before you clear anything."}},
      {"a folder on a drive",
       [](World& w) { w.add("Old", K::folder, "/Volumes/Backup/Old").row(0).single_copy = 1; },
       {"1 file exists only on Old. If that drive fails, it is gone. Merge it before you clear anything."}},
      {"a folder under /mnt",
       [](World& w) { w.add("Old", K::folder, "/mnt/disk/Old").row(0).single_copy = 1; },
       {"1 file exists only on Old. If that drive fails, it is gone. Merge it before you clear anything."}},
      {"/VolumesX is not a drive",
       [](World& w) { w.add("Old", K::folder, "/VolumesX/Backup").row(0).single_copy = 1; },
       {"1 file exists only in Old. If this computer fails, it is gone. Merge it before you clear anything."}},
      {"the later of two equal local rows",
       [](World& w) {
         // Equal single-copy counts of 5: the tie goes to the later row, B.
         w.add("A", K::folder).add("B", K::folder);
         w.row(0).single_copy = w.row(1).single_copy = 5;
       },
       {"5 files exist only in B. If this computer fails, they are gone. Merge them before you clear anything."}},
      {"cloud rows are not local",
       [](World& w) {
         // The dropbox row's 9 single copies give no sentence; only the folder's 1 is reported.
         w.add("Dropbox", K::dropbox).add("Pics", K::folder);
         w.row(0).single_copy = 9;
         w.row(1).single_copy = 1;
       },
       {"1 file exists only in Pics. If this computer fails, it is gone. Merge it before you clear anything."}},
      {"paying twice, one file",
       [](World& w) { w.add("Dropbox", K::dropbox).add("OneDrive", K::onedrive).both("Dropbox", "OneDrive", 1); },
       {"1 file is in both Dropbox and OneDrive. You pay to store it twice."}},
      {"paying twice, a tie names the later entry",
       [](World& w) {
         // Dropbox-Box and Box-Dropbox tie at 4; the sentence follows the later entry, naming Box
         // first, and the lower count of 2 gives no sentence of its own.
         w.add("Dropbox", K::dropbox).add("Box", K::box).add("Drive", K::google_drive);
         w.both("Dropbox", "Box", 4).both("Box", "Dropbox", 4).both("Box", "Drive", 2);
       },
       {"4 files are in both Box and Dropbox. You pay to store them twice."}},
      {"a folder and a cloud are not paying twice",
       [](World& w) { w.add("Pics", K::folder).add("Photos", K::apple_photos).both("Pics", "Photos", 7); },
       {"No doubles found. Add another source to compare it with these."}},
      {"copies inside a folder, one file",
       [](World& w) { w.add("Dropbox", K::dropbox).row(0).duplicates_within = 1; },
       {"Dropbox holds 1 file more than once. One copy of it is enough."}},
      {"copies inside a folder, many",
       [](World& w) {
         // Only the row with the most copies within it is named, A with 2,500 over B with 3, and
         // the plural says "each".
         w.add("A", K::dropbox).add("B", K::box);
         w.row(0).duplicates_within = 2500;
         w.row(1).duplicates_within = 3;
       },
       {"A holds 2,500 files more than once. One copy of each is enough."}},
      {"Takeout, one file",
       [](World& w) { w.add("Takeout", K::google_takeout).row(0).duplicates_within = 1; },
       {"Takeout repeats 1 file across albums. Takeout puts a copy in every album a photo is in."}},
      {"Takeout, many",
       [](World& w) { w.add("Takeout", K::google_takeout).row(0).duplicates_within = 6; },
       {"Takeout repeats 6 files across albums. Takeout puts a copy in every album a photo is in."}},
      {"cloud-only, one file",
       [](World& w) { w.add("iCloud", K::icloud_drive).row(0).cloud_only = 1; },
       {"1 file in iCloud is only in the cloud, so the scan did not compare it. Delete nothing there until it is "
        "compared."}},
      {"cloud-only, many",
       [](World& w) { w.add("iCloud", K::icloud_drive).row(0).cloud_only = 12; },
       {"12 files in iCloud are only in the cloud, so the scan did not compare them. Delete nothing there until "
        "they are compared."}},
  };
  check(cases, &World::suggestions);
}

// With four kinds of advice present only three sentences come back, in the order single copies,
// paying twice, copies within a source; the cloud-only sentence is the one that falls off.
TEST(Suggestions, OrderCapAndTheEmptyCases) {
  World four;
  four.add("Mac", K::this_mac).add("Dropbox", K::dropbox).add("iCloud", K::icloud_drive);
  four.row(0).single_copy = 2;
  // The pair is recorded in both directions with 1 each, and as in the tie case the later entry
  // decides: iCloud is named first.
  four.both("Dropbox", "iCloud", 1).both("iCloud", "Dropbox", 1);
  four.row(1).duplicates_within = 2;
  four.row(2).cloud_only = 5;
  Lines s = four.suggestions();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_TRUE(s[0].starts_with("2 files exist only on Mac."));
  EXPECT_EQ(s[1], "1 file is in both iCloud and Dropbox. You pay to store it twice.");
  EXPECT_TRUE(s[2].starts_with("Dropbox holds 2 files"));

  // Clearing the single copies frees a place, so the cloud-only sentence now comes third.
  four.row(0).single_copy = 0;
  s = four.suggestions();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_TRUE(s[2].starts_with("5 files in iCloud"));

  World nothing;
  nothing.add("Dropbox", K::dropbox);
  // A source with nothing to report gives the single "No doubles found" line.
  EXPECT_EQ(nothing.suggestions(), Lines{"No doubles found. Add another source to compare it with these."});

  World copied;  // only copies across a folder and a drive: no advice, and not "no doubles"
  copied.add("Pics", K::folder).add("Backup", K::drive);
  // extra_copies alone, with no row counts, keeps out the "No doubles found" line yet gives no
  // advice of its own.
  copied.report.duplicates.extra_copies = 4;
  EXPECT_EQ(copied.suggestions(), Lines{});
}

// The first note of every list below; no case leaves it out.
const std::string exact =
    "The scan finds exact copies, with the same bytes under any name. The paid clean also finds near copies and "
    "edited copies.";
// Comes only when hash_all is false: the plain case has it, and the other cases set hash_all to
// drop it.
const std::string not_hashed = "Files with a size no other file has cannot be copies, so they were not hashed.";

// Counts from all rows are summed into one sentence, so 1 and 2 cloud-only files give "3 files".
// Photos libraries, Takeout and unreadable folders follow their own rules, traced in the cases.
TEST(Notes, EachSentenceInBothForms) {
  const std::vector<Case> cases = {
      {"plain folder", [](World& w) { w.add("A", K::folder); }, {exact, not_hashed}},
      {"hash_all", [](World& w) { w.add("A", K::folder).report.options.hash_all = true; }, {exact}},
      {"one cloud-only file",
       [](World& w) {
         // Setting hash_all removes the not-hashed note, so the list holds only the note under
         // test.
         w.add("A", K::folder).report.options.hash_all = true;
         w.row(0).cloud_only = 1;
       },
       {exact,
        "1 file is only in the cloud and could be copies. The free scan does not download files, so it was not "
        "compared."}},
      {"cloud-only files summed",
       [](World& w) {
         w.add("A", K::folder).add("B", K::dropbox).report.options.hash_all = true;
         w.row(0).cloud_only = 1;
         w.row(1).cloud_only = 2;
       },
       {exact,
        "3 files are only in the cloud and could be copies. The free scan does not download files, so they were "
        "not compared."}},
      {"software, junk and empty, singular",
       [](World& w) {
         w.add("A", K::folder).report.options.hash_all = true;
         // The chained assignment sets all three counts to 1 for the singular forms.
         w.row(0).software_folders = w.row(0).junk = w.row(0).empty = 1;
       },
       {exact, "1 folder of software was skipped, like apps, caches and Python environments.",
        "1 file that Windows, Office or Finder makes on its own was skipped, like Thumbs.db.",
        "1 empty file was skipped. There is nothing in it to compare."}},
      {"software, junk and empty, plural and summed",
       [](World& w) {
         w.add("A", K::folder).add("B", K::drive).report.options.hash_all = true;
         // 1000 and 500 software folders from two rows become one sentence with 1,500; junk and
         // empty come from one row each.
         w.row(0).software_folders = 1000;
         w.row(1).software_folders = 500;
         w.row(1).junk = 2;
         w.row(0).empty = 7;
       },
       {exact, "1,500 folders of software were skipped, like apps, caches and Python environments.",
        "2 files that Windows, Office or Finder make on their own were skipped, like Thumbs.db.",
        "7 empty files were skipped. There is nothing in them to compare."}},
      {"Photos libraries: one, then two, one of them already a source",
       [](World& w) {
         // Lib's root is the y library B's walk found, so that library already is a source: B's
         // count falls from 3 to 2, and Lib, an apple_photos source, gets its own note about
         // originals.
         w.add("A", K::folder).add("B", K::folder).add("Lib", K::apple_photos, "/Users/p/B/y.photoslibrary");
         w.report.options.hash_all = true;
         w.stats[0].photo_libraries = {"/Users/p/A/x.photoslibrary"};
         w.stats[1].photo_libraries = {"/Users/p/B/y.photoslibrary", "/Users/p/B/z.photoslibrary",
                                       "/Users/p/B/w.photoslibrary"};
       },
       {exact, "In A, a Photos library was skipped. Add it as its own source.",
        "In B, 2 Photos libraries were skipped. Add each as its own source.",
        "In Lib, only originals on this computer were read. Photos that iCloud keeps only in the cloud are not counted "
        "yet."}},
      {"Takeout once for two, and unreadable folders",
       [](World& w) {
         // The Takeout note comes once for two Takeout sources, and an unreadable row count with
         // no named paths gives the bare sentence.
         w.add("T1", K::google_takeout).add("T2", K::google_takeout).report.options.hash_all = true;
         w.row(1).unreadable = 1;
       },
       {exact,
        "Google Takeout's .json sidecars were counted but not read. Takeout puts a copy of a photo in every album "
        "it is in, so doubles there are expected.",
        "Some folders could not be read."}},
      {"unreadable folders kept out by their permissions, named across sources up to three",
       [](World& w) {
         w.add("A", K::folder).add("B", K::folder).report.options.hash_all = true;
         // The rows count 7 while four paths are named; three are listed and the rest counted as 4
         // more, so the remainder comes from the row counts. With every path refused by EACCES or
         // EPERM, the sentence blames permissions.
         w.row(0).unreadable = 2;
         w.row(1).unreadable = 5;
         w.stats[0].unreadable_paths = {{"/A/x", EACCES}, {"/A/y", EPERM}};
         w.stats[1].unreadable_paths = {{"/B/z", EACCES}, {"/B/w", EACCES}};
       },
       {exact,
        "Some folders could not be read, because their permissions keep Quillmoor out: /A/x, /A/y, /B/z and 4 more. "
        "Give your user permission to read them, then scan again."}},
      {"unreadable for other reasons too: no claim about permissions for all",
       [](World& w) {
         // One EIO among the paths drops the claim about permissions, yet the advice to grant read
         // permission stays because one path was refused.
         w.add("A", K::folder).report.options.hash_all = true;
         w.row(0).unreadable = 2;
         w.stats[0].unreadable_paths = {{"/A/x", EIO}, {"/A/y", EACCES}};
       },
       {exact, "Some folders could not be read: /A/x and /A/y. Give your user permission to read them, then scan again."}},
      {"unreadable, none refused",
       [](World& w) {
         // No path refused: neither the permissions claim nor the advice appears.
         w.add("A", K::folder).report.options.hash_all = true;
         w.row(0).unreadable = 1;
         w.stats[0].unreadable_paths = {{"/A/x", EIO}};
       },
       {exact, "Some folders could not be read: /A/x."}},
      {"Quillmoor's own data folder left out",
       [](World& w) {
         // left_out on B's stats gives one note naming B.
         w.add("A", K::folder).add("B", K::folder).report.options.hash_all = true;
         w.stats[1].left_out = 1;
       },
       {exact, "Quillmoor's own data folder inside B was left out."}},
  };
  check(cases, &World::notes);
}

// What qm scan says at the end: the places, the first three paths with the
// system's reason, the rest counted, and advice only where the system refused.
TEST(Notes, UnreadableSummary) {
  // unreadable_summary reads the WalkStats, not report rows: counts from stats[i].unreadable,
  // paths from unreadable_paths.
  World w;
  w.add("A", K::folder).add("B", K::folder).add("C", K::folder);
  w.stats[0].unreadable = 1;
  w.stats[0].unreadable_paths = {{"/A/x", EIO}};
  // C counts 12 but names 10 paths; A and C count 13 in all, three paths are shown, so the
  // sentence says 10 more.
  w.stats[2].unreadable = 12;
  for (int i = 0; i < 10; ++i) w.stats[2].unreadable_paths.push_back({"/C/" + std::to_string(i), EACCES});
  ScanResult r;
  r.sources = w.sources;
  r.stats = w.stats;
  // Error numbers appear as the system's text in brackets, and only places with something
  // unreadable are named, A and C but not B.
  EXPECT_EQ(unreadable_summary(r),
            "Quillmoor could not read some folders in A and C: /A/x (input/output error), /C/0 (permission denied), "
            "/C/1 (permission denied) and 10 more. Give your user permission to read them, then scan again.");
  // With C cleared no path is refused, so the advice sentence goes.
  r.stats[2] = {};
  EXPECT_EQ(unreadable_summary(r), "Quillmoor could not read some folders in A: /A/x (input/output error).");
  r.stats[0] = {};
  // Nothing unreadable anywhere gives an empty string, not a sentence.
  EXPECT_EQ(unreadable_summary(r), "");
}

// Comes for the this_mac source in every case that follows.
const std::string skipped_library =
    "In Mac, the hidden folders were skipped. Applications keep their data there (.cache, .local, .config), and cloud "
    "folders are sources of their own.";

// Code projects a this_mac walk found are noted, with paths under the Mac's root written from ~,
// except a project that already is a source, matched after resolving links.
TEST(Notes, CodeProjectsOfThisMac) {
  qm::test::TempDir home;
  qm::test::make_dirs(home / "dev/a");
  qm::test::make_dirs(home / "dev/b");
  qm::test::make_dirs(home / "dev/c");
  qm::test::make_dirs(home / "link-target");
  ASSERT_EQ(symlink((home / "dev/b").c_str(), (home / "b-link").c_str()), 0);

  World one;  // dev/b is a source of its own, added through a link
  // b-link resolves to dev/b, so dev/b already is a source and only dev/a is named.
  one.add("Mac", K::this_mac, home.path).add("b", K::folder, home / "b-link");
  one.report.options.hash_all = true;
  one.stats[0].code_projects = {home / "dev/a", home / "dev/b"};
  EXPECT_EQ(one.notes(),
            (Lines{exact, skipped_library,
                   "In Mac, the code project ~/dev/a was skipped. Add it as its own source to read everything in it."}));

  World many;
  many.add("Mac", K::this_mac, home.path);
  many.report.options.hash_all = true;
  // Three projects are counted and two named; /elsewhere/z, outside the root, stays in full, and
  // the two named are not the first two in list order.
  many.stats[0].code_projects = {home / "dev/c", "/elsewhere/z", home / "dev/a"};
  EXPECT_EQ(many.notes(),
            (Lines{exact, skipped_library,
                   "In Mac, 3 code projects were skipped, like /elsewhere/z and ~/dev/a. Add one as its own source "
                   "to read everything in it."}));

  World none;
  none.add("Mac", K::this_mac, home.path);
  none.report.options.hash_all = true;
  none.stats[0].code_projects = {home / "dev/b"};
  // dev/b becomes a source after its stats were filled; the project note then vanishes, while the
  // hidden-folders note stays.
  none.add("b", K::folder, home / "dev/b");
  EXPECT_EQ(none.notes(), (Lines{exact, skipped_library}));
}

// Only the first 12 characters of each note are kept, pinning the order of the note kinds without
// repeating their text.
TEST(Notes, Order) {
  World w;
  w.add("Mac", K::this_mac, "/nowhere/home").add("Takeout", K::google_takeout).add("Lib", K::apple_photos);
  // Comma operators join the assignments into one statement; unreadable with no named paths gives
  // the bare "Some folders" note last.
  w.row(1).cloud_only = 1, w.row(0).software_folders = 1, w.row(0).junk = 1, w.row(2).empty = 1,
  w.row(2).unreadable = 1;
  w.stats[0].photo_libraries = {"/nowhere/home/Pictures/Old.photoslibrary"};
  w.stats[0].code_projects = {"/nowhere/home/src/p"};
  Lines notes = w.notes();
  std::vector<std::string> starts;
  for (const std::string& n : notes) starts.push_back(n.substr(0, 12));
  // hash_all is left false, so the not-hashed note follows the first; both Mac notes come before
  // the skipped-software notes.
  EXPECT_EQ(starts, (Lines{"The scan fin", "Files with a", "1 file is on", "In Mac, the ", "In Mac, the ",
                           "1 folder of ", "1 file that ", "1 empty file", "In Mac, a Ph", "In Lib, only",
                           "Google Takeo", "Some folders"}));
}

}  // namespace
