/*
 * Checks how places to scan are found. It covers listing a folder's entries and turning a home
 * folder and a mount table into ordered suggestions: photo libraries, the home folder,
 * cloud-synced folders and drives. It also covers filtering mount-table lines down to drives that
 * sit directly in a volume root, writing the suggestions as JSON, and the sources command that
 * prints them. Mount tables are written by hand into temporary files with the kernel's escaping,
 * so the cases do not depend on the machine's mounts. Only the removable-media roots come from
 * platform::volume_roots.
 */
#include "qm/discover.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qm/platform.h"
#include "support.h"

namespace {

using namespace qm;
using test::TempDir;

// A mount point as the kernel writes it into the table: space, tab, newline
// and backslash as octal escapes.
std::string escaped(std::string_view point) {
  std::string out;
  for (char c : point) {
    // For example, "/mnt/Backup 2019" is written as "/mnt/Backup\0402019".
    if (c == ' ') out += "\\040";
    else if (c == '\t') out += "\\011";
    else if (c == '\n') out += "\\012";
    else if (c == '\\') out += "\\134";
    else out += c;
  }
  return out;
}

std::string mount_line(std::string_view device, std::string_view point, std::string_view type,
                       std::string_view options) {
  // Device, escaped point, type, options and two zero fields, ending in a newline so that lines
  // can be joined into one table.
  return std::string(device) + " " + escaped(point) + " " + std::string(type) + " " +
         std::string(options) + " 0 0\n";
}

// The per-user removable-media root of this system ("/media/<login>"), else "/mnt".
std::string media_root() {
  // Takes the first matching root. Falling back to /mnt keeps the cases meaningful, since a mount
  // one level below /mnt is also offered.
  for (const std::string& root : platform::volume_roots())
    if (root.starts_with("/media/")) return root;
  return "/mnt";
}

std::string run_media_root() {
  // The same search for a root under /run/media, with the same fallback.
  for (const std::string& root : platform::volume_roots())
    if (root.starts_with("/run/media/")) return root;
  return "/mnt";
}

void expect_found(const Found& f, std::string_view name, SourceKind kind, std::string_view path,
                  std::string_view note) {
  // The path goes with each message to tell which entry failed, and kinds are compared as their
  // text so a mismatch prints readable names.
  EXPECT_EQ(f.name, name) << f.path;
  EXPECT_EQ(to_text(f.kind), to_text(kind)) << f.path;
  EXPECT_EQ(f.path, path);
  EXPECT_EQ(f.note, note) << f.path;
}

TEST(DiscoverList, SortsByBytesAndGivesNothingForMissingFolders) {
  TempDir t;
  // Cloud-like, hidden and non-UTF-8 names get no special treatment when listing: all are plain
  // entries.
  for (const char* name : {"alpha", "Zeta", ".hidden", "GoogleDrive-x", "Dropbox", "OneDrive-Personal", "b\xff"})
    test::make_dirs(t / name);
  test::write_file(t / "file.txt", "x");
  std::vector<std::string> expected;
  for (const char* name : {".hidden", "Dropbox", "GoogleDrive-x", "OneDrive-Personal", "Zeta", "alpha",
                           "b\xff", "file.txt"})
    expected.push_back(t / name);
  // Entries are full paths in byte order. Dot-names come first, upper case comes before lower
  // case, and the 0xff byte sorts by its value among the other names.
  EXPECT_EQ(list(t.path), expected);
  // A trailing separator on the folder does not show in the entries.
  EXPECT_EQ(list(t.path + "/"), expected);

  EXPECT_TRUE(list(t / "missing").empty());
  // A missing path and a regular file both give an empty list, not an error.
  EXPECT_TRUE(list(t / "file.txt").empty());
}

TEST(DiscoverList, LeavesAccessTimesAlone) {
  TempDir t;
  test::make_dirs(t / "Pictures/inside");
  // relatime refreshes an access time older than the modification time.
  const timespec old_times[2] = {{1000000000, 0}, {0, UTIME_OMIT}};
  // The access time is set far below the modification time, where relatime would refresh it on a
  // read. An unchanged access time afterwards shows that the listing left it alone.
  ASSERT_EQ(utimensat(AT_FDCWD, (t / "Pictures").c_str(), old_times, 0), 0);
  EXPECT_EQ(list(t / "Pictures").size(), 1u);
  struct stat st;
  ASSERT_EQ(stat((t / "Pictures").c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
}

TEST(DiscoverList, AFolderThatCannotBeOpenedGivesNothing) {
  // Mode 0 stops only non-root users from opening the folder, hence the body runs under
  // test::without_root.
  test::without_root([] {
    TempDir t;
    test::make_dirs(t / "locked/inside");
    chmod((t / "locked").c_str(), 0);
    EXPECT_TRUE(list(t / "locked").empty());
  });
}

TEST(Discover, BareHomeGivesOnlyThisMac) {
  TempDir t;
  std::string home = t / "home";
  test::make_dirs(home);
  // A missing mount table yields no drives rather than a failure, leaving just the home folder
  // entry with its fixed note.
  std::vector<Found> found = discover(home, (t / "no-such-table").c_str());
  ASSERT_EQ(found.size(), 1u);
  expect_found(found[0], mac_name(), SourceKind::this_mac, home, "Desktop, Documents, Downloads and more");
}

TEST(Discover, OffersLibrariesThisMacCloudFoldersAndDrivesInOrder) {
  TempDir t;
  std::string home = t / "home";
  // Pictures: libraries in mixed letter case, and things that are not libraries.
  for (const char* name : {"Photos Library.photoslibrary", "Old.photoslibrary", "Trip.PhotosLibrary",
                           "Vacation", "lib.photoslibrary.bak"})
    test::make_dirs(home + "/Pictures/" + name);
  test::write_file(home + "/Pictures/cat.jpg", "x");
  // Only the Mobile Documents folder is there, not iCloud Drive's own folder.
  test::make_dirs(home + "/Library/Mobile Documents");
  // The hidden trash folder, the provider-internal folder, the two temporary ones and the
  // unrecognised prefix are expected to be skipped.
  for (const char* name : {"OneDrive-Personal", "Box-Box", "GoogleDrive-me@example.com", "Dropbox",
                           ".OneDrive-Trash", "com.apple.FileProvider", "OneDrive-CloudTemp",
                           "Dropbox (CloudTemp)", "Nextcloud-me"})
    test::make_dirs(home + "/Library/CloudStorage/" + name);
  std::string table = t / "mounts";
  test::write_file(table, mount_line("/dev/vda", "/", "ext4", "rw,relatime") +
                              mount_line("//nas/share", "/Volumes/Share", "cifs", "rw,relatime") +
                              mount_line("/dev/sdb1", media_root() + "/Backup 2019", "ext4", "rw,nosuid"));

  std::vector<Found> found = discover(home, table.c_str());
  // Eleven entries: three libraries, the home folder, one synced folder, four cloud folders and
  // two drives. The root mount is not a drive.
  ASSERT_EQ(found.size(), 11u);
  const std::string lib = "Photos library on this computer";
  const std::string cloud = home + "/Library/CloudStorage/";
  // Libraries come first in byte order of their folder names. The lower-case suffix is dropped
  // from the shown name, the default library gets a fixed name, and a suffix in another case stays
  // in the name.
  expect_found(found[0], "Old", SourceKind::apple_photos, home + "/Pictures/Old.photoslibrary", lib);
  expect_found(found[1], "Apple Photos", SourceKind::apple_photos,
               home + "/Pictures/Photos Library.photoslibrary", lib);
  expect_found(found[2], "Trip.PhotosLibrary", SourceKind::apple_photos, home + "/Pictures/Trip.PhotosLibrary", lib);
  expect_found(found[3], mac_name(), SourceKind::this_mac, home, "Desktop, Documents, Downloads and more");
  // The synced folder is offered under Mobile Documents although only that parent folder exists.
  expect_found(found[4], "iCloud Drive", SourceKind::icloud_drive,
               home + "/Library/Mobile Documents/com~apple~CloudDocs", "Folder kept by iCloud");
  // Cloud folders follow in byte order of their folder names, each shown by its provider's name
  // rather than the folder's.
  expect_found(found[5], "Box", SourceKind::box, cloud + "Box-Box", "Folder kept by Box");
  expect_found(found[6], "Dropbox", SourceKind::dropbox, cloud + "Dropbox", "Folder kept by Dropbox");
  expect_found(found[7], "Google Drive", SourceKind::google_drive, cloud + "GoogleDrive-me@example.com",
               "Folder kept by Google Drive");
  expect_found(found[8], "OneDrive", SourceKind::onedrive, cloud + "OneDrive-Personal", "Folder kept by OneDrive");
  // Drives come last, in the order volumes gives them, and a network share carries its own note.
  expect_found(found[9], "Backup 2019", SourceKind::drive, media_root() + "/Backup 2019", "Drive");
  expect_found(found[10], "Share", SourceKind::drive, "/Volumes/Share", "Network drive");
}

TEST(Discover, ALibraryNameThatIsNotUtf8IsShownWithReplacementCharacters) {
  TempDir t;
  std::string home = t / "home";
  // A library whose name is not UTF-8 is still a library; its path is shown with U+FFFD.
  test::make_dirs(home + "/Pictures/Bad\xff.photoslibrary");
  // Two entries: the library and the home folder. The shown path differs from the path on disk,
  // since the bad byte becomes U+FFFD.
  std::vector<Found> found = discover(home, (t / "none").c_str());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].kind, SourceKind::apple_photos);
  EXPECT_EQ(found[0].path, home + "/Pictures/Bad\xEF\xBF\xBD.photoslibrary");
}

// One line of a mount table. offered says whether volumes keeps it, and name and local say what
// the kept entry must show.
struct VolumeCase {
  std::string line;
  bool offered;
  std::string name;
  bool local;
};

TEST(Volumes, KeepsOnlyBrowsableDrivesDirectlyInAVolumeRoot) {
  const std::string media = media_root();
  const std::string run_media = run_media_root();
  // Kept are mounts one level below /Volumes, /mnt, the media root or the /run/media root.
  // Read-only disks stay, except hfs, apfs and squashfs images. Network types are marked as not
  // local. Hidden ones are dropped, as are FUSE and dfs types, and points that are a root itself,
  // lie deeper, or sit under a /media or Volumes folder that is not a volume root.
  const VolumeCase cases[] = {
      {mount_line("/dev/sdb1", media + "/Backup 2019", "ext4", "rw,nosuid,nodev"), true, "Backup 2019", true},
      {mount_line("/dev/sdc1", "/Volumes/USB", "vfat", "rw"), true, "USB", true},
      {mount_line("/dev/sdd1", "/mnt/data", "xfs", "rw"), true, "data", true},
      {mount_line("/dev/sde1", run_media + "/Camera", "exfat", "rw"), true, "Camera", true},
      // Network shares stay, marked as not local.
      {mount_line("//nas/photos", "/Volumes/Photos", "cifs", "rw"), true, "Photos", false},
      {mount_line("nas:/export", "/mnt/nas", "nfs4", "rw"), true, "nas", false},
      {mount_line("//nas/x", media + "/smb3share", "smb3", "rw"), true, "smb3share", false},
      {mount_line("host", "/mnt/shared", "9p", "rw"), true, "shared", false},
      // Read-only cards and read-only disks of other types stay.
      {mount_line("/dev/sdf1", "/Volumes/Card", "vfat", "ro,relatime"), true, "Card", true},
      {mount_line("/dev/sdg1", "/Volumes/Writable Mac", "hfs", "rw"), true, "Writable Mac", true},
      // Read-only Mac disk images and squashfs images are left out.
      {mount_line("/dev/loop0", "/Volumes/Installer", "hfs", "ro"), false, "", true},
      {mount_line("/dev/loop1", "/Volumes/Image", "apfs", "ro,nodev"), false, "", true},
      {mount_line("/dev/loop2", media + "/snapimage", "squashfs", "ro,nodev,relatime"), false, "", true},
      // Hidden from file managers, hidden by name, Apple's own.
      {mount_line("/dev/sdh1", media + "/Recovery", "ext4", "rw,x-gvfs-hide"), false, "", true},
      {mount_line("/dev/sdh2", "/Volumes/.timemachine", "ext4", "rw"), false, "", true},
      {mount_line("/dev/sdh3", "/Volumes/com.apple.TimeMachine.localsnapshots", "apfs", "rw"), false, "", true},
      // FUSE and DFS mounts download on read.
      {mount_line("me@host:", "/mnt/remote", "fuse.sshfs", "rw"), false, "", false},
      {mount_line("/dev/sdi1", media + "/Windows", "fuseblk", "rw"), false, "", true},
      {mount_line("dfs", "/Volumes/GoogleDrive", "dfs", "rw"), false, "", true},
      // Not directly in a volume root.
      {mount_line("/dev/vda", "/", "ext4", "rw"), false, "", true},
      {mount_line("/dev/sdj1", "/mnt", "ext4", "rw"), false, "", true},
      {mount_line("/dev/sdj2", media, "ext4", "rw"), false, "", true},
      {mount_line("/dev/sdj3", "/mnt/outer/inner", "ext4", "rw"), false, "", true},
      {mount_line("/dev/sdj4", media + "/Disk/part", "ext4", "rw"), false, "", true},
      {mount_line("/dev/sdj5", "/media/Disk", "ext4", "rw"), false, "", true},
      {mount_line("/dev/sdj6", "/home/me/Volumes/Disk", "ext4", "rw"), false, "", true},
      {mount_line("tmpfs", "/run/user/0", "tmpfs", "rw"), false, "", true},
  };
  TempDir t;
  for (const VolumeCase& c : cases) {
    std::string table = t / "mounts";
    // Each case is the whole table on its own, so it is checked without the others.
    test::write_file(table, c.line);
    std::vector<Volume> v = volumes(table.c_str());
    if (!c.offered) {
      EXPECT_TRUE(v.empty()) << c.line;
      continue;
    }
    ASSERT_EQ(v.size(), 1u) << c.line;
    EXPECT_EQ(v[0].name, c.name) << c.line;
    EXPECT_EQ(v[0].local, c.local) << c.line;
    // The name is the point's last component after unescaping, so "Backup 2019" comes back with
    // its space.
    EXPECT_TRUE(v[0].path.ends_with("/" + c.name)) << c.line;
  }
}

TEST(Volumes, SortedByNameBytesAndMissingTableGivesNone) {
  TempDir t;
  std::string table = t / "mounts";
  test::write_file(table, mount_line("/dev/sdb1", "/Volumes/alpha", "ext4", "rw") +
                              mount_line("/dev/sdc1", "/mnt/Zeta", "ext4", "rw") +
                              mount_line("/dev/sdd1", media_root() + "/Mid", "ext4", "rw") +
                              mount_line("/dev/sde1", "/mnt/Mid", "ext4", "rw"));
  std::vector<Volume> v = volumes(table.c_str());
  ASSERT_EQ(v.size(), 4u);
  // Sorted by name bytes, so Mid comes before Zeta and Zeta before alpha. Two volumes both named
  // Mid keep the table's order, which needs a stable sort.
  EXPECT_EQ(v[0].path, media_root() + "/Mid");  // equal names keep the table's order
  EXPECT_EQ(v[1].path, "/mnt/Mid");
  EXPECT_EQ(v[2].name, "Zeta");
  EXPECT_EQ(v[3].name, "alpha");

  EXPECT_TRUE(volumes((t / "missing").c_str()).empty());
  test::write_file(table, "");
  // A missing table and an empty one both give no volumes.
  EXPECT_TRUE(volumes(table.c_str()).empty());
}

TEST(Volumes, AMountHiddenByALaterOneOnTheSamePointIsOfferedOnce) {
  TempDir t;
  std::string table = t / "mounts";
  // An automount point, then the disk mounted over it.
  test::write_file(table, mount_line("systemd-1", "/mnt/archive", "autofs", "rw,relatime") +
                              mount_line("nas:/archive", "/mnt/archive", "nfs", "rw,relatime"));
  std::vector<Volume> v = volumes(table.c_str());
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].name, "archive");
  EXPECT_FALSE(v[0].local);
}

TEST(Volumes, ReadsTheMountFlagsFromTheOptions) {
  TempDir t;
  std::string table = t / "mounts";
  // "rootcontext" and "x-gvfs-hide-not" only look like the options that matter.
  test::write_file(table, mount_line("/dev/sdb1", "/mnt/A", "hfs", "rootcontext=system_u,rw") +
                              mount_line("/dev/sdc1", "/mnt/B", "ext4", "rw,x-gvfs-hidden") +
                              mount_line("/dev/sdd1", "/mnt/C", "apfs", "nodev,ro"));
  std::vector<Volume> v = volumes(table.c_str());
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].name, "A");
  EXPECT_EQ(v[1].name, "B");
}

TEST(DiscoverJson, WritesTheMembersInOrderOnOneLine) {
  // An empty list is written as [].
  EXPECT_EQ(to_json({}), "[]");
  std::vector<Found> found = {
      {"Mac \"Pro\"", SourceKind::this_mac, "/Users/me", "Desktop, Documents, Downloads and more"},
      {"Backup\\2019", SourceKind::drive, "/Volumes/Backup\\2019", "Drive"},
  };
  // Quotes and backslashes in values are escaped. Members come in the order name, kind, path and
  // note, with the kind as its text, and there is no whitespace between items.
  EXPECT_EQ(to_json(found),
            "[{\"name\":\"Mac \\\"Pro\\\"\",\"kind\":\"this_mac\",\"path\":\"/Users/me\","
            "\"note\":\"Desktop, Documents, Downloads and more\"},"
            "{\"name\":\"Backup\\\\2019\",\"kind\":\"drive\",\"path\":\"/Volumes/Backup\\\\2019\","
            "\"note\":\"Drive\"}]");
}

TEST(SourcesCommand, PrintsTheSuggestionsForHome) {
  TempDir t;
  std::string home = t / "home";
  test::make_dirs(home + "/Library/CloudStorage/Dropbox");
  // run_qm runs the command-line program with HOME set, or removed when the value is nullopt.
  test::Run r = test::run_qm({"sources"}, {{"HOME", home}});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string expected = "[{\"name\":\"" + mac_name() + "\",\"kind\":\"this_mac\",\"path\":\"" + home +
                         "\",\"note\":\"Desktop, Documents, Downloads and more\"},"
                         "{\"name\":\"Dropbox\",\"kind\":\"dropbox\",\"path\":\"" + home +
                         "/Library/CloudStorage/Dropbox\",\"note\":\"Folder kept by Dropbox\"}";
  // The output starts with the home entry and the one cloud folder. Anything after them depends on
  // the machine's own mounts, hence starts_with and ends_with.
  EXPECT_TRUE(r.out.starts_with(expected)) << r.out;
  EXPECT_TRUE(r.out.ends_with("]\n")) << r.out;

  test::Run unset = test::run_qm({"sources"}, {{"HOME", std::nullopt}});
  EXPECT_EQ(unset.status, 0) << unset.err;
  // With HOME unset the home entry's path is "/".
  EXPECT_NE(unset.out.find("\"kind\":\"this_mac\",\"path\":\"/\","), std::string::npos) << unset.out;

  // An extra argument to the command makes it exit with status 2.
  EXPECT_EQ(test::run_qm({"sources", "extra"}).status, 2);
}

}  // namespace
