/*
 * Tests the JSON helpers: put_float's number texts, with NaN and infinity written as null; quote's
 * escaping and its replacement of bytes that are not valid UTF-8 with U+FFFD; and Writer's output
 * of nested values in compact and pretty layouts.
 */
#include "qm/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace {

TEST(Json, FloatForms) {
  struct Case { double v; const char* text; };
  // Whole numbers written in full gain ".0", 1e-5 is written 0.00001 while 1e-6 and 1e16 take an
  // exponent, and 0.1 + 0.2 keeps every digit needed to read it back.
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
  // The slash is left as it is; only the quote and the backslash are escaped.
  EXPECT_EQ(qm::json::quote("a\"b\\c/d"), "\"a\\\"b\\\\c/d\"");
  EXPECT_EQ(qm::json::quote("\b\t\n\f\r\x01\x1f"), "\"\\b\\t\\n\\f\\r\\u0001\\u001f\"");
  EXPECT_EQ(qm::json::quote("Fotos é 📷"), "\"Fotos é 📷\"");
}

TEST(Json, StringsAreValidUtf8WhateverTheBytes) {
  struct Case { std::string in; std::string out; };
  // A sequence cut off at the end gives one U+FFFD, while the overlong form, the surrogate and the
  // value above U+10FFFF give one per byte, as these cases show.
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

TEST(JsonWriter, LayoutsOfNestedValues) {
  using qm::json::Layout;
  using qm::json::Writer;
  struct Case {
    const char* what;
    std::function<void(Writer&)> write;
    const char* compact;
    const char* pretty;
  };
  const Case cases[] = {
      {"a lone value", [](Writer& w) { w.count(7); }, "7", "7"},
      {"empty object and list",
       [](Writer& w) { w.begin_list().begin_object().end_object().begin_list().end_list().end_list(); },
       "[{},[]]", "[\n  {},\n  []\n]"},
      {"every kind of value",
       [](Writer& w) {
         w.begin_object();
         w.key("t").text("x");
         w.key("n").count(18446744073709551615u);
         w.key("f").number(0.5);
         w.key("b").flag(false);
         w.key("z").null();
         w.key("r").raw("{\"a\":[1,2]}");
         w.end_object();
       },
       "{\"t\":\"x\",\"n\":18446744073709551615,\"f\":0.5,\"b\":false,\"z\":null,\"r\":{\"a\":[1,2]}}",
       "{\n  \"t\": \"x\",\n  \"n\": 18446744073709551615,\n  \"f\": 0.5,\n  \"b\": false,\n  \"z\": null,\n"
       "  \"r\": {\"a\":[1,2]}\n}"},
      {"objects in a list in an object",
       [](Writer& w) {
         w.begin_object().key("rows").begin_list();
         w.begin_object().key("a").count(1).end_object();
         w.begin_object().key("b").texts({"x", "y"}).key("c").texts({}).end_object();
         w.end_list().key("last").flag(true).end_object();
       },
       "{\"rows\":[{\"a\":1},{\"b\":[\"x\",\"y\"],\"c\":[]}],\"last\":true}",
       "{\n  \"rows\": [\n    {\n      \"a\": 1\n    },\n    {\n      \"b\": [\n        \"x\",\n        \"y\"\n"
       "      ],\n      \"c\": []\n    }\n  ],\n  \"last\": true\n}"},
      {"keys and texts escaped, bytes that are not UTF-8 replaced",
       [](Writer& w) { w.begin_object().key("k\"\n").text("a\\b\x01\xff").end_object(); },
       "{\"k\\\"\\n\":\"a\\\\b\\u0001\xEF\xBF\xBD\"}", "{\n  \"k\\\"\\n\": \"a\\\\b\\u0001\xEF\xBF\xBD\"\n}"},
  };
  for (const Case& c : cases) {
    Writer compact;
    c.write(compact);
    EXPECT_EQ(compact.take(), c.compact) << c.what;
    // Each layout gets a fresh Writer; the default one writes compact output.
    Writer pretty(Layout::pretty);
    c.write(pretty);
    EXPECT_EQ(pretty.take(), c.pretty) << c.what;
  }
}

}  // namespace
