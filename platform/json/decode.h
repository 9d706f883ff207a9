#pragma once

// Helpers for decoding documents with nlohmann::json. Include this only from
// the .cpp files that decode: nlohmann is slow to compile.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::json {

// Follows the nesting of JSON text byte by byte, outside strings: for a
// cheap look at a document before, or instead of, parsing it whole.
class Nesting {
 public:
  // Takes the next byte: +1 when it opens an array or object, -1 when it
  // closes one (never below depth 0), else 0 (also inside strings).
  int Feed(char c);
  size_t depth() const { return depth_; }
  bool in_string() const { return in_string_; }

 private:
  size_t depth_ = 0;
  bool in_string_ = false, escaped_ = false;
};

// Parses `text` as one JSON value. Errors: "unexpected end of JSON input"
// for empty or truncated input, otherwise a message that names the byte
// offset of the fault ("syntax error at offset 4: ..."). Text is taken in the
// form our encoder writes: every byte that starts no valid UTF-8 sequence,
// and every "\uXXXX" escape of a surrogate that is not half of a pair,
// reads as U+FFFD. Nesting deeper than `max_depth` is an error
// ("exceeded max depth"), so hostile input cannot exhaust the stack.
Result<nlohmann::json> Parse(std::string_view text, size_t max_depth = 512);

// The member of `object` named `key`: an exact match first, otherwise the
// first member in key order whose name equals `key` ignoring ASCII letter
// case; nullptr when there is none or `object` is not an object.
const nlohmann::json* Member(const nlohmann::json& object, std::string_view key);

// Typed readers. A missing member or a null value leaves `out` unchanged and
// is no error; a value of another JSON type is an error naming the member
// path and both types: "speedtest.schedule: expected string, got number".
// `path` is the member's name in messages ("speedtest.schedule").
Error ReadString(const nlohmann::json& object, std::string_view key, std::string_view path, std::string& out);
Error ReadInt(const nlohmann::json& object, std::string_view key, std::string_view path, int64_t& out);
Error ReadDouble(const nlohmann::json& object, std::string_view key, std::string_view path, double& out);
Error ReadBool(const nlohmann::json& object, std::string_view key, std::string_view path, bool& out);

// Checks that `value` is an object (null is accepted as "nothing to read" and
// reported through `is_null`); otherwise an error naming `path`.
Error ExpectObject(const nlohmann::json& value, std::string_view path, bool* is_null = nullptr);

}  // namespace platform::json
