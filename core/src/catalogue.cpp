// The scan folder and the SQLite catalogue of every listed file.
#include "qm/catalogue.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "qm/fd.h"
#include "qm/path.h"
#include "qm/report.h"
#include "qm/source.h"
#include "qm/text.h"

namespace qm {

namespace {

std::string system_error_text(int err) { return std::generic_category().message(err); }

bool disk_full(int err) { return err == ENOSPC || err == EDQUOT; }

// A write that failed, in words that name the file.
std::unexpected<std::string> write_failed(const std::string& file, int err) {
  if (disk_full(err)) return fail("Quillmoor could not write " + text::lossy(file) + ", because the disk is full.");
  return fail(system_error_text(err));
}

// Removes whatever is at `name` in the open folder, without following a link.
Result<void> remove_at(int dirfd, const char* name, const std::string& shown) {
  if (::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return {};
  return fail("replace " + text::lossy(shown) + ": " + system_error_text(errno == EISDIR ? EISDIR : errno));
}

// Creates `name` afresh in the open folder and writes `content` whole. What
// was there is removed first; the file is created exclusively, so a link or
// file planted there in between is never written through.
Result<void> write_file_at(int dirfd, const char* name, const std::string& shown, std::string_view content) {
  if (auto removed = remove_at(dirfd, name, shown); !removed) return removed;
  int fd = ::openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == EEXIST)
      return fail("Quillmoor could not write " + text::lossy(shown) +
                  ", because something else was put there while it was writing.");
    return write_failed(shown, errno);
  }
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return write_failed(shown, err);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return write_failed(shown, errno);
  return {};
}

// The scan folder, open and locked for this writer alone: a second process
// writing a scan of the same second waits here, then replaces all four files.
// The lock belongs to the folder itself, so no lock file is left beside them.
// Closing it releases the lock.
using LockedFolder = platform::Fd;

Result<void> open_scan_folder(const std::string& folder, LockedFolder& out) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return disk_full(ec.value()) ? write_failed(folder, ec.value()) : fail(ec.message());
  out.fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (out.fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR)
      return fail("Quillmoor cannot write the scan into " + text::lossy(folder) + ", because it is not a folder.");
    return fail(system_error_text(errno));
  }
  while (::flock(out.fd, LOCK_EX) != 0)
    if (errno != EINTR) return fail(system_error_text(errno));
  return {};
}

}  // namespace

Result<void> write_outputs(const std::string& folder, const ScanResult& result) {
  // The system would read the folder's name only up to a NUL and write elsewhere.
  if (folder.find('\0') != std::string::npos) return fail(system_error_text(EINVAL));
  LockedFolder dir;
  if (auto opened = open_scan_folder(folder, dir); !opened) return opened;

  Result<std::string> json = result.report.to_json();
  if (!json) return fail(json.error());
  if (auto r = write_file_at(dir.fd, "report.json", path::join(folder, "report.json"), *json); !r) return r;
  if (auto r = write_file_at(dir.fd, "report.md", path::join(folder, "report.md"), result.report.to_markdown()); !r)
    return r;
  if (auto r = write_file_at(dir.fd, "report.html", path::join(folder, "report.html"), result.report.to_html()); !r)
    return r;
  return catalogue::write(path::join(folder, "catalogue.sqlite"), result);
}

Result<void> check_output_base(const std::string& base, const std::vector<Source>& sources) {
  if (base.find('\0') != std::string::npos) return fail(system_error_text(EINVAL));
  std::string shown = text::lossy(base);
  std::string resolved_base = resolve(base);
  for (const Source& s : sources)
    if (path::starts_with(resolved_base, resolve(s.root)))
      return fail("Quillmoor cannot write the scan into " + shown + ", because that folder is inside " +
                  text::lossy(s.name) + ", which is being scanned. Choose a folder outside the places you scan.");
  // The nearest part of the path that exists decides.
  std::string at = resolved_base;
  struct stat st;
  while (::stat(at.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR)
      return fail("Quillmoor cannot write the scan into " + shown + ": " + system_error_text(errno) + ".");
    std::optional<std::string> up = path::parent(at);
    if (!up) return fail("Quillmoor cannot write the scan into " + shown + ": " + system_error_text(ENOENT) + ".");
    at = *up;
  }
  if (!S_ISDIR(st.st_mode))
    return fail("Quillmoor cannot write the scan into " + shown + ", because " + text::lossy(at) + " is not a folder.");
  if (::access(at.c_str(), W_OK | X_OK) != 0)
    return fail("Quillmoor cannot write the scan into " + shown + ": " + system_error_text(errno) + ".");
  return {};
}

Result<std::string> read_report_file(const std::string& file) {
  if (file.find('\0') != std::string::npos) return fail(system_error_text(EINVAL));
  // Non-blocking, so a pipe in the file's place is refused rather than waited on.
  int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(system_error_text(errno));
  platform::Fd closer(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(system_error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail("it is a folder");
  if (!S_ISREG(st.st_mode)) return fail("it is not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > report_size_limit)
    return fail("it is larger than " + gb_text(report_size_limit) + ", too large for a report");
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t have = 0;
  char probe;
  for (;;) {
    // Up to the size it had, then one byte more to see that it did not grow.
    char* into = have < out.size() ? out.data() + have : &probe;
    std::size_t want = have < out.size() ? out.size() - have : 1;
    ssize_t n = ::read(fd, into, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    if (n == 0) break;
    if (have == out.size()) return fail("it changed while it was read");
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return out;
}

bool scan_complete(const std::string& folder, std::string_view report_json, std::uint64_t files) {
  std::string path = path::join(folder, "catalogue.sqlite");
  struct stat st;
  // SQLite would wait on a pipe, and must not follow a link out of the folder.
  if (path.find('\0') != std::string::npos || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> db(raw, &sqlite3_close_v2);
  if (rc != SQLITE_OK) return false;
  auto count = [raw](const char* sql) -> std::optional<std::uint64_t> {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(raw, sql, -1, &st, nullptr) != SQLITE_OK) {
      sqlite3_finalize(st);
      return std::nullopt;
    }
    std::optional<std::uint64_t> n;
    if (sqlite3_step(st) == SQLITE_ROW) n = static_cast<std::uint64_t>(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    return n;
  };
  if (count("select count(*) from run") != std::optional<std::uint64_t>(1)) return false;
  if (count("select count(*) from file") != std::optional<std::uint64_t>(files)) return false;
  sqlite3_stmt* st_json = nullptr;
  if (sqlite3_prepare_v2(raw, "select report_json from run", -1, &st_json, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st_json);
    return false;
  }
  bool same = false;
  if (sqlite3_step(st_json) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st_json, 0));
    auto size = static_cast<std::size_t>(sqlite3_column_bytes(st_json, 0));
    same = text != nullptr && std::string_view(text, size) == report_json;
  }
  sqlite3_finalize(st_json);
  return same;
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
      if (auto h = f.hash(result.reads)) {
        hash = to_hex(*h);
        rc = bind_ascii(s, 5, hash);
      } else {
        rc = sqlite3_bind_null(s, 5);
      }
    }
    if (rc == SQLITE_OK) rc = bind_ascii(s, 6, to_text(f.label));
    if (rc == SQLITE_OK)
      rc = f.group_at != ScannedFile::none ? sqlite3_bind_int64(s, 7, static_cast<sqlite3_int64>(f.group_at))
                                           : sqlite3_bind_null(s, 7);
    if (rc != SQLITE_OK) return sqlite_error(db);
    if (auto r = step_once(db, s); !r) return r;
    sqlite3_reset(s);
  }
  if (auto r = exec(db, index_script()); !r) return r;
  return exec(db, "COMMIT");
}

}  // namespace

Result<void> write(const std::string& path, const ScanResult& result) {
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
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  Db db(raw);
  if (rc != SQLITE_OK)
    return fail("open " + text::lossy(path) + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 5000);

  // Larger pages: fewer of them to fill and link for millions of short rows.
  Result<void> written = exec(raw, "pragma page_size = 16384");
  if (written) written = exec(raw, schema);
  if (written) written = exec(raw, "BEGIN DEFERRED");
  if (written) written = exec(raw, drop_indexes);
  if (written) written = insert_rows(raw, result);
  if (written) return written;
  bool full = (sqlite3_extended_errcode(raw) & 0xff) == SQLITE_FULL || disk_full(sqlite3_system_errno(raw));
  if (!sqlite3_get_autocommit(raw)) sqlite3_exec(raw, "ROLLBACK", nullptr, nullptr, nullptr);
  return full ? write_failed(path, ENOSPC) : written;
}

}  // namespace catalogue
}  // namespace qm
