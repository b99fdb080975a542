#include "qm/scanned_file.h"

#include "qm/text.h"

namespace qm {

std::string_view to_text(FileLabel label) {
  static constexpr std::string_view texts[] = {"duplicate", "single_copy", "cloud_only", "failed"};
  return texts[static_cast<int>(label)];
}

std::string to_hex(const Hash& hash) { return text::to_hex(hash); }

std::optional<Hash> from_hex(std::string_view text) {
  Hash hash{};
  if (!text::from_hex(text, hash)) return std::nullopt;
  return hash;
}

ReadSlot ReadSlot::from(const Read& read) {
  ReadSlot slot;
  slot.outcome = read.outcome;
  if (read.outcome == Read::Outcome::hashed) {
    if (auto hash = from_hex(read.hash))
      slot.hash = *hash;
    else
      slot.outcome = Read::Outcome::failed;
  }
  return slot;
}
}  // namespace qm
