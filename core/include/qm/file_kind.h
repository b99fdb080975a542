// The kind of a file, from its extension.
#pragma once

#include <cstdint>
#include <string_view>

namespace qm {

enum class FileKind : std::uint8_t { photo, video, document, other };

std::string_view to_text(FileKind kind);  // "photo", "video", "document", "other"

// The kind of a file from its extension (possibly empty).
FileKind file_kind(std::string_view extension);

}  // namespace qm
