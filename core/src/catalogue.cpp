// The scan folder and the SQLite catalogue of every listed file.
#include "qm/catalogue.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include "qm/path.h"
#include "qm/text.h"

namespace qm {

namespace {

std::string system_error_text(int err) { return std::generic_category().message(err); }

// Creates or truncates `file` and writes `content` whole.
Result<void> write_file(const std::string& file, std::string_view content) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(system_error_text(errno));
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(system_error_text(err));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail(system_error_text(errno));
  return {};
}

}  // namespace

Result<void> write_outputs(const std::string& folder, const ScanResult& result) {
  // The system would read the folder's name only up to a NUL and write elsewhere.
  if (folder.find('\0') != std::string::npos) return fail(system_error_text(EINVAL));
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(ec.message());

  Result<std::string> json = result.report.to_json();
  if (!json) return fail(json.error());
  if (auto r = write_file(path::join(folder, "report.json"), *json); !r) return r;
  if (auto r = write_file(path::join(folder, "report.md"), result.report.to_markdown()); !r) return r;
  if (auto r = write_file(path::join(folder, "report.html"), result.report.to_html()); !r) return r;
  return catalogue::write(path::join(folder, "catalogue.sqlite"), result);
}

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

std::unexpected<std::string> sqlite_error(sqlite3* db) { return fail(sqlite3_errmsg(db)); }

Result<void> exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return sqlite_error(db);
  return {};
}

Result<Statement> prepare(sqlite3* db, const char* sql, unsigned flags = 0) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db, sql, -1, flags, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return sqlite_error(db);
  }
  return Statement(st);
}

// Binds `value` as UTF-8 text. Valid text is bound in place; anything else
// goes through `fixed`, which must outlive the statement's next step.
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

Result<void> step_once(sqlite3* db, sqlite3_stmt* st) {
  if (sqlite3_step(st) != SQLITE_DONE) return sqlite_error(db);
  return {};
}

Result<void> insert_rows(sqlite3* db, const ScanResult& result) {
  std::string fixed;
  {
    Result<std::string> json = result.report.to_json();
    if (!json) return fail(json.error());
    auto st = prepare(db, insert_run);
    if (!st) return std::unexpected(st.error());
    sqlite3_stmt* s = st->get();
    if (bind_text(s, 1, result.report.generated_at, fixed) != SQLITE_OK ||
        bind_ascii(s, 2, result.report.schema_version) != SQLITE_OK ||
        sqlite3_bind_text64(s, 3, json->data(), json->size(), SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK)
      return sqlite_error(db);
    if (auto r = step_once(db, s); !r) return r;
  }

  for (const Source& source : result.sources) {
    auto st = prepare(db, insert_source);
    if (!st) return std::unexpected(st.error());
    sqlite3_stmt* s = st->get();
    std::string fixed_root;
    if (sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(source.id)) != SQLITE_OK ||
        bind_text(s, 2, source.name, fixed) != SQLITE_OK ||
        bind_ascii(s, 3, to_text(source.kind)) != SQLITE_OK ||
        bind_text(s, 4, source.root, fixed_root) != SQLITE_OK)
      return sqlite_error(db);
    if (auto r = step_once(db, s); !r) return r;
  }

  // Millions of rows: one statement, every value bound in place.
  auto st = prepare(db, insert_file, SQLITE_PREPARE_PERSISTENT);
  if (!st) return std::unexpected(st.error());
  sqlite3_stmt* s = st->get();
  std::string hash;
  for (const ScannedFile& f : result.files) {
    int rc = sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(f.source_id));
    if (rc == SQLITE_OK) rc = bind_text(s, 2, f.path, fixed);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(f.size));
    if (rc == SQLITE_OK) rc = bind_ascii(s, 4, to_text(f.kind));
    if (rc == SQLITE_OK) {
      if (f.hash) {
        hash = to_hex(*f.hash);
        rc = bind_ascii(s, 5, hash);
      } else {
        rc = sqlite3_bind_null(s, 5);
      }
    }
    if (rc == SQLITE_OK) rc = bind_ascii(s, 6, to_text(f.label));
    if (rc == SQLITE_OK)
      rc = f.group ? sqlite3_bind_int64(s, 7, static_cast<sqlite3_int64>(*f.group)) : sqlite3_bind_null(s, 7);
    if (rc != SQLITE_OK) return sqlite_error(db);
    if (auto r = step_once(db, s); !r) return r;
    sqlite3_reset(s);
  }
  return exec(db, "COMMIT");
}

}  // namespace

Result<void> write(const std::string& path, const ScanResult& result) {
  // The system would read such a path only up to the NUL, which names another file.
  if (path.find('\0') != std::string::npos)
    return fail("open " + text::lossy(path) + ": the path contains a NUL byte");

  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && ::unlink(path.c_str()) != 0) {
    int err = errno;
    return fail("replace " + text::lossy(path) + ": " + system_error_text(err));
  }
  sqlite3* raw = nullptr;
  // One connection on one thread: SQLite's own locking is not needed.
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  Db db(raw);
  if (rc != SQLITE_OK)
    return fail("open " + text::lossy(path) + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 5000);

  if (auto r = exec(raw, schema); !r) return r;
  if (auto r = exec(raw, "BEGIN DEFERRED"); !r) return r;
  Result<void> inserted = insert_rows(raw, result);
  if (!inserted && !sqlite3_get_autocommit(raw)) sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
  return inserted;
}

}  // namespace catalogue
}  // namespace qm
