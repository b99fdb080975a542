#include "qm/scanned_file.h"

namespace qm {

std::string_view to_text(FileLabel label) {
  static constexpr std::string_view texts[] = {"duplicate", "single_copy", "cloud_only", "failed"};
  return texts[static_cast<int>(label)];
}

std::string to_hex(const Hash& hash) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < hash.size(); ++i) {
    out[2 * i] = digits[hash[i] >> 4];
    out[2 * i + 1] = digits[hash[i] & 15];
  }
  return out;
}

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<Hash> from_hex(std::string_view text) {
  Hash hash{};
  if (text.size() != 2 * hash.size()) return std::nullopt;
  for (std::size_t i = 0; i < hash.size(); ++i) {
    int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    hash[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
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
