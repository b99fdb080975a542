/*
 * Tests the duplicate finder at three levels. The analysis tests build a Table of files by hand,
 * give each candidate a made-up read, and pass them through choose_candidates, analyse and
 * build_report by way of run. They then check the candidates, labels, groups and report figures,
 * where every position in an expected vector is the order of the add calls. The pipeline tests
 * write small trees into a TempDir and call scan, and a Recorder collects the progress records to
 * check their order and content, stopping through the options' cancel flag, files swapped between
 * the walk and the read, paths beyond PATH_MAX and access-time counts. The setup tests check how
 * places become sources and how the data folder sets the cache and the folders left out.
 */
#include "qm/scan.h"

#include <gtest/gtest.h>

#include <functional>

#include <algorithm>
#include <map>
#include <mutex>
#include <filesystem>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qm/scan_setup.h"
#include "report_build.h"
#include "scan_matching.h"
#include "support.h"

namespace {

using namespace qm;
using Outcome = Read::Outcome;

// ---- The analysis on tables built here ----------------------------------

Hash content(std::uint8_t tag) {
  // Every byte is set to the tag, so equal tags give equal hashes and a higher tag compares
  // greater byte by byte.
  Hash h{};
  h.fill(tag);
  return h;
}

// A file table with its sources; each file's content is a tag, so two files
// with the same tag read to the same hash.
struct Table {
  // Kept in id order and indexed the same way as stats, one entry per source.
  std::vector<Source> sources;
  std::vector<WalkStats> stats;
  std::vector<ScannedFile> files;
  // Parallel to files: tags[i] is the content of files[i], and run turns it into the hash of each
  // candidate's read.
  std::vector<std::uint8_t> tags;
  std::map<std::string, ReadSlot> special;  // path -> what reading it gives instead

  // Each source gets an id equal to its position and the root "/data/<name>", which gives the
  // paths like "/data/A/x" that the tests look up; stats gets one empty WalkStats per source.
  explicit Table(std::vector<std::pair<std::string, SourceKind>> list) {
    for (auto& [name, kind] : list)
      sources.push_back({name, "/data/" + name, sources.size(), kind});
    stats.resize(sources.size());
  }

  // Appends one file below the source's root. A file's position in files is the order of the add
  // calls, and that is the position the candidates, groups and expected vectors refer to;
  // returning *this lets calls chain.
  Table& add(std::uint32_t source, std::string name, std::uint64_t size, std::uint8_t tag,
             FileKind kind = FileKind::other, bool cloud_only = false) {
    ScannedFile f;
    f.path = test::kept_path(sources[source].root + "/" + name);
    f.source_id = source;
    f.size = size;
    f.kind = kind;
    f.cloud_only = cloud_only;
    files.push_back(std::move(f));
    tags.push_back(tag);
    return *this;
  }
  // run looks this up by the file's last path component, so it applies to every file of that name
  // in any source; the slot's hash stays empty.
  Table& read_gives(std::string name, Outcome outcome) {
    special[name] = ReadSlot{{}, outcome};
    return *this;
  }
};

// Everything run produces, kept together so a test can compare candidates, the read of each
// candidate, groups and report.
struct Analysed {
  std::vector<ScannedFile> files;
  Candidates candidates;
  std::vector<ReadSlot> reads;
  std::vector<std::vector<std::uint32_t>> groups;
  Report report;

  // A linear search by full path that throws instead of returning a reference to nothing, so a
  // mistyped path fails the test.
  const ScannedFile& file(std::string_view path) const {
    for (const ScannedFile& f : files)
      if (f.path == path) return f;
    throw std::runtime_error("no file " + std::string(path));
  }
  // The gap record for the ordered pair (from, to); throws when the map lacks it.
  const Gap& gap(std::string_view from, std::string_view to) const {
    for (const Gap& g : report.gap_map)
      if (g.from == from && g.to == to) return g;
    throw std::runtime_error("no gap");
  }
};

// The moment the reports of these tables are stamped with.
const std::chrono::sys_time<std::chrono::milliseconds> stamped_at =
    std::chrono::sys_days{std::chrono::year{2025} / std::chrono::March / 4} + std::chrono::hours{9} +
    std::chrono::minutes{5} + std::chrono::seconds{7} + std::chrono::milliseconds{981};

// Runs the analysis as the pipeline would, without the disk: choose candidates, fake one read per
// candidate, group, then build the report. The defaults are 0.25 USD per GB a year and at most 10
// sample pairs.
Analysed run(const Table& t, bool hash_all = false, double usd = 0.25, std::uint64_t sample_limit = 10) {
  Analysed a;
  a.files = t.files;
  a.candidates = choose_candidates(a.files, hash_all);
  // reads[i] belongs to candidates.positions[i], so the reads are pushed in candidate order.
  std::vector<ReadSlot>& reads = a.reads;
  for (std::uint32_t p : a.candidates.positions) {
    // The name after the last '/', which is the key read_gives stored.
    std::string name = a.files[p].path.str().substr(a.files[p].path.str().rfind('/') + 1);
    auto special = t.special.find(name);
    // A special outcome replaces the read; otherwise the read hashes to content(tag).
    reads.push_back(special != t.special.end() ? special->second : ReadSlot{content(t.tags[p]), Outcome::hashed});
  }
  a.groups = analyse(a.files, a.candidates, reads);
  // The options are hash_all, 2 threads and the price. The hashed count passed is the number of
  // candidates whatever their outcome, so in FailedReadAndCloudOnlyFiles a failed and a refused
  // read both count among the 5.
  a.report = build_report(t.sources, a.files, a.groups, t.stats, {hash_all, 2, usd}, sample_limit,
                          a.candidates.positions.size(), stamped_at);
  return a;
}

// Shorthand for the kind most tables use.
const auto folder = SourceKind::folder;

TEST(Analysis, AllSizesDistinctReadsNothing) {
  Table t({{"A", folder}});
  // The sizes 10, 20 and 30 differ, so no file is read even though "a" and "b" share tag 1: only
  // equal sizes make candidates.
  t.add(0, "a", 10, 1).add(0, "b", 20, 1).add(0, "c", 30, 2);
  Analysed a = run(t);
  EXPECT_TRUE(a.candidates.positions.empty());
  EXPECT_EQ(a.report.totals.hashed, 0u);
  EXPECT_TRUE(a.groups.empty());
  for (const ScannedFile& f : a.files) {
    EXPECT_EQ(f.label, FileLabel::single_copy);
    EXPECT_FALSE(f.hash(a.reads));
  }
  const Duplicates& d = a.report.duplicates;
  // Each duplicate count is zero, so their sum must be too.
  EXPECT_EQ(d.groups + d.cross_source_groups + d.extra_copies + d.extra_bytes, 0u);
  EXPECT_EQ(d.extra_gb, 0.0);
  EXPECT_EQ(a.report.single_copy.files, 3u);
  // 10 + 20 + 30.
  EXPECT_EQ(a.report.single_copy.bytes, 60u);
  EXPECT_TRUE(a.report.gap_map.empty());
  EXPECT_TRUE(a.report.accounted);
}

// Copies inside one source, and content twice in one source and once in the
// other: the groups, each member's label and group, the counts within and
// across, and the gap map both ways.
TEST(Analysis, CopiesWithinAndAcrossTwoSources) {
  // Expected only_in_from and in_both for one ordered pair of sources.
  struct Gaps { std::uint64_t only_in_from, in_both; };
  struct Case {
    const char* what;
    std::function<void(Table&)> add;
    std::vector<std::vector<std::uint32_t>> groups;
    std::uint64_t within_a, within_b, cross_source_groups, extra_copies, extra_bytes;
    Gaps a_to_b, b_to_a;
  } cases[] = {
      {"two copies inside one of two sources", [](Table& t) { t.add(0, "x", 500, 1).add(0, "y", 500, 1); },
       {{0, 1}}, 2, 0, 0, 1, 500, {1, 0}, {0, 0}},
      {"twice in one source, once in the other",
       [](Table& t) { t.add(0, "x", 700, 5).add(1, "z", 700, 5).add(0, "y", 700, 5).add(1, "solo", 3, 9); },
       {{0, 1, 2}}, 2, 0, 1, 2, 1400, {0, 1}, {1, 1}},  // B's only one is the single copy "solo"
  };
  // In the second case x, z and y share size 700 and tag 5 at positions 0, 1 and 2. Two copies lie
  // in A, so A's within count is 2, the one group spans both sources, and its 2 extra copies cost
  // 2 × 700 = 1400 bytes; from B to A, "solo" adds one content found only in B.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new table per case, so one case's files never reach the next.
    Table t({{"A", folder}, {"B", folder}});
    c.add(t);
    Analysed a = run(t);
    // ASSERT so that groups[0] below exists.
    ASSERT_EQ(a.groups, c.groups);
    for (std::uint32_t p : a.groups[0]) {
      EXPECT_EQ(a.files[p].label, FileLabel::duplicate) << a.files[p].path;
      EXPECT_EQ(a.files[p].group(), 0u) << a.files[p].path;
    }
    EXPECT_EQ(a.report.sources[0].duplicates_within, c.within_a);
    EXPECT_EQ(a.report.sources[1].duplicates_within, c.within_b);
    // Each member of the single group counts as a duplicate in its own source, so the two sources'
    // counts add up to the group's size.
    EXPECT_EQ(a.report.sources[0].duplicates + a.report.sources[1].duplicates, a.groups[0].size());
    const Duplicates& d = a.report.duplicates;
    EXPECT_EQ(d.groups, 1u);
    EXPECT_EQ(d.cross_source_groups, c.cross_source_groups);
    EXPECT_EQ(d.extra_copies, c.extra_copies);
    EXPECT_EQ(d.extra_bytes, c.extra_bytes);
    EXPECT_EQ(a.gap("A", "B").only_in_from, c.a_to_b.only_in_from);
    EXPECT_EQ(a.gap("A", "B").in_both, c.a_to_b.in_both);
    EXPECT_EQ(a.gap("B", "A").only_in_from, c.b_to_a.only_in_from);
    EXPECT_EQ(a.gap("B", "A").in_both, c.b_to_a.in_both);
  }
}

TEST(Analysis, GapMapCoversEveryOrderedPairInSourceOrder) {
  Table t({{"A", folder}, {"B", folder}, {"C", folder}});
  // A's "a" and C's "c" share size 10 and tag 1, while B's two files have sizes of their own. So A
  // and C each hold one content in common and nothing alone, and B holds 2 contents that neither
  // other source has.
  t.add(0, "a", 10, 1).add(2, "c", 10, 1).add(1, "b", 11, 2).add(1, "b2", 12, 3);
  Analysed a = run(t);
  std::vector<std::tuple<std::string, std::string, std::uint64_t, std::uint64_t>> got;
  // Flattened to tuples, so the whole map is compared at once, order included.
  for (const Gap& g : a.report.gap_map) got.emplace_back(g.from, g.to, g.only_in_from, g.in_both);
  using R = decltype(got)::value_type;
  // Ordered by from, then by to, in source order, with no source paired with itself: 3 sources
  // give 6 pairs.
  EXPECT_EQ(got, (decltype(got){R{"A", "B", 1, 0}, R{"A", "C", 0, 1}, R{"B", "A", 2, 0},
                                R{"B", "C", 2, 0}, R{"C", "A", 0, 1}, R{"C", "B", 1, 0}}));
}

TEST(Analysis, EqualSizeDifferentContentStaysSingleWithHash) {
  Table t({{"A", folder}});
  // The shared size 42 makes both candidates; tags 1 and 2 give different hashes, so no group
  // forms, but each file keeps the hash it was read to.
  t.add(0, "a", 42, 1).add(0, "b", 42, 2);
  Analysed a = run(t);
  EXPECT_EQ(a.report.totals.hashed, 2u);
  EXPECT_TRUE(a.groups.empty());
  for (const ScannedFile& f : a.files) {
    EXPECT_EQ(f.label, FileLabel::single_copy);
    EXPECT_TRUE(f.hash(a.reads));
  }
  EXPECT_EQ(a.file("/data/A/a").hash(a.reads), content(1));
}

TEST(Analysis, FailedReadAndCloudOnlyFiles) {
  Table t({{"A", folder}, {"B", SourceKind::dropbox}});
  t.add(0, "broken", 42, 1)          // its partner stays a single copy
      .add(0, "partner", 42, 1)
      .add(1, "cloud", 77, 3, FileKind::photo, true)  // shares its size with "local": never read
      .add(0, "local", 77, 4)
      .add(1, "empty-cloud", 0, 5, FileKind::other, true)
      .add(1, "lonely-cloud", 99, 6, FileKind::other, true)
      .add(0, "refused", 55, 7)  // the read was refused: only in the cloud after all
      .add(0, "refused-partner", 55, 8)
      .read_gives("broken", Outcome::failed)
      .read_gives("refused", Outcome::cloud_only);
  // Positions: broken 0, partner 1, cloud 2, local 3, empty-cloud 4, lonely-cloud 5, refused 6,
  // refused-partner 7.
  Analysed a = run(t);
  EXPECT_EQ(a.file("/data/A/broken").label, FileLabel::failed);
  EXPECT_FALSE(a.file("/data/A/broken").hash(a.reads));
  EXPECT_EQ(a.file("/data/A/partner").label, FileLabel::single_copy);
  EXPECT_EQ(a.file("/data/B/cloud").label, FileLabel::cloud_only);
  EXPECT_FALSE(a.file("/data/B/cloud").hash(a.reads));
  EXPECT_EQ(a.file("/data/A/local").label, FileLabel::single_copy);
  EXPECT_TRUE(a.file("/data/A/local").hash(a.reads));  // read: the cloud file shares its size
  EXPECT_EQ(a.file("/data/B/empty-cloud").label, FileLabel::cloud_only);
  // No other file has size 99, so nothing needs this one compared and it is labelled single_copy,
  // not cloud_only.
  EXPECT_EQ(a.file("/data/B/lonely-cloud").label, FileLabel::single_copy);
  EXPECT_EQ(a.file("/data/A/refused").label, FileLabel::cloud_only);
  EXPECT_TRUE(a.file("/data/A/refused").cloud_only);
  // The cloud-only files 2, 4 and 5 are never candidates; local (3) is read because cloud (2)
  // shares its size 77.
  std::vector<std::uint32_t> expected{0, 1, 3, 6, 7};
  EXPECT_EQ(a.candidates.positions, expected);
  EXPECT_EQ(a.candidates.bytes, 42u + 42 + 77 + 55 + 55);
  const Totals& tot = a.report.totals;
  // hashed counts all 5 candidates, the failed and refused ones included.
  EXPECT_EQ(tot.hashed, 5u);
  EXPECT_EQ(tot.failed_files, 1u);
  // cloud, empty-cloud and refused. The 4 single copies are partner, local, lonely-cloud and
  // refused-partner, so with broken all 8 files are accounted for.
  EXPECT_EQ(tot.cloud_only_files, 3u);
  EXPECT_EQ(tot.single_copy_files, 4u);
  EXPECT_EQ(tot.duplicate_files, 0u);
  EXPECT_TRUE(a.report.accounted);
  // The lonely cloud file counts as B's single copy; the others never count.
  EXPECT_EQ(a.gap("B", "A").only_in_from, 1u);
  // partner, local and refused-partner exist only in A.
  EXPECT_EQ(a.gap("A", "B").only_in_from, 3u);
  // partner 42, local 77, lonely-cloud 99 and refused-partner 55.
  EXPECT_EQ(a.report.single_copy.bytes, 42u + 77 + 99 + 55);
}

TEST(Analysis, CloudOnlyFileOfSizeZeroDoesNotCountTowardsTheSize) {
  Table t({{"A", folder}});
  // c2 shares size 5 with l, so l is read, and both cloud files are labelled cloud_only without
  // being read.
  t.add(0, "c1", 0, 1, FileKind::other, true).add(0, "c2", 5, 1, FileKind::other, true).add(0, "l", 5, 2);
  Analysed a = run(t);
  EXPECT_EQ(a.files[0].label, FileLabel::cloud_only);
  EXPECT_EQ(a.files[1].label, FileLabel::cloud_only);
  EXPECT_EQ(a.candidates.positions, std::vector<std::uint32_t>{2});
}

TEST(Analysis, HashAllReadsEveryLocalFileAndKeepsTheLabels) {
  Table t({{"A", folder}, {"B", folder}});
  // a and b share size 10, while c, d and e have sizes of their own; d is cloud-only and e's read
  // is refused.
  t.add(0, "a", 10, 1).add(1, "b", 10, 1).add(0, "c", 11, 2).add(1, "d", 12, 3, FileKind::other, true)
      .add(0, "e", 13, 4).read_gives("e", Outcome::cloud_only);
  // The same table run twice, once reading only shared sizes and once reading every local file.
  Analysed plain = run(t, false), all = run(t, true);
  // With hash_all every local file is read, but the cloud-only d at position 3 still is not.
  EXPECT_EQ(all.candidates.positions, (std::vector<std::uint32_t>{0, 1, 2, 4}));
  EXPECT_TRUE(all.file("/data/A/c").hash(all.reads));
  // Without hash_all, c's unique size 11 leaves it unread.
  EXPECT_FALSE(plain.file("/data/A/c").hash(plain.reads));
  // hash_all only adds hashes: it may change no label.
  for (std::size_t i = 0; i < t.files.size(); ++i) EXPECT_EQ(plain.files[i].label, all.files[i].label) << i;
  // A refused read of a file whose size nobody shares leaves it a single copy.
  EXPECT_TRUE(all.file("/data/A/e").cloud_only);
  EXPECT_EQ(all.report.options.hash_all, true);
}

TEST(Analysis, GroupsAreOrderedByTheirFirstPosition) {
  Table t({{"A", folder}});
  // Tag 9 sorts after tag 1 by hash, but its group starts first.
  t.add(0, "p", 10, 9).add(0, "q", 20, 1).add(0, "r", 20, 1).add(0, "s", 10, 9).add(0, "u", 20, 1);
  Analysed a = run(t);
  // Groups come in the order of their first member: p at 0 starts the tag-9 group before q at 1.
  ASSERT_EQ(a.groups, (std::vector<std::vector<std::uint32_t>>{{0, 3}, {1, 2, 4}}));
  EXPECT_EQ(a.files[4].group(), 1u);
  // All 5 files are duplicates inside A.
  EXPECT_EQ(a.report.sources[0].duplicates_within, 5u);
  // 1 extra copy in p's group plus 2 in q's group, so the extra bytes are 10 + 2 × 20 = 50.
  EXPECT_EQ(a.report.duplicates.extra_copies, 3u);
  EXPECT_EQ(a.report.duplicates.extra_bytes, 10u + 2 * 20);
}

TEST(Analysis, RowsCountKindsLabelsAndWalkStatistics) {
  Table t({{"A", folder}, {"B", SourceKind::drive}});
  // A root byte that is not UTF-8, to check how the report writes it.
  t.sources[1].root = "/data/B\xff";
  t.stats[1].code_projects = {"/x/p1", "/x/p2"};
  // The walk statistics pass into B's row unchanged, and code_projects counts its list, 2 entries
  // here.
  t.stats[1].sidecars = 1, t.stats[1].empty = 2, t.stats[1].junk = 3, t.stats[1].software_folders = 4,
  t.stats[1].unreadable = 5;
  // a.jpg and b.mov share size 10 and tag 1, so they form one group inside B although their kinds
  // differ.
  t.add(1, "a.jpg", 10, 1, FileKind::photo).add(1, "b.mov", 10, 1, FileKind::video)
      .add(1, "c.pdf", 3, 2, FileKind::document).add(0, "d", 4, 3);
  Analysed a = run(t);
  const SourceReport& b = a.report.sources[1];
  EXPECT_EQ(b.id, 1u);
  EXPECT_EQ(b.name, "B");
  EXPECT_EQ(b.kind, "drive");
  // The byte that is not UTF-8 is expected back replaced, so the report's root is valid UTF-8.
  EXPECT_EQ(b.root, "/data/B\xEF\xBF\xBD");
  EXPECT_EQ(std::vector<std::uint64_t>({b.files, b.bytes, b.photos, b.videos, b.documents, b.other}),
            std::vector<std::uint64_t>({3, 23, 1, 1, 1, 0}));
  EXPECT_EQ(std::vector<std::uint64_t>({b.sidecars, b.empty, b.junk, b.software_folders, b.code_projects, b.unreadable}),
            std::vector<std::uint64_t>({1, 2, 3, 4, 2, 5}));
  EXPECT_EQ(std::vector<std::uint64_t>({b.duplicates, b.duplicates_within, b.single_copy, b.cloud_only, b.failed}),
            std::vector<std::uint64_t>({2, 2, 1, 0, 0}));
  const Totals& tot = a.report.totals;
  // The totals add A's file "d" of 4 bytes: 23 + 4 = 27, counted as other.
  EXPECT_EQ(std::vector<std::uint64_t>({tot.files, tot.bytes, tot.photos, tot.videos, tot.documents, tot.other}),
            std::vector<std::uint64_t>({4, 27, 1, 1, 1, 1}));
}

TEST(Analysis, MoneyInDecimalGigabytes) {
  Table t({{"A", folder}});
  // Three copies of 2 GB and one unique 1.5 GB file.
  t.add(0, "a", 2'000'000'000, 1).add(0, "b", 2'000'000'000, 1).add(0, "c", 2'000'000'000, 1)
      .add(0, "d", 1'500'000'000, 2);
  Analysed a = run(t, false, 0.25);
  // Two of the three copies are extra: 2 × 2,000,000,000 bytes.
  EXPECT_EQ(a.report.duplicates.extra_bytes, 4'000'000'000u);
  // Decimal gigabytes of 10^9 bytes each, so the value is exactly 4.0 and not the roughly 3.73 of
  // binary units.
  EXPECT_EQ(a.report.duplicates.extra_gb, 4.0);
  // 4.0 GB × 0.25 USD a year.
  EXPECT_EQ(a.report.duplicates.usd_per_year, 1.0);
  EXPECT_EQ(a.report.single_copy.gb, 1.5);
  EXPECT_EQ(a.report.options.usd_per_gb_year, 0.25);
  // The 2 that run passes.
  EXPECT_EQ(a.report.options.threads, 2u);
}

TEST(Analysis, SamplePairsPreferPhotosThenSpreadThenSize) {
  Table t({{"A", folder}, {"B", folder}, {"C", folder}});
  // One group per entry: a kind, a size and the source of each copy in add order.
  struct G { const char* name; FileKind kind; std::uint64_t size; std::vector<std::uint32_t> sources; };
  const G gs[] = {
      {"doc-big", FileKind::document, 900, {0, 1}},   {"other", FileKind::other, 999, {0, 1, 2}},
      {"photo-small-1", FileKind::photo, 100, {0, 1}}, {"photo-3src", FileKind::photo, 50, {0, 1, 2}},
      {"photo-big", FileKind::photo, 800, {0, 1}},     {"photo-small-2", FileKind::photo, 100, {1, 2}},
      {"video", FileKind::video, 5000, {0, 0}},        {"photo-one-source", FileKind::photo, 300, {2, 2, 1}},
      {"doc-small", FileKind::document, 10, {1, 2}},   {"video-2", FileKind::video, 4000, {0, 2}},
      {"other-2", FileKind::other, 7, {0, 1}},         {"other-3", FileKind::other, 6, {2, 0}},
  };
  std::uint8_t tag = 1;
  for (const G& g : gs) {
    int copy = 0;
    // Each copy is named "<group>-<n>", so the group and the copy can be read back from a path.
    for (std::uint32_t s : g.sources) t.add(s, std::string(g.name) + "-" + std::to_string(copy++), g.size, tag, g.kind);
    // Each entry gets its own tag, so only copies of one entry share content.
    ++tag;
  }
  Analysed a = run(t);
  ASSERT_EQ(a.groups.size(), 12u);
  // There are 12 groups, but the sample list stops at run's limit of 10.
  ASSERT_EQ(a.report.sample_pairs.size(), 10u);
  std::vector<std::string> order;
  // Drops "/data/X/" (8 bytes) and the "-<n>" copy suffix, leaving the group name.
  for (const SamplePair& p : a.report.sample_pairs) order.push_back(p.path_a.substr(8, p.path_a.rfind('-') - 8));
  // Photos come first: the most sources first (photo-3src spans 3), then larger sizes (800, 300,
  // then the two of 100 in add order). video-2, in 2 sources, precedes the larger video, which is
  // in only 1. Documents follow by size, and "other" takes the last place, so other-2 and other-3
  // fall beyond the limit.
  EXPECT_EQ(order, (std::vector<std::string>{"photo-3src", "photo-big", "photo-one-source", "photo-small-1",
                                             "photo-small-2", "video-2", "video", "doc-big", "doc-small", "other"}));
  const SamplePair& video = a.report.sample_pairs[6];  // both copies in A: first and second member
  EXPECT_EQ(video.source_a, "A");
  EXPECT_EQ(video.path_a, "/data/A/video-0");
  EXPECT_EQ(video.source_b, "A");
  EXPECT_EQ(video.path_b, "/data/A/video-1");
  EXPECT_EQ(video.kind, "video");
  EXPECT_EQ(video.copies, 2u);
  EXPECT_EQ(video.size, 5000u);
  const SamplePair& spread = a.report.sample_pairs[2];  // C, C, B: b is the first member outside C
  EXPECT_EQ(spread.source_a, "C");
  EXPECT_EQ(spread.path_b, "/data/B/photo-one-source-2");
  // copies counts every member, both C copies included.
  EXPECT_EQ(spread.copies, 3u);
}

TEST(Analysis, SampleLimitZeroListsNone) {
  Table t({{"A", folder}});
  t.add(0, "a", 1, 1).add(0, "b", 1, 1);
  // A limit of 0 gives no pairs even though "a" and "b" form a group.
  EXPECT_TRUE(run(t, false, 0.25, 0).report.sample_pairs.empty());
}

TEST(Analysis, HeaderIsStampedInWholeUtcSeconds) {
  Table t({{"A", folder}});
  // An empty table still gets a full header.
  Report r = run(t).report;
  EXPECT_EQ(r.schema_version, "0.3.0");
  EXPECT_EQ(r.generator, "quillmoor-scan");
  EXPECT_EQ(r.generator_version, "0.2.0");
  // The time it is given, not the clock's, cut to the whole second.
  EXPECT_EQ(r.generated_at, "2025-03-04T09:05:07Z");
  using namespace std::chrono;
  sys_time<milliseconds> t0 = sys_days{2025y / March / 4} + 9h + 5min + 7s + 981ms;
  // utc_stamp drops the 981 ms instead of rounding up to the next second.
  EXPECT_EQ(utc_stamp(t0), "2025-03-04T09:05:07Z");
  // 999 ms is still dropped, even where rounding up would carry into the next day and year.
  EXPECT_EQ(utc_stamp(sys_days{2024y / December / 31} + 23h + 59min + 59s + 999ms), "2024-12-31T23:59:59Z");
}

TEST(Pieces, WorkerCount) {
  struct Case { unsigned threads, processors, expected; };
  // With threads 0 the count comes from the processors: 8 gives 4, 3 and 2 give 1, and 1 or 0
  // still give 1. A nonzero thread count is used as given, even 1 of 64.
  const Case cases[] = {{0, 8, 4}, {0, 3, 1}, {0, 2, 1}, {0, 1, 1}, {0, 0, 1}, {3, 8, 3}, {1, 64, 1}};
  for (const Case& c : cases) EXPECT_EQ(worker_count(c.threads, c.processors), c.expected) << c.threads << "/" << c.processors;
}

TEST(Pieces, ProgressJsonPutsThePhaseFirst) {
  auto p = [](Progress::Phase phase) {
    Progress r;
    // Every field is set, so each expected string shows which fields a phase writes and which it
    // leaves out.
    r.phase = phase, r.source = 2, r.files = 1000, r.done = 50, r.total = 120, r.bytes_done = 7, r.bytes_total = 9;
    return r.to_json();
  };
  using P = Progress::Phase;
  // walking names only the source; found and walked add the file count; hashing leaves the source
  // out and writes the counts and bytes; matching and done write only the phase.
  EXPECT_EQ(p(P::walking), R"({"phase":"walking","source":2})");
  EXPECT_EQ(p(P::found), R"({"phase":"found","source":2,"files":1000})");
  EXPECT_EQ(p(P::walked), R"({"phase":"walked","source":2,"files":1000})");
  EXPECT_EQ(p(P::hashing), R"({"phase":"hashing","done":50,"total":120,"bytes_done":7,"bytes_total":9})");
  EXPECT_EQ(p(P::matching), R"({"phase":"matching"})");
  EXPECT_EQ(p(P::done), R"({"phase":"done"})");
}

TEST(Pieces, HashText) {
  Hash h{};
  // The bytes run 7, 15, 23, 31 and so on, so the first four read "070f171f" in lower-case hex.
  for (std::size_t i = 0; i < h.size(); ++i) h[i] = static_cast<std::uint8_t>(i * 8 + 7);
  std::string text = to_hex(h);
  EXPECT_EQ(text.substr(0, 8), "070f171f");
  EXPECT_EQ(from_hex(text), h);
  // Upper-case digits are refused even where the value would be the same.
  EXPECT_EQ(from_hex("070F" + text.substr(4)), std::nullopt);
  // A string one digit short is refused.
  EXPECT_EQ(from_hex(text.substr(1)), std::nullopt);
  EXPECT_EQ(ReadSlot::from(Read::hashed(h)).hash, h);
  // Exactly 64 digits, two per byte, written with no terminating zero.
  char digits[64];
  to_hex(h, digits);
  EXPECT_EQ(std::string(digits, sizeof digits), text);
  EXPECT_EQ(to_text(FileLabel::single_copy), "single_copy");
  EXPECT_EQ(to_text(FileLabel::cloud_only), "cloud_only");
}

// ---- The pipeline on small trees ----------------------------------------

using qm::test::TempDir;
using qm::test::write_file;
using qm::test::make_dirs;

// Collects the progress records of a scan behind a mutex, so records sent from several threads
// land one at a time. hook runs on each record while the lock is held, so it must not send a
// record through fn itself.
struct Recorder {
  std::mutex m;
  std::vector<Progress> events;
  std::function<void(const Progress&, Recorder&)> hook;

  // The callback captures this, so the Recorder must outlive the scan it is given to.
  ProgressFn fn() {
    return [this](Progress p) {
      std::lock_guard lock(m);
      events.push_back(p);
      if (hook) hook(p, *this);
    };
  }
  std::vector<std::string> json() {
    std::vector<std::string> out;
    for (const Progress& p : events) out.push_back(p.to_json());
    return out;
  }
  // walking, found and walked are the phases at or before walked in the enum, and the only ones
  // whose JSON carries a source; the filter relies on that order.
  std::vector<std::string> of_source(std::uint64_t s) {
    std::vector<std::string> out;
    for (const Progress& p : events)
      if (p.phase <= Progress::Phase::walked && p.source == s) out.push_back(p.to_json());
    return out;
  }
};

using test::sources_at;

// Default options except for the thread count.
ScanOptions threads(unsigned n) {
  ScanOptions o;
  o.threads = n;
  return o;
}

TEST(Pipeline, NoSourcesSendsNothing) {
  Recorder rec;
  // Refused before any progress record is sent.
  auto r = scan({}, ScanOptions{}, rec.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Add at least one source.");
  EXPECT_TRUE(rec.events.empty());
}

TEST(Pipeline, TooManySourcesOrTooLongANameSendsNothing) {
  TempDir dir;
  std::vector<std::string> roots;
  // max_sources + 1 folders, one more than allowed, which the message gives as 101.
  for (std::size_t i = 0; i <= max_sources; ++i) {
    roots.push_back(dir / std::to_string(i));
    make_dirs(roots.back());
  }
  std::vector<Source> many = sources_at(roots);
  std::vector<Source> long_name = sources_at({roots[0]});
  // One byte over max_source_name, which the message gives as 255 bytes.
  long_name[0].name = std::string(max_source_name + 1, 'n');
  struct Case {
    std::vector<Source> sources;
    std::string message;
  } cases[] = {
      {many, "Quillmoor scans at most 100 places at once, and 101 were given. Remove some, or scan them in several goes."},
      {long_name, "A place's name is too long (more than 255 bytes). Give it a shorter name."},
  };
  for (const Case& c : cases) {
    Recorder rec;
    auto r = scan(c.sources, ScanOptions{}, rec.fn());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.message);
    EXPECT_TRUE(rec.events.empty());
  }
}

TEST(Pipeline, OverlapErrorIsPassedOn) {
  TempDir dir;
  make_dirs(dir / "a");
  // The same folder twice overlaps itself, and scan must give check_overlap's own message.
  std::vector<Source> s = sources_at({dir / "a", dir / "a"});
  Recorder rec;
  auto r = scan(s, ScanOptions{}, rec.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), check_overlap(s).error());
  EXPECT_TRUE(rec.events.empty());
}

TEST(Pipeline, EmptySourceAndNoCandidates) {
  TempDir dir;
  make_dirs(dir / "empty");
  write_file(dir / "one/a.txt", "abc");
  Recorder rec;
  // The source with no files sends walking and then walked with 0 files, with no found record
  // between them.
  auto r = scan(sources_at({dir / "empty", dir / "one"}), threads(1), rec.fn());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(rec.of_source(0), (std::vector<std::string>{R"({"phase":"walking","source":0})",
                                                        R"({"phase":"walked","source":0,"files":0})"}));
  std::vector<std::string> all = rec.json();
  ASSERT_GE(all.size(), 3u);
  // Even with no candidates, hashing is reported once with every count 0, followed by matching and
  // done.
  EXPECT_EQ(std::vector<std::string>(all.end() - 3, all.end()),
            (std::vector<std::string>{R"({"phase":"hashing","done":0,"total":0,"bytes_done":0,"bytes_total":0})",
                                      R"({"phase":"matching"})", R"({"phase":"done"})"}));
  // Only a.txt in "one".
  EXPECT_EQ(r->files.size(), 1u);
  EXPECT_EQ(r->report.options.threads, 1u);
  // One WalkStats per source, the empty one included.
  EXPECT_EQ(r->stats.size(), 2u);
}

// 1000 files in one source: 120 share a size (different contents), the rest are unique.
void thousand_files(const std::string& root) {
  // Each file holds 100 letters and a number from 1000 to 1119, 104 bytes in all, so all 120 share
  // a size while their contents differ.
  for (int i = 0; i < 120; ++i) write_file(root + "/same/" + std::to_string(i), std::string(100, 'a' + i % 26) + std::to_string(1000 + i));
  // Sizes 200 to 1079, each held by one file, so none of these is read.
  for (int i = 0; i < 880; ++i) write_file(root + "/unique/" + std::to_string(i), std::string(200 + i, 'x'));
}

TEST(Pipeline, ProgressOfAThousandFilesAndOneHundredTwentyCandidates) {
  TempDir dir;
  thousand_files(dir / "big");
  Recorder rec;
  auto r = scan(sources_at({dir / "big"}), threads(1), rec.fn());
  ASSERT_TRUE(r) << r.error();
  // Unlike the empty source, this one sends found, with 1000 files.
  EXPECT_EQ(rec.of_source(0), (std::vector<std::string>{R"({"phase":"walking","source":0})",
                                                        R"({"phase":"found","source":0,"files":1000})",
                                                        R"({"phase":"walked","source":0,"files":1000})"}));
  std::vector<std::uint64_t> done, bytes;
  for (const Progress& p : rec.events)
    if (p.phase == Progress::Phase::hashing) {
      EXPECT_EQ(p.total, 120u);
      // 120 candidates of 104 bytes each.
      EXPECT_EQ(p.bytes_total, 120u * 104);
      done.push_back(p.done);
      bytes.push_back(p.bytes_done);
    }
  ASSERT_FALSE(done.empty());
  // The first hashing record comes before any read.
  EXPECT_EQ(done[0], 0u);
  // Sorted so that the set of values is compared, not their order of arrival.
  std::sort(done.begin(), done.end());
  std::sort(bytes.begin(), bytes.end());
  // Records at every 50 files and at the end: 0, 50, 100 and 120.
  EXPECT_EQ(done, (std::vector<std::uint64_t>{0, 50, 100, 120}));
  EXPECT_EQ(bytes, (std::vector<std::uint64_t>{0, 50 * 104, 100 * 104, 120 * 104}));
  EXPECT_EQ(rec.events.back().phase, Progress::Phase::done);
  EXPECT_EQ(r->report.totals.hashed, 120u);
  // Equal sizes but different contents, so all 1000 are single copies: 120 read and 880 never
  // read.
  EXPECT_EQ(r->report.totals.single_copy_files, 1000u);
}

// Reading while the walks go on gives the scan of reading after them: the
// same labels, hashes, groups and report, and the same "hashing" records after
// the walks. Sizes repeat early, late, across sources and through hard links.
TEST(Pipeline, ReadingDuringTheWalkChangesNothing) {
  TempDir dir;
  const std::string a = dir / "a", b = dir / "b";
  // Its size 1000 turns up again only at the end of the walk, in zz, where late.bin has the same
  // bytes and late-other.bin has other bytes.
  write_file(a + "/0first.bin", std::string(1000, 'x'));
  for (int i = 0; i < 300; ++i) write_file(a + "/mid/" + std::to_string(i), std::string(2000 + i, 'u'));
  // 60 files of size 64 holding 7 contents, which gives groups inside one folder.
  for (int i = 0; i < 60; ++i) write_file(a + "/same/" + std::to_string(i), std::string(64, 'a' + i % 7));
  write_file(a + "/zz/late.bin", std::string(1000, 'x'));
  write_file(a + "/zz/late-other.bin", std::string(1000, 'y'));
  write_file(a + "/across.dat", std::string(777, 'c'));  // its size seen next only in b
  write_file(b + "/across-copy.dat", std::string(777, 'c'));
  write_file(b + "/across-other.dat", std::string(777, 'd'));
  write_file(a + "/links/one", std::string(555, 'l'));
  // one, two (in a) and three (in b) are one file under three paths, and "unlinked" holds the same
  // bytes on its own.
  ASSERT_EQ(link((a + "/links/one").c_str(), (a + "/links/two").c_str()), 0);
  ASSERT_EQ(link((a + "/links/one").c_str(), (b + "/three").c_str()), 0);
  write_file(b + "/unlinked", std::string(555, 'l'));
  // Two 5-byte Index.zip files with equal bytes inside .pages folders, and five.txt of the same
  // size with other bytes.
  write_file(a + "/Report.pages/Index.zip", "12345");
  write_file(b + "/Copy.pages/Index.zip", "12345");
  write_file(b + "/five.txt", "54321");

  // What one scan shows, reduced to strings and numbers on which two scans can be compared.
  struct Seen {
    std::vector<std::string> files;
    std::vector<std::vector<std::uint32_t>> groups;
    std::string report;
    std::vector<std::uint64_t> done;
  };
  // Runs one scan with the given thread count, with hash_all or not, and reading during the walk
  // or not.
  auto seen = [&](unsigned threads, bool all, bool during) {
    ScanOptions o;
    o.threads = threads;
    o.hash_all = all;
    o.read_during_walk = during;
    Recorder rec;
    auto r = scan(sources_at({a, b}), o, rec.fn());
    EXPECT_TRUE(r) << r.error();
    Seen out;
    if (!r) return out;
    for (const ScannedFile& f : r->files) {
      auto h = f.hash(r->reads);
      // One line per file: path, label, hash or "-", group or "-".
      out.files.push_back(f.path.str() + " " + std::string(to_text(f.label)) + " " + (h ? to_hex(*h) : "-") + " " +
                          (f.group() ? std::to_string(*f.group()) : "-"));
    }
    out.groups = r->groups;
    // The stamp comes from the clock, so it is cleared before two reports are compared.
    r->report.generated_at.clear();
    out.report = r->report.to_json().value_or("?");
    // "hashing" only once every walk has ended, starting at 0 and ending at every candidate.
    bool walking = true;
    std::size_t walked = 0;
    for (const Progress& p : rec.events) {
      if (p.phase == Progress::Phase::walked) ++walked;
      if (p.phase != Progress::Phase::hashing) continue;
      // Both walked records come before every hashing record, in both modes.
      EXPECT_EQ(walked, 2u);
      // Only the first hashing record must show 0 done.
      if (walking) {
        EXPECT_EQ(p.done, 0u);
      }
      walking = false;
      // A file with several paths counts for all at once, so a record may pass a multiple of 50.
      out.done.push_back(p.done == p.total ? p.done : p.done / 50 * 50);
    }
    // Records sent while a long read goes on fall among these; the set is what counts.
    std::sort(out.done.begin(), out.done.end());
    // Repeated values are removed.
    out.done.erase(std::unique(out.done.begin(), out.done.end()), out.done.end());
    EXPECT_FALSE(out.done.empty());
    if (!out.done.empty()) {
      // The last value equals the number of candidates read, so the final record reached every
      // candidate.
      EXPECT_EQ(out.done.back(), r->report.totals.hashed);
    }
    return out;
  };
  // Both candidate rules, each with 1, 2 and 4 threads.
  for (bool all : {false, true})
    for (unsigned threads : {1u, 2u, 4u}) {
      // after reads only once the walks end; during reads while they go on.
      Seen after = seen(threads, all, false), during = seen(threads, all, true);
      EXPECT_EQ(during.files, after.files) << threads << " threads, hash_all " << all;
      EXPECT_EQ(during.groups, after.groups) << threads << " threads, hash_all " << all;
      EXPECT_EQ(during.report, after.report) << threads << " threads, hash_all " << all;
      EXPECT_EQ(during.done, after.done) << threads << " threads, hash_all " << all;
    }
}

// Two big files of one size: while they are read, "hashing" records keep
// coming with the bytes read so far, not only when a file is done.
TEST(Pipeline, LongReadsSendRecordsAsBytesAreRead) {
  TempDir dir;
  // 1 GiB, 2^30 bytes, made sparse by ftruncate so it takes almost no room on disk.
  const std::uint64_t size = std::uint64_t{1} << 30;
  for (const char* name : {"a.mov", "b.mov"}) {
    make_dirs(dir / "big");
    int fd = open((dir / "big/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Skipped rather than failed where the file system cannot extend the file.
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) GTEST_SKIP() << "no room for a sparse file here";
    close(fd);
  }
  // The second file differs from the first in its last byte.
  int fd = open((dir / "big/b.mov").c_str(), O_WRONLY);
  // The shared size makes both candidates, and the different last byte keeps them out of a group.
  ASSERT_EQ(pwrite(fd, "x", 1, static_cast<off_t>(size - 1)), 1);
  close(fd);

  Recorder rec;
  auto r = scan(sources_at({dir / "big"}), threads(1), rec.fn());
  ASSERT_TRUE(r) << r.error();
  std::vector<Progress> hashing;
  for (const Progress& p : rec.events)
    if (p.phase == Progress::Phase::hashing) hashing.push_back(p);
  // At least the first record, at 0, and the last, at 2 files.
  ASSERT_GE(hashing.size(), 2u);
  EXPECT_EQ(hashing.front().done, 0u);
  EXPECT_EQ(hashing.front().bytes_done, 0u);
  EXPECT_EQ(hashing.back().done, 2u);
  EXPECT_EQ(hashing.back().bytes_done, 2 * size);
  // In between: records in the middle of a file, their bytes growing, none counting a file twice.
  std::uint64_t before = 0, midway = 0;
  // Skips the first and the last record.
  for (std::size_t i = 1; i + 1 < hashing.size(); ++i) {
    const Progress& p = hashing[i];
    EXPECT_EQ(p.total, 2u);
    EXPECT_EQ(p.bytes_total, 2 * size);
    EXPECT_LT(p.done, 2u);
    EXPECT_GT(p.bytes_done, before);
    EXPECT_LT(p.bytes_done, 2 * size);
    // The bytes of finished files are already in bytes_done, so once one file is done at least
    // size bytes must show.
    EXPECT_LE(p.done * size, p.bytes_done);
    // A value that is not a multiple of size was sent partway through a file; 1.5 GiB, for
    // example, means the second file is half read.
    if (p.bytes_done % size != 0) ++midway;
    before = p.bytes_done;
  }
  // At least one such record shows that records arrive while the bytes are being read.
  EXPECT_GE(midway, 1u);
  EXPECT_EQ(r->report.totals.hashed, 2u);
  // The two files differ, so no group forms.
  EXPECT_TRUE(r->groups.empty());
}

TEST(Pipeline, FindsCopiesAcrossSourcesInSourceOrder) {
  TempDir dir;
  write_file(dir / "a/photo.jpg", "same bytes");
  write_file(dir / "a/other.txt", "else");
  write_file(dir / "b/sub/copy.jpg", "same bytes");
  // A 0-byte file is not among the files, but it counts in B's empty statistic.
  write_file(dir / "b/empty", "");
  // No progress callback: an empty function.
  auto r = scan(sources_at({dir / "a", dir / "b"}), ScanOptions{}, {});
  ASSERT_TRUE(r) << r.error();
  // photo.jpg, other.txt and copy.jpg; the empty file is left out.
  ASSERT_EQ(r->files.size(), 3u);
  // Files come in source order, so B's file is last.
  EXPECT_EQ(r->files[2].path, dir / "b/sub/copy.jpg");
  EXPECT_EQ(r->files[2].source_id, 1u);
  ASSERT_EQ(r->groups.size(), 1u);
  // Group members are in position order: A's photo first, B's copy second.
  const ScannedFile& copy = r->files[r->groups[0][1]];
  EXPECT_EQ(copy.label, FileLabel::duplicate);
  EXPECT_EQ(copy.kind, FileKind::photo);
  EXPECT_EQ(copy.hash(r->reads), r->files[r->groups[0][0]].hash(r->reads));
  EXPECT_TRUE(copy.hash(r->reads));
  ASSERT_EQ(r->report.sample_pairs.size(), 1u);
  EXPECT_EQ(r->report.sample_pairs[0].path_b, dir / "b/sub/copy.jpg");
  EXPECT_EQ(r->report.sources[1].empty, 1u);
  EXPECT_EQ(r->report.duplicates.cross_source_groups, 1u);
  EXPECT_GE(r->report.options.threads, 1u);
}

TEST(Pipeline, StopDuringTheWalk) {
  TempDir dir;
  for (const char* s : {"a", "b", "c"}) write_file(dir / (std::string(s) + "/f"), s);
  auto s = sources_at({dir / "a", dir / "b", dir / "c"});
  ScanOptions o = threads(1);
  Recorder rec;
  // Cancels on the first walking record.
  rec.hook = [&o](const Progress& p, Recorder&) {
    if (p.phase == Progress::Phase::walking) o.cancel->store(true);
  };
  auto r = scan(s, o, rec.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Scan stopped.");
  // Once stopped, each source still sends its walking and walked records, with 0 files.
  for (std::uint64_t i = 0; i < 3; ++i) {
    auto events = rec.of_source(i);
    ASSERT_EQ(events.size(), 2u) << i;
    EXPECT_EQ(events[1], R"({"phase":"walked","source":)" + std::to_string(i) + R"(,"files":0})");
  }
  // After a stop nothing past walked is sent: no hashing, matching or done.
  for (const Progress& p : rec.events) EXPECT_LE(p.phase, Progress::Phase::walked);
}

TEST(Pipeline, StopDuringHashing) {
  TempDir dir;
  thousand_files(dir / "big");
  ScanOptions o = threads(1);
  Recorder rec;
  rec.hook = [&o](const Progress& p, Recorder&) {
    // Stops when the hashing record for 50 files arrives.
    if (p.phase == Progress::Phase::hashing && p.done == 50) o.cancel->store(true);
  };
  auto r = scan(sources_at({dir / "big"}), o, rec.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Scan stopped.");
  // The record that asked for the stop is the last one sent.
  EXPECT_EQ(rec.events.back().phase, Progress::Phase::hashing);
  EXPECT_EQ(rec.events.back().done, 50u);
}

TEST(Pipeline, StopAfterMatchingHasNoEffect) {
  TempDir dir;
  write_file(dir / "a/x", "1");
  write_file(dir / "a/y", "1");
  ScanOptions o;
  Recorder rec;
  rec.hook = [&o](const Progress& p, Recorder&) {
    // A stop asked for once matching has begun is ignored, and the scan goes on to send done.
    if (p.phase == Progress::Phase::matching) o.cancel->store(true);
  };
  auto r = scan(sources_at({dir / "a"}), o, rec.fn());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->groups.size(), 1u);
  EXPECT_EQ(rec.events.back().phase, Progress::Phase::done);
}

// ---- Setting a scan up, as the window and qm do --------------------------

TEST(Setup, PlacesBecomeSourcesUntilOneIsRefusedOrTheScanStopped) {
  TempDir dir;
  make_dirs(dir / "Photos");
  make_dirs(dir / "Backup");
  const std::string missing = dir / "gone";
  // The overlap error for the same folder under the names A and B, compared with what sources_of
  // gives.
  std::vector<Source> twice = sources_at({dir / "Photos", dir / "Photos"});
  twice[0].name = "A", twice[1].name = "B";
  struct Case {
    const char* what;
    std::vector<Place> places;
    bool stopped;
    std::string error;  // empty: these names, in order
    std::vector<std::string> names;
  } cases[] = {
      {"named and unnamed", {{"Mine", dir / "Photos"}, {std::nullopt, dir / "Backup"}}, false, "", {"Mine", "Backup"}},
      {"a missing place", {{"A", dir / "Photos"}, {"B", missing}}, false,
       "Quillmoor cannot find " + missing + ". If it is on a drive, connect the drive and add it again.", {}},
      {"one place twice", {{"A", dir / "Photos"}, {"B", dir / "Photos"}}, false, check_overlap(twice).error(), {}},
      {"stopped before any is looked at", {{"B", missing}}, true, "Scan stopped.", {}},
  };
  for (const Case& c : cases) {
    // Set before sources_of runs. The last case expects "Scan stopped." and not the missing-place
    // message, so the stop is checked before its place is looked at.
    std::atomic<bool> stop = c.stopped;
    Result<std::vector<Source>> sources = sources_of(c.places, &stop);
    if (!c.error.empty()) {
      ASSERT_FALSE(sources) << c.what;
      EXPECT_EQ(sources.error(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(sources) << c.what << ": " << sources.error();
    std::vector<std::string> names;
    for (std::size_t i = 0; i < sources->size(); ++i) {
      // ids are the places' positions: 0, 1, and so on.
      EXPECT_EQ((*sources)[i].id, i) << c.what;
      names.push_back((*sources)[i].name);
    }
    // An unnamed place takes its folder's last component as its name, "Backup" here.
    EXPECT_EQ(names, c.names) << c.what;
  }
}

// Quillmoor's data folder is left out of every scan, with or without the
// digest cache; the cache lives in it, made when missing.
TEST(Setup, TheDataFolderHoldsTheCacheAndIsLeftOut) {
  TempDir dir;
  // The data folder sits inside the temporary tree, so each case can check whether it was made.
  const std::string data = dir / "share/app.quillmoor.Quillmoor";
  struct Case {
    Result<std::string> data;
    bool cache;
    std::optional<std::string> cache_file;
    std::vector<std::string> left_out;
    bool made;
  } cases[] = {
      {fail("No data folder here."), true, std::nullopt, {}, false},
      {data, false, std::nullopt, {data}, false},
      {data, true, data + "/digests.cache", {data}, true},
  };
  // The order matters: the cases that expect no folder run before the one that makes it.
  for (const Case& c : cases) {
    ScanOptions options;
    options.threads = 3;
    // Sets cache and leave_out in options; other fields, such as threads, stay as they were.
    use_data_folder(options, c.data, c.cache);
    // Without a data folder there is neither a cache nor anything left out.
    EXPECT_EQ(options.cache, c.cache_file) << c.data.value_or("(none)") << " " << c.cache;
    EXPECT_EQ(options.leave_out, c.left_out);
    EXPECT_EQ(std::filesystem::is_directory(data), c.made);
    EXPECT_EQ(options.threads, 3u);  // what was set before stays
  }
  // Digests name every file: the folder made for them is this user's alone.
  EXPECT_EQ(std::filesystem::status(data).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

// ---- Reading candidates that changed after the walk ----------------------

// Everything swapped in between the walk and the read is refused: nothing
// hangs, nothing is read without end, and no other file's content counts.
TEST(Pipeline, CandidatesSwappedAfterTheWalkAreFailed) {
  TempDir dir;
  // Every file here holds the same 32 bytes, so all eight share a size and are candidates.
  const std::string bytes32(32, 'k');
  std::string src = dir / "src";
  for (const char* name : {"keep1.jpg", "keep2.jpg", "fifo.jpg", "zero.jpg", "secret.jpg", "grown.jpg",
                           "sub/inner.jpg", "pkg.scriv/a.txt"})
    write_file(src + "/" + name, bytes32);
  // The same 32-byte size as the candidates, so a read through a link to it would look like a
  // fitting file.
  write_file(dir / "private/secret", std::string(32, 's'));
  // Same name and size as the files below sub and pkg.scriv, so the swapped links point at
  // lookalikes.
  write_file(dir / "elsewhere/inner.jpg", std::string(32, 'e'));
  write_file(dir / "elsewhere/a.txt", std::string(32, 'e'));

  struct Swap {
    const char* path;  // below src
    std::function<void(const std::string&)> swap;
  };
  // Each swap removes the walked entry and puts something else at its path.
  const Swap swaps[] = {
      {"fifo.jpg", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }},
      {"zero.jpg", [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); }},
      {"secret.jpg", [&](const std::string& p) { ASSERT_EQ(symlink((dir / "private/secret").c_str(), p.c_str()), 0); }},
      {"grown.jpg", [&](const std::string& p) { write_file(p, bytes32 + "more"); }},
      // A folder on the way becomes a link to one holding a file of the same name and size.
      {"sub", [&](const std::string& p) { ASSERT_EQ(symlink((dir / "elsewhere").c_str(), p.c_str()), 0); }},
      {"pkg.scriv", [&](const std::string& p) { ASSERT_EQ(symlink((dir / "elsewhere").c_str(), p.c_str()), 0); }},
  };
  Recorder rec;
  // On the first hashing record, before any file is read, every swap is made inside the progress
  // callback.
  rec.hook = [&](const Progress& p, Recorder&) {
    if (p.phase != Progress::Phase::hashing || p.done != 0) return;
    for (const Swap& s : swaps) {
      std::filesystem::remove_all(src + "/" + s.path);
      s.swap(src + "/" + s.path);
    }
  };
  ScanOptions o = threads(2);
  o.read_during_walk = false;  // every read waits for the swaps
  auto r = scan(sources_at({src}), o, rec.fn());
  ASSERT_TRUE(r) << r.error();
  std::map<std::string, FileLabel> labels;
  // Keyed by the path below src.
  for (const ScannedFile& f : r->files) labels[f.path.str().substr(src.size() + 1)] = f.label;
  EXPECT_EQ(labels["keep1.jpg"], FileLabel::duplicate);
  EXPECT_EQ(labels["keep2.jpg"], FileLabel::duplicate);
  // The package is labelled under its folder path "pkg.scriv", not under the file inside it.
  for (const char* failed : {"fifo.jpg", "zero.jpg", "secret.jpg", "grown.jpg", "sub/inner.jpg", "pkg.scriv"})
    EXPECT_EQ(labels[failed], FileLabel::failed) << failed;
  // Only keep1 and keep2 are left to match.
  EXPECT_EQ(r->groups.size(), 1u);
}

// A folder chain longer than PATH_MAX: made and removed relative to open folders.
struct DeepChain {
  std::string top;  // the first folder of the chain
  // 250-byte folder names, just under the usual 255-byte limit on one name.
  std::string name = std::string(250, 'd');
  // How many folders deep the chain goes below top.
  int levels;

  // Each level is made and opened relative to the one above, since the full path soon grows past
  // what open takes; the two files at the bottom share content so that they form a group.
  DeepChain(std::string at, int n) : top(std::move(at)), levels(n) {
    make_dirs(top);
    int fd = open(top.c_str(), O_DIRECTORY | O_RDONLY);
    for (int i = 0; i < levels; ++i) {
      mkdirat(fd, name.c_str(), 0755);
      // Each level is opened from its parent's descriptor and the parent is then closed, so at
      // most two descriptors are open at once.
      int next = openat(fd, name.c_str(), O_DIRECTORY | O_RDONLY);
      close(fd);
      fd = next;
    }
    for (const char* f : {"a.jpg", "b.jpg"}) {
      int file = openat(fd, f, O_WRONLY | O_CREAT, 0644);
      EXPECT_EQ(write(file, "same content", 12), 12);
      close(file);
    }
    close(fd);
  }
  // Removal goes through descriptors too, since the chain's full path is too long for calls that
  // take a path.
  ~DeepChain() { remove_at(AT_FDCWD, top.c_str()); }

  // Removes parent/entry. Each inner name is first unlinked as a file, and when that fails it is
  // treated as a folder and removed in turn; O_NOFOLLOW keeps a symbolic link from being entered.
  static void remove_at(int parent, const char* entry) {
    int fd = openat(parent, entry, O_DIRECTORY | O_RDONLY | O_NOFOLLOW);
    if (fd >= 0) {
      for (const auto& inner : names(fd)) {
        if (unlinkat(fd, inner.c_str(), 0) != 0) remove_at(fd, inner.c_str());
      }
      close(fd);
    }
    // Removes the emptied folder, and is tried even when the open failed.
    unlinkat(parent, entry, AT_REMOVEDIR);
  }
  static std::vector<std::string> names(int fd) {
    std::vector<std::string> out;
    // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a
    // duplicate and the caller's fd stays open.
    DIR* d = fdopendir(dup(fd));
    while (const dirent* e = d ? readdir(d) : nullptr)
      if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") out.push_back(e->d_name);
    if (d) closedir(d);
    return out;
  }
};

TEST(Pipeline, FilesBelowPathMaxAreRead) {
  TempDir dir;
  // 20 names of 250 bytes plus their slashes come to over 5,000 bytes.
  DeepChain chain(dir / "src", 20);  // about 5,000 bytes of path
  auto r = scan(sources_at({dir / "src"}), threads(1), {});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->files.size(), 2u);
  // The stored path is whole, longer than PATH_MAX.
  EXPECT_GT(r->files[0].path.size(), static_cast<std::size_t>(PATH_MAX));
  // Both files are read and matched although their paths exceed PATH_MAX.
  for (const ScannedFile& f : r->files) EXPECT_EQ(f.label, FileLabel::duplicate) << f.path.size();
}

// Linux lets only a file's owner (or root) open it without updating its access
// time; what a scan by another user had to open otherwise is counted.
TEST(Pipeline, CountsWhatItOpenedWithAccessTimeUpdates) {
  if (!test::running_as_root()) GTEST_SKIP() << "needs root to scan as another user";
  TempDir dir;
  // Lets the user without root enter the temporary folder.
  ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
  write_file(dir / "src/a/x.jpg", "same");
  write_file(dir / "src/a/y.jpg", "same");
  auto sources = sources_at({dir / "src"});

  // As root every open avoids updating the access time.
  auto as_root = scan(sources, threads(1), {});
  ASSERT_TRUE(as_root) << as_root.error();
  EXPECT_EQ(as_root->atime_touched, 0u);

  test::without_root([&] {
    auto r = scan(sources, threads(1), {});
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->groups.size(), 1u);
    // src and src/a listed, x.jpg and y.jpg read.
    EXPECT_EQ(r->atime_touched, 4u) << "two folders listed and two files read";
  });
}

}  // namespace
