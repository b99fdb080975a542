/*
 * UTF-8 helpers built on ICU: validating, repairing with U+FFFD, stepping one code point at a
 * time, escaping control characters for display, trimming Unicode white space, and lowering and
 * case folding, plus ASCII-only case and hex helpers. An ill-formed sequence is replaced in lossy,
 * for_terminal, lower and folded, copied as bytes in controls_escaped, and treated as a boundary
 * that is never trimmed in trim_white.
 */
#include "qm/text.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace qm::text {

bool is_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  int32_t n = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < n) {
    // ASCII bytes skip U8_NEXT; any other lead byte must start a complete, well-formed sequence,
    // and U8_NEXT signals a bad one with a negative code point. An empty string counts as valid.
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  if (is_utf8(bytes)) return std::string(bytes);
  // Decode with one U+FFFD per maximal invalid subsequence, then encode again.
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  int32_t n = static_cast<int32_t>(bytes.size());
  std::string out;
  out.reserve(bytes.size() + 8);
  int32_t i = 0;
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) {
      // A lone 0xFF, for example, becomes the three bytes of U+FFFD, so the output can grow larger
      // than the input.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(start, i - start));
    }
  }
  return out;
}

// at must be below s.size(). Returns the code point and the offset just past it; an ill-formed
// sequence reads as U+FFFD yet still moves on, so a loop that advances to end always finishes.
CodePoint next_code_point(std::string_view s, std::size_t at) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  auto i = static_cast<std::int64_t>(at);
  auto n = static_cast<std::int64_t>(s.size());
  UChar32 c;
  U8_NEXT(p, i, n, c);
  return {c < 0 ? U'\uFFFD' : static_cast<char32_t>(c), static_cast<std::size_t>(i)};
}

namespace {

// Control characters and line separators as escapes; invalid sequences copied.
std::string escape_controls(std::string_view in) {
  constexpr std::string_view hex = upper_hex_digits;
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(in.data());
  int32_t n = static_cast<int32_t>(in.size());
  int32_t i = 0;
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    // C0 controls and DEL get short or \x escapes, so byte 0x07 gives \x07; ill-formed sequences
    // leave c below zero and fall through to the copy.
    if (c >= 0 && (c < 0x20 || c == 0x7F)) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case 0x1B: out += "\\e"; break;
        default:
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
      }
    } else if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%04X}", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(in, start, i - start);
    }
  }
  return out;
}

}  // namespace

// Repairs first so the output is valid UTF-8; controls_escaped leaves ill-formed bytes as they
// are.
std::string for_terminal(std::string_view bytes) { return escape_controls(lossy(bytes)); }

std::string controls_escaped(std::string_view bytes) { return escape_controls(bytes); }

std::string trim_white(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  int32_t n = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  while (begin < n) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(p, next, n, c);
    // Stops at the first ill-formed sequence from either end, so such bytes are kept; white space
    // here is the Unicode property, so a no-break space is trimmed too.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = n;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(p, 0, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string lower(std::string_view s) {
  std::string in = lossy(s);
  // Each ICU step runs twice, once to measure and once to write; err is reset between calls
  // because measuring leaves a buffer-overflow error and ICU functions do nothing while err holds
  // a failure. Any failure returns the repaired input unlowered, and the empty locale selects root
  // casing rules.
  UErrorCode err = U_ZERO_ERROR;
  int32_t len16 = 0;
  u_strFromUTF8(nullptr, 0, &len16, in.data(), static_cast<int32_t>(in.size()), &err);
  err = U_ZERO_ERROR;
  std::vector<UChar> u16(len16 + 1);
  u_strFromUTF8(u16.data(), len16 + 1, &len16, in.data(), static_cast<int32_t>(in.size()), &err);
  if (U_FAILURE(err)) return in;
  err = U_ZERO_ERROR;
  int32_t lowered = u_strToLower(nullptr, 0, u16.data(), len16, "", &err);
  err = U_ZERO_ERROR;
  std::vector<UChar> low(lowered + 1);
  u_strToLower(low.data(), lowered + 1, u16.data(), len16, "", &err);
  if (U_FAILURE(err)) return in;
  err = U_ZERO_ERROR;
  int32_t len8 = 0;
  u_strToUTF8(nullptr, 0, &len8, low.data(), lowered, &err);
  err = U_ZERO_ERROR;
  std::string out(len8, '\0');
  // The capacity counts std::string's terminator slot, so ICU can write its NUL there; if it
  // cannot, it reports the not-terminated warning, which is accepted.
  u_strToUTF8(out.data(), len8 + 1, &len8, low.data(), lowered, &err);
  if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) return in;
  return out;
}

std::string folded(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return ascii_lower(s);  // the common case, without ICU
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(err);
  // If ICU cannot supply its NFC normaliser, or normalising fails, plain lowering is used instead.
  if (U_FAILURE(err)) return lower(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(lossy(s));
  // Case folding followed by NFC makes strings that differ only in case or composition equal, so a
  // decomposed E with acute and a composed é fold alike.
  icu::UnicodeString normal = nfc->normalize(u.foldCase(), err);
  if (U_FAILURE(err)) return lower(s);
  // Folding can undo composition: normalised once more.
  normal = nfc->normalize(normal, err);
  std::string out;
  normal.toUTF8String(out);
  return out;
}

// Only A to Z change; every other byte, including those of UTF-8 sequences, is copied as is.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out(2 * bytes.size(), '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = hex_digits[bytes[i] >> 4];
    out[2 * i + 1] = hex_digits[bytes[i] & 15];
  }
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// hex must be exactly twice out's length, and only 0-9 and a-f are accepted, so uppercase digits
// fail; 0aff fills {0x0a, 0xff}. On failure, out may already hold the bytes decoded before the bad
// digit.
bool from_hex(std::string_view hex, std::span<std::uint8_t> out) {
  if (hex.size() != 2 * out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

// Only the general categories Lu and Ll count, so titlecase letters are neither upper nor lower.
bool is_upper_letter(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_UPPERCASE_LETTER; }
bool is_lower_letter(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_LOWERCASE_LETTER; }

}  // namespace qm::text
