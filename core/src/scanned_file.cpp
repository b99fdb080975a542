#include "qm/scanned_file.h"

namespace qm {

std::string_view to_text(FileLabel label) {
  static constexpr std::string_view texts[] = {"duplicate", "single_copy", "cloud_only", "failed"};
  return texts[static_cast<int>(label)];
}

}  // namespace qm
