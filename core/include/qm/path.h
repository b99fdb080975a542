// Paths are byte strings. These helpers give them a component view:
// repeated separators, a trailing separator and "." after the first
// component do not count; ".." is a component of its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::path {

enum class Part { root, cur_dir, parent_dir, normal };

struct Component {
  Part part;
  std::string_view text;  // "/" for root, "." or ".." or the name
};

// The components of `p` in order (views into `p`).
std::vector<Component> components(std::string_view p);

// Component-wise equality.
bool equal(std::string_view a, std::string_view b);

// True when `p` is `base` or lies below it, component by component.
bool starts_with(std::string_view p, std::string_view base);

// `p` below `base` as a relative path ("" when equal); none when not under it.
std::optional<std::string> strip_prefix(std::string_view p, std::string_view base);

// The path without its last component; none for the root or an empty path.
std::optional<std::string> parent(std::string_view p);

// The last component when it is a normal name (not "/", ".", "..").
std::optional<std::string_view> file_name(std::string_view p);

// Text after the last "." of the last component, when that component is a
// normal name, the "." is not its first byte, and the text is valid UTF-8.
std::optional<std::string_view> extension(std::string_view p);

// Same rule applied to a bare name.
std::optional<std::string_view> name_extension(std::string_view name);

// `a` joined with `b`; `b` wins when it is absolute.
std::string join(std::string_view a, std::string_view b);

bool is_absolute(std::string_view p);

}  // namespace qm::path
