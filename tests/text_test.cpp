#include "qm/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace qm;

TEST(Text, LossyReplacesEachMaximalInvalidSubsequence) {
  struct Case { std::string in; std::string out; };
  const Case cases[] = {
      {"plain", "plain"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                        // truncated sequence: one replacement
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},            // overlong: two
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
  };
  for (const Case& c : cases) EXPECT_EQ(text::lossy(c.in), c.out);
}

// Each step covers one code point, or one maximal invalid subpart as lossy
// replaces it.
TEST(Text, NextCodePointSteps) {
  struct Case { std::string in; std::vector<std::pair<char32_t, std::size_t>> steps; };
  const Case cases[] = {
      {"a\xC3\xA9", {{U'a', 1}, {U'\u00E9', 3}}},
      {"\xF0\x9F\x98\x80z", {{U'\U0001F600', 4}, {U'z', 5}}},
      {"\xE2\x82" "b", {{U'\uFFFD', 2}, {U'b', 3}}},
      {"\xC0\xAF", {{U'\uFFFD', 1}, {U'\uFFFD', 2}}},
      {"\xED\xA0\x80", {{U'\uFFFD', 1}, {U'\uFFFD', 2}, {U'\uFFFD', 3}}},
      {"\xF4\x90\x80\x80", {{U'\uFFFD', 1}, {U'\uFFFD', 2}, {U'\uFFFD', 3}, {U'\uFFFD', 4}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<char32_t, std::size_t>> steps;
    for (std::size_t at = 0; at < c.in.size();) {
      text::CodePoint cp = text::next_code_point(c.in, at);
      steps.emplace_back(cp.c, cp.end);
      at = cp.end;
    }
    EXPECT_EQ(steps, c.steps) << text::for_terminal(c.in);
  }
}

TEST(Text, HexBothWays) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(text::to_hex(bytes), "000fa5ff");
  std::uint8_t back[4] = {};
  ASSERT_TRUE(text::from_hex("000fa5ff", back));
  EXPECT_TRUE(std::equal(std::begin(back), std::end(back), std::begin(bytes)));
  for (std::string_view bad : {"000FA5FF", "000fa5f", "000fa5ff0", "000fa5fg", "000fa5f "})
    EXPECT_FALSE(text::from_hex(bad, back)) << bad;
}

TEST(Text, ForTerminalEscapesControlsAndKeepsOneLine) {
  struct Case { std::string in; std::string out; };
  const Case cases[] = {
      {"Fotos é 📷 a\\b", "Fotos é 📷 a\\b"},                     // text and backslashes unchanged
      {"nope\x1b[2J", "nope\\e[2J"},                                 // escape sequence
      {"a\nb\rc\td", "a\\nb\\rc\\td"},                              // line breaks and tab
      {std::string("a\0b\x07\x7f", 5), "a\\x00b\\x07\\x7F"},         // NUL, bell, DEL
      {"\xC2\x9B" "31m", "\\u{009B}31m"},                              // C1 control sequence introducer
      {"a\u2028b\u2029c", "a\\u{2028}b\\u{2029}c"},                  // Unicode line and paragraph separators
      {"bad\xff\x1b", "bad\xEF\xBF\xBD\\e"},                          // not UTF-8, then a control
  };
  for (const Case& c : cases) EXPECT_EQ(text::for_terminal(c.in), c.out) << c.in;
}

// For paths a program reads back: the same escapes, every other byte as it was.
TEST(Text, ControlsEscapedKeepsBytesThatAreNotUtf8) {
  struct Case { std::string in; std::string out; };
  const Case cases[] = {
      {"/Volumes/Caf\xe9/\xff.jpg", "/Volumes/Caf\xe9/\xff.jpg"},  // Latin-1 and a lone byte, kept
      {"bad\xff\x1b[2J", "bad\xff\\e[2J"},                       // then a control, escaped
      {"new\nline\x7f", "new\\nline\\x7F"},
      {"\xC2\x9B" "31m", "\\u{009B}31m"},                           // C1 as UTF-8: a control
      {"\x9B" "31m", "\x9B" "31m"},                                  // the lone byte: not UTF-8, kept
      {"Fotos \u2028 é", "Fotos \\u{2028} é"},
  };
  for (const Case& c : cases) EXPECT_EQ(text::controls_escaped(c.in), c.out) << text::for_terminal(c.in);
}

TEST(Text, TrimLowerAndLetterClasses) {
  EXPECT_EQ(text::trim_white("\u00a0 Family\u2003\n"), "Family");
  EXPECT_EQ(text::trim_white("   "), "");
  EXPECT_EQ(text::lower("PHOTOS Ärger İ"), "photos ärger i\u0307");
  EXPECT_TRUE(text::is_upper_letter(U'Ä'));
  EXPECT_TRUE(text::is_lower_letter(U'é'));
  EXPECT_FALSE(text::is_upper_letter(U'1'));
}

}  // namespace
