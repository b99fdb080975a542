#include "qm/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(Json, FloatForms) {
  struct Case { double v; const char* text; };
  const Case cases[] = {
      {0.0, "0.0"},       {12.0, "12.0"},     {0.25, "0.25"},      {3.0, "3.0"},
      {1e21, "1e21"},     {1.5e-7, "1.5e-7"}, {1e16, "1e16"},      {9999999999999998.0, "9999999999999998.0"},
      {1e-5, "0.00001"},  {1e-6, "1e-6"},     {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"}, {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : cases) {
    std::string out;
    qm::json::put_float(out, c.v);
    EXPECT_EQ(out, c.text);
  }
}

TEST(Json, StringEscapes) {
  EXPECT_EQ(qm::json::quote("a\"b\\c/d"), "\"a\\\"b\\\\c/d\"");
  EXPECT_EQ(qm::json::quote("\b\t\n\f\r\x01\x1f"), "\"\\b\\t\\n\\f\\r\\u0001\\u001f\"");
  EXPECT_EQ(qm::json::quote("Fotos é 📷"), "\"Fotos é 📷\"");
}

TEST(Json, StringsAreValidUtf8WhateverTheBytes) {
  struct Case { std::string in; std::string out; };
  const Case cases[] = {
      {"Fam\xffily", "\"Fam\xEF\xBF\xBDily\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},                                 // truncated at the end
      {"\xC0\xAF\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\\\"\""},             // overlong, then a quote
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},   // surrogate
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // above U+10FFFF
      {"\xF0\x9F\x93\xB7\x80", "\"📷\xEF\xBF\xBD\""},                    // stray continuation byte
  };
  for (const Case& c : cases) EXPECT_EQ(qm::json::quote(c.in), c.out);
}

}  // namespace
