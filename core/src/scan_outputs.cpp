#include "qm/scan_outputs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "qm/catalogue.h"
#include "qm/fd.h"
#include "qm/path.h"
#include "qm/platform.h"
#include "qm/report.h"
#include "qm/source.h"
#include "qm/text.h"
#include "sqlite_setup.h"
#include "write_error.h"

namespace qm {

namespace {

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
  // The reports name every place and file: for this user alone.
  int fd = ::openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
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

Result<std::string> data_folder() {
  std::optional<std::string> data = platform::app_data_dir();
  if (!data)
    return fail("Quillmoor cannot find its data folder, because neither XDG_DATA_HOME nor HOME names a folder.");
  // Resolved once, here: SQLite opens its files there without following any
  // link, and a data folder reached through one (a dotfile manager's) is common.
  return resolve(*data);
}

Result<void> make_private_folder(const std::string& folder) {
  if (folder.find('\0') != std::string::npos) return fail(system_error_text(EINVAL));
  struct stat st;
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(system_error_text(ENOTDIR));
  }
  if (errno != ENOENT) return fail(system_error_text(errno));
  if (std::optional<std::string> up = path::parent(folder); up && *up != folder)
    if (Result<void> made = make_private_folder(*up); !made) return made;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail(disk_full(errno) ? "the disk is full" : system_error_text(errno));
  return {};
}

std::string scans_folder(std::string_view data) { return path::join(data, "scans"); }

Result<std::string> scans_folder() {
  Result<std::string> data = data_folder();
  if (!data) return fail(data.error());
  return scans_folder(*data);
}

std::string scan_folder_name(std::string_view generated_at) {
  std::string name(generated_at);
  std::replace(name.begin(), name.end(), ':', '-');
  return name;
}

namespace {

// The most folders one second can get; far beyond any real use.
constexpr unsigned max_same_second = 10000;

// "…Z" gives the number 1, "…Z-7" gives 7; the time part is returned in `time`.
unsigned same_second_number(std::string_view name, std::string_view& time) {
  time = name;
  std::size_t dash = name.rfind('-');
  if (dash == std::string_view::npos || dash == 0 || name[dash - 1] != 'Z' || dash + 1 == name.size()) return 1;
  unsigned n = 0;
  for (char c : name.substr(dash + 1)) {
    if (c < '0' || c > '9' || n > max_same_second) return 1;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  time = name.substr(0, dash);
  return n;
}

}  // namespace

bool newer_scan_name(std::string_view a, std::string_view b) {
  std::string_view time_a, time_b;
  unsigned n_a = same_second_number(a, time_a);
  unsigned n_b = same_second_number(b, time_b);
  if (time_a != time_b) return time_a > time_b;
  if (n_a != n_b) return n_a > n_b;
  return a > b;
}

Result<std::string> make_scan_folder(const std::string& base, std::string_view generated_at) {
  if (base.find('\0') != std::string::npos) return fail(system_error_text(EINVAL));
  if (Result<void> made = make_private_folder(base); !made)
    return fail("Quillmoor cannot write the scan into " + text::lossy(base) + ": " + made.error() + ".");
  const std::string name = scan_folder_name(generated_at);
  for (unsigned n = 1; n <= max_same_second; ++n) {
    std::string folder = path::join(base, n == 1 ? name : name + "-" + std::to_string(n));
    if (::mkdir(folder.c_str(), 0700) == 0) return folder;
    if (errno == EEXIST) continue;  // a scan of the same second, or anything else: never replaced
    if (disk_full(errno)) return write_failed(folder, errno);
    return fail("Quillmoor cannot write the scan into " + text::lossy(base) + ": " + system_error_text(errno) + ".");
  }
  return fail("Quillmoor cannot write the scan into " + text::lossy(base) + ", because " +
              thousands(max_same_second) + " scans of the same second are there already.");
}

Result<void> write_outputs(const std::string& folder, const ScanResult& result) {
  // The system would read the folder's name only up to a NUL and write elsewhere.
  if (folder.find('\0') != std::string::npos) return fail(system_error_text(EINVAL));
  LockedFolder dir;
  if (auto opened = open_scan_folder(folder, dir); !opened) return opened;

  Result<std::string> json = result.report.to_json();
  if (!json) return fail(json.error());
  auto write = [&](const char* name, std::string_view content) {
    return write_file_at(dir.fd, name, path::join(folder, name), content);
  };
  auto write_reports = [&]() -> Result<void> {
    if (auto r = write(report_json_file, *json); !r) return r;
    if (auto r = write(report_md_file, result.report.to_markdown()); !r) return r;
    return write(report_html_file, result.report.to_html());
  };
  const std::string catalogue_path = path::join(folder, catalogue_file);

  // The catalogue, the longest to write, goes on a thread of its own while the
  // reports are written; it keeps its rows only when they were, so a folder
  // whose reports failed never holds a catalogue that calls the scan whole.
  std::promise<bool> reports_written;
  std::shared_future<bool> reports = reports_written.get_future().share();
  Result<void> catalogued;
  std::jthread writer;
  try {
    writer = std::jthread([&] {
      catalogued = catalogue::write(catalogue_path, result, &*json, [&reports] {
        try {
          return reports.get();
        } catch (const std::future_error&) {
          return false;  // the reports' side ended without a word
        }
      });
    });
  } catch (const std::system_error&) {
    Result<void> r = write_reports();
    if (!r) return r;
    return catalogue::write(catalogue_path, result, &*json, {});
  }
  struct Settle {  // answers the catalogue's question on every way out, before it is waited for
    std::promise<bool>& promise;
    bool answered = false;
    void answer(bool ok) {
      answered = true;
      promise.set_value(ok);
    }
    ~Settle() {
      if (!answered) promise.set_value(false);
    }
  } settle{reports_written};
  Result<void> r = write_reports();
  settle.answer(static_cast<bool>(r));
  writer.join();
  if (!r) return r;
  return catalogued;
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
  std::string path = path::join(folder, catalogue_file);
  struct stat st;
  // SQLite would wait on a pipe, and must not follow a link out of the folder.
  if (path.find('\0') != std::string::npos || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  sqlite3* raw = nullptr;
  sqlite_setup();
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

}  // namespace qm
