/*
 * Works on paths one component at a time rather than one character at a time. components() splits
 * at slashes and drops empty names, and every other function compares or rebuilds paths from its
 * result. So "a//b/" equals "a/b", and ".." stays a component of its own, never resolved against
 * its neighbour. None of these functions touches the file system.
 */
#include "qm/path.h"

#include "qm/text.h"

namespace qm::path {

std::vector<Component> components(std::string_view p) {
  std::vector<Component> out;
  std::size_t i = 0;
  if (!p.empty() && p[0] == '/') {
    out.push_back({Part::root, p.substr(0, 1)});
    i = 1;
  }
  // A "." counts only as the first component of a relative path: "./a" keeps it, while "a/./b" and
  // "/./a" drop it.
  bool first = out.empty();
  while (i < p.size()) {
    std::size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    std::string_view name = p.substr(i, end - i);
    if (!name.empty()) {
      if (name == ".") {
        if (first) out.push_back({Part::cur_dir, name});
      } else if (name == "..") {
        out.push_back({Part::parent_dir, name});
      } else {
        out.push_back({Part::normal, name});
      }
    }
    first = false;
    i = end + 1;
  }
  return out;
}

static bool same(const Component& a, const Component& b) {
  // Root, "." and ".." match by kind alone, while names must match byte for byte.
  return a.part == b.part && (a.part != Part::normal || a.text == b.text);
}

bool equal(std::string_view a, std::string_view b) {
  auto ca = components(a);
  auto cb = components(b);
  if (ca.size() != cb.size()) return false;
  for (std::size_t i = 0; i < ca.size(); ++i)
    if (!same(ca[i], cb[i])) return false;
  return true;
}

bool starts_with(std::string_view p, std::string_view base) {
  auto cp = components(p);
  auto cb = components(base);
  // Whole names must match, so "/a/bc" does not start with "/a/b".
  if (cb.size() > cp.size()) return false;
  for (std::size_t i = 0; i < cb.size(); ++i)
    if (!same(cp[i], cb[i])) return false;
  return true;
}

static std::string assemble(const std::vector<Component>& parts, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (parts[i].part == Part::root) {
      // The root resets the text to "/", so the next name needs no extra slash.
      out.assign(1, '/');
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += parts[i].text;
  }
  return out;
}

std::optional<std::string> strip_prefix(std::string_view p, std::string_view base) {
  if (!starts_with(p, base)) return std::nullopt;
  auto cp = components(p);
  // strip_prefix("/a/b/c", "/a") gives "b/c", and a path equal to its base gives "".
  return assemble(cp, components(base).size(), cp.size());
}

std::optional<std::string> parent(std::string_view p) {
  auto cp = components(p);
  // "/" and "" have no parent, and "a" has "" as its parent.
  if (cp.empty() || cp.back().part == Part::root) return std::nullopt;
  return assemble(cp, 0, cp.size() - 1);
}

std::optional<std::string_view> file_name(std::string_view p) {
  auto cp = components(p);
  if (cp.empty() || cp.back().part != Part::normal) return std::nullopt;
  return cp.back().text;
}

std::optional<std::string_view> name_extension(std::string_view name) {
  if (name.empty() || name == "..") return std::nullopt;
  std::size_t dot = name.rfind('.');
  // A leading dot marks no extension, so ".profile" has none, while "a." gives an empty one.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string_view ext = name.substr(dot + 1);
  if (!text::is_utf8(ext)) return std::nullopt;
  return ext;
}

std::optional<std::string_view> extension(std::string_view p) {
  auto name = file_name(p);
  if (!name) return std::nullopt;
  return name_extension(*name);
}

std::string join(std::string_view a, std::string_view b) {
  if (is_absolute(b) || a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

bool is_absolute(std::string_view p) { return !p.empty() && p[0] == '/'; }

}  // namespace qm::path
