#include "qm/digest_cache.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "qm/text.h"
#include "sqlite_setup.h"

namespace qm {

namespace {

// One entry per file (volume and inode); the rest of the key is compared in
// full on every lookup. The path serves only to drop entries of files that are gone.
constexpr const char* schema =
    "CREATE TABLE IF NOT EXISTS digest ("
    " volume TEXT NOT NULL, ino INTEGER NOT NULL, size INTEGER NOT NULL,"
    " mtime INTEGER NOT NULL, ctime INTEGER NOT NULL, digest BLOB NOT NULL, path BLOB NOT NULL,"
    " PRIMARY KEY (volume, ino)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS digest_path ON digest (path);";

// Marks a cache as this program's, of this layout. A file without them is
// never believed: made anew, as a damaged one is.
constexpr int application_id = 0x516d4463;  // "QmDc"
constexpr int layout_version = 1;

std::int64_t as_stored(std::uint64_t v) { return static_cast<std::int64_t>(v); }

// One integer a pragma answers; none when it cannot be read.
std::optional<std::int64_t> pragma_value(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  std::optional<std::int64_t> out;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    out = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return out;
}

// The text of the digest table as SQLite keeps it; empty when there is none.
std::string stored_table(sqlite3* db) {
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'digest'", -1, &st,
                         nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) == SQLITE_TEXT)
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  return out;
}

// Whether the open file is a cache this program wrote, marking a new one (or
// one an earlier version wrote with this very table) as such. SQLITE_NOTADB
// when it is anything else.
int claim(sqlite3* db) {
  std::optional<std::int64_t> id = pragma_value(db, "PRAGMA application_id");
  std::optional<std::int64_t> version = pragma_value(db, "PRAGMA user_version");
  if (!id || !version) return SQLITE_NOTADB;
  if (*id == application_id && *version == layout_version) return SQLITE_OK;
  if (*id != 0 || *version != 0) return SQLITE_NOTADB;
  std::string table = stored_table(db);
  // SQLite keeps the statement without its "IF NOT EXISTS".
  std::string ours(schema, std::string_view(schema).find(';'));
  if (std::size_t at = ours.find("IF NOT EXISTS "); at != std::string::npos) ours.erase(at, 14);
  bool fresh = table.empty() && pragma_value(db, "SELECT count(*) FROM sqlite_master") == 0;
  if (!fresh && table != ours) return SQLITE_NOTADB;
  std::string mark = "PRAGMA application_id = " + std::to_string(application_id) +
                     "; PRAGMA user_version = " + std::to_string(layout_version) + ";";
  return sqlite3_exec(db, mark.c_str(), nullptr, nullptr, nullptr);
}

std::string problem(sqlite3* db, std::string_view doing) {
  std::string what = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
  return "The digest cache could not be " + std::string(doing) + " (" + what + "), so every file was read.";
}

bool damaged(int rc) {
  rc &= 0xff;
  return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB;
}

// Opens and sets up the file; the SQLite result code on failure.
int open_file(const std::string& path, DigestCache& cache) {
  // Every digest and path of every scan is in it: made for this user alone
  // (SQLite gives its -wal and -shm files the same mode).
  // Whatever else is in its place, SQLite refuses with its own words.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd >= 0) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) ::fchmod(fd, 0600);
    ::close(fd);
  }
  sqlite_setup();
  int rc = sqlite3_open_v2(path.c_str(), &cache.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  if (rc != SQLITE_OK) return rc;
  // Another scan may be writing: wait a little for it, then do without.
  sqlite3_busy_timeout(cache.db, 3000);
  // Not mapped: the lookups took as long through mapped pages, and every
  // page they touched counted in the scan's memory.
  rc = claim(cache.db);
  if (rc == SQLITE_OK)
    rc = sqlite3_exec(cache.db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(cache.db, schema, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_prepare_v2(cache.db,
                            "SELECT digest, path FROM digest WHERE volume = ?1 AND ino = ?2 AND size = ?3 AND "
                            "mtime = ?4 AND ctime = ?5",
                            -1, &cache.find, nullptr);
  return rc;
}

void remove_files(const std::string& path) {
  for (const char* end : {"", "-wal", "-shm"}) ::unlink((path + end).c_str());
}

}  // namespace

DigestCache::DigestCache(DigestCache&& other) noexcept
    : db(std::exchange(other.db, nullptr)),
      find(std::exchange(other.find, nullptr)),
      path(std::move(other.path)),
      damaged(other.damaged),
      empty(other.empty),
      remade(other.remade) {}

DigestCache& DigestCache::operator=(DigestCache&& other) noexcept {
  std::swap(db, other.db);
  std::swap(find, other.find);
  std::swap(path, other.path);
  std::swap(damaged, other.damaged);
  std::swap(empty, other.empty);
  std::swap(remade, other.remade);
  return *this;
}

DigestCache::~DigestCache() {
  sqlite3_finalize(find);
  sqlite3_close_v2(db);
  // Found damaged while in use: the next scan starts it again.
  if (damaged && !path.empty()) remove_files(path);
}

Result<DigestCache> open_digest_cache(const std::string& path) {
  DigestCache cache;
  int rc = open_file(path, cache);
  if (damaged(rc) || (rc & 0xff) == SQLITE_ERROR) {
    // A damaged cache, or a file of another layout: only lost time; start it again.
    cache = DigestCache();
    remove_files(path);
    rc = open_file(path, cache);
    cache.remade = rc == SQLITE_OK;
  }
  if (rc != SQLITE_OK) return fail(problem(cache.db, "opened"));
  cache.path = path;
  sqlite3_stmt* any = nullptr;
  if (sqlite3_prepare_v2(cache.db, "SELECT 1 FROM digest LIMIT 1", -1, &any, nullptr) == SQLITE_OK)
    cache.empty = sqlite3_step(any) == SQLITE_DONE;
  sqlite3_finalize(any);
  return cache;
}

std::optional<std::pair<Hash, std::string>> cache_lookup(DigestCache& cache, const DigestKey& key) {
  if (cache.empty) return std::nullopt;
  // One read transaction for all the lookups: on its own each would take and
  // drop the file's locks.
  if (sqlite3_get_autocommit(cache.db) != 0) sqlite3_exec(cache.db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* s = cache.find;
  sqlite3_reset(s);
  sqlite3_bind_text(s, 1, key.volume.data(), static_cast<int>(key.volume.size()), SQLITE_STATIC);
  sqlite3_bind_int64(s, 2, as_stored(key.ino));
  sqlite3_bind_int64(s, 3, as_stored(key.size));
  sqlite3_bind_int64(s, 4, key.mtime_ns);
  sqlite3_bind_int64(s, 5, key.ctime_ns);
  std::optional<std::pair<Hash, std::string>> found;
  int rc = sqlite3_step(s);
  if (damaged(rc)) cache.damaged = true;
  // A row is believed only in the types this program writes; SQLite itself
  // would keep any type in any column.
  if (rc == SQLITE_ROW && (sqlite3_column_type(s, 0) != SQLITE_BLOB || sqlite3_column_type(s, 1) != SQLITE_BLOB ||
                           sqlite3_column_bytes(s, 0) != static_cast<int>(sizeof(Hash)))) {
    cache.damaged = true;
    rc = SQLITE_DONE;
  }
  if (rc == SQLITE_ROW) {
    found.emplace();
    std::memcpy(found->first.data(), sqlite3_column_blob(s, 0), sizeof(Hash));
    const auto* p = static_cast<const char*>(sqlite3_column_blob(s, 1));
    if (p != nullptr) found->second.assign(p, static_cast<std::size_t>(sqlite3_column_bytes(s, 1)));
  }
  sqlite3_reset(s);
  return found;
}

namespace {

Result<void> update(DigestCache& cache, std::size_t count, FunctionRef<DigestEntry(std::size_t)> entry,
                    std::span<const std::string> roots, FunctionRef<bool(std::string_view volume, std::uint64_t ino)> seen) {
  sqlite3* db = cache.db;
  struct Statement {
    sqlite3_stmt* s = nullptr;
    ~Statement() { sqlite3_finalize(s); }
  } put, below, drop;
  auto failed_damaged = [db] {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return fail(std::string(cache_damaged));
  };
  auto failed = [db, &cache](std::string_view doing) {
    std::string sentence = problem(db, doing);
    if (damaged(sqlite3_errcode(db))) cache.damaged = true;
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return fail(sentence);
  };
  // The lookups' read transaction ends here; the writes need their own.
  if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) return fail(problem(db, "written"));
  if (sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO digest VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)", -1, &put.s,
                         nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "SELECT volume, ino, path FROM digest WHERE path >= ?1 AND path < ?2", -1, &below.s,
                         nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "DELETE FROM digest WHERE volume = ?1 AND ino = ?2", -1, &drop.s, nullptr) != SQLITE_OK)
    return failed("written");

  // Into an empty cache, the path index is made once after the rows are in,
  // sorted in one go rather than grown entry by entry in random order.
  const bool rebuild = cache.empty && count != 0;
  if (rebuild && sqlite3_exec(db, "DROP INDEX IF EXISTS digest_path", nullptr, nullptr, nullptr) != SQLITE_OK)
    return failed("written");
  for (std::size_t i = 0; i < count; ++i) {
    const DigestEntry e = entry(i);
    sqlite3_reset(put.s);
    sqlite3_bind_text(put.s, 1, e.key.volume.data(), static_cast<int>(e.key.volume.size()), SQLITE_STATIC);
    sqlite3_bind_int64(put.s, 2, as_stored(e.key.ino));
    sqlite3_bind_int64(put.s, 3, as_stored(e.key.size));
    sqlite3_bind_int64(put.s, 4, e.key.mtime_ns);
    sqlite3_bind_int64(put.s, 5, e.key.ctime_ns);
    sqlite3_bind_blob(put.s, 6, e.digest.data(), static_cast<int>(e.digest.size()), SQLITE_STATIC);
    sqlite3_bind_blob(put.s, 7, e.path.data(), static_cast<int>(e.path.size()), SQLITE_STATIC);
    if (sqlite3_step(put.s) != SQLITE_DONE) return failed("written");
  }
  if (rebuild && sqlite3_exec(db, schema, nullptr, nullptr, nullptr) != SQLITE_OK) return failed("written");

  // Entries below a scanned root that this scan did not see: dropped once
  // their file is gone. A file the walk left out this time keeps its entry.
  std::vector<std::pair<std::string, std::uint64_t>> gone;
  for (std::string root : roots) {
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    std::string from = root == "/" ? root : root + "/";
    std::string to = from;
    to.back() = static_cast<char>('/' + 1);
    sqlite3_reset(below.s);
    sqlite3_bind_blob(below.s, 1, from.data(), static_cast<int>(from.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(below.s, 2, to.data(), static_cast<int>(to.size()), SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(below.s)) == SQLITE_ROW) {
      if (sqlite3_column_type(below.s, 0) != SQLITE_TEXT || sqlite3_column_type(below.s, 1) != SQLITE_INTEGER ||
          sqlite3_column_type(below.s, 2) != SQLITE_BLOB) {
        cache.damaged = true;  // not a row this program wrote: the file goes once closed
        return failed_damaged();
      }
      std::pair<std::string, std::uint64_t> id{
          std::string(reinterpret_cast<const char*>(sqlite3_column_text(below.s, 0)),
                      static_cast<std::size_t>(sqlite3_column_bytes(below.s, 0))),
          static_cast<std::uint64_t>(sqlite3_column_int64(below.s, 1))};
      if (seen(id.first, id.second)) continue;
      std::string p(static_cast<const char*>(sqlite3_column_blob(below.s, 2)),
                    static_cast<std::size_t>(sqlite3_column_bytes(below.s, 2)));
      struct stat st;
      if (::lstat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) != id.second
                                       : errno == ENOENT || errno == ENOTDIR)
        gone.push_back(std::move(id));
    }
    if (rc != SQLITE_DONE) return failed("read");
  }
  for (const auto& [volume, ino] : gone) {
    sqlite3_reset(drop.s);
    sqlite3_bind_text(drop.s, 1, volume.data(), static_cast<int>(volume.size()), SQLITE_STATIC);
    sqlite3_bind_int64(drop.s, 2, as_stored(ino));
    if (sqlite3_step(drop.s) != SQLITE_DONE) return failed("written");
  }
  if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return failed("written");
  return {};
}

}  // namespace

Result<void> cache_update(DigestCache& cache, std::size_t count, FunctionRef<DigestEntry(std::size_t)> entry,
                          std::span<const std::string> roots,
                          FunctionRef<bool(std::string_view volume, std::uint64_t ino)> seen) {
  // It runs on a thread of its own: whatever goes wrong comes back as a sentence.
  try {
    return update(cache, count, entry, roots, seen);
  } catch (const std::exception& e) {
    if (sqlite3_get_autocommit(cache.db) == 0) sqlite3_exec(cache.db, "ROLLBACK", nullptr, nullptr, nullptr);
    return fail("The digest cache could not be written (" + std::string(e.what()) + "), so it was left as it was.");
  }
}

}  // namespace qm
