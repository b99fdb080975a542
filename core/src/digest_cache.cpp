#include "qm/digest_cache.h"

#include <blake3.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "qm/path.h"
#include "qm/text.h"
#include "write_error.h"

namespace qm {

namespace {

// The file: a mark and a layout number, then chunks, each a length, a kind
// and a checksum of both and its body. The head chunk names the volumes; entry
// chunks hold entries in key order; the end chunk counts them, so a file cut
// short at a chunk's end is told from a whole one.
constexpr char file_mark[8] = {'Q', 'm', 'D', 'i', 'g', 'e', 's', 't'};
constexpr std::uint32_t layout_version = 1;
constexpr std::size_t file_head = sizeof(file_mark) + 4;
constexpr std::size_t chunk_head = 4 + 4 + 16;
constexpr std::size_t chunk_body = 256 * 1024;
enum ChunkKind : std::uint32_t { head_chunk = 1, entry_chunk = 2, end_chunk = 3 };

// An entry: volume (its place in the head), path length, inode, size, both
// times, digest, then the path's bytes.
constexpr std::size_t entry_fixed = 4 + 4 + 8 + 8 + 8 + 8 + sizeof(Hash);
constexpr std::size_t most_volumes = 65536;
constexpr std::size_t most_path = chunk_body - entry_fixed;

template <class T>
T get(const char* at) {
  T v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

template <class T>
void put(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

std::array<std::uint8_t, 16> check_of(std::uint32_t length, std::uint32_t kind, const char* body) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, &length, sizeof length);
  blake3_hasher_update(&h, &kind, sizeof kind);
  blake3_hasher_update(&h, body, length);
  std::array<std::uint8_t, 16> out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

// The volume's place and the inode in one word, for the summary of what is held.
std::uint64_t held_word(std::uint32_t volume, std::uint64_t ino) { return ino ^ (std::uint64_t{volume} << 48); }

const char* const damage = "damaged";

bool read_all(int fd, char* into, std::size_t n, off_t at) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, into, n, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    into += got;
    n -= static_cast<std::size_t>(got);
    at += got;
  }
  return true;
}

bool write_all(int fd, const char* from, std::size_t n) {
  while (n > 0) {
    const ssize_t done = ::write(fd, from, n);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      if (done == 0) errno = ENOSPC;
      return false;
    }
    from += done;
    n -= static_cast<std::size_t>(done);
  }
  return true;
}

// One stored entry as read: its volume as a place in the file's head.
struct Stored {
  std::uint32_t volume = 0;
  DigestEntry entry;
};

// Reads a cache file from start to end, checking every chunk before its
// entries are given. The error is "damaged" or the system's words.
struct FileReader {
  int fd = -1;
  std::vector<std::string> volumes{};
  std::string body{};
  off_t at = 0;
  off_t entries_at = 0;  // where the entries begin, after the head

  // The next chunk into `body`; its kind.
  Result<std::uint32_t> chunk() {
    char head[chunk_head];
    errno = 0;
    if (!read_all(fd, head, sizeof head, at)) return fail(errno != 0 ? system_error_text(errno) : damage);
    const auto length = get<std::uint32_t>(head);
    const auto kind = get<std::uint32_t>(head + 4);
    if (length > chunk_body) return fail(damage);
    body.resize(length);
    errno = 0;
    if (!read_all(fd, body.data(), length, at + static_cast<off_t>(sizeof head)))
      return fail(errno != 0 ? system_error_text(errno) : damage);
    auto check = check_of(length, kind, body.data());
    if (std::memcmp(check.data(), head + 8, check.size()) != 0) return fail(damage);
    at += static_cast<off_t>(sizeof head + length);
    return kind;
  }

  // The mark and the volumes.
  Result<void> start() {
    char mark[file_head];
    errno = 0;
    if (!read_all(fd, mark, sizeof mark, 0)) return fail(errno != 0 ? system_error_text(errno) : damage);
    if (std::memcmp(mark, file_mark, sizeof file_mark) != 0 || get<std::uint32_t>(mark + 8) != layout_version)
      return fail(damage);
    at = file_head;
    Result<std::uint32_t> kind = chunk();
    if (!kind) return fail(kind.error());
    if (*kind != head_chunk || body.size() < 4) return fail(damage);
    const auto count = get<std::uint32_t>(body.data());
    if (count > most_volumes) return fail(damage);
    std::size_t p = 4;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (body.size() - p < 2) return fail(damage);
      const auto n = get<std::uint16_t>(body.data() + p);
      p += 2;
      if (body.size() - p < n) return fail(damage);
      volumes.emplace_back(body.data() + p, n);
      p += n;
      if (volumes.size() > 1 && !(volumes[volumes.size() - 2] < volumes.back())) return fail(damage);
    }
    if (p != body.size()) return fail(damage);
    entries_at = at;
    return {};
  }

  // Back to the first entry, to read them all again.
  void rewind() { at = entries_at; }

  // Set by the caller of `entries` once it needs no more of them.
  bool enough = false;

  // Every entry, in key order, until `enough`; the count of them.
  Result<std::uint64_t> entries(FunctionRef<void(const Stored&)> each) {
    std::uint64_t count = 0;
    bool any = false;
    std::uint32_t last_volume = 0;
    std::uint64_t last_ino = 0;
    for (;;) {
      Result<std::uint32_t> kind = chunk();
      if (!kind) return fail(kind.error());
      if (*kind == end_chunk) {
        if (body.size() != 8 || get<std::uint64_t>(body.data()) != count) return fail(damage);
        char extra;
        if (::pread(fd, &extra, 1, at) != 0) return fail(damage);
        return count;
      }
      if (*kind != entry_chunk) return fail(damage);
      std::size_t p = 0;
      while (p < body.size()) {
        if (body.size() - p < entry_fixed) return fail(damage);
        const char* e = body.data() + p;
        Stored s;
        s.volume = get<std::uint32_t>(e);
        const auto n = get<std::uint32_t>(e + 4);
        if (s.volume >= volumes.size() || body.size() - p - entry_fixed < n) return fail(damage);
        s.entry.key = {volumes[s.volume], get<std::uint64_t>(e + 8), get<std::uint64_t>(e + 16),
                       get<std::int64_t>(e + 24), get<std::int64_t>(e + 32)};
        std::memcpy(s.entry.digest.data(), e + 40, sizeof(Hash));
        s.entry.path = std::string_view(e + entry_fixed, n);
        // Strictly in key order, each file once: the lookups rely on it.
        if (any && (s.volume < last_volume || (s.volume == last_volume && s.entry.key.ino <= last_ino)))
          return fail(damage);
        any = true;
        last_volume = s.volume;
        last_ino = s.entry.key.ino;
        ++count;
        each(s);
        if (enough) return count;
        p += entry_fixed + n;
      }
    }
  }
};

void remove_cache(const std::string& path) { ::unlink(path.c_str()); }

// The earlier versions' cache beside `path`, with its journal files.
void remove_old_cache(const std::string& path) {
  std::optional<std::string> folder = path::parent(path);
  if (!folder) return;
  const std::string old = path::join(*folder, old_digest_cache_name);
  for (const char* end : {"", "-wal", "-shm"}) ::unlink((old + end).c_str());
}

std::string problem(std::string_view doing, std::string_view why, std::string_view then) {
  return "The digest cache could not be " + std::string(doing) + " (" + std::string(why) + "), so " +
         std::string(then) + ".";
}

}  // namespace

DigestCache::~DigestCache() {
  // Found damaged while in use: the next scan starts it again.
  if (damaged && !path.empty()) remove_cache(path);
}

Result<DigestCache> open_digest_cache(const std::string& path) {
  remove_old_cache(path);
  DigestCache cache;
  cache.path = path;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return cache;
    return fail(problem("opened", errno == ELOOP ? "it is a link" : system_error_text(errno), "every file was read"));
  }
  cache.file.reset(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    return fail(problem("opened", "it is not a file", "every file was read"));
  // Every digest and path of every scan is in it: this user's alone, also
  // when an earlier version left it readable to others.
  if ((st.st_mode & 077) != 0) ::fchmod(fd, 0600);
  FileReader reader{fd};
  Result<void> started = reader.start();
  Result<std::uint64_t> count = fail(std::string());
  if (started) {
    count = reader.entries([&](const Stored& s) { cache.held.push_back(held_word(s.volume, s.entry.key.ino)); });
  }
  if (!started || !count) {
    const std::string& why = started ? count.error() : started.error();
    if (why != damage) return fail(problem("read", why, "every file was read"));
    // Damaged, or not a cache: only lost time; start it again.
    remove_cache(path);
    DigestCache anew;
    anew.path = path;
    anew.remade = true;
    return anew;
  }
  std::vector<std::uint64_t>(cache.held).swap(cache.held);
  std::sort(cache.held.begin(), cache.held.end());
  cache.volumes = std::move(reader.volumes);
  cache.entries = *count;
  return cache;
}

bool cache_may_hold(const DigestCache& cache, std::string_view volume, std::uint64_t ino) {
  auto at = std::lower_bound(cache.volumes.begin(), cache.volumes.end(), volume);
  if (at == cache.volumes.end() || *at != volume) return false;
  const auto v = static_cast<std::uint32_t>(at - cache.volumes.begin());
  return std::binary_search(cache.held.begin(), cache.held.end(), held_word(v, ino));
}

void cache_lookup(DigestCache& cache, std::size_t count, FunctionRef<DigestWanted(std::size_t)> wanted,
                  FunctionRef<void(std::size_t, const Hash&, std::string_view)> found) {
  if (cache.empty() || count == 0 || cache.damaged) return;
  FileReader reader{cache.file.fd};
  if (Result<void> started = reader.start(); !started) {
    cache.damaged = started.error() == damage;
    return;
  }
  // The wanted files' volumes as places in the file's head; those it does not
  // name are passed over.
  constexpr std::uint32_t unnamed = 0xffffffff;
  std::string_view last_name;
  std::uint32_t last_place = unnamed;
  auto place_of = [&](std::string_view name) {
    if (name.data() != last_name.data() || name.size() != last_name.size()) {
      last_name = name;
      auto at = std::lower_bound(reader.volumes.begin(), reader.volumes.end(), name);
      last_place = at != reader.volumes.end() && *at == name ? static_cast<std::uint32_t>(at - reader.volumes.begin())
                                                              : unnamed;
    }
    return last_place;
  };
  std::size_t i = 0;
  DigestWanted w;
  std::uint32_t w_place = unnamed;
  auto next = [&] {
    while (i < count) {
      w = wanted(i);
      w_place = place_of(w.key.volume);
      if (w_place != unnamed) return;
      ++i;
    }
  };
  next();
  Result<std::uint64_t> read = reader.entries([&](const Stored& s) {
    while (i < count && (w_place < s.volume || (w_place == s.volume && w.key.ino < s.entry.key.ino))) {
      ++i;
      next();
    }
    while (i < count && w_place == s.volume && w.key.ino == s.entry.key.ino) {
      const DigestKey& k = s.entry.key;
      if (w.key.size == k.size && w.key.mtime_ns == k.mtime_ns && w.key.ctime_ns == k.ctime_ns)
        found(i, s.entry.digest, s.entry.path);
      ++i;
      next();
    }
    // A small scan stops at its last file rather than reading every other place's entries.
    reader.enough = i >= count;
  });
  if (!read && read.error() == damage) cache.damaged = true;
}

Result<void> read_digest_cache(const std::string& path, FunctionRef<void(const DigestEntry&)> each) {
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.fd < 0) return fail(system_error_text(errno));
  FileReader reader{fd.fd};
  if (Result<void> started = reader.start(); !started) return started;
  Result<std::uint64_t> read = reader.entries([&](const Stored& s) { each(s.entry); });
  if (!read) return fail(read.error());
  return {};
}

namespace {

// Writes chunks to a new file.
struct FileWriter {
  int fd;
  std::string body;
  std::uint64_t count = 0;

  bool chunk(std::uint32_t kind) {
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string head;
    put(head, length);
    put(head, kind);
    auto check = check_of(length, kind, body.data());
    head.append(reinterpret_cast<const char*>(check.data()), check.size());
    const bool ok = write_all(fd, head.data(), head.size()) && write_all(fd, body.data(), body.size());
    body.clear();
    return ok;
  }

  bool start(const std::vector<std::string_view>& volumes) {
    std::string mark(file_mark, sizeof file_mark);
    put(mark, layout_version);
    if (!write_all(fd, mark.data(), mark.size())) return false;
    put(body, static_cast<std::uint32_t>(volumes.size()));
    for (std::string_view v : volumes) {
      put(body, static_cast<std::uint16_t>(v.size()));
      body.append(v);
    }
    return chunk(head_chunk);
  }

  bool add(std::uint32_t volume, const DigestEntry& e) {
    if (e.path.size() > most_path) return true;  // never stored: a path this long is not a real one
    if (body.size() + entry_fixed + e.path.size() > chunk_body && !chunk(entry_chunk)) return false;
    put(body, volume);
    put(body, static_cast<std::uint32_t>(e.path.size()));
    put(body, e.key.ino);
    put(body, e.key.size);
    put(body, e.key.mtime_ns);
    put(body, e.key.ctime_ns);
    body.append(reinterpret_cast<const char*>(e.digest.data()), e.digest.size());
    body.append(e.path);
    ++count;
    return true;
  }

  bool finish() {
    if (!body.empty() && !chunk(entry_chunk)) return false;
    put(body, count);
    return chunk(end_chunk);
  }
};

// Holds the cache's write lock, taken on a file beside it, while one scan
// merges and writes; another scan waits for it a little, then stores nothing.
struct WriteLock {
  platform::Fd fd;

  Result<void> take(const std::string& path) {
    fd.reset(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.fd < 0) return fail(system_error_text(errno));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return fail(system_error_text(errno));
      if (std::chrono::steady_clock::now() > until) return fail("another scan was storing its digests");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  }
};

// Whether the file an entry names is gone: the path leads nowhere, or to another file.
bool gone(std::string_view path, std::uint64_t ino) {
  struct stat st;
  if (::lstat(std::string(path).c_str(), &st) == 0) return static_cast<std::uint64_t>(st.st_ino) != ino;
  return errno == ENOENT || errno == ENOTDIR;
}

Result<void> update(DigestCache& cache, std::size_t count, FunctionRef<DigestEntry(std::size_t)> entry,
                    std::span<const std::string> roots, FunctionRef<bool(std::string_view volume, std::uint64_t ino)> seen) {
  auto unwritten = [](std::string_view why) { return fail(problem("written", why, "it was left as it was")); };
  // Reading the file as it is now failed: damage removes it, anything else leaves it be.
  auto unread = [&](const std::string& why) {
    if (why != damage) return unwritten(why);
    cache.damaged = true;
    return fail(std::string(cache_damaged));
  };
  WriteLock lock;
  if (Result<void> locked = lock.take(cache.path); !locked) return unwritten(locked.error());

  // The file as it is now: another scan may have replaced it since this one opened it.
  platform::Fd now(::open(cache.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (now.fd < 0 && errno != ENOENT) return unwritten(system_error_text(errno));
  FileReader before{now.fd};
  if (now.fd >= 0)
    if (Result<void> started = before.start(); !started) return unread(started.error());

  std::vector<std::string_view> volumes(before.volumes.begin(), before.volumes.end());
  // The entries come sorted by volume: each name once from them.
  for (std::size_t i = 0; i < count; ++i)
    if (std::string_view v = entry(i).key.volume; i == 0 || v != entry(i - 1).key.volume) volumes.push_back(v);
  std::sort(volumes.begin(), volumes.end());
  volumes.erase(std::unique(volumes.begin(), volumes.end()), volumes.end());
  if (volumes.size() > most_volumes) return unwritten("too many volumes");
  auto place_of = [&volumes](std::string_view name) {
    return static_cast<std::uint32_t>(std::lower_bound(volumes.begin(), volumes.end(), name) - volumes.begin());
  };

  std::vector<std::string> below;
  for (std::string root : roots) {
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    below.push_back(root == "/" ? root : root + "/");
  }
  auto dropped = [&](const DigestEntry& e) {
    if (seen(e.key.volume, e.key.ino)) return false;
    for (const std::string& from : below)
      if (e.path.starts_with(from)) return gone(e.path, e.key.ino);
    return false;  // a file of a place not scanned now keeps its entry
  };

  // Nothing new to store: the file is written anew only when entries go.
  if (count == 0) {
    if (now.fd < 0) return {};
    bool any_dropped = false;
    Result<std::uint64_t> checked = before.entries([&](const Stored& s) { any_dropped = any_dropped || dropped(s.entry); });
    if (!checked) return unread(checked.error());
    if (!any_dropped) return {};
    before.rewind();
  }

  // Made here, exclusively: whatever an earlier writer left there goes, and
  // nothing planted there is written through.
  const std::string temp = cache.path + ".new";
  ::unlink(temp.c_str());
  platform::Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) return unwritten(system_error_text(errno));
  ::fchmod(out.fd, 0600);
  FileWriter writer{out.fd, {}, 0};
  writer.body.reserve(chunk_body);
  bool written = writer.start(volumes);

  // The new entries and the file's, merged in key order; a new entry replaces
  // the file's for the same volume and inode.
  std::size_t i = 0;
  DigestEntry next;
  std::uint32_t next_place = 0;
  auto load = [&] {
    // Of several entries of one file, the last.
    while (i + 1 < count) {
      DigestEntry after = entry(i + 1);
      const DigestEntry here = entry(i);
      if (after.key.volume != here.key.volume || after.key.ino != here.key.ino) break;
      ++i;
    }
    if (i < count) {
      next = entry(i);
      next_place = place_of(next.key.volume);
    }
  };
  load();
  auto before_or_at = [&](std::uint32_t place, std::uint64_t ino) {
    return next_place < place || (next_place == place && next.key.ino <= ino);
  };
  Result<std::uint64_t> merged = std::uint64_t{0};
  if (now.fd >= 0) {
    merged = before.entries([&](const Stored& s) {
      const std::uint32_t place = place_of(s.entry.key.volume);
      bool replaced = false;
      while (written && i < count && before_or_at(place, s.entry.key.ino)) {
        replaced = replaced || (next_place == place && next.key.ino == s.entry.key.ino);
        written = writer.add(next_place, next);
        ++i;
        load();
      }
      if (written && !replaced && !dropped(s.entry)) written = writer.add(place, s.entry);
    });
  }
  if (!merged) {
    out.reset();
    ::unlink(temp.c_str());
    return unread(merged.error());
  }
  for (; written && i < count; ++i, load()) written = writer.add(next_place, next);
  written = written && writer.finish();
  const int err = errno;
  if (!written || ::close(out.release()) != 0) {
    ::unlink(temp.c_str());
    return unwritten(system_error_text(written ? errno : err));
  }
  if (::rename(temp.c_str(), cache.path.c_str()) != 0) {
    const int failed = errno;
    ::unlink(temp.c_str());
    return unwritten(system_error_text(failed));
  }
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
    ::unlink((cache.path + ".new").c_str());
    return fail(problem("written", e.what(), "it was left as it was"));
  }
}

}  // namespace qm
