/*
 * Pins the exact bytes the JSON writer produces, mostly through tables of inputs and wanted texts.
 * String escaping and number formatting are tested on their own first, the numbers also against
 * strtod and a brute-force search for the shortest digits. Whole documents follow, driven through
 * callbacks that each get a fresh Writer, so that commas, line breaks and nesting are checked
 * together. The last tests cover the two ways to fail: an error returned by Finish and an abort on
 * misuse.
 */
#include "platform/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

namespace platform::json {
namespace {

// The control-byte input is given an explicit length because it starts with a NUL, where a plain
// literal turned into a string_view would end. The invalid UTF-8 inputs want one replacement per
// byte, not one per broken sequence: the two bytes of a truncated form give two.
TEST(QuoteStringTest, Escapes) {
  struct Case {
    std::string_view in;
    const char* want;
  };
  const Case kCases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"\"\\\b\f\n\r\t", R"("\"\\\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"/ ' \x7f", "\"/ ' \x7f\""},  // Slash, quote and DEL stay raw.
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u2027\u202a", "\"\u2027\u202a\""},  // Neighbours of the separators.
      {"é€😀", "\"é€😀\""},
      // Each byte that starts no valid sequence becomes one replacement.
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},           // Truncated three-byte form.
      {"\xe2\x82z\xe2\x82\xac", R"("\ufffd\ufffdz€")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},           // Overlong '/'.
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"}, // Surrogate U+D800.
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // Above U+10FFFF.
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(QuoteString(c.in), c.want);
  }
}

// The inputs sit on both sides of the limits where the form changes: 0.000001 is still plain and
// 9.99e-7 is not, 999999999999999900000 is still plain and 1e21 is not.
TEST(FormatNumberTest, ShortestRoundTrip) {
  struct Case {
    double in;
    const char* want;
  };
  const Case kCases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {12.0, "12"},
      {-12.0, "-12"},
      {93.51, "93.51"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {0.000001, "0.000001"},
      {-0.000001, "-0.000001"},
      {0.0000015, "0.0000015"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.5e-7, "1.5e-7"},
      {9.99e-7, "9.99e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      // Shortest digits padded with zeros, not the exact binary value.
      {123456789012345680000.0, "123456789012345680000"},
      {9223372036854775808.0, "9223372036854776000"},
      {999999999999999900000.0, "999999999999999900000"},
      {123.456e-6, "0.000123456"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    Result<std::string> got = FormatNumber(c.in);
    // Stops the test on an error, since the lines below dereference the result.
    ASSERT_TRUE(got.ok()) << got.err().Message();
    EXPECT_EQ(*got, c.want);
    // Reading the text back must give the same double. -0.0 compares equal to 0.0, so the sign of
    // zero is checked by the text comparison alone.
    EXPECT_EQ(std::strtod(got->c_str(), nullptr), c.in);
  }
}

// The significant digits of a number's text, without sign, point, exponent
// and leading or trailing zeros: "-0.00120e+5" -> "12".
std::string SignificantDigits(std::string_view text) {
  std::string digits;
  // When there is no 'e', find returns npos and substr keeps the whole text.
  for (char c : text.substr(0, text.find('e'))) {
    if (c >= '0' && c <= '9') digits += c;
  }
  // For "100000000000000000000" nothing goes from the front and twenty zeros go from the back,
  // leaving "1". Digits that are all zeros end up empty: the first erase gets npos and clears
  // them, and the second gets npos + 1, which is 0.
  digits.erase(0, digits.find_first_not_of('0'));
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits;
}

TEST(FormatNumberTest, ShortestDigitsAcrossMagnitudes) {
  // A fixed seed, so a failure shows up again on the next run.
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> mantissa(1, 10);
  for (int exp10 = -30; exp10 <= 30; ++exp10) {
    for (int i = 0; i < 200; ++i) {
      // Covers 61 powers of ten with 200 values each, odd i negative. The range reaches past both
      // limits of the plain form.
      double value = mantissa(rng) * std::pow(10.0, exp10) * (i % 2 ? -1 : 1);
      Result<std::string> got = FormatNumber(value);
      ASSERT_TRUE(got.ok());
      SCOPED_TRACE(*got);
      EXPECT_EQ(std::strtod(got->c_str(), nullptr), value);
      double abs = std::fabs(value);
      // An exponent must be absent exactly when the magnitude lies in the plain range.
      EXPECT_EQ(got->find('e') == std::string::npos, abs >= 1e-6 && abs < 1e21);
      // The fewest digits that read back as the value, correctly rounded.
      char shortest[32];
      // The precision counts digits after the point, so 0 tries one significant digit and 16 tries
      // 17, which is enough for any double to read back. The loop stops at the first that does and
      // leaves its text in the buffer.
      for (int precision = 0; precision < 17; ++precision) {
        std::snprintf(shortest, sizeof shortest, "%.*e", precision, value);
        if (std::strtod(shortest, nullptr) == value) break;
      }
      // Just the digits are compared, because the layouts differ: "0.0015" and "1.5e-03" both
      // reduce to "15".
      EXPECT_EQ(SignificantDigits(*got), SignificantDigits(shortest));
    }
  }
}

// The sign of an infinity shows in the message, while that of a NaN does not.
TEST(FormatNumberTest, NonFiniteIsAnError) {
  struct Case {
    double in;
    const char* want_error;
  };
  const Case kCases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {-std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want_error);
    Result<std::string> got = FormatNumber(c.in);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.err().Message(), c.want_error);
  }
}

// One document written both compact and indented.
void Nested(Writer& w) {
  // Mixes empty and filled containers as members and as elements. Writing "z" after the list has
  // closed checks that the comma state of the outer object survives the levels opened in between.
  w.BeginObject();
  w.Key("a");
  w.Int(1);
  w.Key("b");
  w.BeginObject();
  w.EndObject();
  w.Key("c");
  w.BeginObject();
  w.Key("d");
  w.String("x");
  w.EndObject();
  w.Key("list");
  w.BeginArray();
  w.Int(1);
  w.BeginArray();
  w.EndArray();
  w.BeginArray();
  w.Bool(true);
  w.Null();
  w.EndArray();
  w.BeginObject();
  w.Key("k<");
  w.Double(0.5);
  w.EndObject();
  w.EndArray();
  w.Key("z");
  w.Bool(false);
  w.EndObject();
}

TEST(WriterTest, Layout) {
  struct Case {
    const char* name;
    int indent;
    std::function<void(Writer&)> write;
    const char* want;
  };
  const Case kCases[] = {
      {"nested compact", 0, Nested,
       R"({"a":1,"b":{},"c":{"d":"x"},"list":[1,[],[true,null],{"k\u003c":0.5}],"z":false})"},
      {"nested indent 2", 2, Nested,
       "{\n"
       "  \"a\": 1,\n"
       "  \"b\": {},\n"
       "  \"c\": {\n"
       "    \"d\": \"x\"\n"
       "  },\n"
       "  \"list\": [\n"
       "    1,\n"
       "    [],\n"
       "    [\n"
       "      true,\n"
       "      null\n"
       "    ],\n"
       "    {\n"
       "      \"k\\u003c\": 0.5\n"
       "    }\n"
       "  ],\n"
       "  \"z\": false\n"
       "}"},
      {"indent 4", 4,
       [](Writer& w) {
         w.BeginArray();
         w.Int(1);
         w.Int(2);
         w.EndArray();
       },
       "[\n    1,\n    2\n]"},
      {"empty object indented", 2, [](Writer& w) { w.BeginObject(), w.EndObject(); }, "{}"},
      {"empty array indented", 2, [](Writer& w) { w.BeginArray(), w.EndArray(); }, "[]"},
      {"top-level scalar", 2, [](Writer& w) { w.String("a\nb"); }, R"("a\nb")"},
      {"int extremes", 0,
       [](Writer& w) {
         w.BeginArray();
         // Written as integers, the extremes keep all their digits; as doubles they would be
         // rounded.
         w.Int(std::numeric_limits<int64_t>::min());
         w.Int(std::numeric_limits<int64_t>::max());
         w.Int(0);
         w.EndArray();
       },
       "[-9223372036854775808,9223372036854775807,0]"},
      {"keys escaped and kept in order", 0,
       [](Writer& w) {
         w.BeginObject();
         w.Key("z\"");
         w.Double(1e-7);
         w.Key("a\xff");
         // A whole double is written without a fraction, as 12 and not 12.0.
         w.Double(12);
         w.EndObject();
       },
       R"({"z\"":1e-7,"a\ufffd":12})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Writer w(c.indent);
    c.write(w);
    // Finish can be called on an rvalue only, hence the move; w is not used after it.
    Result<std::string> doc = std::move(w).Finish();
    ASSERT_TRUE(doc.ok()) << doc.err().Message();
    EXPECT_EQ(*doc, c.want);
  }
}

TEST(WriterTest, FirstEncodingErrorWins) {
  Writer w;
  w.BeginArray();
  w.Double(1);
  w.Double(-std::numeric_limits<double>::infinity());
  // Writing goes on after the failed infinity, and this second failure must not replace its error.
  w.Double(std::nan(""));
  // Still needed after an error: Finish aborts on an open array before it looks at the error.
  w.EndArray();
  Result<std::string> doc = std::move(w).Finish();
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.err().Message(), "json: unsupported value: -Inf");
}

// Seven cases abort inside their callback. "unclosed" and "nothing written" get through it and
// abort in Finish, which is why the statement calls Finish as well.
TEST(WriterDeathTest, MisuseAborts) {
  struct Case {
    const char* name;
    std::function<void(Writer&)> write;
  };
  const Case kCases[] = {
      {"value without key", [](Writer& w) { w.BeginObject(), w.Int(1); }},
      {"key in array", [](Writer& w) { w.BeginArray(), w.Key("a"); }},
      {"two keys", [](Writer& w) { w.BeginObject(), w.Key("a"), w.Key("b"); }},
      {"end after key", [](Writer& w) { w.BeginObject(), w.Key("a"), w.EndObject(); }},
      {"mismatched end", [](Writer& w) { w.BeginObject(), w.EndArray(); }},
      {"end without begin", [](Writer& w) { w.EndArray(); }},
      {"second top-level value", [](Writer& w) { w.Int(1), w.Int(2); }},
      {"unclosed", [](Writer& w) { w.BeginArray(); }},
      {"nothing written", [](Writer&) {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Runs the statement in a child process and matches its standard error, so the abort does not
    // end the test program and a crash without this message does not count.
    EXPECT_DEATH(
        {
          Writer w;
          c.write(w);
          (void)std::move(w).Finish();
        },
        "json writer misuse");
  }
}

}  // namespace
}  // namespace platform::json
