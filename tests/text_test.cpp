#include "qm/text.h"

#include <gtest/gtest.h>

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

TEST(Text, TrimLowerAndLetterClasses) {
  EXPECT_EQ(text::trim_white("\u00a0 Family\u2003\n"), "Family");
  EXPECT_EQ(text::trim_white("   "), "");
  EXPECT_EQ(text::lower("PHOTOS Ärger İ"), "photos ärger i\u0307");
  EXPECT_TRUE(text::is_upper_letter(U'Ä'));
  EXPECT_TRUE(text::is_lower_letter(U'é'));
  EXPECT_FALSE(text::is_upper_letter(U'1'));
}

}  // namespace
