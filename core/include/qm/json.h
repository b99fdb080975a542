// The JSON writer of every module that prints JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qm::json {

// `s` as a JSON string, quotes included: '"' and '\' escaped, \b \t \n \f \r,
// other control characters as \u00XX, UTF-8 and "/" as they are. Bytes that
// are not UTF-8 are replaced: each maximal invalid subsequence becomes one
// U+FFFD, as text::lossy does, so the output is always valid UTF-8.
void put_string(std::string& out, std::string_view s);
std::string quote(std::string_view s);

// Shortest decimal that reads back; ".0" on whole values; exponent form
// (lower-case e, no plus sign) at 1e16 and above or below 1e-5; "null" for
// NaN and infinities.
void put_float(std::string& out, double v);

void put_uint(std::string& out, std::uint64_t v);

enum class Layout {
  compact,  // no whitespace between tokens
  pretty,   // one member or element per line, two spaces per level, ": " after keys
};

// Builds one JSON text. Commas and, in the pretty layout, line breaks are put
// in by the writer: in an object, call key() before each value; in a list,
// write the values one after another.
struct Writer {
  explicit Writer(Layout layout = Layout::compact) : pretty(layout == Layout::pretty) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_list();
  Writer& end_list();
  Writer& key(std::string_view name);

  Writer& text(std::string_view v);  // as put_string
  Writer& count(std::uint64_t v);
  Writer& number(double v);  // as put_float
  Writer& flag(bool v);
  Writer& null();
  // A value that is JSON text already, copied as it is.
  Writer& raw(std::string_view json);
  // A list of texts.
  Writer& texts(const std::vector<std::string>& list);

  // The text written; every object and list begun must have ended.
  std::string take() { return std::move(out); }

 private:
  void value();
  void next_line();
  void end(char bracket);

  std::string out;
  bool pretty;
  bool after_key = false;
  std::vector<bool> empty;  // per open object or list: nothing in it yet
};

}  // namespace qm::json
