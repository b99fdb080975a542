#include "qm/discover.h"

#include "qm/text.h"

namespace qm {

bool is_fuse(std::string_view type_name) {
  std::string lower = text::ascii_lower(type_name);
  return lower.find("fuse") != std::string::npos || lower.starts_with("dfs");
}

}  // namespace qm
