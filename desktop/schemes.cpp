/*
 * Decides what the window's two URL schemes may serve. page_file maps a page URL to the name of a
 * built-in file, and open_local_file maps a local-file URL to an open descriptor. file_url writes
 * the local-file URLs that percent_decode and open_local_file read back, so any byte outside the
 * plain set makes the round trip as an escape. AllowList is shared across threads behind its
 * mutex. allow fills it as files are reported, and open_local_file asks it for a canonical path by
 * its page text and whether that path is allowed.
 */
#include "schemes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "qm/path.h"
#include "qm/platform.h"
#include "qm/text.h"

namespace qm::app {

namespace {

// The bytes file_url copies as they are; '/' among them keeps the path's separators readable in
// the URL.
bool plain_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
         c == '.' || c == '_' || c == '~' || c == '-';
}

// One hex digit's value, in either case; -1 tells percent_decode the escape is malformed.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The URI's path without its query and fragment.
std::string_view without_query(std::string_view s) {
  // find_first_of gives npos when neither character occurs, and substr then keeps the whole
  // string.
  return s.substr(0, s.find_first_of("?#"));
}

}  // namespace

std::string_view content_type(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> types{{
      {"html", "text/html"},       {"htm", "text/html"},         {"css", "text/css"},
      {"js", "text/javascript"},   {"json", "application/json"}, {"txt", "text/plain"},
      {"woff2", "font/woff2"},     {"woff", "font/woff"},        {"svg", "image/svg+xml"},
      {"png", "image/png"},        {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},        {"webp", "image/webp"},       {"avif", "image/avif"},
      {"heic", "image/heic"},      {"heif", "image/heif"},       {"tif", "image/tiff"},
      {"tiff", "image/tiff"},      {"bmp", "image/bmp"},         {"ico", "image/x-icon"},
      {"jxl", "image/jxl"},
  }};
  // The extension is lowered before the linear scan of the 22 pairs, so JPG finds the same entry
  // as jpg; a name with no extension, or an unknown one, falls through to the default.
  auto ext = qm::path::extension(name);
  if (ext) {
    std::string lower = qm::text::ascii_lower(*ext);
    for (const auto& [e, type] : types)
      if (e == lower) return type;
  }
  return "application/octet-stream";
}

std::string file_url(std::string_view path) {
  constexpr std::string_view hex = qm::text::upper_hex_digits;
  std::string out(file_origin);
  for (unsigned char c : path) {
    if (plain_byte(c)) {
      out += static_cast<char>(c);
    } else {
      // Each byte becomes two digits, high nibble first: byte 0xE9 gives 14 and 9, so "%E9"; a
      // space gives "%20", so "/a b" becomes the origin followed by "/a%20b".
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two more characters, so "%4" at the end, or a lone "%", is refused rather
      // than read past the string.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // A NUL is refused whether literal or escaped as %00, since the decoded path later goes to
    // open as a C string.
    if (c == '\0') return std::nullopt;
    out += c;
  }
  return out;
}

std::optional<std::string> page_file(std::string_view uri) {
  if (!uri.starts_with(page_origin)) return std::nullopt;
  auto decoded = percent_decode(without_query(uri.substr(page_origin.size())));
  if (!decoded) return std::nullopt;
  if (decoded->empty()) return std::string("index.html");
  std::string_view rest = *decoded;
  while (true) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    // Rejects an empty part (a leading, doubled or trailing slash), any part starting with a dot
    // (which covers "." and ".."), and any backslash.
    if (part.empty() || part.starts_with('.') || part.find('\\') != std::string_view::npos)
      return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return decoded;
}

void AllowList::allow(const std::string& path) {
  // The empty path forgets everything, clearing both collections under one lock.
  if (path.empty()) {
    std::lock_guard guard(lock);
    files.clear();
    texts.clear();
    return;
  }
  auto c = platform::real_path(path);
  if (!c) return;
  std::lock_guard guard(lock);
  // The path as given and its canonical form are each indexed by their lossy text when not UTF-8,
  // both pointing at the canonical path, so the page can name the file by either text.
  for (const std::string* p : {&path, static_cast<const std::string*>(&*c)})
    if (!qm::text::is_utf8(*p)) texts[qm::text::lossy(*p)].insert(*c);
  files.insert(std::move(*c));
}

std::optional<std::string> AllowList::by_text(const std::string& text) {
  std::lock_guard guard(lock);
  auto it = texts.find(text);
  // A text shared by two canonical paths is ambiguous and gives none; open_local_file then falls
  // back to the decoded text itself.
  if (it == texts.end() || it->second.size() != 1) return std::nullopt;
  return *it->second.begin();
}

bool AllowList::allows(const std::string& path) {
  std::lock_guard guard(lock);
  return files.contains(path);
}

Result<LocalFile> open_local_file(std::string_view uri, AllowList& allowed) {
  const std::string refused = "Quillmoor shows only the sample files of its last scans.";
  if (!uri.starts_with(file_origin)) return fail(refused);
  std::string_view rest = without_query(uri.substr(file_origin.size()));
  if (!rest.starts_with('/')) return fail(refused);
  auto decoded = percent_decode(rest);
  if (!decoded) return fail(refused);
  // The page's text is first traded for the canonical path it stands for, then canonicalized
  // again, so a link or a changed component must still lead to an allowed path.
  auto path = platform::real_path(allowed.by_text(*decoded).value_or(*decoded));
  if (!path || !allowed.allows(*path)) return fail(refused);

  // The path was checked in canonical form; open exactly that, never through
  // a link or into a FIFO or device that took the file's place since.
  int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  // O_NOATIME fails with EPERM on files the process does not own, so the open is retried without
  // it.
  int fd = ::open(path->c_str(), flags | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = ::open(path->c_str(), flags);
  if (fd < 0) return fail("That file is no longer there.");
  struct stat st{};
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  auto opened = platform::real_path(proc);
  // Resolving the descriptor through /proc names the file actually opened, and a different path
  // refuses it. When /proc cannot be resolved, that comparison is skipped.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (opened && *opened != *path)) {
    ::close(fd);
    return fail(refused);
  }
  int fl = ::fcntl(fd, F_GETFL);
  // The non-blocking flag only keeps a FIFO from hanging the open; it is cleared so the caller's
  // reads block as usual.
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return LocalFile{fd, *path, content_type(*path), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace qm::app
