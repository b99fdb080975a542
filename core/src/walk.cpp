#include "qm/walk.h"

namespace qm {

std::string_view to_text(FileKind kind) {
  static constexpr std::string_view texts[] = {"photo", "video", "document", "other"};
  return texts[static_cast<int>(kind)];
}

}  // namespace qm
