/*
 * Checks JSON decoding through tables of small documents, comparing results and error messages
 * character for character, so rewording a message breaks a test. The parse tests call `Parse`
 * directly to see its errors; the member, reader and object tests get their document from
 * `MustParse` and then exercise one lookup or check on it. The tests share no state: each loop
 * pass builds its own document and output variables. SCOPED_TRACE puts the current case into a
 * failure report, since the table loops run many cases through the same assertions.
 */
#include "platform/json/decode.h"

#include <gtest/gtest.h>

#include <chrono>

namespace platform::json {
namespace {

// Uses EXPECT rather than ASSERT because gtest's fatal assertions need a void function. After a
// failed parse the test is marked failed but carries on with a null document.
nlohmann::json MustParse(std::string_view text) {
  Result<nlohmann::json> doc = Parse(text);
  EXPECT_TRUE(doc.ok()) << doc.err().Message();
  return doc.ok() ? *doc : nlohmann::json();
}

TEST(ParseTest, Errors) {
  struct Case {
    std::string_view in;
    const char* want_error;
  };
  // The "unexpected end" rows rest on the lexer counting the end of input as a byte: "tru" has 3
  // bytes, the error comes at byte 4, and 4 > 3 selects that message. In "[1 2]" the error is at
  // byte 4 of 5, reported as the zero-based offset 3. "1e400" is well formed but too large for a
  // double, so it takes the general exception branch and has no offset.
  const Case kCases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t ", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"[1 2]", "syntax error at offset 3: unexpected number literal; expected ']'"},
      {"{\"a\"x}", "syntax error at offset 4: invalid literal; expected ':'"},
      {"{\"a\":1,}", "syntax error at offset 7: unexpected '}'; expected string literal"},
      {"{\"a\":1} x", "syntax error at offset 8: invalid literal; expected end of input"},
      {"\"a\tb\"", "syntax error at offset 2: invalid string: control character U+0009 (HT) must be escaped to "
                   "\\u0009 or \\t"},
      // A bad byte outside a string is still a syntax error; the input is
      // not echoed.
      {"[1]\xff", "syntax error at offset 3: invalid literal; expected end of input"},
      {"\"\xff", "unexpected end of JSON input"},
      {"1e400", "number overflow parsing '1e400'"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    Result<nlohmann::json> doc = Parse(c.in);
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.err().Message(), c.want_error);
  }
}

// One bad character never costs the document: it reads as U+FFFD, as our
// encoder would have written it.
TEST(ParseTest, InvalidTextReadsAsReplacementCharacter) {
  struct Case {
    std::string in;
    std::string want;  // The string value, UTF-8.
  };
  const std::string fffd = "\xef\xbf\xbd";
  const Case kCases[] = {
      {"\"x\xff\"", "x" + fffd},
      {"\"\xed\xa0\x80\"", fffd + fffd + fffd},  // An encoded surrogate: three bad bytes.
      {"\"\xc3\"", fffd},                          // A sequence cut short.
      {R"("\ud800")", fffd},
      {R"("a\uDC00b")", "a" + fffd + "b"},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\ud800\udc00")", fffd + "\xf0\x90\x80\x80"},
      {R"("\ud83d\ude00 ok")", "\xf0\x9f\x98\x80 ok"},  // A whole pair stays.
      {R"("\\ud800")", "\\ud800"},                      // An escaped backslash, no escape.
      {"\"caf\xc3\xa9\"", "caf\xc3\xa9"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    Result<nlohmann::json> doc = Parse(c.in);
    ASSERT_TRUE(doc.ok()) << doc.err().Message();
    EXPECT_EQ(doc->get<std::string>(), c.want);
  }
}

TEST(ParseTest, DepthLimit) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(Parse(nested(512)).ok());
  EXPECT_TRUE(Parse(nested(3), 3).ok());
  EXPECT_TRUE(Parse("[1, {\"a\": [2]}, [3]]", 3).ok());  // Siblings do not add up.

  struct Case {
    std::string in;
    size_t max_depth;
  };
  // The text is cut just before the first bracket that goes too deep, so the parser runs out of
  // input there and `Parse` reports the depth instead. With a limit of 0, "[]" is cut to nothing
  // and must still give the depth error, not the one for empty input.
  const Case kCases[] = {
      {nested(513), 512},
      {"[{\"a\":[]}]", 2},
      {"{\"a\":{\"b\":{}}}", 2},
      {"[]", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    Result<nlohmann::json> doc = Parse(c.in, c.max_depth);
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.err().Message(), "exceeded max depth");
  }
}

TEST(ParseTest, HostileNestingIsRefusedQuickly) {
  for (char open : {'[', '{'}) {
    SCOPED_TRACE(open);
    // '{' alone is a syntax error; "{"a": " per level nests objects.
    std::string text;
    // The object form is 5 bytes a level, 5,000,000 in all. The UTF-8 repair pass reads the whole
    // text before depth is checked, so the time limit below also requires that pass to stay
    // roughly linear.
    for (int i = 0; i < 1'000'000; ++i) text += open == '[' ? "[" : "{\"a\":";
    auto start = std::chrono::steady_clock::now();
    Result<nlohmann::json> doc = Parse(text);
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.err().Message(), "exceeded max depth");
    // The limit stops the parse at level 513, long before the end.
    EXPECT_LT(elapsed, std::chrono::seconds(1));
  }
}

TEST(ParseTest, Values) {
  nlohmann::json doc = MustParse(
      " {\"s\":\"\\u00e9\\ud83d\\ude00 é\",\"n\":-1.5e2,\"a\":[true,null],\"big\":18446744073709551615}\n");
  EXPECT_EQ(doc["s"], "é😀 é");
  EXPECT_EQ(doc["n"], -150.0);
  EXPECT_EQ(doc["a"], nlohmann::json::parse("[true,null]"));
  // 2^64 - 1 fits neither int64_t nor a double exactly, so this holds only while large integers
  // are kept as unsigned.
  EXPECT_EQ(doc["big"].get<uint64_t>(), UINT64_MAX);
}

TEST(MemberTest, ExactMatchFirstThenCaseInsensitive) {
  struct Case {
    const char* doc;
    const char* key;
    const char* want;  // nullptr: no member.
  };
  // Objects keep their keys sorted by byte, not in document order. "VERSION" sorts before
  // "Version" because 'E' (0x45) is less than 'e' (0x65), hence "a" wins though it is written
  // second.
  const Case kCases[] = {
      {R"({"version":"exact","Version":"folded"})", "version", "exact"},
      {R"({"Version":"folded","version":"exact"})", "version", "exact"},
      {R"({"VERSION":"upper"})", "version", "upper"},
      {R"({"Version":"b","VERSION":"a"})", "version", "a"},  // First in key order.
      {R"({"versions":"x"})", "version", nullptr},
      {R"({"vérsion":"x"})", "VéRSION", "x"},
      {R"({"vérsion":"x"})", "VÉRSION", nullptr},  // ASCII letters fold, nothing else.
      {R"(["version"])", "version", nullptr},
      {R"("version")", "version", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.doc) + " " + c.key);
    nlohmann::json doc = MustParse(c.doc);
    const nlohmann::json* got = Member(doc, c.key);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      // Fatal, because the next line dereferences the pointer.
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ReadTest, MissingAndNullLeaveTheFieldAlone) {
  // In the last document "V" matches "v" by case folding and is then found to be null, which must
  // count as missing too.
  for (const char* text : {R"({})", R"({"v":null})", R"({"V":null,"x":1})"}) {
    SCOPED_TRACE(text);
    nlohmann::json doc = MustParse(text);
    std::string s = "keep";
    int64_t i = 7;
    double d = 0.5;
    bool b = true;
    // An `Error` converts to true when it holds an error, so EXPECT_FALSE means the read
    // succeeded.
    EXPECT_FALSE(ReadString(doc, "v", "v", s));
    EXPECT_FALSE(ReadInt(doc, "v", "v", i));
    EXPECT_FALSE(ReadDouble(doc, "v", "v", d));
    EXPECT_FALSE(ReadBool(doc, "v", "v", b));
    EXPECT_EQ(s, "keep");
    EXPECT_EQ(i, 7);
    EXPECT_EQ(d, 0.5);
    EXPECT_EQ(b, true);
  }
}

TEST(ReadTest, MatchingTypes) {
  // "Name" is read below as "name", so the readers are seen to use the case-insensitive lookup.
  // The value of "max" is the largest int64_t, the last one the range check lets through.
  nlohmann::json doc = MustParse(
      R"({"Name":"x","count":-3,"max":9223372036854775807,"ratio":0.25,"whole":7,"on":false})");
  std::string name;
  int64_t count = 0, max = 0;
  double ratio = 0, whole = 0;
  // Starts as true so that reading false visibly changes it.
  bool on = true;
  EXPECT_FALSE(ReadString(doc, "name", "name", name));
  EXPECT_FALSE(ReadInt(doc, "count", "count", count));
  EXPECT_FALSE(ReadInt(doc, "max", "max", max));
  EXPECT_FALSE(ReadDouble(doc, "ratio", "ratio", ratio));
  EXPECT_FALSE(ReadDouble(doc, "whole", "whole", whole));  // An integer is a number too.
  EXPECT_FALSE(ReadBool(doc, "on", "on", on));
  EXPECT_EQ(name, "x");
  EXPECT_EQ(count, -3);
  EXPECT_EQ(max, INT64_MAX);
  EXPECT_EQ(ratio, 0.25);
  EXPECT_EQ(whole, 7.0);
  EXPECT_FALSE(on);
}

TEST(ReadTest, WrongTypeNamesPathAndBothTypes) {
  enum Kind { kString, kInt, kDouble, kBool };
  struct Case {
    const char* value;
    Kind kind;
    const char* path;
    const char* want_error;
  };
  // "1.0" is refused as an integer because the fraction makes it a floating-point value, whatever
  // its size. 9223372036854775808 is 2^63, one past the int64_t maximum. An empty path drops the
  // "path: " prefix.
  const Case kCases[] = {
      {"5", kString, "measure.schedule", "measure.schedule: expected string, got number"},
      {"{}", kString, "v", "v: expected string, got object"},
      {"[]", kString, "v", "v: expected string, got array"},
      {"true", kString, "v", "v: expected string, got boolean"},
      {"1.5", kInt, "count", "count: expected integer, got number"},
      {"1.0", kInt, "count", "count: expected integer, got number"},
      {"\"7\"", kInt, "count", "count: expected integer, got string"},
      {"9223372036854775808", kInt, "count", "count: integer out of range"},
      {"\"0.5\"", kDouble, "ratio", "ratio: expected number, got string"},
      {"\"true\"", kBool, "on", "on: expected boolean, got string"},
      {"1", kBool, "on", "on: expected boolean, got number"},
      {"1", kBool, "", "expected boolean, got number"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want_error);
    // The member is called "v" in every case; `path` only labels the message and plays no part in
    // the lookup.
    nlohmann::json doc = MustParse(std::string(R"({"v":)") + c.value + "}");
    std::string s = "keep";
    int64_t i = 7;
    double d = 0.5;
    bool b = true;
    Error err;
    switch (c.kind) {
      case kString: err = ReadString(doc, "v", c.path, s); break;
      case kInt: err = ReadInt(doc, "v", c.path, i); break;
      case kDouble: err = ReadDouble(doc, "v", c.path, d); break;
      case kBool: err = ReadBool(doc, "v", c.path, b); break;
    }
    EXPECT_EQ(err.Message(), c.want_error);
    // A reader assigns its output only after its checks pass, so a failed read keeps the caller's
    // earlier value.
    EXPECT_EQ(s, "keep");
    EXPECT_EQ(i, 7);
    EXPECT_EQ(d, 0.5);
    EXPECT_EQ(b, true);
  }
}

TEST(ExpectObjectTest, ObjectNullOrError) {
  struct Case {
    const char* value;
    const char* path;
    const char* want_error;  // "" for none.
    bool want_null;
  };
  const Case kCases[] = {
      {"{}", "inner", "", false},
      {"null", "inner", "", true},
      {"[1,2]", "", "expected object, got array", false},
      {"\"x\"", "inner", "inner: expected object, got string", false},
      {"0", "a.b", "a.b: expected object, got number", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    nlohmann::json doc = MustParse(c.value);
    // Starts as the opposite of the expected result, so the check fails unless `ExpectObject`
    // writes the flag, including when it returns an error.
    bool is_null = !c.want_null;
    EXPECT_EQ(ExpectObject(doc, c.path, &is_null).Message(), c.want_error);
    EXPECT_EQ(is_null, c.want_null);
    // The flag is optional: leaving it out must give the same result.
    EXPECT_EQ(ExpectObject(doc, c.path).Message(), c.want_error);
  }
}

}  // namespace
}  // namespace platform::json
