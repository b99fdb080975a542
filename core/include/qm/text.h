// Unicode text helpers (ICU underneath).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qm::text {

bool is_utf8(std::string_view bytes);

// Bytes as UTF-8 text: each maximal invalid subsequence becomes one U+FFFD.
std::string lossy(std::string_view bytes);

// The code point that starts at byte `at` of `s` (at < s.size()), and the
// byte after it: an invalid sequence gives U+FFFD and ends after its maximal
// subpart, as in lossy.
struct CodePoint {
  char32_t c;
  std::size_t end;
};
CodePoint next_code_point(std::string_view s, std::size_t at);

// Bytes as text that is safe to show on a terminal and keeps a message on one
// line: lossy UTF-8, then control characters (C0, DEL, C1) and the Unicode line
// and paragraph separators written as escapes: \n \r \t, \e for escape,
// \xHH for other bytes below 0x80 and \u{HHHH} above. Other text is unchanged.
std::string for_terminal(std::string_view bytes);

// The same escapes, with bytes that are not UTF-8 kept as they are: a path a
// program reads back (through a pipe, not on a terminal) still names its file.
std::string controls_escaped(std::string_view bytes);

// Leading and trailing Unicode White_Space removed.
std::string trim_white(std::string_view s);

// Full Unicode lower-casing (root locale).
std::string lower(std::string_view s);

// Text as names are compared on the Mac's own volumes: in Unicode normal form
// C, case folded. Bytes that are not UTF-8 become U+FFFD first.
std::string folded(std::string_view s);

// ASCII letters lower-cased, every other byte kept.
std::string ascii_lower(std::string_view s);

// Equal once ASCII letters are lower-cased; other bytes compare as they are.
bool ascii_iequal(std::string_view a, std::string_view b);

// The hexadecimal digits by their value, lower- and upper-case.
inline constexpr std::string_view hex_digits = "0123456789abcdef";
inline constexpr std::string_view upper_hex_digits = "0123456789ABCDEF";

// Bytes as hexadecimal text, two lower-case digits a byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Hexadecimal text of exactly out.size() bytes, in lower-case digits only,
// into `out`; false for any other text (`out` then holds no meaning).
bool from_hex(std::string_view hex, std::span<std::uint8_t> out);

bool is_upper_letter(char32_t c);  // general category Lu
bool is_lower_letter(char32_t c);  // general category Ll

}  // namespace qm::text
