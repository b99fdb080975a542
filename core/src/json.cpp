/*
 * Writes JSON text into a std::string. The free functions escape strings and format unsigned and
 * floating numbers, and Writer builds objects and lists on top of them. Writer keeps `empty`, one
 * flag per open object or list that stays true until its first item. value() runs before every
 * item to put the comma and, when pretty, a new line indented two spaces per open level. key()
 * sets after_key so the value after it gets no separator. Nothing checks that begins and ends pair
 * up or that keys and values alternate.
 */
#include "qm/json.h"

#include <charconv>
#include <cmath>

#include <unicode/utf8.h>

#include "qm/text.h"

namespace qm::json {

void put_string(std::string& out, std::string_view s) {
  constexpr std::string_view hex = text::hex_digits;
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int64_t>(s.size());
  out += '"';
  std::int64_t i = 0;
  while (i < n) {
    auto c = p[i];
    // U8_NEXT moves i past one well-formed sequence, or past a maximal invalid subsequence with cp
    // set negative, so the loop always advances.
    if (c >= 0x80) {
      // Whatever it is given, the output stays valid UTF-8: each maximal invalid
      // subsequence becomes one U+FFFD, as text::lossy does.
      std::int64_t start = i;
      UChar32 cp;
      U8_NEXT(p, i, n, cp);
      if (cp < 0)
        out += "\xEF\xBF\xBD";
      else
        out.append(s.data() + start, i - start);
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string quote(std::string_view s) {
  std::string out;
  put_string(out, s);
  return out;
}

void put_uint(std::string& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void put_float(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Shortest round-trip digits and their decimal exponent, then our notation.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  if (!sci.empty() && sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exp = 0;
  // from_chars accepts no leading '+', so it is stepped over: "e+03" is read from "03".
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+'), sci.data() + sci.size(), exp);
  int len = static_cast<int>(digits.size());
  // Exponents from -5 to 15 print in plain decimal. 1234.5 gives digits 12345 and exp 3, so
  // 1234.5. 100 gives digits 1 and exp 2, so 100.0. 0.00012 gives exp -4, so 0.00012.
  if (exp >= -5 && exp < 16) {
    if (exp >= len - 1) {
      out += digits;
      out.append(exp - len + 1, '0');
      out += ".0";
    } else if (exp >= 0) {
      out.append(digits, 0, exp + 1);
      out += '.';
      out.append(digits, exp + 1);
    } else {
      out += "0.";
      out.append(-exp - 1, '0');
      out += digits;
    }
    return;
  }
  // Any other exponent gives one digit, the rest after a point, then an exponent with no plus sign
  // or padding, so 1.5e-07 becomes 1.5e-7.
  out += digits[0];
  if (len > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  out += std::to_string(exp);
}

// ---- Writer ----

void Writer::next_line() {
  out += '\n';
  out.append(2 * empty.size(), ' ');
}

// Before a value: nothing after a key; in a list, the comma and line break.
void Writer::value() {
  if (after_key) {
    after_key = false;
    return;
  }
  if (empty.empty()) return;
  if (!empty.back()) out += ',';
  empty.back() = false;
  if (pretty) next_line();
}

void Writer::end(char bracket) {
  bool was_empty = empty.back();
  empty.pop_back();
  // An empty container closes right after its opening bracket, as {} or [].
  if (!was_empty && pretty) next_line();
  out += bracket;
}

Writer& Writer::begin_object() {
  value();
  out += '{';
  empty.push_back(true);
  return *this;
}

Writer& Writer::end_object() {
  end('}');
  return *this;
}

Writer& Writer::begin_list() {
  value();
  out += '[';
  empty.push_back(true);
  return *this;
}

Writer& Writer::end_list() {
  end(']');
  return *this;
}

Writer& Writer::key(std::string_view name) {
  value();
  put_string(out, name);
  out += pretty ? ": " : ":";
  after_key = true;
  return *this;
}

Writer& Writer::text(std::string_view v) {
  value();
  put_string(out, v);
  return *this;
}

Writer& Writer::count(std::uint64_t v) {
  value();
  put_uint(out, v);
  return *this;
}

Writer& Writer::number(double v) {
  value();
  put_float(out, v);
  return *this;
}

Writer& Writer::flag(bool v) {
  value();
  out += v ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  value();
  out += "null";
  return *this;
}

// The text goes in unchecked, so it must already be one JSON value.
Writer& Writer::raw(std::string_view json) {
  value();
  out += json;
  return *this;
}

Writer& Writer::texts(const std::vector<std::string>& list) {
  begin_list();
  for (const std::string& s : list) text(s);
  return end_list();
}

}  // namespace qm::json
