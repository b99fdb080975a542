// The person's rules: names with wildcards in any letter case and normal
// form, folder and name rules checked, and which paths they leave out.
#include <gtest/gtest.h>

#include "qm/exclude.h"

namespace qm {
namespace {

TEST(Exclude, NamesMatch) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {"*.vmdk", "disk.vmdk", true},
      {"*.vmdk", "Disk.VMDK", true},
      {"*.vmdk", "disk.vmdk.bak", false},
      {"*.vmdk", ".vmdk", true},
      {"node_modules", "Node_Modules", true},
      {"node_modules", "node_modules2", false},
      {"Cache?", "Cache1", true},
      {"Cache?", "Cache", false},
      {"Cache?", "Cache12", false},
      {"?", "é", true},                 // one character, two bytes
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"*", "anything", true},
      {"**x", "abx", true},
      {"caf\xC3\xA9", "CAF\x45\xCC\x81", true},  // é precomposed, É decomposed
      {"\xC3\x9F" "e", "SSE", true},  // ß folds to ss in full case folding
      {"stra\xC3\x9F" "e", "STRASSE", true},
      {"photos", "photos ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(name_matches(c.pattern, c.name), c.matches) << c.pattern << " ~ " << c.name;
}

TEST(Exclude, RulesAreCheckedWithASentence) {
  struct Case {
    bool folder;
    std::string text;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {false, "*.vmdk", ""},
      {false, "", "A name to skip cannot be empty."},
      {false, "VMs/old", "A name to skip is one name, without /: VMs/old is a path."},
      {false, std::string("a\0b", 3), "A name to skip cannot hold a NUL byte."},
      {true, "/no/such/folder", ""},
      {true, "", "A folder to skip needs a path."},
  };
  for (const Case& c : cases) {
    Result<ExcludeRule> r = c.folder ? folder_rule(c.text) : name_rule(c.text);
    if (*c.error == '\0') EXPECT_TRUE(r) << c.text << ": " << (r ? "" : r.error());
    else EXPECT_EQ(r ? std::string("accepted") : r.error(), c.error) << c.text;
  }
  EXPECT_EQ(folder_rule("/no/such/folder/")->rule, "/no/such/folder");
}

TEST(Exclude, LeavesOutWhatTheWalkWouldNotReach) {
  const Exclusions rules = Exclusions::of({{ExcludeRule::Kind::folder, "/home/ann/VMs"},
                                           {ExcludeRule::Kind::name, "*.tmp"},
                                           {ExcludeRule::Kind::name, "Cache"}});
  struct Case {
    const char* root;
    const char* path;
    bool left_out;
  };
  const Case cases[] = {
      {"/home/ann", "/home/ann/VMs/disk.img", true},
      {"/home/ann", "/home/ann/VMs2/disk.img", false},
      {"/home/ann/VMs", "/home/ann/VMs/disk.img", false},  // a place inside the folder is scanned
      {"/home/ann", "/home/ann/a/b.TMP", true},
      {"/home/ann", "/home/ann/cache/x.jpg", true},
      {"/home/cache", "/home/cache/x.jpg", false},  // the root's own name is not a component below it
      {"/home/ann", "/home/ann/caches/x.jpg", false},
  };
  for (const Case& c : cases) EXPECT_EQ(rules.leaves_out(c.root, c.path), c.left_out) << c.root << " " << c.path;
}

}  // namespace
}  // namespace qm
