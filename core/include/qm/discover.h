// Discovery of the places on this computer worth scanning.
#pragma once

#include <string_view>

namespace qm {

// True for file systems that download each file they read (FUSE and DFS).
bool is_fuse(std::string_view type_name);

}  // namespace qm
