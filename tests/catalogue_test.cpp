/*
 * Tests how a scan result is kept on disk and read back: write_outputs puts three reports and a
 * SQLite catalogue into one scan folder, and catalogue::write builds the catalogue's tables and
 * rows. Most checks read the database through query, a plain sqlite3 connection, so they see
 * exactly what was stored. Most tests start from sample_result, whose sources, files and copy
 * groups carry quotes, bytes that are not UTF-8 and sizes past 32 bits. The ScanFolder tests check
 * that failed, killed or full-disk writes never pass complete, that concurrent writers take turns
 * and that planted links are not written through; CopyGroups tests read_copy_groups.
 */
#include "qm/catalogue.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qm/report.h"
#include "qm/scan_outputs.h"
#include "support.h"

namespace {

using namespace qm;
using qm::test::TempDir;

using Row = std::vector<std::optional<std::string>>;

// Every row of `sql` with each value as text, NULL as nullopt. Opened for writing,
// as the next writer would, so that a journal left behind is played back.
std::vector<Row> query(const std::string& db_path, const std::string& sql) {
  // rows stays empty on any failure, so a comparison with expected rows fails instead of crashing.
  sqlite3* db = nullptr;
  std::vector<Row> rows;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db_path;
    // sqlite3_open_v2 usually hands back a handle even when it fails, so the handle is closed here
    // too.
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
  } else {
    // Steps until the statement yields no more rows; each Row holds every column in select order.
    while (sqlite3_step(st) == SQLITE_ROW) {
      Row row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (sqlite3_column_type(st, i) == SQLITE_NULL) {
          row.push_back(std::nullopt);
        } else {
          // The length comes from sqlite3_column_bytes, read after the text call, so blobs with
          // bytes that are not UTF-8 come back unchanged.
          const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
          row.push_back(std::string(t, sqlite3_column_bytes(st, i)));
        }
      }
      rows.push_back(std::move(row));
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

// table may carry a where clause, as several tests pass. The result is "?" when the query returned
// no rows and "NULL" for a null count.
std::string count(const std::string& db, const std::string& table) {
  auto rows = query(db, "select count(*) from " + table);
  return rows.empty() ? "?" : rows[0][0].value_or("NULL");
}

// A Hash with every byte set to byte; its hex is hex_of of that byte's two digits. For example,
// filled(0xab) matches hex_of("ab").
Hash filled(std::uint8_t byte) {
  Hash h;
  h.fill(byte);
  return h;
}

// 32 copies of a two-character string, giving the 64-character hex of a filled hash.
std::string hex_of(const char* two) {
  std::string s;
  for (int i = 0; i < 32; ++i) s += two;
  return s;
}

// The reads of every scan result here: slot b holds filled(b), so a file of
// hash filled(b) points at slot b.
std::vector<ReadSlot> filled_reads() {
  std::vector<ReadSlot> reads;
  for (int b = 0; b < 256; ++b) reads.push_back(ReadSlot{filled(static_cast<std::uint8_t>(b)), Read::Outcome::hashed});
  return reads;
}

ScannedFile file(std::uint32_t source, std::string path, std::uint64_t size, FileKind kind,
                 FileLabel label, std::optional<Hash> hash = {}, std::optional<std::uint32_t> group = {}) {
  ScannedFile f;
  f.source_id = source;
  f.path = test::kept_path(path);
  f.size = size;
  f.kind = kind;
  f.label = label;
  f.group_at = group.value_or(ScannedFile::none);
  // Only the first byte is kept, as the read slot index. This works because filled_reads puts
  // filled(b) at slot b.
  if (hash) f.hash_at = (*hash)[0];
  // cloud_only follows the label, so only files labelled cloud_only set it.
  f.cloud_only = label == FileLabel::cloud_only;
  return f;
}

const std::string bad_utf8_root = "/Volumes/Caf\xe9";  // Latin-1 é
const std::string bad_utf8_path = "/Volumes/Caf\xe9/\xff.jpg";
// Quotes, a semicolon and statement text in a source name, which must come back from the source
// table unchanged.
const std::string tricky_name = "Anna's \"Fotos\"; drop table file; --";

// Files 0 and 3 share hash ab and 100 bytes, forming group 0. Files 6 and 7 share hash 0f and
// 3000000000 bytes, past 32 bits, forming group 1. Every path of the second source holds a byte
// that is not UTF-8.
ScanResult sample_result() {
  ScanResult r;
  r.sources = {
      Source{tricky_name, "/Users/anna/Pictures", 0, SourceKind::folder},
      Source{"Ärger-Laufwerk", bad_utf8_root, 1, SourceKind::drive},
  };
  r.files = {
      file(0, "/Users/anna/Pictures/a'; delete from run; --.jpg", 100, FileKind::photo,
           FileLabel::duplicate, filled(0xab), 0),
      file(0, "/Users/anna/Pictures/Grüße/b.mov", 7, FileKind::video, FileLabel::single_copy, filled(0x01)),
      file(0, "/Users/anna/Pictures/never hashed.pdf", 5, FileKind::document, FileLabel::single_copy),
      file(1, bad_utf8_path, 100, FileKind::photo, FileLabel::duplicate, filled(0xab), 0),
      file(1, "/Volumes/Caf\xe9/cloud.txt", 0, FileKind::other, FileLabel::cloud_only),
      file(1, "/Volumes/Caf\xe9/locked.heic", 9, FileKind::photo, FileLabel::failed),
      file(1, "/Volumes/Caf\xe9/x.png", 3000000000ull, FileKind::photo, FileLabel::duplicate, filled(0x0f), 1),
      file(0, "/Users/anna/Pictures/y.png", 3000000000ull, FileKind::photo, FileLabel::duplicate, filled(0x0f), 1),
  };
  // Each group holds indexes into r.files; read back, its paths keep this order.
  r.groups = {{0, 3}, {6, 7}};
  r.reads = filled_reads();
  r.report.generated_at = "2025-03-04T09:05:07Z";
  for (const Source& s : r.sources) {
    SourceReport row;
    row.id = s.id;
    row.name = s.name;
    row.kind = std::string(to_text(s.kind));
    row.root = s.root;
    r.report.sources.push_back(row);
  }
  r.report.totals.files = r.files.size();
  r.report.duplicates.groups = r.groups.size();
  return r;
}

TEST(Catalogue, ScanFolderHoldsTheFourFiles) {
  TempDir tmp;
  std::string folder = tmp / "data/scans/2025-03-04T09-05-07Z";
  ScanResult r = sample_result();
  ASSERT_EQ(write_outputs(folder, r), Result<void>());

  EXPECT_EQ(test::read_file(folder + "/report.json"), r.report.to_json().value());
  EXPECT_EQ(test::read_file(folder + "/report.md"), r.report.to_markdown());
  EXPECT_EQ(test::read_file(folder + "/report.html"), r.report.to_html());
  struct stat st;
  ASSERT_EQ(stat((folder + "/catalogue.sqlite").c_str(), &st), 0);

  std::string db = folder + "/catalogue.sqlite";
  // The single run row must carry report.json byte for byte.
  auto run = query(db, "select id, generated_at, schema_version, report_json from run");
  ASSERT_EQ(run.size(), 1u);
  EXPECT_EQ(run[0], (Row{"1", "2025-03-04T09:05:07Z", "0.3.0", test::read_file(folder + "/report.json")}));
}

TEST(Catalogue, SchemaIsCreatedAsWritten) {
  TempDir tmp;
  ASSERT_EQ(catalogue::write(tmp / "c.sqlite", sample_result()), Result<void>());
  // The schema is read back in creation order: seven tables, then two indexes. The text is
  // compared exactly, so any change of spacing or column order fails here.
  auto rows = query(tmp / "c.sqlite", "select type, name, sql from sqlite_master order by rowid");
  std::vector<Row> expected = {
      {"table", "run",
       "CREATE TABLE run (\n"
       "  id integer primary key,\n"
       "  generated_at text not null,\n"
       "  schema_version text not null,\n"
       "  report_json text not null\n"
       ")"},
      {"table", "source",
       "CREATE TABLE source (\n"
       "  id integer primary key,\n"
       "  name text not null,\n"
       "  kind text not null,\n"
       "  root text not null\n"
       ")"},
      {"table", "file",
       "CREATE TABLE file (\n"
       "  id integer primary key,\n"
       "  source_id integer not null references source(id),\n"
       "  path text not null,\n"
       "  size integer not null,\n"
       "  kind text not null,\n"
       "  hash text,\n"
       "  label text not null,\n"
       "  group_id integer\n"
       ")"},
      {"table", "file_path_bytes",
       "CREATE TABLE file_path_bytes (\n"
       "  file_id integer primary key references file(id),\n"
       "  path blob not null\n"
       ")"},
      {"table", "copy_group",
       "CREATE TABLE copy_group (\n"
       "  id integer primary key,\n"
       "  digest text not null,\n"
       "  size integer not null,\n"
       "  freed_bytes integer not null\n"
       ")"},
      {"table", "folder",
       "CREATE TABLE folder (\n"
       "  id integer primary key,\n"
       "  kind text not null,\n"
       "  source_id integer not null references source(id),\n"
       "  path text not null,\n"
       "  of_source_id integer references source(id),\n"
       "  of_path text,\n"
       "  files integer not null,\n"
       "  bytes integer not null,\n"
       "  freed_bytes integer\n"
       ")"},
      {"table", "file_stat",
       "CREATE TABLE file_stat (\n"
       "  file_id integer primary key references file(id),\n"
       "  mtime_ns integer not null,\n"
       "  dev integer not null,\n"
       "  ino integer not null\n"
       ")"},
      {"index", "file_hash", "CREATE INDEX file_hash on file(hash)"},
      {"index", "file_source", "CREATE INDEX file_source on file(source_id)"},
  };
  EXPECT_EQ(rows, expected);
}

TEST(Catalogue, RowsHoldSourcesAndFilesAsGiven) {
  TempDir tmp;
  std::string db = tmp / "c.sqlite";
  ASSERT_EQ(catalogue::write(db, sample_result()), Result<void>());

  std::vector<Row> sources = {
      {"0", tricky_name, "folder", "/Users/anna/Pictures"},
      {"1", "Ärger-Laufwerk", "drive", "/Volumes/Caf\uFFFD"},
  };
  EXPECT_EQ(query(db, "select id, name, kind, root from source order by rowid"), sources);

  // File ids count from 1 in r.files order. hash is 64 hex digits or NULL, and group_id is NULL
  // outside groups.
  std::vector<Row> files = {
      {"1", "0", "/Users/anna/Pictures/a'; delete from run; --.jpg", "100", "photo", hex_of("ab"), "duplicate", "0"},
      {"2", "0", "/Users/anna/Pictures/Grüße/b.mov", "7", "video", hex_of("01"), "single_copy", std::nullopt},
      {"3", "0", "/Users/anna/Pictures/never hashed.pdf", "5", "document", std::nullopt, "single_copy", std::nullopt},
      {"4", "1", "/Volumes/Caf\uFFFD/\uFFFD.jpg", "100", "photo", hex_of("ab"), "duplicate", "0"},
      {"5", "1", "/Volumes/Caf\uFFFD/cloud.txt", "0", "other", std::nullopt, "cloud_only", std::nullopt},
      {"6", "1", "/Volumes/Caf\uFFFD/locked.heic", "9", "photo", std::nullopt, "failed", std::nullopt},
      {"7", "1", "/Volumes/Caf\uFFFD/x.png", "3000000000", "photo", hex_of("0f"), "duplicate", "1"},
      {"8", "0", "/Users/anna/Pictures/y.png", "3000000000", "photo", hex_of("0f"), "duplicate", "1"},
  };
  EXPECT_EQ(query(db, "select id, source_id, path, size, kind, hash, label, group_id from file order by id"), files);

  // Numbers are stored as integers, and every file points at a source of this catalogue.
  EXPECT_EQ(query(db, "select distinct typeof(source_id) || typeof(size) from file"), (std::vector<Row>{{"integerinteger"}}));
  // group_id of duplicates is stored as an integer, not as text.
  EXPECT_EQ(query(db, "select distinct typeof(group_id) from file where label = 'duplicate'"), (std::vector<Row>{{"integer"}}));
  EXPECT_EQ(count(db, "file where source_id not in (select id from source)"), "0");
}

// file.path holds text; the bytes of a path that is not UTF-8 are kept
// beside it, and only for such paths.
TEST(Catalogue, PathsThatAreNotUtf8KeepTheirBytes) {
  TempDir tmp;
  std::string db = tmp / "c.sqlite";
  const ScanResult r = sample_result();
  ASSERT_EQ(catalogue::write(db, r), Result<void>());

  // Only the four files of the second source, ids 4 to 7, get a row. query returns each blob's raw
  // bytes, which equal the path given.
  std::vector<Row> kept = {
      {"4", bad_utf8_path, "blob"},
      {"5", "/Volumes/Caf\xe9/cloud.txt", "blob"},
      {"6", "/Volumes/Caf\xe9/locked.heic", "blob"},
      {"7", "/Volumes/Caf\xe9/x.png", "blob"},
  };
  EXPECT_EQ(query(db, "select file_id, path, typeof(path) from file_path_bytes order by file_id"), kept);
  std::vector<Row> real;
  for (const ScannedFile& f : r.files) real.push_back({f.path.str()});
  // Taking the blob where there is one and the text otherwise rebuilds every original path, in
  // file order.
  EXPECT_EQ(query(db, "select coalesce(b.path, f.path) from file f left join file_path_bytes b on b.file_id = f.id "
                      "order by f.id"),
            real);
}

// One row per group: its digest, size, and what removing all but its first
// file frees, as measured by the scan or, unmeasured, each extra copy whole.
TEST(Catalogue, CopyGroupsKeepWhatRemovingTheirCopiesFrees) {
  struct Case {
    std::vector<std::uint64_t> extra_bytes;
    std::vector<Row> rows;
  };
  // With extra_bytes empty, each group frees one whole extra copy, its size: 100 and 3000000000.
  // Measured values are stored as given, 0 included.
  const Case cases[] = {
      {{}, {{"0", hex_of("ab"), "100", "100"}, {"1", hex_of("0f"), "3000000000", "3000000000"}}},
      {{0, 2999999000}, {{"0", hex_of("ab"), "100", "0"}, {"1", hex_of("0f"), "3000000000", "2999999000"}}},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    ScanResult r = sample_result();
    r.extra_bytes = c.extra_bytes;
    ASSERT_EQ(catalogue::write(tmp / "c.sqlite", r), Result<void>());
    EXPECT_EQ(query(tmp / "c.sqlite", "select id, digest, size, freed_bytes from copy_group order by id"), c.rows);
  }
}

// What the walk saw of each file, for the next scan's comparison: an inode
// past 2^63 and a time before 1970 come back as they went in.
TEST(Catalogue, FileStatKeepsTimesDevicesAndInodes) {
  TempDir tmp;
  ScanResult r = sample_result();
  // 2^63+5 as an inode: stored in SQLite's signed 64-bit integer, it reads back as 2^63+5-2^64 =
  // -9223372036854775803. dev 0xfd01 reads back as 64769, and file 2 gets a negative mtime.
  r.files[0].mtime_ns = 1'700'000'000'123'456'789;
  r.files[0].dev = 0xfd01;
  r.files[0].ino = 0x8000000000000005ull;
  r.files[1].mtime_ns = -1'000'000'001;
  ASSERT_EQ(catalogue::write(tmp / "c.sqlite", r), Result<void>());
  // One file_stat row per file; file 2's dev and ino were never set and read back as 0.
  EXPECT_EQ(count(tmp / "c.sqlite", "file_stat"), std::to_string(r.files.size()));
  EXPECT_EQ(query(tmp / "c.sqlite", "select file_id, mtime_ns, dev, ino from file_stat where file_id <= 2"),
            (std::vector<Row>{{"1", "1700000000123456789", "64769", "-9223372036854775803"},
                              {"2", "-1000000001", "0", "0"}}));
}

// Every whole-folder entry, none capped; a path that is not UTF-8 keeps its bytes.
TEST(Catalogue, FoldersHoldEveryEntry) {
  TempDir tmp;
  ScanResult r = sample_result();
  // One same entry, then kept_folder_entries + 1 inside entries, then one single_copy entry:
  // kept_folder_entries + 3 rows in all.
  r.folders.copies.push_back({FolderCopy::Kind::same, 1, bad_utf8_root, 0, "/Users/anna/Pictures", 2, 3000000100,
                              0});
  for (std::uint32_t i = 0; i < kept_folder_entries + 1; ++i)
    r.folders.copies.push_back({FolderCopy::Kind::inside, 0, "/Users/anna/Pictures/" + std::to_string(i), 1,
                                bad_utf8_root, 2, 200, 100});
  r.folders.single_copy.push_back({0, "/Users/anna/Pictures/Grüße", 2, 12});
  ASSERT_EQ(catalogue::write(tmp / "c.sqlite", r), Result<void>());
  const std::string db = tmp / "c.sqlite";
  EXPECT_EQ(count(db, "folder"), std::to_string(kept_folder_entries + 3));
  // Row 1 is the same entry. Its path, the root that is not UTF-8, is stored as a blob and
  // compared as hex of its bytes.
  EXPECT_EQ(query(db, "select kind, source_id, typeof(path), hex(path), of_source_id, of_path, files, bytes, "
                      "freed_bytes from folder where id = 1"),
            (std::vector<Row>{{"same", "1", "blob", "2F566F6C756D65732F436166E9", "0", "/Users/anna/Pictures", "2",
                               "3000000100", "0"}}));
  // A single_copy entry has no other folder and no freed bytes, so those columns are NULL.
  EXPECT_EQ(query(db, "select kind, source_id, path, of_source_id, of_path, files, bytes, freed_bytes from folder "
                      "where kind = 'single_copy'"),
            (std::vector<Row>{{"single_copy", "0", "/Users/anna/Pictures/Grüße", std::nullopt, std::nullopt, "2",
                               "12", std::nullopt}}));
}

// The indexes are built after the rows: they must hold every row and answer
// lookups as if they had been there from the start.
TEST(Catalogue, IndexesHoldEveryRow) {
  TempDir tmp;
  std::string db = tmp / "c.sqlite";
  ScanResult r = sample_result();
  // 30000 more files: every third has no hash, and the rest take filled(i % 200). For example, i =
  // 171 would give filled(0xab) but has no hash, since 171 % 3 == 0, while i = 371 is hashed as
  // filled(0xab), so the first case finds rows.
  for (int i = 0; i < 30000; ++i)
    r.files.push_back(file(static_cast<std::uint32_t>(i % 2), "/Users/anna/Pictures/many/" + std::to_string(i) + ".jpg",
                           10, FileKind::photo, FileLabel::single_copy,
                           i % 3 ? std::optional<Hash>(filled(static_cast<std::uint8_t>(i % 200))) : std::nullopt));
  ASSERT_EQ(catalogue::write(db, r), Result<void>());
  // integrity_check also compares each index with its table.
  EXPECT_EQ(query(db, "pragma integrity_check"), (std::vector<Row>{{"ok"}}));
  EXPECT_EQ(count(db, "sqlite_master where type = 'index'"), "2");
  struct Case {
    std::string indexed, plain;
  };
  // Each lookup runs once forced through an index and once with indexes refused. Equal counts and
  // id sums show the index holds the same rows.
  const Case cases[] = {
      {"select count(*), sum(id) from file indexed by file_hash where hash = '" + hex_of("ab") + "'",
       "select count(*), sum(id) from file not indexed where hash = '" + hex_of("ab") + "'"},
      {"select count(*), sum(id) from file indexed by file_hash where hash is null",
       "select count(*), sum(id) from file not indexed where hash is null"},
      {"select count(*), sum(id) from file indexed by file_source where source_id = 1",
       "select count(*), sum(id) from file not indexed where source_id = 1"},
  };
  for (const Case& c : cases) {
    auto indexed = query(db, c.indexed);
    EXPECT_EQ(indexed, query(db, c.plain)) << c.indexed;
    ASSERT_EQ(indexed.size(), 1u);
    // A count of 0 on both sides would match trivially, so each case must find rows.
    EXPECT_NE(indexed[0][0], "0") << c.indexed;
  }
}

TEST(Catalogue, SecondWriteToTheSameFolderReplacesTheFirst) {
  TempDir tmp;
  std::string folder = tmp / "scans/2025-03-04T09-05-07Z";
  ScanResult first = sample_result();
  ASSERT_EQ(write_outputs(folder, first), Result<void>());

  // The second scan finished in the same second, with the same sources and no files.
  ScanResult second = sample_result();
  // Same folder and stamp, no files: the counts below show the catalogue was replaced, not added
  // to.
  second.files.clear();
  second.groups.clear();
  second.report.totals.files = 0;
  ASSERT_EQ(write_outputs(folder, second), Result<void>());

  std::string db = folder + "/catalogue.sqlite";
  EXPECT_EQ(count(db, "run"), "1");
  EXPECT_EQ(count(db, "source"), "2");
  EXPECT_EQ(count(db, "file"), "0");
  EXPECT_EQ(query(db, "select report_json from run")[0][0], second.report.to_json().value());
  EXPECT_EQ(test::read_file(folder + "/report.json"), second.report.to_json().value());
}

TEST(Catalogue, FolderInTheWayIsNotReplaced) {
  TempDir tmp;
  std::string folder = tmp / "scans/2025-03-04T09-05-07Z";
  // A folder that holds something stands where the catalogue goes.
  test::make_dirs(folder + "/catalogue.sqlite/inside");
  auto r = write_outputs(folder, sample_result());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "replace " + folder + "/catalogue.sqlite: Is a directory");
  // The reports before it stay.
  EXPECT_FALSE(test::read_file(folder + "/report.html").empty());
}

TEST(Catalogue, PathsThatCannotBeUsed) {
  TempDir tmp;
  test::write_file(tmp / "a", "not to be touched");
  struct Case {
    std::string path;
    std::string error;
  };
  // A missing parent folder gives the full sentence. The second path holds a NUL byte, and cut at
  // the NUL it would name the existing file a; the check after the loop confirms a is untouched.
  const Case cases[] = {
      {tmp / "missing/c.sqlite", "Quillmoor could not write the catalogue " + tmp.path +
                                     "/missing/c.sqlite, because it cannot be opened for writing: no such file or "
                                     "directory."},
      {tmp.path + std::string("/a\0b", 4), "open " + tmp.path + std::string("/a\0b", 4) + ": the path contains a NUL byte"},
  };
  for (const Case& c : cases) {
    auto r = catalogue::write(c.path, sample_result());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(test::read_file(tmp / "a"), "not to be touched");

  // A NUL inside the folder name gives the bare system text, and nothing is created at the part
  // before the NUL.
  auto r = write_outputs(tmp.path + std::string("/scans\0/x", 9), sample_result());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Invalid argument");
  EXPECT_FALSE(std::filesystem::exists(tmp / "scans"));
}

TEST(Catalogue, UnwritableScansFolderGivesTheSystemError) {
  test::without_root([] {
    TempDir tmp;
    test::make_dirs(tmp / "data/scans");
    // Readable and searchable but not writable, so the scan folder cannot be made inside it.
    chmod((tmp / "data/scans").c_str(), 0555);
    auto r = write_outputs(tmp / "data/scans/2025-03-04T09-05-07Z", sample_result());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Permission denied");
  });
}

// A failed statement after the run row leaves the tables empty.
TEST(Catalogue, FailedInsertRollsBack) {
  TempDir tmp;
  std::string db = tmp / "c.sqlite";
  ScanResult r = sample_result();
  r.sources[1].id = 0;  // a second source row with the same id
  auto written = catalogue::write(db, r);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(),
            "Quillmoor could not write the catalogue " + db + ", because the scan's records break a rule of its tables.");
  EXPECT_EQ(count(db, "run"), "0");
  EXPECT_EQ(count(db, "source"), "0");
  // These 9 entries are the seven tables and two indexes: the schema survives the rollback, but no
  // rows do.
  EXPECT_EQ(count(db, "sqlite_master"), "9");
}

// Writing fails while the file rows go in: the catalogue keeps its tables and no rows.
TEST(Catalogue, WriteFailureDuringFileRowsRollsBack) {
  TempDir tmp;
  std::string db = tmp / "c.sqlite";
  ScanResult r = sample_result();
  for (int i = 0; i < 20000; ++i)
    r.files.push_back(file(0, "/Users/anna/Pictures/many/" + std::to_string(i) + ".jpg", 10, FileKind::photo,
                           FileLabel::single_copy, filled(static_cast<std::uint8_t>(i))));

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // The file size limit is set only in the child, so the test process keeps writing normally.
  pid_t pid = fork();
  if (pid == 0) {
    // Files of this process may not grow past 256 KB: room for the tables, not for the rows.
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{256 * 1024, 256 * 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    auto written = catalogue::write(db, r);
    // An empty message means the write succeeded, which the exact comparison below rejects.
    std::string error = written ? "" : written.error();
    (void)!::write(pipe_fds[1], error.data(), error.size());
    _exit(0);
  }
  // The parent closes its copy of the write end, so the read loop ends when the child exits.
  close(pipe_fds[1]);
  std::string error;
  char buf[256];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) error.append(buf, n);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));

  EXPECT_EQ(error, "Quillmoor could not write the catalogue " + db + ", because writing it failed: file too large.");
  EXPECT_EQ(count(db, "sqlite_master"), "9");
  EXPECT_EQ(count(db, "run"), "0");
  EXPECT_EQ(count(db, "source"), "0");
  EXPECT_EQ(count(db, "file"), "0");
}

// ---- Scan folders that a failure, a kill, a second writer or a planted link met ----

// The result of a scan with `n` more files than the sample, and its file count.
ScanResult result_with(int n, const std::string& stamp = "2025-03-04T09:05:07Z") {
  ScanResult r = sample_result();
  for (int i = 0; i < n; ++i)
    r.files.push_back(file(0, "/Users/anna/Pictures/many/" + std::to_string(i) + ".jpg", 10, FileKind::photo,
                           FileLabel::single_copy, filled(static_cast<std::uint8_t>(i))));
  r.report.generated_at = stamp;
  r.report.totals.files = r.files.size();
  return r;
}

// A folder counts as a whole scan only when report.json can be read and parsed and scan_complete
// accepts the catalogue against it and its file count. Any step failing gives false.
bool complete(const std::string& folder) {
  auto json = read_report_file(folder + "/report.json");
  if (!json) return false;
  auto report = parse_report(*json);
  return report && scan_complete(folder, *json, report->totals.files);
}

// Sorted, so the result compares directly with four_files, which is listed in sorted order.
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

const std::vector<std::string> four_files = {"catalogue.sqlite", "report.html", "report.json", "report.md"};

TEST(ScanFolder, CompleteOnlyWhenTheCatalogueAgreesWithTheReport) {
  TempDir tmp;
  std::string folder = tmp / "scan";
  ASSERT_EQ(write_outputs(folder, result_with(3)), Result<void>());
  EXPECT_TRUE(complete(folder));

  struct Case {
    const char* what;
    std::function<void(const std::string& folder)> spoil;
  };
  // Each case starts from a freshly written folder. The other scan's catalogue has the same file
  // count but a different stamp, so complete must check more than the count.
  const Case cases[] = {
      {"no catalogue", [](const std::string& f) { std::filesystem::remove(f + "/catalogue.sqlite"); }},
      {"catalogue without rows",
       [](const std::string& f) {
         std::filesystem::remove(f + "/catalogue.sqlite");
         sqlite3* db = nullptr;
         sqlite3_open((f + "/catalogue.sqlite").c_str(), &db);
         sqlite3_exec(db, catalogue::schema, nullptr, nullptr, nullptr);
         sqlite3_close(db);
       }},
      {"a file row missing", [](const std::string& f) { query(f + "/catalogue.sqlite", "delete from file where id = 1"); }},
      {"the catalogue of another scan",
       [](const std::string& f) { ASSERT_EQ(catalogue::write(f + "/catalogue.sqlite", result_with(3, "2025-03-04T09:05:08Z")), Result<void>()); }},
      {"catalogue cut short",
       [](const std::string& f) { std::filesystem::resize_file(f + "/catalogue.sqlite", 4096); }},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(write_outputs(folder, result_with(3)), Result<void>());
    c.spoil(folder);
    EXPECT_FALSE(complete(folder)) << c.what;
  }
}

// The catalogue is written beside the reports: whichever fails, the error is
// the one the reports-then-catalogue order gives, and the folder is never
// taken for a whole scan.
TEST(ScanFolder, FailedReportOrCatalogueIsNeverComplete) {
  struct Case {
    std::vector<const char*> in_the_way;  // folders where files must go
    const char* error_names;              // the file the error names
  };
  const Case cases[] = {
      {{"report.html"}, "report.html"},
      {{"report.json"}, "report.json"},
      {{"catalogue.sqlite"}, "catalogue.sqlite"},
      {{"report.md", "catalogue.sqlite"}, "report.md"},
  };
  // Each case writes a whole scan, then blocks a 2000-file rewrite with folders. With report.md
  // and catalogue.sqlite both blocked, the error names report.md.
  for (const Case& c : cases) {
    TempDir tmp;
    std::string folder = tmp / "scan";
    ASSERT_EQ(write_outputs(folder, result_with(3)), Result<void>());
    for (const char* name : c.in_the_way) {
      std::filesystem::remove(folder + "/" + name);
      test::make_dirs(folder + "/" + name + "/inside");
    }
    auto r = write_outputs(folder, result_with(2000));
    ASSERT_FALSE(r) << c.error_names;
    EXPECT_EQ(r.error(), "replace " + folder + "/" + c.error_names + ": Is a directory");
    EXPECT_FALSE(complete(folder)) << c.error_names;
  }
}

// SIGKILL in the middle of the catalogue leaves report.json beside a catalogue
// that does not agree with it.
TEST(ScanFolder, KilledWhileWritingIsIncomplete) {
  TempDir tmp;
  std::string folder = tmp / "scan";
  // 300000 extra files, so the catalogue write lasts long enough to be killed part way.
  ScanResult big = result_with(300000);
  pid_t pid = fork();
  if (pid == 0) {
    (void)write_outputs(folder, big);
    _exit(0);
  }
  // The reports are written beside the catalogue: both have begun before the kill.
  struct stat st;
  // Polls every millisecond until both files exist; if the child exits first, the test fails
  // instead of waiting on.
  while (::stat((folder + "/catalogue.sqlite").c_str(), &st) != 0 ||
         ::stat((folder + "/report.json").c_str(), &st) != 0) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) FAIL() << "the writer ended before its catalogue was begun";
    usleep(1000);
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the write ended before the kill";
  EXPECT_TRUE(std::filesystem::exists(folder + "/report.json"));
  EXPECT_FALSE(complete(folder));
}

// A full disk: the write fails with a sentence naming the file, and the
// folder does not pass for a whole scan.
TEST(ScanFolder, FullDiskNamesTheFile) {
  TempDir tmp;
  std::string mount_point = tmp / "small";
  test::make_dirs(mount_point);
  // Too small for the reports, then large enough for them but not for the catalogue.
  const std::pair<const char*, const char*> cases[] = {{"size=4k", "/report."}, {"size=256k", "/catalogue.sqlite"}};
  for (const auto& [size, stopped_at] : cases) {
    // Mounting needs privilege; without it the test is skipped.
    if (::mount("qm-test", mount_point.c_str(), "tmpfs", 0, size) != 0)
      GTEST_SKIP() << "cannot mount a small tmpfs here";
    // Unmounts at the end of each iteration, so the next case mounts afresh on the same point.
    struct Unmount {
      const std::string& point;
      ~Unmount() { ::umount(point.c_str()); }
    } unmount{mount_point};
    std::string folder = mount_point + "/scan";
    auto r = write_outputs(folder, result_with(20000));
    ASSERT_FALSE(r) << size;
    // The error names the folder and the file it stopped at: a report for 4k, the catalogue for
    // 256k.
    EXPECT_TRUE(r.error().starts_with("Quillmoor could not write " + folder + stopped_at)) << r.error();
    EXPECT_TRUE(r.error().ends_with(", because the disk is full.")) << r.error();
    EXPECT_FALSE(complete(folder)) << size;
  }
}

// Two processes write scans of the same second into one folder at once: the
// writers take turns, the four files are all the last one's, no fifth appears.
TEST(ScanFolder, TwoWritersOfOneFolderTakeTurns) {
  TempDir tmp;
  for (int round = 0; round < 5; ++round) {
    std::string folder = tmp / ("scan" + std::to_string(round));
    // The two results differ in file count, so report.json shows which writer finished last; both
    // writes must still succeed.
    const ScanResult results[] = {result_with(20000), result_with(1)};
    pid_t pids[2];
    for (int w = 0; w < 2; ++w) {
      pids[w] = fork();
      if (pids[w] == 0) _exit(write_outputs(folder, results[w]) ? 0 : 1);
    }
    for (pid_t pid : pids) {
      int status = 0;
      waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
    EXPECT_EQ(entries(folder), four_files) << "round " << round;
    EXPECT_TRUE(complete(folder)) << "round " << round;
    std::string json = test::read_file(folder + "/report.json");
    // Whichever report.json won, report.md and report.html must come from the same result.
    const ScanResult& last = json == results[0].report.to_json().value() ? results[0] : results[1];
    EXPECT_EQ(test::read_file(folder + "/report.md"), last.report.to_markdown()) << "round " << round;
    EXPECT_EQ(test::read_file(folder + "/report.html"), last.report.to_html()) << "round " << round;
  }
}

// Links planted where the files go are removed, never written through.
TEST(ScanFolder, PlantedLinksAreNotFollowed) {
  TempDir tmp;
  std::string folder = tmp / "out/scan";
  test::make_dirs(folder);
  test::write_file(tmp / "victim", "precious");
  // A link to victim at each output name and at the journal name.
  for (const std::string& name : four_files)
    ASSERT_EQ(symlink((tmp / "victim").c_str(), (folder + "/" + name).c_str()), 0);
  ASSERT_EQ(symlink((tmp / "victim").c_str(), (folder + "/catalogue.sqlite-journal").c_str()), 0);
  ASSERT_EQ(write_outputs(folder, result_with(2)), Result<void>());
  EXPECT_EQ(test::read_file(tmp / "victim"), "precious");
  for (const std::string& name : four_files) {
    struct stat st;
    ASSERT_EQ(lstat((folder + "/" + name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
  }
  EXPECT_TRUE(complete(folder));

  // The scan folder itself a link to somewhere else.
  test::make_dirs(tmp / "elsewhere");
  ASSERT_EQ(symlink((tmp / "elsewhere").c_str(), (tmp / "out/linked").c_str()), 0);
  // Now the scan folder path is itself a link: the write is refused and the link's target stays
  // empty.
  auto r = write_outputs(tmp / "out/linked", result_with(2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Quillmoor cannot write the scan into " + tmp.path + "/out/linked, because it is not a folder.");
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "elsewhere"));
}

// ---- Copy groups read back from a kept scan ----

// The bytes of every path, the copy to keep first, the most freed first.
TEST(CopyGroups, ReadBackFromTheScanFolder) {
  TempDir tmp;
  std::string folder = tmp / "scan";
  ScanResult r = sample_result();
  // Group ab frees 100 and group 0f frees 2999999000, so 0f comes first.
  r.extra_bytes = {100, 2999999000};
  ASSERT_EQ(write_outputs(folder, r), Result<void>());
  auto read = catalogue::read_copy_groups(folder);
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->exact);
  ASSERT_EQ(read->groups.size(), 2u);
  const catalogue::CopyGroup& big = read->groups[0];
  EXPECT_EQ(big.digest, hex_of("0f"));
  EXPECT_EQ(big.size, 3000000000u);
  EXPECT_EQ(big.freed_bytes, 2999999000u);
  // Paths come back as raw bytes in the group's own order: x.png before y.png.
  EXPECT_EQ(big.paths, (std::vector<std::string>{"/Volumes/Caf\xe9/x.png", "/Users/anna/Pictures/y.png"}));
  const catalogue::CopyGroup& small = read->groups[1];
  EXPECT_EQ(small.digest, hex_of("ab"));
  EXPECT_EQ(small.freed_bytes, 100u);
  EXPECT_EQ(small.paths, (std::vector<std::string>{r.files[0].path.str(), bad_utf8_path}));

  // Equal space freed: by digest.
  r.extra_bytes = {7, 7};
  ASSERT_EQ(write_outputs(folder, r), Result<void>());
  read = catalogue::read_copy_groups(folder);
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->groups.size(), 2u);
  EXPECT_EQ(read->groups[0].digest, hex_of("0f"));
  EXPECT_EQ(read->groups[1].digest, hex_of("ab"));
}

// Hard links free nothing: each group's freed bytes are the report's extra
// bytes, and its first path is the one the report's pair keeps.
TEST(CopyGroups, HardLinksFreeWhatTheReportCounts) {
  TempDir tmp;
  const std::string photo(1000, 'p'), note(300, 'n');
  // photo.jpg has a hard link beside it and a separate copy on b; note.txt is one file linked into
  // both folders.
  test::write_file(tmp / "a/photo.jpg", photo);
  ASSERT_EQ(::link((tmp / "a/photo.jpg").c_str(), (tmp / "a/photo link.jpg").c_str()), 0);
  test::write_file(tmp / "b/photo.jpg", photo);
  test::write_file(tmp / "a/note.txt", note);
  ASSERT_EQ(::link((tmp / "a/note.txt").c_str(), (tmp / "b/note.txt").c_str()), 0);
  auto r = scan(test::sources_at({tmp / "a", tmp / "b"}), ScanOptions{}, {});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(write_outputs(tmp / "scan", *r), Result<void>());

  auto read = catalogue::read_copy_groups(tmp / "scan");
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->groups.size(), 2u);
  const catalogue::CopyGroup& photos = read->groups[0];
  const catalogue::CopyGroup& notes = read->groups[1];
  EXPECT_EQ(photos.paths.size(), 3u);
  EXPECT_EQ(photos.freed_bytes, 1000u);  // the copy on b; the link takes nothing
  EXPECT_EQ(notes.freed_bytes, 0u);
  EXPECT_EQ(notes.paths, (std::vector<std::string>{tmp / "a/note.txt", tmp / "b/note.txt"}));
  // Freed bytes across groups sum to the report's extra bytes: 1000 + 0.
  EXPECT_EQ(photos.freed_bytes + notes.freed_bytes, r->report.duplicates.extra_bytes);
  ASSERT_EQ(r->report.sample_pairs.size(), 2u);
  for (const SamplePair& pair : r->report.sample_pairs) {
    // Each sample pair is matched to its group by size, and the group's first path must be the
    // pair's first file.
    const catalogue::CopyGroup& g = pair.size == photo.size() ? photos : notes;
    EXPECT_EQ(g.paths[0], pair.bytes_a);
  }
}

// A catalogue from before the copy groups were kept: each extra copy counts
// whole, and paths are the text the file table holds.
TEST(CopyGroups, OlderCatalogueCountsEachExtraCopyWhole) {
  TempDir tmp;
  std::string folder = tmp / "scan";
  ScanResult r = sample_result();
  r.extra_bytes = {0, 0};
  ASSERT_EQ(write_outputs(folder, r), Result<void>());
  // Dropping both tables makes an older catalogue, whereas dropping only copy_group counts as
  // damage in the next test.
  query(folder + "/catalogue.sqlite", "drop table copy_group");
  query(folder + "/catalogue.sqlite", "drop table file_path_bytes");
  auto read = catalogue::read_copy_groups(folder);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->exact);
  ASSERT_EQ(read->groups.size(), 2u);
  // Without measured values, each extra copy counts whole: 3000000000 for 0f, then 100 for ab, so
  // the groups still come most freed first.
  EXPECT_EQ(read->groups[0].freed_bytes, 3000000000u);
  EXPECT_EQ(read->groups[1].freed_bytes, 100u);
  // Paths now come from the text column, with U+FFFD in place of the byte that is not UTF-8.
  EXPECT_EQ(read->groups[1].paths[1], "/Volumes/Caf\uFFFD/\uFFFD.jpg");
}

TEST(CopyGroups, FoldersAndCataloguesThatCannotBeRead) {
  TempDir tmp;
  const std::string folder = tmp / "scan";
  const std::string db = folder + "/catalogue.sqlite";
  const std::string damaged = "The catalogue of the scan in " + folder + " is damaged, so its copies cannot be listed.";
  const std::string unfinished =
      "The scan in " + folder + " was not written to the end, so its copies cannot be listed. Scan the places again.";
  // Turns a statement into a spoiling step that runs it on this folder's catalogue.
  auto sql = [&db](const char* statement) { return [&db, statement] { query(db, statement); }; };
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::string error;
  };
  // Absent rows give the unfinished sentence, while contents that break the catalogue's rules give
  // the damaged one.
  const Case cases[] = {
      {"no folder", [&] { std::filesystem::remove_all(folder); },
       "Quillmoor cannot find the scan folder " + folder + "."},
      {"a file",
       [&] {
         std::filesystem::remove_all(folder);
         test::write_file(folder, "x");
       },
       folder + " is not a scan folder: it is not a folder."},
      {"no catalogue", [&] { std::filesystem::remove(db); },
       folder + " holds no catalogue.sqlite: it is not a scan folder, or its scan was not written."},
      {"a link to a catalogue",
       [&] {
         std::filesystem::rename(db, tmp / "elsewhere.sqlite");
         std::filesystem::create_symlink(tmp / "elsewhere.sqlite", db);
       },
       "The catalogue.sqlite in " + folder + " is not a regular file, so Quillmoor does not read it."},
      {"another database",
       [&] {
         std::filesystem::remove(db);
         sqlite3* other = nullptr;
         sqlite3_open(db.c_str(), &other);
         sqlite3_exec(other, "create table t (x)", nullptr, nullptr, nullptr);
         sqlite3_close(other);
       },
       "The catalogue.sqlite in " + folder + " is not a catalogue of Quillmoor's."},
      {"not a database",
       [&] {
         std::filesystem::remove(db);
         test::write_file(db, std::string(20000, 'x'));
       },
       damaged},
      {"cut short", [&] { std::filesystem::resize_file(db, 4096); }, damaged},
      {"one added table of two", sql("drop table copy_group"), damaged},
      {"a digest that is not one", sql("update copy_group set digest = 'x' where id = 0"), damaged},
      {"a negative size", sql("update copy_group set size = -1 where id = 1"), damaged},
      {"a group of one file", sql("update file set group_id = 1 where id = 4"), damaged},
      {"rows rolled back",
       [&] {
         // The write is made to fail through its last argument, leaving the tables without rows.
         auto written = catalogue::write(db, result_with(3), nullptr, [] { return false; });
         ASSERT_FALSE(written);
       },
       unfinished},
      {"a file row missing", sql("delete from file where id = 2"), unfinished},
      {"a group row missing", sql("delete from copy_group where id = 0"), unfinished},
  };
  // Each case writes a fresh scan, spoils it, checks the sentence and removes the folder, so no
  // case sees another's damage.
  for (const Case& c : cases) {
    ASSERT_EQ(write_outputs(folder, result_with(3)), Result<void>()) << c.what;
    c.spoil();
    auto read = catalogue::read_copy_groups(folder);
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error(), c.error) << c.what;
    std::filesystem::remove_all(folder);
  }
}

}  // namespace
