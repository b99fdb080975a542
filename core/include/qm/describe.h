// How a place is seen before it is scanned, for the window's describe command
// and `qm describe`.
#pragma once

#include <string>
#include <string_view>

#include "qm/result.h"

namespace qm {

// One compact JSON object: the name and kind Quillmoor gives the place at
// `path`, the path as text, and whether it is blocked (cannot be read); or the
// sentence why it cannot be scanned at all.
Result<std::string> describe_json(std::string_view path);

}  // namespace qm
