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

TEST(Text, TrimLowerAndLetterClasses) {
  EXPECT_EQ(text::trim_white("\u00a0 Family\u2003\n"), "Family");
  EXPECT_EQ(text::trim_white("   "), "");
  EXPECT_EQ(text::lower("PHOTOS Ärger İ"), "photos ärger i\u0307");
  EXPECT_TRUE(text::is_upper_letter(U'Ä'));
  EXPECT_TRUE(text::is_lower_letter(U'é'));
  EXPECT_FALSE(text::is_upper_letter(U'1'));
}

}  // namespace
