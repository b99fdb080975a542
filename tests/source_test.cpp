/*
 * Tests how a path becomes a Source. guess_kind picks a SourceKind from the path and from what
 * lies there, default_name and account_label build a display name, and resolve makes a path
 * absolute without needing it to exist. Source::detect combines these with checks that return an
 * error text instead of a Source. The SourceHome fixture points HOME at a fresh folder that holds
 * the cloud, Takeout and Pictures folders guess_kind looks for, so results that depend on the home
 * folder are the same on every machine. Other tests cover the text form of each kind, scan_root,
 * the FUSE check and mac_name.
 */
#include "qm/source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "qm/discover.h"
#include "qm/platform.h"
#include "support.h"

namespace {

using namespace qm;
using test::make_dirs;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// These paths are relative to the home folder, and the fixture's at helper joins them onto it.
const std::string icloud = "Library/Mobile Documents/com~apple~CloudDocs";
const std::string cloud = "Library/CloudStorage";
// A Google Drive folder sits under CloudStorage, named with the account after the dash.
const std::string gdrive = cloud + "/GoogleDrive-someone@example.com";

// A home folder of its own with the places a Mac keeps.
struct SourceHome : ::testing::Test {
  // Members are built in declaration order, so tmp exists before home is formed, and HOME is set
  // to home before each test body runs. ScopedEnv puts the old value back when the fixture is
  // destroyed.
  TempDir tmp;
  std::string home = tmp / "home";
  ScopedEnv env{"HOME", home};

  // An empty rel gives the home folder itself rather than a path ending in a slash.
  std::string at(const std::string& rel) const { return rel.empty() ? home : home + "/" + rel; }

  // Only folders are made. The second Takeout export gets no Takeout/Google Photos inside, which
  // is why guess_kind calls it a plain folder.
  void SetUp() override {
    for (const std::string& dir :
         {icloud + "/Scans", gdrive + "/My Drive", cloud + "/Dropbox/Photos/Trip.photoslibrary",
          cloud + "/OneDrive-Personal", cloud + "/OneDrive-AcmeCorp", cloud + "/Box-Box", cloud + "/SomethingElse",
          std::string("export/takeout-20240101T000000Z-001/Takeout/Google Photos"),
          std::string("export/takeout-20240102T000000Z-001"), std::string("Pictures")})
      make_dirs(at(dir));
  }
};

TEST(SourceKindText, RoundTripsInDeclarationOrder) {
  const char* texts[] = {"this_mac", "folder", "drive", "google_takeout", "apple_photos",
                         "icloud_drive", "onedrive", "dropbox", "google_drive", "box"};
  // The texts are listed in the enum's order, so index i both casts to the kind and names it. The
  // kinds from index 5 on, starting at icloud_drive, are the providers.
  for (int i = 0; i < source_kind_count; ++i) {
    auto kind = static_cast<SourceKind>(i);
    EXPECT_EQ(to_text(kind), texts[i]);
    EXPECT_EQ(source_kind_from_text(texts[i]), kind);
    EXPECT_EQ(is_provider(kind), i >= 5) << texts[i];
  }
  // Parsing is exact, so a capitalised text gives no kind.
  EXPECT_EQ(source_kind_from_text("Folder"), std::nullopt);
  EXPECT_EQ(provider_label(SourceKind::icloud_drive), "iCloud Drive");
  EXPECT_EQ(provider_label(SourceKind::google_drive), "Google Drive");
  // A kind that is not a provider has an empty label.
  EXPECT_EQ(provider_label(SourceKind::drive), "");
}

TEST_F(SourceHome, GuessKind) {
  struct Case { std::string path; SourceKind kind; };
  // Trailing slashes are ignored for the home folder and for a drive under /Volumes. Only a direct
  // child of /Volumes is a drive: /Volumes itself, a deeper folder, /Volumes/.. and a relative
  // Volumes path are all folders.
  const Case cases[] = {
      {home, SourceKind::this_mac},
      {home + "//", SourceKind::this_mac},
      {at("Pictures"), SourceKind::folder},
      {at(icloud), SourceKind::icloud_drive},
      {at(icloud + "/Scans"), SourceKind::icloud_drive},
      {at(gdrive), SourceKind::google_drive},
      {at(gdrive + "/My Drive"), SourceKind::google_drive},
      {at(cloud + "/Dropbox/Photos"), SourceKind::dropbox},
      {at(cloud + "/OneDrive-Personal"), SourceKind::onedrive},
      {at(cloud + "/Work OneDrive Shared"), SourceKind::onedrive},
      {at(cloud + "/Box-Box"), SourceKind::box},
      {at(cloud + "/SomethingElse"), SourceKind::folder},
      {at(cloud), SourceKind::folder},
      // The first CloudStorage run decides, even when a later one would match.
      {at(cloud + "/Other/" + cloud + "/Dropbox"), SourceKind::folder},
      // Exact and case-sensitive.
      {at("library/cloudstorage/Dropbox"), SourceKind::folder},
      {at("Library/Mobile Documents/com~apple~clouddocs"), SourceKind::folder},
      // No home folder is needed in front of Library.
      {"/elsewhere/Library/CloudStorage/Dropbox", SourceKind::dropbox},
      // A Photos library wins over the provider it sits in.
      {at(cloud + "/Dropbox/Photos/Trip.photoslibrary"), SourceKind::apple_photos},
      {"/x/Old.PHOTOSLIBRARY", SourceKind::apple_photos},
      {"/x/Takeout", SourceKind::google_takeout},
      {"/x/Google Photos", SourceKind::google_takeout},
      {"/x/takeout", SourceKind::folder},
      {at("export/takeout-20240101T000000Z-001"), SourceKind::google_takeout},
      {at("export/takeout-20240102T000000Z-001"), SourceKind::folder},
      {"/Volumes/Backup 2019", SourceKind::drive},
      {"/Volumes/Backup 2019/", SourceKind::drive},
      {"/Volumes/Backup 2019/Photos", SourceKind::folder},
      {"/Volumes", SourceKind::folder},
      {"/Volumes/..", SourceKind::folder},
      {"Volumes/Backup", SourceKind::folder},
      {"/", SourceKind::folder},
  };
  // Comparing texts rather than enum values makes a failure print readable kind names.
  for (const Case& c : cases) EXPECT_EQ(to_text(guess_kind(c.path)), to_text(c.kind)) << c.path;
}

// The export only becomes google_takeout once Takeout/Google Photos exists inside it, and the
// capitalised TAKEOUT-2 name does not stop it from qualifying.
TEST_F(SourceHome, TakeoutExportNeedsGooglePhotosInsideTakeout) {
  std::string upper = at("export/TAKEOUT-2");
  make_dirs(upper + "/Takeout");
  EXPECT_EQ(guess_kind(upper), SourceKind::folder);
  make_dirs(upper + "/Takeout/Google Photos");
  EXPECT_EQ(guess_kind(upper), SourceKind::google_takeout);
  // Followed through a link, as an export moved elsewhere would be.
  std::string linked = at("export/takeout-linked");
  make_dirs(linked);
  // Only the Takeout entry is a link, so Google Photos is reached through it.
  ASSERT_EQ(symlink((upper + "/Takeout").c_str(), (linked + "/Takeout").c_str()), 0);
  EXPECT_EQ(guess_kind(linked), SourceKind::google_takeout);
}

// volume_roots comes from the platform layer, so every root it reports is checked. One level below
// a root is a drive named after its last component, and two levels below is a plain folder.
TEST_F(SourceHome, EveryVolumeRootHoldsDrives) {
  for (const std::string& root : platform::volume_roots()) {
    EXPECT_EQ(guess_kind(root + "/Backup 2019"), SourceKind::drive) << root;
    EXPECT_EQ(guess_kind(root + "/Backup 2019/Photos"), SourceKind::folder) << root;
    EXPECT_EQ(default_name(SourceKind::drive, root + "/Backup 2019"), "Backup 2019") << root;
  }
}

TEST_F(SourceHome, HomeThroughALinkIsThisMac) {
  std::string link = tmp / "home-link";
  ASSERT_EQ(symlink(home.c_str(), link.c_str()), 0);
  {
    // Inside this block HOME is the link. Both the link and its target are this_mac.
    ScopedEnv linked("HOME", link);
    EXPECT_EQ(guess_kind(link), SourceKind::this_mac);
    EXPECT_EQ(guess_kind(home), SourceKind::this_mac);  // the link's target
  }
  // HOME is back on the real folder here, and detecting through the link still gives this_mac and
  // the machine's name, so the result does not depend on which side is the link.
  auto source = Source::detect(0, std::nullopt, link);
  ASSERT_TRUE(source) << source.error();
  EXPECT_EQ(source->kind, SourceKind::this_mac);
  EXPECT_EQ(source->name, mac_name());
}

TEST_F(SourceHome, NoUsableHomeMeansNoThisMac) {
  // Unset, empty, relative and slash-only HOME values all make home_dir empty. Then neither the
  // fixture's home nor / is this_mac.
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>(""),
                                           std::optional<std::string>("home"), std::optional<std::string>("//")}) {
    ScopedEnv env2("HOME", value);
    EXPECT_EQ(home_dir(), std::nullopt) << value.value_or("(unset)");
    EXPECT_EQ(guess_kind(home), SourceKind::folder);
    EXPECT_EQ(guess_kind("/"), SourceKind::folder);
  }
  // Each env2 restored the fixture's HOME when its loop iteration ended.
  EXPECT_EQ(home_dir(), home);
}

TEST(DefaultName, ByKindAndPath) {
  const std::string cs = "/Users/ann/Library/CloudStorage";
  struct Case { SourceKind kind; std::string path; std::string name; };
  // A lower-case .photoslibrary suffix is stripped, even twice over, while an upper-case one
  // stays, and the default library name becomes Apple Photos. A Dropbox folder named Personal, or
  // a Drive folder named My Drive, adds nothing, while other account names and subfolders are
  // appended after the provider label. The last row takes the label from the kind, not the path.
  const Case cases[] = {
      {SourceKind::google_takeout, "/x/takeout-1", "Google Takeout"},
      {SourceKind::apple_photos, "/x/Photos Library.photoslibrary", "Apple Photos"},
      {SourceKind::apple_photos, "/x/Trip.photoslibrary", "Trip"},
      {SourceKind::apple_photos, "/x/Trip.photoslibrary.photoslibrary", "Trip"},
      {SourceKind::apple_photos, "/x/Old.PHOTOSLIBRARY", "Old.PHOTOSLIBRARY"},
      {SourceKind::apple_photos, "/x/.photoslibrary", ""},
      {SourceKind::folder, "/x/Pictures/", "Pictures"},
      {SourceKind::folder, "/", "/"},
      {SourceKind::folder, "/x/bad\xff", "/x/bad\xEF\xBF\xBD"},
      {SourceKind::drive, "/Volumes/Backup 2019", "Backup 2019"},
      {SourceKind::icloud_drive, "/Users/ann/Library/Mobile Documents/com~apple~CloudDocs", "iCloud Drive"},
      {SourceKind::icloud_drive, "/Users/ann/Library/Mobile Documents/com~apple~CloudDocs/Scans",
       "iCloud Drive Scans"},
      {SourceKind::google_drive, cs + "/GoogleDrive-ann@example.com", "Google Drive"},
      {SourceKind::google_drive, cs + "/GoogleDrive-ann@example.com/My Drive", "Google Drive"},
      {SourceKind::google_drive, cs + "/GoogleDrive-ann@example.com/My Drive/Trips", "Google Drive Trips"},
      {SourceKind::dropbox, cs + "/Dropbox", "Dropbox"},
      {SourceKind::dropbox, cs + "/Dropbox (Personal)", "Dropbox"},
      {SourceKind::dropbox, cs + "/Dropbox (Acme)", "Dropbox Acme"},
      {SourceKind::dropbox, cs + "/Dropbox/Photos", "Dropbox Photos"},
      {SourceKind::onedrive, cs + "/OneDrive-Personal", "OneDrive"},
      {SourceKind::onedrive, cs + "/OneDrive-AcmeCorp", "OneDrive Acme Corp"},
      {SourceKind::onedrive, cs + "/OneDrive-AcmeCorp/My Drive", "OneDrive Acme Corp"},
      {SourceKind::onedrive, cs + "/OneDrive-\xff", "OneDrive"},
      {SourceKind::box, cs + "/Box-Box", "Box"},
      // A provider kind found without CloudStorage above it.
      {SourceKind::dropbox, "/x/com~apple~CloudDocs", "Dropbox"},
  };
  for (const Case& c : cases) EXPECT_EQ(default_name(c.kind, c.path), c.name) << c.path;
  // this_mac ignores the path and uses mac_name.
  EXPECT_EQ(default_name(SourceKind::this_mac, "/Users/ann"), mac_name());
}

TEST(AccountLabel, ReadableWords) {
  struct Case { const char* folder; std::optional<std::string> words; };
  // Personal, Box and empty parentheses give no label. Words split at lower-to-upper changes,
  // underscores become spaces, a double dash gives two spaces, and all-capital runs stay whole.
  // Highland splits before and while Island and Proof stay whole, so the expected text is exact
  // rather than a rule to generalise.
  const Case cases[] = {
      {"OneDrive-Personal", std::nullopt},
      {"OneDrive - PERSONAL", std::nullopt},
      {"Box-Box", std::nullopt},
      {"Dropbox", std::nullopt},
      {"OneDrive-()", std::nullopt},
      {"OneDrive-AcmeCorp", "Acme Corp"},
      {"OneDrive-SharedLibraries-AcmeCorp", "Shared Libraries Acme Corp"},
      {"OneDrive-CollegeofArt", "College of Art"},
      {"OneDrive-Highland", "Highl and"},
      {"OneDrive-Island", "Island"},
      {"OneDrive-Proof", "Proof"},
      {"Dropbox (My_Team)", "My Team"},
      {"OneDrive-A--B", "A  B"},
      {"OneDrive-ACME", "ACME"},
      {"OneDrive-ÉcoleÉté", "École Été"},
      {"OneOneDriveDrive-X", "One Drive X"},
  };
  for (const Case& c : cases) EXPECT_EQ(account_label(c.folder), c.words) << c.folder;
}

TEST_F(SourceHome, Resolve) {
  std::string real = tmp.path;
  make_dirs(real + "/a/b");
  ASSERT_EQ(symlink((real + "/a").c_str(), (real + "/link").c_str()), 0);
  ASSERT_EQ(symlink((real + "/nowhere").c_str(), (real + "/dangling").c_str()), 0);
  write_file(real + "/file", "x");
  struct Case { std::string path; std::string resolved; };
  // The expected results show links followed inside the part that exists and missing trailing
  // components kept as given. A dangling link stays unresolved, and .. above the root stays at /.
  const Case cases[] = {
      {real + "/a/b", real + "/a/b"},
      {real + "//a/./b/", real + "/a/b"},
      {real + "/link/b", real + "/a/b"},
      {real + "/link/../a", real + "/a"},
      {real + "/a/missing/deeper", real + "/a/missing/deeper"},
      {real + "/link/missing/../b", real + "/a/b"},
      {real + "/dangling/x", real + "/dangling/x"},
      {real + "/file/..", real},
      {"/../..", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve(c.path), c.resolved) << c.path;
}

// resolve works from the current folder, so the test changes into tmp. detect's result is checked
// only after chdir(old), because an ASSERT failing earlier would return and leave the process in a
// folder the fixture then removes.
TEST_F(SourceHome, ResolveRelativeToTheCurrentFolder) {
  make_dirs(tmp / "a");
  make_dirs(tmp / "b");
  // getcwd with a null buffer allocates the string, which free releases below.
  char* old = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(tmp.path.c_str()), 0);
  EXPECT_EQ(resolve("b"), tmp / "b");
  EXPECT_EQ(resolve("a/../b"), tmp / "b");
  EXPECT_EQ(resolve("./missing"), tmp / "missing");
  // A tilde gets no home expansion and is an ordinary name under the current folder.
  EXPECT_EQ(resolve("~"), tmp / "~");
  auto source = Source::detect(3, std::nullopt, "a/../b");
  ASSERT_EQ(chdir(old), 0);
  free(old);
  ASSERT_TRUE(source) << source.error();
  EXPECT_EQ(source->root, tmp / "b");
  EXPECT_EQ(source->name, "b");
  EXPECT_EQ(source->id, 3u);
}

TEST_F(SourceHome, DetectKindsAndNames) {
  struct Case { std::string path; std::optional<std::string> given; SourceKind kind; std::string name; };
  // A given name is trimmed of spaces and tabs. One made only of white space, including a no-break
  // space, falls back to the default name.
  const Case cases[] = {
      {home, std::nullopt, SourceKind::this_mac, mac_name()},
      {at("Pictures"), std::nullopt, SourceKind::folder, "Pictures"},
      {at("Pictures"), "  Family \t", SourceKind::folder, "Family"},
      {at("Pictures"), " \u00a0 ", SourceKind::folder, "Pictures"},
      {at(icloud), std::nullopt, SourceKind::icloud_drive, "iCloud Drive"},
      {at(icloud + "/Scans"), std::nullopt, SourceKind::icloud_drive, "iCloud Drive Scans"},
      {at(gdrive), std::nullopt, SourceKind::google_drive, "Google Drive"},
      {at(gdrive + "/My Drive"), std::nullopt, SourceKind::google_drive, "Google Drive"},
      {at(cloud + "/Dropbox/Photos"), std::nullopt, SourceKind::dropbox, "Dropbox Photos"},
      {at(cloud + "/OneDrive-Personal"), std::nullopt, SourceKind::onedrive, "OneDrive"},
      {at(cloud + "/OneDrive-AcmeCorp"), std::nullopt, SourceKind::onedrive, "OneDrive Acme Corp"},
      {at(cloud + "/SomethingElse"), std::nullopt, SourceKind::folder, "SomethingElse"},
      {at(cloud + "/Dropbox/Photos/Trip.photoslibrary"), std::nullopt, SourceKind::apple_photos, "Trip"},
      {at("export/takeout-20240101T000000Z-001"), std::nullopt, SourceKind::google_takeout, "Google Takeout"},
      {at("export/takeout-20240102T000000Z-001"), std::nullopt, SourceKind::folder,
       "takeout-20240102T000000Z-001"},
  };
  for (const Case& c : cases) {
    auto source = Source::detect(7, c.given, c.path);
    ASSERT_TRUE(source) << c.path << ": " << source.error();
    EXPECT_EQ(source->kind, c.kind) << c.path;
    EXPECT_EQ(source->name, c.name) << c.path;
    // root equals the path as passed because TempDir already holds a path with its links resolved.
    EXPECT_EQ(source->root, c.path);
    EXPECT_EQ(source->id, 7u);
    EXPECT_TRUE(source->readable());
  }
}

TEST_F(SourceHome, DetectFailures) {
  write_file(at("notes.txt"), "x");
  ASSERT_EQ(symlink(at("notes.txt").c_str(), at("notes-link").c_str()), 0);
  const std::string gone_icloud = at(icloud + "/Gone");
  struct Case { std::string path; std::string message; };
  // A file, or a link to a file, asks for its folder. Missing paths give the not-found text,
  // including one through a file, one with an invalid byte (shown replaced in the message) and one
  // with an embedded NUL. An iCloud Drive path whose folder is missing is reported as iCloud Drive
  // being off, even outside HOME.
  const Case cases[] = {
      {at("notes.txt"), at("notes.txt") + " is a file. Add the folder it is in."},
      {at("notes-link"), at("notes-link") + " is a file. Add the folder it is in."},
      {"/dev/null", "/dev/null is a file. Add the folder it is in."},
      {at("missing"),
       "Quillmoor cannot find " + at("missing") + ". If it is on a drive, connect the drive and add it again."},
      {at("notes.txt/inside"), "Quillmoor cannot find " + at("notes.txt/inside") +
                                   ". If it is on a drive, connect the drive and add it again."},
      {at("bad\xff"), "Quillmoor cannot find " + at("bad\xEF\xBF\xBD") +
                          ". If it is on a drive, connect the drive and add it again."},
      {std::string("/tmp\0x", 6), "Quillmoor cannot find " + std::string("/tmp\0x", 6) +
                                      ". If it is on a drive, connect the drive and add it again."},
      {"", "The path is empty. Give the path of a folder."},
      {gone_icloud, "iCloud Drive is off on this Mac. Turn it on in System Settings, then add it again."},
      {"/Users/nobody/Library/Mobile Documents/com~apple~CloudDocs",
       "iCloud Drive is off on this Mac. Turn it on in System Settings, then add it again."},
  };
  for (const Case& c : cases) {
    auto source = Source::detect(0, "Name", c.path);
    ASSERT_FALSE(source) << c.path;
    EXPECT_EQ(source.error(), c.message);
  }
}

// Matching ignores case and takes fuse or dfs as a prefix: fuseblk and DFS_x pass, while xdfs and
// fus are rejected.
TEST(Platform, FuseByTypeName) {
  for (std::string_view type : {"fuse", "fuse.sshfs", "fuseblk", "FUSE.rclone", "dfs", "DFS_x"})
    EXPECT_TRUE(platform::is_fuse(type)) << type;
  for (std::string_view type : {"ext4", "nfs", "smbfs", "xdfs", "", "fus"}) EXPECT_FALSE(platform::is_fuse(type)) << type;
}

TEST_F(SourceHome, DetectRefusesAFileSystemThatDownloadsOnRead) {
  // Only the first FUSE mount that is a folder is checked, then the test returns. With none
  // mounted, the test is reported as skipped rather than passed.
  for (const platform::Mount& m : platform::mounts()) {
    if (!platform::is_fuse(m.type)) continue;
    struct stat st;
    if (stat(m.point.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto source = Source::detect(0, std::nullopt, m.point);
    ASSERT_FALSE(source) << m.point;
    EXPECT_EQ(source.error(), m.point +
                                  " downloads each file it reads, so Quillmoor cannot scan it. If it is the old "
                                  "Google Drive, update Google Drive and add its new folder.");
    return;
  }
  GTEST_SKIP() << "no FUSE file system is mounted here";
}

// Root can read regardless of permission bits, so the tree is handed to the unprivileged user and
// the checks run without root. TempDir's destructor later restores permissions so the locked tree
// can be removed.
TEST_F(SourceHome, FolderThatMayNotBeReadIsAcceptedButBlocked) {
  test::give_to_unprivileged(tmp.path);
  test::without_root([&] {
    std::string locked = at("Locked");
    make_dirs(locked + "/Inner");
    // With mode 0, detect still accepts both the folder and one beneath it, but readable reports
    // false.
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    for (const std::string& p : {locked, locked + "/Inner"}) {
      auto source = Source::detect(0, std::nullopt, p);
      ASSERT_TRUE(source) << p << ": " << source.error();
      EXPECT_FALSE(source->readable()) << p;
    }
  });
}

// apple_photos scans originals unless only Masters exists, and originals wins once both exist,
// even when it is missing. google_takeout adds Takeout only where that folder exists. Other kinds
// scan the root itself.
TEST_F(SourceHome, ScanRoot) {
  const std::string lib = at("Pictures/Photos Library.photoslibrary");
  const std::string takeout = at("export/takeout-20240101T000000Z-001");
  // A bare Source built by hand lets scan_root be tested without detect's checks.
  auto root_of = [](SourceKind kind, const std::string& root) {
    Source s;
    s.kind = kind;
    s.root = root;
    return s.scan_root();
  };
  make_dirs(lib);
  EXPECT_EQ(root_of(SourceKind::apple_photos, lib), lib + "/originals");
  make_dirs(lib + "/Masters");
  EXPECT_EQ(root_of(SourceKind::apple_photos, lib), lib + "/Masters");
  make_dirs(lib + "/originals");
  EXPECT_EQ(root_of(SourceKind::apple_photos, lib), lib + "/originals");
  EXPECT_EQ(root_of(SourceKind::google_takeout, takeout), takeout + "/Takeout");
  EXPECT_EQ(root_of(SourceKind::google_takeout, at("Pictures")), at("Pictures"));
  EXPECT_EQ(root_of(SourceKind::folder, takeout), takeout);
  EXPECT_EQ(root_of(SourceKind::dropbox, at(cloud + "/Dropbox")), at(cloud + "/Dropbox"));
}

TEST_F(SourceHome, PhotosLibraryWithoutOriginalsIsReadableAndEmptyRooted) {
  const std::string lib = at("Empty.photoslibrary");
  // Only a database folder exists, with neither originals nor Masters.
  make_dirs(lib + "/database");
  auto source = Source::detect(0, std::nullopt, lib);
  ASSERT_TRUE(source) << source.error();
  EXPECT_EQ(source->kind, SourceKind::apple_photos);
  EXPECT_EQ(source->name, "Empty");
  EXPECT_EQ(source->scan_root(), lib + "/originals");
  EXPECT_TRUE(source->readable());  // a missing scan root is the walk's to report
}

// Eight threads call mac_name at once and must all get the same object. A later call from the main
// thread must return that object too, and its text must not be empty.
TEST(MacName, OneNonEmptyNameForEveryThread) {
  std::set<const std::string*> seen;
  std::vector<const std::string*> got(8);
  std::vector<std::thread> threads;
  // got is sized before the threads start and each thread writes only its own slot, so no lock is
  // needed.
  for (std::size_t i = 0; i < got.size(); ++i) threads.emplace_back([&got, i] { got[i] = &mac_name(); });
  for (auto& t : threads) t.join();
  for (const std::string* name : got) seen.insert(name);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE((*got[0]).empty());
  EXPECT_EQ(&mac_name(), got[0]);
}

}  // namespace
