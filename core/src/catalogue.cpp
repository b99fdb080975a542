// The SQLite catalogue of every listed file.
#include "qm/catalogue.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "qm/report.h"
#include "qm/source.h"
#include "qm/text.h"
#include "write_error.h"
#include "sqlite_setup.h"

namespace qm {

namespace catalogue {

const char* const schema =
    "\n"
    "create table if not exists run (\n"
    "  id integer primary key,\n"
    "  generated_at text not null,\n"
    "  schema_version text not null,\n"
    "  report_json text not null\n"
    ");\n"
    "create table if not exists source (\n"
    "  id integer primary key,\n"
    "  name text not null,\n"
    "  kind text not null,\n"
    "  root text not null\n"
    ");\n"
    "create table if not exists file (\n"
    "  id integer primary key,\n"
    "  source_id integer not null references source(id),\n"
    "  path text not null,\n"
    "  size integer not null,\n"
    "  kind text not null,\n"
    "  hash text,\n"
    "  label text not null,\n"
    "  group_id integer\n"
    ");\n"
    "create index if not exists file_hash on file(hash);\n"
    "create index if not exists file_source on file(source_id);\n";

namespace {

// Tables added after the first catalogues, each its own statement, so that
// the schema text of the tables above stays the same.
//
// file_path_bytes: a path as the file system has it, for the files whose
// path is not UTF-8 (file.path holds it with U+FFFD); a file's real path is
// coalesce(file_path_bytes.path, file.path). Ordinary trees add no rows.
// Every file path starts with its source's root, so the roots need no such
// table.
//
// copy_group: one row per set of identical files (file.group_id), with what
// removing every copy but the first frees: storage that hard links and
// clones share counts once.
//
// folder: every whole-folder entry. kind "same" (the folder is a whole copy
// of the `of` folder), "inside" (its every file has a copy inside `of`) or
// "single_copy" (its every file exists there only; no `of`, no freed_bytes).
// A path that is not UTF-8 is stored as a blob of its bytes.
//
// file_stat: what the walk saw of each file, for telling the next scan what
// changed and what moved: its modification time (nanoseconds since 1970),
// device and inode (the inode's 64 bits as SQLite's signed integer).
constexpr const char* added_tables =
    "create table if not exists file_path_bytes (\n"
    "  file_id integer primary key references file(id),\n"
    "  path blob not null\n"
    ");\n"
    "create table if not exists copy_group (\n"
    "  id integer primary key,\n"
    "  digest text not null,\n"
    "  size integer not null,\n"
    "  freed_bytes integer not null\n"
    ");\n"
    "create table if not exists folder (\n"
    "  id integer primary key,\n"
    "  kind text not null,\n"
    "  source_id integer not null references source(id),\n"
    "  path text not null,\n"
    "  of_source_id integer references source(id),\n"
    "  of_path text,\n"
    "  files integer not null,\n"
    "  bytes integer not null,\n"
    "  freed_bytes integer\n"
    ");\n"
    "create table if not exists file_stat (\n"
    "  file_id integer primary key references file(id),\n"
    "  mtime_ns integer not null,\n"
    "  dev integer not null,\n"
    "  ino integer not null\n"
    ");\n";

// The indexes are made again once the rows are in, inside the same
// transaction: sorted once from all the keys, instead of updated row by row
// in random key order (a hash index then spends most of the time evicting
// its own pages). A rollback brings back the empty indexes with the tables.
constexpr const char* drop_indexes = "drop index file_hash;\ndrop index file_source;\n";

// The schema's own index statements, so the stored schema text stays the same.
const char* index_script() {
  static const char* const script = std::strstr(schema, "create index");
  return script;
}

constexpr const char* insert_run =
    "insert into run (generated_at, schema_version, report_json) values (?1, ?2, ?3)";
constexpr const char* insert_source =
    "insert into source (id, name, kind, root) values (?1, ?2, ?3, ?4)";
// The file and stat rows go in this many at a time: one statement step for
// many rows. A file's id is its row's place: the ids of one step are the last
// one given and those before it.
constexpr int row_batch = 128;

// An insert of `rows` rows of `columns` values each.
std::string insert_rows_sql(const char* head, int columns, int rows) {
  std::string one = "(";
  for (int c = 0; c < columns; ++c) one += c == 0 ? "?" : ", ?";
  one += ")";
  std::string sql = head;
  for (int i = 0; i < rows; ++i) sql += (i == 0 ? " " : ", ") + one;
  return sql;
}
constexpr const char* insert_file = "insert into file (source_id, path, size, kind, hash, label, group_id) values";
constexpr int file_columns = 7;
constexpr const char* insert_stat = "insert into file_stat (file_id, mtime_ns, dev, ino) values";
constexpr int stat_columns = 4;
constexpr const char* insert_path_bytes = "insert into file_path_bytes (file_id, path) values (?1, ?2)";
constexpr const char* insert_folder =
    "insert into folder (kind, source_id, path, of_source_id, of_path, files, bytes, freed_bytes)\n"
    "            values (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
constexpr const char* insert_group = "insert into copy_group (id, digest, size, freed_bytes) values (?1, ?2, ?3, ?4)";

// Nothing else writes a new catalogue; should something hold it, five seconds
// is long enough for any short transaction and short enough to fail with a sentence.
constexpr int busy_wait_ms = 5000;

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct Finalize {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using Db = std::unique_ptr<sqlite3, CloseDb>;
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// A failure of the database engine, in the person's words rather than its own
// terse text ("disk I/O error", "string or blob too big").
std::unexpected<std::string> sqlite_error(sqlite3* db, const std::string& path) {
  const int code = db != nullptr ? sqlite3_extended_errcode(db) : SQLITE_NOMEM;
  const int system = db != nullptr ? sqlite3_system_errno(db) : 0;
  if ((code & 0xff) == SQLITE_FULL || disk_full(system)) return write_failed(path, ENOSPC);
  std::string cause = system != 0 ? system_error_text(system) : "";
  if (!cause.empty() && cause[0] >= 'A' && cause[0] <= 'Z') cause[0] = static_cast<char>(cause[0] - 'A' + 'a');
  std::string why;
  switch (code & 0xff) {
    case SQLITE_TOOBIG: why = "a path or the report is longer than a catalogue can hold"; break;
    case SQLITE_NOMEM: why = "the computer ran out of memory"; break;
    case SQLITE_IOERR:
      why = cause.empty() ? "the system reported an error while it was written" : "writing it failed: " + cause;
      break;
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      why = cause.empty() ? "it cannot be opened for writing" : "it cannot be opened for writing: " + cause;
      break;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: why = "another program is using it"; break;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: why = "it was damaged while it was written"; break;
    case SQLITE_CONSTRAINT: why = "the scan's records break a rule of its tables"; break;
    default: why = "the database engine failed with code " + std::to_string(code);
  }
  return fail("Quillmoor could not write the catalogue " + text::lossy(path) + ", because " + why + ".");
}

Result<void> exec(sqlite3* db, const std::string& path, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return sqlite_error(db, path);
  return {};
}

Result<Statement> prepare(sqlite3* db, const std::string& path, const char* sql, unsigned flags = 0) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db, sql, -1, flags, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return sqlite_error(db, path);
  }
  return Statement(st);
}

int bind_text(sqlite3_stmt* st, int index, std::string_view value, std::string& fixed) {
  if (!text::is_utf8(value)) {
    fixed = text::lossy(value);
    value = fixed;
  }
  return sqlite3_bind_text64(st, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8);
}

int bind_ascii(sqlite3_stmt* st, int index, std::string_view value) {
  return sqlite3_bind_text64(st, index, value.data(), value.size(), SQLITE_STATIC, SQLITE_UTF8);
}

Result<void> step_once(sqlite3* db, const std::string& path, sqlite3_stmt* st) {
  if (sqlite3_step(st) != SQLITE_DONE) return sqlite_error(db, path);
  return {};
}

// A path as text when it is UTF-8, else as a blob of its bytes.
int bind_path(sqlite3_stmt* st, int index, const std::string& p) {
  if (text::is_utf8(p)) return sqlite3_bind_text64(st, index, p.data(), p.size(), SQLITE_STATIC, SQLITE_UTF8);
  return sqlite3_bind_blob64(st, index, p.data(), p.size(), SQLITE_STATIC);
}

Result<void> write_folders(sqlite3* db, const std::string& path, const WholeFolders& folders) {
  auto st = prepare(db, path, insert_folder);
  if (!st) return std::unexpected(st.error());
  sqlite3_stmt* s = st->get();
  auto put = [&](std::string_view kind, std::uint32_t source, const std::string& at, const std::uint32_t* of_source,
                 const std::string* of, std::uint64_t files, std::uint64_t bytes,
                 const std::uint64_t* freed) -> Result<void> {
    int rc = bind_ascii(s, 1, kind);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(s, 2, source);
    if (rc == SQLITE_OK) rc = bind_path(s, 3, at);
    if (rc == SQLITE_OK) rc = of_source ? sqlite3_bind_int64(s, 4, *of_source) : sqlite3_bind_null(s, 4);
    if (rc == SQLITE_OK) rc = of ? bind_path(s, 5, *of) : sqlite3_bind_null(s, 5);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(s, 6, static_cast<sqlite3_int64>(files));
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(s, 7, static_cast<sqlite3_int64>(bytes));
    if (rc == SQLITE_OK) rc = freed ? sqlite3_bind_int64(s, 8, static_cast<sqlite3_int64>(*freed)) : sqlite3_bind_null(s, 8);
    if (rc != SQLITE_OK) return sqlite_error(db, path);
    if (auto r = step_once(db, path, s); !r) return r;
    sqlite3_reset(s);
    return {};
  };
  for (const FolderCopy& c : folders.copies)
    if (auto r = put(c.kind == FolderCopy::Kind::same ? "same" : "inside", c.copy_source, c.copy_path, &c.of_source,
                     &c.of_path, c.files, c.bytes, &c.freed_bytes);
        !r)
      return r;
  for (const SingleCopyFolder& f : folders.single_copy)
    if (auto r = put("single_copy", f.source, f.path, nullptr, nullptr, f.files, f.bytes, nullptr); !r) return r;
  return {};
}

Result<void> insert_rows(sqlite3* db, const std::string& path, const ScanResult& result, const std::string* report_json,
                         const std::function<bool()>& commit_if) {
  std::string fixed;
  {
    Result<std::string> rendered = report_json != nullptr ? Result<std::string>() : result.report.to_json();
    if (!rendered) return fail(rendered.error());
    const std::string* json = report_json != nullptr ? report_json : &*rendered;
    auto st = prepare(db, path, insert_run);
    if (!st) return std::unexpected(st.error());
    sqlite3_stmt* s = st->get();
    if (bind_text(s, 1, result.report.generated_at, fixed) != SQLITE_OK ||
        bind_ascii(s, 2, result.report.schema_version) != SQLITE_OK ||
        sqlite3_bind_text64(s, 3, json->data(), json->size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK)
      return sqlite_error(db, path);
    if (auto r = step_once(db, path, s); !r) return r;
  }

  for (const Source& source : result.sources) {
    auto st = prepare(db, path, insert_source);
    if (!st) return std::unexpected(st.error());
    sqlite3_stmt* s = st->get();
    std::string fixed_root;
    if (sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(source.id)) != SQLITE_OK ||
        bind_text(s, 2, source.name, fixed) != SQLITE_OK ||
        bind_ascii(s, 3, to_text(source.kind)) != SQLITE_OK ||
        bind_text(s, 4, source.root, fixed_root) != SQLITE_OK)
      return sqlite_error(db, path);
    if (auto r = step_once(db, path, s); !r) return r;
  }

  // Millions of rows: a few statements, every value bound in place.
  static const std::string files_sql = insert_rows_sql(insert_file, file_columns, row_batch);
  static const std::string stats_sql = insert_rows_sql(insert_stat, stat_columns, row_batch);
  auto many_files = prepare(db, path, files_sql.c_str(), SQLITE_PREPARE_PERSISTENT);
  if (!many_files) return std::unexpected(many_files.error());
  auto many_stats = prepare(db, path, stats_sql.c_str(), SQLITE_PREPARE_PERSISTENT);
  if (!many_stats) return std::unexpected(many_stats.error());
  Statement raw_paths;  // prepared at the first path that is not UTF-8
  // What one step's rows bind: a digest's text and a path made valid UTF-8
  // must live until the step.
  std::array<std::array<char, 64>, row_batch> hashes;
  std::array<std::string, row_batch> lossy;
  std::array<bool, row_batch> raw{};  // the path is not UTF-8: its bytes go in file_path_bytes
  std::size_t next = 0;
  const std::size_t total = result.files.size();
  while (next < total) {
    const int rows = static_cast<int>(std::min<std::size_t>(row_batch, total - next));
    Statement fewer_files, fewer_stats;  // the last rows, fewer than a batch
    sqlite3_stmt* fs = many_files->get();
    sqlite3_stmt* ss = many_stats->get();
    if (rows < row_batch) {
      auto f = prepare(db, path, insert_rows_sql(insert_file, file_columns, rows).c_str());
      if (!f) return std::unexpected(f.error());
      auto st = prepare(db, path, insert_rows_sql(insert_stat, stat_columns, rows).c_str());
      if (!st) return std::unexpected(st.error());
      fewer_files = std::move(*f);
      fewer_stats = std::move(*st);
      fs = fewer_files.get();
      ss = fewer_stats.get();
    }
    int rc = SQLITE_OK;
    for (int r = 0; r < rows && rc == SQLITE_OK; ++r) {
      const ScannedFile& f = result.files[next + static_cast<std::size_t>(r)];
      const int at = r * file_columns;
      std::string_view p = f.path;
      raw[static_cast<std::size_t>(r)] = !text::is_utf8(p);
      if (raw[static_cast<std::size_t>(r)]) {
        lossy[static_cast<std::size_t>(r)] = text::lossy(p);
        p = lossy[static_cast<std::size_t>(r)];
      }
      rc = sqlite3_bind_int64(fs, at + 1, static_cast<sqlite3_int64>(f.source_id));
      if (rc == SQLITE_OK) rc = bind_ascii(fs, at + 2, p);
      if (rc == SQLITE_OK) rc = sqlite3_bind_int64(fs, at + 3, static_cast<sqlite3_int64>(f.size));
      if (rc == SQLITE_OK) rc = bind_ascii(fs, at + 4, to_text(f.kind));
      if (rc == SQLITE_OK) {
        if (f.hash_at < result.reads.size()) {
          char(&hex)[64] = *reinterpret_cast<char(*)[64]>(hashes[static_cast<std::size_t>(r)].data());
          to_hex(result.reads[f.hash_at].hash, hex);  // the one place a digest becomes text
          rc = bind_ascii(fs, at + 5, std::string_view(hex, sizeof hex));
        } else {
          rc = sqlite3_bind_null(fs, at + 5);
        }
      }
      if (rc == SQLITE_OK) rc = bind_ascii(fs, at + 6, to_text(f.label));
      if (rc == SQLITE_OK)
        rc = f.group_at != ScannedFile::none ? sqlite3_bind_int64(fs, at + 7, static_cast<sqlite3_int64>(f.group_at))
                                             : sqlite3_bind_null(fs, at + 7);
    }
    if (rc != SQLITE_OK) return sqlite_error(db, path);
    if (auto r = step_once(db, path, fs); !r) return r;
    sqlite3_reset(fs);
    const sqlite3_int64 first_id = sqlite3_last_insert_rowid(db) - rows + 1;
    for (int r = 0; r < rows && rc == SQLITE_OK; ++r) {
      const ScannedFile& f = result.files[next + static_cast<std::size_t>(r)];
      const int at = r * stat_columns;
      rc = sqlite3_bind_int64(ss, at + 1, first_id + r);
      if (rc == SQLITE_OK) rc = sqlite3_bind_int64(ss, at + 2, f.mtime_ns);
      if (rc == SQLITE_OK) rc = sqlite3_bind_int64(ss, at + 3, f.dev);
      if (rc == SQLITE_OK) rc = sqlite3_bind_int64(ss, at + 4, static_cast<sqlite3_int64>(f.ino));
    }
    if (rc != SQLITE_OK) return sqlite_error(db, path);
    if (auto r = step_once(db, path, ss); !r) return r;
    sqlite3_reset(ss);
    for (int r = 0; r < rows; ++r) {
      if (!raw[static_cast<std::size_t>(r)]) continue;
      const ScannedFile& f = result.files[next + static_cast<std::size_t>(r)];
      if (!raw_paths) {
        auto made = prepare(db, path, insert_path_bytes);
        if (!made) return std::unexpected(made.error());
        raw_paths = std::move(*made);
      }
      sqlite3_stmt* b = raw_paths.get();
      if (sqlite3_bind_int64(b, 1, first_id + r) != SQLITE_OK ||
          sqlite3_bind_blob64(b, 2, f.path.data(), f.path.size(), SQLITE_STATIC) != SQLITE_OK)
        return sqlite_error(db, path);
      if (auto done = step_once(db, path, b); !done) return done;
      sqlite3_reset(b);
    }
    next += static_cast<std::size_t>(rows);
  }

  auto groups = prepare(db, path, insert_group);
  if (!groups) return std::unexpected(groups.error());
  sqlite3_stmt* s = groups->get();
  char hash[64];
  for (std::size_t g = 0; g < result.groups.size(); ++g) {
    const auto& group = result.groups[g];
    if (group.empty()) continue;
    const ScannedFile& first = result.files[group.front()];
    // As the report counts it when the storage was not measured: every extra copy whole.
    const std::uint64_t freed = g < result.extra_bytes.size() ? result.extra_bytes[g] : first.size * (group.size() - 1);
    int rc = sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(g));
    if (rc == SQLITE_OK) {
      if (first.hash_at < result.reads.size()) {
        to_hex(result.reads[first.hash_at].hash, hash);
        rc = bind_ascii(s, 2, std::string_view(hash, sizeof hash));
      } else {
        rc = sqlite3_bind_null(s, 2);  // refused by the table: a group is made of hashed files
      }
    }
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(first.size));
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(s, 4, static_cast<sqlite3_int64>(freed));
    if (rc != SQLITE_OK) return sqlite_error(db, path);
    if (auto r = step_once(db, path, s); !r) return r;
    sqlite3_reset(s);
  }
  if (auto r = write_folders(db, path, result.folders); !r) return r;
  if (auto r = exec(db, path, index_script()); !r) return r;
  if (commit_if && !commit_if()) return fail("The catalogue was not kept, because the report could not be written.");
  return exec(db, path, "COMMIT");
}

}  // namespace

Result<void> write(const std::string& path, const ScanResult& result) { return write(path, result, nullptr, {}); }

Result<void> write(const std::string& path, const ScanResult& result, const std::string* report_json,
                   const std::function<bool()>& commit_if) {
  // The system would read such a path only up to the NUL, which names another file.
  if (path.find('\0') != std::string::npos)
    return fail("open " + text::lossy(path) + ": the path contains a NUL byte");

  // Whatever is there goes, a link included (never what it points to), and so
  // do side files of an earlier connection, which SQLite would otherwise play
  // back into the new catalogue.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    std::string p = path + suffix;
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0 && ::unlink(p.c_str()) != 0) {
      int err = errno;
      return fail("replace " + text::lossy(p) + ": " + system_error_text(err));
    }
  }
  // Created here, exclusively, so nothing planted in between is written through.
  // Every path and digest of a scan is in it: for this user alone.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST)
    return fail("Quillmoor could not write " + text::lossy(path) +
                ", because something else was put there while it was writing.");
  if (fd < 0 && disk_full(errno)) return write_failed(path, errno);
  if (fd >= 0) ::close(fd);  // any other failure is SQLite's to tell

  sqlite3* raw = nullptr;
  // One connection on one thread: SQLite's own locking is not needed. It opens
  // the file made above and creates none: a link there now is refused.
  sqlite_setup();
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) return sqlite_error(raw, path);
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, busy_wait_ms);

  // Larger pages: fewer of them to fill and link for millions of short rows.
  // A small page cache: the rows go in in order and the indexes are sorted
  // once, so more cache only adds to the scan's peak memory.
  Result<void> written = exec(raw, path, "pragma page_size = 16384; pragma cache_size = -256");
  // The tables in one transaction of their own: one commit, one set of syncs,
  // instead of one per statement.
  if (written) written = exec(raw, path, "BEGIN DEFERRED");
  if (written) written = exec(raw, path, schema);
  if (written) written = exec(raw, path, added_tables);
  if (written) written = exec(raw, path, "COMMIT");
  if (written) written = exec(raw, path, "BEGIN DEFERRED");
  if (written) written = exec(raw, path, drop_indexes);
  if (written) written = insert_rows(raw, path, result, report_json, commit_if);
  if (written) return written;
  if (!sqlite3_get_autocommit(raw)) sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
  return written;
}

// ---- Reading the copy groups of a kept scan ----------------------------

namespace {

struct Query {
  sqlite3* db;
  Statement st;
};

// The catalogue of a scan folder, open for reading, and the words for what
// can go wrong with it.
struct Kept {
  std::string folder;
  Db db;
  const char* so = "its copies cannot be listed";  // what cannot be done when it is damaged or unfinished
  bool exact = true;     // it holds file_path_bytes and copy_group
  bool has_stat = true;  // it holds file_stat

  std::string shown() const { return text::lossy(folder); }

  std::unexpected<std::string> damaged() const {
    return fail("The catalogue of the scan in " + shown() + " is damaged, so " + so + ".");
  }
  std::unexpected<std::string> unfinished() const {
    return fail("The scan in " + shown() + " was not written to the end, so " + so + ". Scan the places again.");
  }
  // SQLite's failure: a damaged file, a write cut short, or what the system said.
  std::unexpected<std::string> failed() const {
    const int code = sqlite3_extended_errcode(db.get());
    if (code == SQLITE_READONLY_ROLLBACK) return unfinished();  // a journal to play back: the writer was stopped
    if ((code & 0xff) == SQLITE_CORRUPT || (code & 0xff) == SQLITE_NOTADB || (code & 0xff) == SQLITE_ERROR)
      return damaged();
    const int system = sqlite3_system_errno(db.get());
    std::string why = system != 0 ? system_error_text(system) : sqlite3_errstr(code);
    return fail("Quillmoor could not read the catalogue of the scan in " + shown() + ": " + why + ".");
  }

  Result<Statement> prepare(const char* sql) const {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db.get(), sql, -1, &st, nullptr) != SQLITE_OK) {
      sqlite3_finalize(st);
      return failed();
    }
    return Statement(st);
  }

  // The one integer `sql` gives.
  Result<std::int64_t> number(const char* sql) const {
    auto st = prepare(sql);
    if (!st) return std::unexpected(st.error());
    const int rc = sqlite3_step(st->get());
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? damaged() : failed();
    return sqlite3_column_int64(st->get(), 0);
  }
};

std::string_view column_bytes(sqlite3_stmt* st, int i) {
  const void* p = sqlite3_column_type(st, i) == SQLITE_BLOB ? sqlite3_column_blob(st, i)
                                                            : static_cast<const void*>(sqlite3_column_text(st, i));
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(st, i));
  return p != nullptr ? std::string_view(static_cast<const char*>(p), n) : std::string_view();
}

std::optional<std::uint64_t> column_count(sqlite3_stmt* st, int i) {
  if (sqlite3_column_type(st, i) != SQLITE_INTEGER || sqlite3_column_int64(st, i) < 0) return std::nullopt;
  return static_cast<std::uint64_t>(sqlite3_column_int64(st, i));
}

bool is_digest(std::string_view text) {
  Hash h;
  return text::from_hex(text, h);
}

// Whether the catalogue holds the whole scan its run row describes: the
// rows go in with the run row in one transaction, so a missing run row or
// too few rows mean the write was cut short or the file was changed since.
Result<bool> matches_its_report(const Kept& kept, bool with_groups) {
  auto runs = kept.number("select count(*) from run");
  if (!runs) return std::unexpected(runs.error());
  if (*runs != 1) return false;
  auto st = kept.prepare("select report_json from run");
  if (!st) return std::unexpected(st.error());
  if (sqlite3_step(st->get()) != SQLITE_ROW) return kept.failed();
  const nlohmann::json report = nlohmann::json::parse(column_bytes(st->get(), 0), nullptr, false);
  const auto files = report.is_object() ? report.value("/totals/files"_json_pointer, nlohmann::json()) : nullptr;
  const auto groups = report.is_object() ? report.value("/duplicates/groups"_json_pointer, nlohmann::json()) : nullptr;
  if (!files.is_number_unsigned() || !groups.is_number_unsigned()) return kept.damaged();
  auto listed = kept.number("select count(*) from file");
  if (!listed) return std::unexpected(listed.error());
  if (static_cast<std::uint64_t>(*listed) != files.get<std::uint64_t>()) return false;
  if (!with_groups) return true;
  auto grouped = kept.number("select count(*) from copy_group");
  if (!grouped) return std::unexpected(grouped.error());
  return static_cast<std::uint64_t>(*grouped) == groups.get<std::uint64_t>();
}

// The catalogue of the scan folder `folder`, opened read-only and never
// through a link, once it is known to hold a whole scan.
Result<void> open_kept(Kept& kept, bool with_groups) {
  const std::string& folder = kept.folder;
  struct stat st;
  if (folder.find('\0') != std::string::npos || ::stat(folder.c_str(), &st) != 0) {
    const int err = folder.find('\0') != std::string::npos ? ENOENT : errno;
    if (err == ENOENT || err == ENOTDIR) return fail("Quillmoor cannot find the scan folder " + kept.shown() + ".");
    return fail("Quillmoor cannot open the scan folder " + kept.shown() + ": " + system_error_text(err) + ".");
  }
  if (!S_ISDIR(st.st_mode)) return fail(kept.shown() + " is not a scan folder: it is not a folder.");
  const std::string path = folder + (folder.ends_with('/') ? "" : "/") + "catalogue.sqlite";
  // SQLite would wait on a pipe, and must not follow a link out of the folder.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return fail(kept.shown() + " holds no catalogue.sqlite: it is not a scan folder, or its scan was not written.");
    return fail("Quillmoor cannot read the catalogue of the scan in " + kept.shown() + ": " +
                system_error_text(errno) + ".");
  }
  if (!S_ISREG(st.st_mode))
    return fail("The catalogue.sqlite in " + kept.shown() + " is not a regular file, so Quillmoor does not read it.");

  sqlite3* raw = nullptr;
  sqlite_setup();
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                                 nullptr);
  kept.db.reset(raw);
  if (raw == nullptr) return fail("Quillmoor could not read the catalogue, because the computer ran out of memory.");
  sqlite3_extended_result_codes(raw, 1);
  if (rc != SQLITE_OK) return kept.failed();
  sqlite3_busy_timeout(raw, busy_wait_ms);  // a scan writing the same folder commits within moments

  // Which tables there are: the first three in every catalogue, the next two
  // since the copy groups were kept, file_stat since changes were compared.
  auto tables = kept.number(
      "select (select count(*) from sqlite_master where type = 'table' and name in ('run', 'source', 'file')) * 4"
      " + (select count(*) from sqlite_master where type = 'table' and name = 'file_path_bytes') * 2"
      " + (select count(*) from sqlite_master where type = 'table' and name = 'copy_group')"
      " + (select count(*) from sqlite_master where type = 'table' and name = 'file_stat') * 16");
  if (!tables) return std::unexpected(tables.error());
  if (*tables % 16 / 4 != 3)
    return fail("The catalogue.sqlite in " + kept.shown() + " is not a catalogue of Quillmoor's.");
  const int added = static_cast<int>(*tables % 4);
  if (added != 0 && added != 3) return kept.damaged();
  kept.exact = added == 3;
  kept.has_stat = *tables >= 16;

  auto whole = matches_its_report(kept, with_groups && kept.exact);
  if (!whole) return std::unexpected(whole.error());
  if (!*whole) return kept.unfinished();
  return {};
}

}  // namespace

Result<CopyGroups> read_copy_groups(const std::string& folder) {
  Kept kept{folder, nullptr};
  if (Result<void> opened = open_kept(kept, true); !opened) return std::unexpected(opened.error());
  const bool exact = kept.exact;

  // Each group's files come from the hash index, in file order: the report's
  // order of places, the first the copy it keeps.
  auto rows = kept.prepare(
      exact ? "select g.id, g.digest, g.size, g.freed_bytes, coalesce(b.path, f.path)\n"
              "  from copy_group g cross join file f on f.hash = g.digest and f.group_id = g.id\n"
              "  left join file_path_bytes b on b.file_id = f.id\n"
              "  order by g.id, f.id"
            : "select group_id, hash, size, null, path from file where group_id is not null order by group_id, id");
  if (!rows) return std::unexpected(rows.error());
  sqlite3_stmt* s = rows->get();
  CopyGroups out;
  out.exact = exact;
  std::optional<std::uint64_t> at;  // the group being filled
  int step;
  while ((step = sqlite3_step(s)) == SQLITE_ROW) {
    auto id = column_count(s, 0), size = column_count(s, 2), freed = column_count(s, 3);
    std::string_view digest = column_bytes(s, 1), file = column_bytes(s, 4);
    if (!id || !size || (exact && !freed) || !is_digest(digest) || sqlite3_column_type(s, 4) == SQLITE_NULL)
      return kept.damaged();
    if (id != at) {
      at = id;
      out.groups.push_back({std::string(digest), *size, freed.value_or(0), {}});
    }
    CopyGroup& g = out.groups.back();
    if (g.digest != digest || g.size != *size) return kept.damaged();
    g.paths.emplace_back(file);
  }
  if (step != SQLITE_DONE) return kept.failed();
  if (exact) {
    auto listed = kept.number("select count(*) from copy_group");
    if (!listed) return std::unexpected(listed.error());
    if (static_cast<std::uint64_t>(*listed) != out.groups.size()) return kept.damaged();
  }
  for (CopyGroup& g : out.groups) {
    if (g.paths.size() < 2) return kept.damaged();
    // An older catalogue's measure, as its report counted it without storage measured.
    if (!exact && __builtin_mul_overflow(g.size, g.paths.size() - 1, &g.freed_bytes)) return kept.damaged();
  }
  std::sort(out.groups.begin(), out.groups.end(), [](const CopyGroup& a, const CopyGroup& b) {
    return a.freed_bytes != b.freed_bytes ? a.freed_bytes > b.freed_bytes : a.digest < b.digest;
  });
  return out;
}


// ---- Reading the files of a kept scan -------------------------------------

Result<KeptScan> read_files(const std::string& folder, const std::function<bool(const FileRow&)>& each) {
  Kept kept{folder, nullptr, "it cannot be compared"};
  if (Result<void> opened = open_kept(kept, false); !opened) return std::unexpected(opened.error());
  KeptScan out;
  out.has_stat = kept.has_stat;
  {
    auto run = kept.prepare("select generated_at, report_json from run");
    if (!run) return std::unexpected(run.error());
    if (sqlite3_step(run->get()) != SQLITE_ROW) return kept.failed();
    out.generated_at = std::string(column_bytes(run->get(), 0));
    const nlohmann::json report = nlohmann::json::parse(column_bytes(run->get(), 1), nullptr, false);
    const auto extra = report.is_object() ? report.value("/duplicates/extra_bytes"_json_pointer, nlohmann::json()) : nullptr;
    if (!extra.is_number_unsigned()) return kept.damaged();
    out.extra_bytes = extra.get<std::uint64_t>();
  }
  {
    auto sources = kept.prepare("select id, root from source order by id");
    if (!sources) return std::unexpected(sources.error());
    int step;
    while ((step = sqlite3_step(sources->get())) == SQLITE_ROW) {
      auto id = column_count(sources->get(), 0);
      if (!id) return kept.damaged();
      out.sources.emplace_back(*id, std::string(column_bytes(sources->get(), 1)));
    }
    if (step != SQLITE_DONE) return kept.failed();
  }
  // The few paths that are not UTF-8 first; the files and their stat rows are
  // then read side by side, both in id order.
  std::unordered_map<std::int64_t, std::string> raw_paths;
  if (kept.exact) {
    auto raw = kept.prepare("select file_id, path from file_path_bytes");
    if (!raw) return std::unexpected(raw.error());
    int step;
    while ((step = sqlite3_step(raw->get())) == SQLITE_ROW)
      raw_paths.emplace(sqlite3_column_int64(raw->get(), 0), std::string(column_bytes(raw->get(), 1)));
    if (step != SQLITE_DONE) return kept.failed();
  }
  auto files = kept.prepare("select id, source_id, path, size, hash from file order by id");
  if (!files) return std::unexpected(files.error());
  Result<Statement> stats = kept.has_stat ? kept.prepare("select file_id, mtime_ns, dev, ino from file_stat order by file_id")
                                          : Result<Statement>(Statement(nullptr));
  if (!stats) return std::unexpected(stats.error());
  sqlite3_stmt* f = files->get();
  sqlite3_stmt* st = stats->get();
  bool stat_row = st != nullptr && sqlite3_step(st) == SQLITE_ROW;
  int step;
  FileRow row;
  while ((step = sqlite3_step(f)) == SQLITE_ROW) {
    const std::int64_t id = sqlite3_column_int64(f, 0);
    auto source = column_count(f, 1), size = column_count(f, 3);
    if (id <= 0 || id > 0xffffffffll || !source || !size) return kept.damaged();
    row.id = static_cast<std::uint32_t>(id);
    row.source_id = *source;
    row.root = {};
    for (const auto& [source_id, root] : out.sources)
      if (source_id == *source) row.root = root;
    auto raw = raw_paths.find(id);
    row.path = raw != raw_paths.end() ? std::string_view(raw->second) : column_bytes(f, 2);
    row.size = *size;
    row.digest.reset();
    if (sqlite3_column_type(f, 4) != SQLITE_NULL) {
      row.digest = from_hex(column_bytes(f, 4));
      if (!row.digest) return kept.damaged();
    }
    while (stat_row && sqlite3_column_int64(st, 0) < id) stat_row = sqlite3_step(st) == SQLITE_ROW;
    row.has_stat = stat_row && sqlite3_column_int64(st, 0) == id;
    if (kept.has_stat && !row.has_stat) return kept.damaged();
    row.mtime_ns = row.has_stat ? sqlite3_column_int64(st, 1) : 0;
    row.dev = row.has_stat ? static_cast<std::uint32_t>(sqlite3_column_int64(st, 2)) : 0;
    row.ino = row.has_stat ? static_cast<std::uint64_t>(sqlite3_column_int64(st, 3)) : 0;
    if (!each(row)) return out;
  }
  if (step != SQLITE_DONE) return kept.failed();
  return out;
}

Result<std::vector<std::string>> read_paths(const std::string& folder, const std::vector<std::uint32_t>& ids) {
  Kept kept{folder, nullptr, "it cannot be compared"};
  if (Result<void> opened = open_kept(kept, false); !opened) return std::unexpected(opened.error());
  auto st = kept.prepare(kept.exact ? "select coalesce(b.path, f.path) from file f left join file_path_bytes b "
                                      "on b.file_id = f.id where f.id = ?1"
                                    : "select path from file where id = ?1");
  if (!st) return std::unexpected(st.error());
  std::vector<std::string> out;
  for (std::uint32_t id : ids) {
    sqlite3_reset(st->get());
    sqlite3_bind_int64(st->get(), 1, id);
    if (sqlite3_step(st->get()) != SQLITE_ROW) return kept.damaged();
    out.emplace_back(column_bytes(st->get(), 0));
  }
  return out;
}

}  // namespace catalogue
}  // namespace qm
