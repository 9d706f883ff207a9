/*
 * Checks the formatting and parsing functions against expected results, at the edges where their
 * branches change. In the table tests each row runs under SCOPED_TRACE, so a failure names the row
 * it came from. The portable floating-point functions are instead compared with the standard
 * library's own, so that test needs a library that has both forms.
 */
#include "platform/format.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(FormatDurationTest, Table) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  };
  // The last row has no positive counterpart in int64_t, so it fails if the magnitude is taken
  // with a signed negation. The 61001ms row checks that zeros after the point survive, and the 26h
  // row that hours do not roll over into days.
  const Case kCases[] = {
      {0ns, "0s"},           {1min, "1m0s"},          {5min, "5m0s"},      {90min, "1h30m0s"},
      {1500ms, "1.5s"},      {500ms, "500ms"},        {1200ns, "1.2µs"},   {3ns, "3ns"},
      {-2s, "-2s"},          {61001ms, "1m1.001s"},   {26h, "26h0m0s"},    {1ms + 500us, "1.5ms"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

TEST(QuoteTest, Table) {
  struct Case {
    std::string in;
    const char* want;
  };
  // The rows cover a named escape, a hex escape for control bytes, a valid two-byte character that
  // stays, and a byte that can start no sequence.
  const Case kCases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r", "\"\\n\\t\\r\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(EscapeControlTest, Table) {
  struct Case {
    std::string in;
    const char* want;
  };
  // The nul row passes its length because a string built from the pointer alone would end at the
  // zero byte. The csi literal is split since a hex escape takes in every hex digit that follows,
  // "31" included. C2 A0 lies just past the C1 range and stays, while a final C2 lacks its second
  // byte and is escaped.
  const Case kCases[] = {
      {"Berlin \"Mitte\" C:\\x", "Berlin \"Mitte\" C:\\x"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"csi\xc2\x9b" "31m nbsp\xc2\xa0", "csi\\u009b31m nbsp\xc2\xa0"},
      {"caf\xc3\xa9 \xe2\x86\x93", "caf\xc3\xa9 \xe2\x86\x93"},
      {"bad\xff\xc2", "bad\\xff\\xc2"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(EscapeControl(c.in), c.want);
  }
}

TEST(AbbreviateTest, CutsLongTextAtACharacterAndStatesItsSize) {
  // A size equal to the limit is not cut.
  EXPECT_EQ(Abbreviate("short", 5), "short");
  EXPECT_EQ(Abbreviate("longer text", 6), "longer... (11 bytes)");
  // "ü" is two bytes: a cut inside it moves back before it.
  EXPECT_EQ(Abbreviate("ab\xc3\xbc", 3), "ab... (4 bytes)");
  EXPECT_EQ(Abbreviate(std::string(1 << 20, 'x'), 200), std::string(200, 'x') + "... (1048576 bytes)");
}

TEST(FormatFloatTest, Table) {
  struct Case {
    double value;
    const char* want;
  };
  // 0.0001 and 1e-05, like 1e20 and 1e21, sit on either side of the switch to exponent form. The
  // last value has 17 shortest digits, followed by four zeros of padding.
  const Case kCases[] = {
      {35.6762, "35.6762"}, {-0.1276, "-0.1276"}, {90, "90"},         {0, "0"},
      {1e-05, "1e-05"},     {0.0001, "0.0001"},   {1e21, "1e+21"},     {1e20, "100000000000000000000"},
      {1.5e300, "1.5e+300"}, {123456789012345678901.0, "123456789012345680000"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatFloat(c.value), c.want);
  }
  EXPECT_EQ(FormatFloat(std::nan("")), "NaN");
  EXPECT_EQ(ShortestScientific(1.5e-7), "1.5e-07");
}

// The stand-ins for a C++ library without floating-point to_chars and
// from_chars (Debian 11's) write and read exactly as the library does.
TEST(PortableTest, FloatingPointFormsMatchTheLibrary) {
  // Among these are negative zero, the smallest subnormal, the smallest normal and the largest
  // double. 0.30000000000000004 needs all 17 digits, and 9007199254740993 is 2^53 + 1, which a
  // double rounds to its neighbour.
  for (double value : {0.0, -0.0, 1.0, 0.1, 1.0 / 3, 35.6762, -0.1276, 1e-5, 1.5e-7, 1e21, 1e20, 1.5e300,
                       123456789012345678901.0, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
                       9007199254740993.0, 0.30000000000000004}) {
    char buf[32];
    auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
    EXPECT_EQ(portable::ShortestScientific(value), std::string(buf, end)) << value;
  }
  for (std::string_view text : {"0", "-0", "1.5", "-1.5e-7", ".5", "5.", "1e", "1e+", "12abc", "1e400", "-1e400",
                                "1e-400", "4.9e-324", "inf", "-infinity", "nan", "+1", " 1", "0x10", "-0X1p3", "", "-", "--1",
                                "abc", "1,5", "179769313486231570000000000000000000000000000000000000000000000000000"
                                "00000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                                "00000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                                "00000000000000000000000000000000000000000000000000000000000000000000000000000000000"}) {
    // Both start at 42, so a failed read that still stored something would show up as a
    // difference.
    double want = 42, got = 42;
    const auto lib = std::from_chars(text.data(), text.data() + text.size(), want);
    const auto ours = portable::FromChars(text.data(), text.data() + text.size(), got);
    EXPECT_EQ(ours.ec, lib.ec) << text;
    // Offsets rather than pointers, so that a failure prints how many characters each side read.
    EXPECT_EQ(ours.ptr - text.data(), lib.ptr - text.data()) << text;
    // NaN compares unequal even to itself, so EXPECT_EQ would fail on a correct read.
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got)) << text;
    } else {
      // -0.0 == 0.0 holds, so a lost sign on zero is caught only by signbit.
      EXPECT_EQ(std::signbit(got), std::signbit(want)) << text;
      EXPECT_EQ(got, want) << text;
    }
  }
}

TEST(Utf8Test, RejectsOverlongSurrogatesAndTruncation) {
  EXPECT_EQ(Utf8SequenceLength("\xe2\x80\xa8", 0), 3u);
  EXPECT_EQ(Utf8SequenceLength("\xf0\x9f\x98\x80", 0), 4u);
  EXPECT_EQ(Utf8SequenceLength("\xc0\xaf", 0), 0u);          // Overlong.
  EXPECT_EQ(Utf8SequenceLength("\xed\xa0\x80", 0), 0u);      // Surrogate.
  EXPECT_EQ(Utf8SequenceLength("\xf4\x90\x80\x80", 0), 0u);  // Above U+10FFFF.
  // The string_view made from the literal leaves out its terminating zero, so the third byte is
  // past the end.
  EXPECT_EQ(Utf8SequenceLength("\xe2\x80", 0), 0u);          // Truncated.
}

TEST(TextTest, TrimAndFold) {
  EXPECT_EQ(TrimSpace("  oops\n"), "oops");
  // Text that is all white space takes the early return in TrimSpace.
  EXPECT_EQ(TrimSpace(" \t\r\n"), "");
  EXPECT_TRUE(EqualFold("Schedule", "sCHEDULE"));
  EXPECT_FALSE(EqualFold("schedule", "schedules"));
}

TEST(ParseIntTest, SignedDecimalOrWhyNot) {
  struct Case {
    const char* text;
    int64_t want;
    // Null when the parse must succeed; otherwise the error the result must match under Is, and
    // `want` is not looked at.
    const Error* err;
  };
  // Both ends of the 64-bit range are tested together with the first value beyond each, since the
  // limit differs by one between the signs.
  const Case kCases[] = {
      {"0", 0, nullptr},
      {"+17", 17, nullptr},
      {"-17", -17, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"9223372036854775808", 0, &ErrRange},
      {"-9223372036854775809", 0, &ErrRange},
      // The range error comes as soon as the digits so far do not fit.
      {"99999999999999999999x", 0, &ErrRange},
      {"", 0, &ErrSyntax},
      {"-", 0, &ErrSyntax},
      {"+-1", 0, &ErrSyntax},
      {" 1", 0, &ErrSyntax},
      {"1.5", 0, &ErrSyntax},
      {"12x", 0, &ErrSyntax},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseInt(c.text);
    if (c.err == nullptr) {
      // ASSERT rather than EXPECT: it leaves the test before *got is read from a failed result.
      ASSERT_TRUE(got.ok()) << got.err().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(Is(got.err(), *c.err)) << got.err().Message();
    }
  }
}

}  // namespace
}  // namespace platform
