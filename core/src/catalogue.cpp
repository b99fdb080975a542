// The SQLite catalogue of every listed file.
#include "qm/catalogue.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>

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
constexpr const char* insert_file =
    "insert into file (source_id, path, size, kind, hash, label, group_id)\n"
    "             values (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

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

  // Millions of rows: one statement, every value bound in place.
  auto st = prepare(db, path, insert_file, SQLITE_PREPARE_PERSISTENT);
  if (!st) return std::unexpected(st.error());
  sqlite3_stmt* s = st->get();
  char hash[64];
  for (const ScannedFile& f : result.files) {
    int rc = sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(f.source_id));
    if (rc == SQLITE_OK) rc = bind_text(s, 2, f.path, fixed);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(f.size));
    if (rc == SQLITE_OK) rc = bind_ascii(s, 4, to_text(f.kind));
    if (rc == SQLITE_OK) {
      if (f.hash_at < result.reads.size()) {
        to_hex(result.reads[f.hash_at].hash, hash);  // the one place a digest becomes text
        rc = bind_ascii(s, 5, std::string_view(hash, sizeof hash));
      } else {
        rc = sqlite3_bind_null(s, 5);
      }
    }
    if (rc == SQLITE_OK) rc = bind_ascii(s, 6, to_text(f.label));
    if (rc == SQLITE_OK)
      rc = f.group_at != ScannedFile::none ? sqlite3_bind_int64(s, 7, static_cast<sqlite3_int64>(f.group_at))
                                           : sqlite3_bind_null(s, 7);
    if (rc != SQLITE_OK) return sqlite_error(db, path);
    if (auto r = step_once(db, path, s); !r) return r;
    sqlite3_reset(s);
  }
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
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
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
  sqlite3_busy_timeout(raw, 5000);

  // Larger pages: fewer of them to fill and link for millions of short rows.
  // A small page cache: the rows go in in order and the indexes are sorted
  // once, so more cache only adds to the scan's peak memory.
  Result<void> written = exec(raw, path, "pragma page_size = 16384; pragma cache_size = -256");
  // The tables in one transaction of their own: one commit, one set of syncs,
  // instead of one per statement.
  if (written) written = exec(raw, path, "BEGIN DEFERRED");
  if (written) written = exec(raw, path, schema);
  if (written) written = exec(raw, path, "COMMIT");
  if (written) written = exec(raw, path, "BEGIN DEFERRED");
  if (written) written = exec(raw, path, drop_indexes);
  if (written) written = insert_rows(raw, path, result, report_json, commit_if);
  if (written) return written;
  if (!sqlite3_get_autocommit(raw)) sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
  return written;
}

}  // namespace catalogue
}  // namespace qm
