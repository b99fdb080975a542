// Whole folders from hand-built file tables: copies, folders inside others,
// folders with no copy anywhere.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "qm/folder_copies.h"
#include "support.h"

namespace qm {
namespace {

// One listed file: its source, its path below the root, a content tag
// (files with one tag are identical; "~" marks a cloud-only file) and,
// for hard links, a shared inode.
struct Listed {
  std::uint32_t source;
  std::string path;
  std::string content;
  // Zero gives the file an inode of its own; a nonzero value shared by two entries makes them hard
  // links of each other.
  std::uint64_t ino = 0;
};

struct Case {
  const char* name;
  std::vector<Listed> listed;
  // For example "same /s0/b of /s0/a 3 300 300" is the copy, the folder it copies, the file count,
  // the bytes and the freed bytes; run lists copies first, then single-copy folders.
  std::vector<std::string> expected;  // "same|inside COPY of OF files bytes freed", "single PATH files bytes"
};

// Builds ScannedFile rows and duplicate groups as a scan would, runs whole_folders on them and
// renders each result as one line.
std::vector<std::string> run(const std::vector<Listed>& listed) {
  // Listed.source indexes this list, so source 0 lives under /s0 and source 1 under /s1.
  const std::vector<std::string> roots = {"/s0", "/s1"};
  std::vector<ScannedFile> files;
  std::map<std::string, std::vector<std::uint32_t>> by_content;
  for (const Listed& l : listed) {
    ScannedFile f;
    f.source_id = l.source;
    f.path = test::kept_path(roots[l.source] + "/" + l.path);
    // Every file is 100 bytes, so the byte figures in expected lines are 100 per file.
    f.size = 100;
    f.dev = 1;
    // Unlinked files get 1000 plus their index, unique among themselves; a listed ino such as 10
    // is shared only by the entries that name it.
    f.ino = l.ino ? l.ino : 1000 + files.size();
    f.cloud_only = l.content == "~";
    f.label = f.cloud_only ? FileLabel::cloud_only : FileLabel::single_copy;
    // Cloud-only files join no content group, so they stay out of every duplicate group.
    if (!f.cloud_only) by_content[l.content].push_back(static_cast<std::uint32_t>(files.size()));
    files.push_back(f);
  }
  // Groups, and their extra bytes as measure_storage gives them: a member
  // sharing an earlier member's inode takes nothing.
  std::vector<std::vector<std::uint32_t>> groups;
  std::vector<std::uint64_t> extra;
  for (auto& [content, members] : by_content) {
    // A content seen once is no duplicate, and its file keeps the single_copy label.
    if (members.size() < 2) continue;
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      bool linked = false;
      for (std::size_t j = 0; j < i; ++j) linked |= files[members[j]].ino == files[members[i]].ino;
      // The first member is kept; each later one adds its size unless it shares an inode with an
      // earlier member. In the hard-linked snapshot case A (10, 10) and B (11, 11) both give 0
      // extra bytes.
      if (i > 0 && !linked) bytes += files[members[i]].size;
      files[members[i]].label = FileLabel::duplicate;
      // group_at is the index this group will have once pushed onto groups below.
      files[members[i]].group_at = static_cast<std::uint32_t>(groups.size());
    }
    groups.push_back(members);
    extra.push_back(bytes);
  }
  WholeFolders found = whole_folders(files, groups, roots, extra);
  std::vector<std::string> out;
  for (const FolderCopy& c : found.copies)
    out.push_back(std::string(c.kind == FolderCopy::Kind::same ? "same " : "inside ") + c.copy_path + " of " +
                  c.of_path + " " + std::to_string(c.files) + " " + std::to_string(c.bytes) + " " +
                  std::to_string(c.freed_bytes));
  for (const SingleCopyFolder& s : found.single_copy)
    out.push_back("single " + s.path + " " + std::to_string(s.files) + " " + std::to_string(s.bytes));
  return out;
}

// In the second linked case snap/1 shares inode 10 with a/1 and frees 0, while snap/2 is a plain
// copy of a/2 and frees 100, giving the expected 100.
const std::vector<Case> cases = {
    {"renamed and laid out anew",
     {{0, "a/x.jpg", "A"}, {0, "a/y.jpg", "B"}, {0, "a/sub/z.jpg", "C"},
      {0, "b/1", "A"}, {0, "b/deep/2", "B"}, {0, "b/deep/3", "C"}},
     {"same /s0/b of /s0/a 3 300 300"}},
    {"two whole sources alike",
     {{0, "x/p", "A"}, {0, "q", "B"}, {1, "p", "A"}, {1, "y/q", "B"}},
     {"same /s1 of /s0 2 200 200"}},
    {"inside the deepest folder holding it all",
     {{0, "a/1", "A"}, {0, "a/2", "B"}, {0, "big/b/1", "A"}, {0, "big/b/2", "B"}, {0, "big/b/3", "C"},
      {0, "big/4", "D"}},
     {"inside /s0/a of /s0/big/b 2 200 200"}},
    {"one file differs",
     {{0, "a/1", "A"}, {0, "a/2", "B"}, {0, "a/3", "C"}, {0, "keep/c", "C"},
      {1, "a/1", "A"}, {1, "a/2", "B"}, {1, "a/3", "D"}, {1, "keep/d", "D"}},
     {}},
    {"a content twice against once is not the same",
     {{0, "a/1", "A"}, {0, "a/2", "A"}, {0, "a/3", "B"}, {0, "x", "E"}, {1, "b/1", "A"}, {1, "b/2", "B"},
      {1, "b/3", "B"}, {1, "y", "F"}},
     {"inside /s0/a of /s1/b 3 300 300"}},
    {"hard-linked snapshot frees nothing",
     {{0, "a/1", "A", 10}, {0, "a/2", "B", 11}, {0, "snap/1", "A", 10}, {0, "snap/2", "B", 11}},
     {"same /s0/snap of /s0/a 2 200 0"}},
    {"a linked file frees nothing while its link stays, a copied one frees its size",
     {{0, "a/1", "A", 10}, {0, "a/2", "B"}, {0, "snap/1", "A", 10}, {0, "snap/2", "B"}, {1, "other/1", "A"},
      {1, "2", "F"}},
     {"same /s0/snap of /s0/a 2 200 100"}},
    {"a copy four folders deep is given once, at its top",
     {{0, "a/b/c/d/1", "A"}, {0, "a/b/c/d/2", "B"}, {0, "other", "E"},
      {1, "w/x/y/z/1", "A"}, {1, "w/x/y/z/2", "B"}, {1, "other", "F"}},
     {"same /s1/w of /s0/a 2 200 200"}},
    {"no copy anywhere, at its top",
     {{0, "lone/x", "P"}, {0, "lone/sub/y", "Q"}, {0, "lone/sub/z", "R"}, {0, "dup/1", "A"}, {1, "1", "A"}},
     {"single /s0/lone 3 300"}},
    {"a cloud-only file rules its folder out",
     {{0, "a/1", "A"}, {0, "a/2", "B"}, {0, "a/c", "~"}, {1, "a/1", "A"}, {1, "a/2", "B"}, {1, "a/c", "~"}},
     {}},
};

TEST(WholeFolders, Cases) {
  // Comparing whole vectors checks both the lines and their order; the case name marks which case
  // failed.
  for (const Case& c : cases) EXPECT_EQ(run(c.listed), c.expected) << c.name;
}

}  // namespace
}  // namespace qm
