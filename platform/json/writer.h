#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform::json {

// Writes a JSON document in the one byte form every document of ours has:
//  - compact (indent 0), or indented by `indent` spaces per level with the
//    opening bracket ending its line, one member per line, ": " after keys,
//    and empty objects and arrays written as {} and [];
//  - members in the order they are written;
//  - in strings: \" \\ \b \f \n \r \t, \u00XX for other control bytes,
//    \u003c \u003e \u0026 for < > &, \u2028 and \u2029 for those two
//    characters, and \ufffd in place of each byte that is not valid UTF-8;
//  - numbers in their shortest round-trip form: plain digits for
//    1e-6 <= |x| < 1e21 (and 0), exponent form otherwise ("1e-7", "1e+21");
//    NaN and infinities are an encoding error.
// Calls must nest correctly; a misuse is a programming error and aborts.
class Writer {
 public:
  explicit Writer(int indent = 0) : indent_(indent) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // Inside an object: the key of the next value.
  void Key(std::string_view key);

  void String(std::string_view value);
  void Int(int64_t value);
  void Double(double value);
  void Bool(bool value);
  void Null();

  // The document, or the first encoding error ("json: unsupported value: NaN").
  Result<std::string> Finish() &&;

 private:
  void BeforeValue();
  void Open(char bracket);
  void Close(char bracket);
  void Newline(size_t depth);

  struct Level {
    bool is_object;
    size_t count = 0;
    bool key_pending = false;
  };

  int indent_;
  std::string out_;
  std::vector<Level> stack_;
  Error err_;
};

// The JSON string literal of `text`, quotes included, escaped as above.
std::string QuoteString(std::string_view text);

// The JSON form of a finite number as above; an error for NaN or infinity.
Result<std::string> FormatNumber(double value);

}  // namespace platform::json
