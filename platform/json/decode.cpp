#include "platform/json/decode.h"

#include <limits>
#include <optional>
#include <string>

#include "platform/format.h"

namespace platform::json {

namespace {

using nlohmann::json;

// Where the nesting of arrays and objects (outside strings) first goes
// deeper than `max_depth`, or npos.
size_t TooDeepAt(std::string_view text, size_t max_depth) {
  Nesting nesting;
  for (size_t i = 0; i < text.size(); ++i) {
    if (nesting.Feed(text[i]) > 0 && nesting.depth() > max_depth) return i;
  }
  return std::string_view::npos;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape "\uXXXX" at `pos`, or -1 when there is none.
int EscapedUnit(std::string_view text, size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
  int unit = 0;
  for (size_t i = pos + 2; i < pos + 6; ++i) {
    int v = HexValue(text[i]);
    if (v < 0) return -1;
    unit = unit * 16 + v;
  }
  return unit;
}

// `text` with every byte that starts no valid UTF-8 sequence replaced by
// U+FFFD, and every "\u" escape of a surrogate that is not half of a pair
// replaced by "\ufffd": the form our encoder writes such text in. None
// when there was nothing to replace, which is the usual case.
std::optional<std::string> RepairText(std::string_view text) {
  std::optional<std::string> out;
  size_t copied = 0;  // text[0, copied) is in *out, once there is one.
  auto substitute = [&](size_t pos, size_t len, std::string_view with) {
    if (!out) out.emplace();
    out->append(text.substr(copied, pos - copied)).append(with);
    copied = pos + len;
  };
  bool in_string = false;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      const size_t len = Utf8SequenceLength(text, i);
      if (len == 0) substitute(i, 1, "\xef\xbf\xbd");
      i += len == 0 ? 1 : len;
    } else if (!in_string || c != '\\') {
      if (c == '"') in_string = !in_string;
      ++i;
    } else {
      const int unit = EscapedUnit(text, i);
      if (unit < 0xD800 || unit > 0xDFFF) {
        i += 2;  // Any other escape: its second character cannot end the string.
        continue;
      }
      const int next = unit <= 0xDBFF ? EscapedUnit(text, i + 6) : -1;
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 12;  // A whole pair.
        continue;
      }
      substitute(i, 6, "\\ufffd");
      i += 6;
    }
  }
  if (out) out->append(text.substr(copied));
  return out;
}

// The part of a parser message after "syntax error while parsing X - ",
// without the "; last read: '...'" echo of the input: the offset already
// says where, and the echo may hold raw bytes that are not valid UTF-8.
std::string ParseErrorDetail(const std::string& what) {
  std::string detail = what;
  if (size_t dash = detail.find(" - "); dash != std::string::npos) detail.erase(0, dash + 3);
  if (size_t read = detail.find("; last read: '"); read != std::string::npos) {
    size_t expected = detail.rfind("; expected ");
    if (expected != std::string::npos && expected > read) {
      detail.erase(read, expected - read);
    } else {
      detail.erase(read);
    }
  }
  return detail;
}

// "[json.exception.out_of_range.406] number overflow..." without the tag.
std::string ExceptionDetail(const std::string& what) {
  if (what.starts_with("[json.exception.")) {
    if (size_t end = what.find("] "); end != std::string::npos) return what.substr(end + 2);
  }
  return what;
}

std::string WithPath(std::string_view path, const std::string& message) {
  if (path.empty()) return message;
  return std::string(path) + ": " + message;
}

Error TypeError(std::string_view path, const char* want, const json& got) {
  return Error::New(WithPath(path, std::string("expected ") + want + ", got " + got.type_name()));
}

// The member to read, or nullptr when it is missing or null.
const json* Present(const json& object, std::string_view key) {
  const json* value = Member(object, key);
  return value == nullptr || value->is_null() ? nullptr : value;
}

}  // namespace

int Nesting::Feed(char c) {
  if (in_string_) {
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      in_string_ = false;
    }
    return 0;
  }
  if (c == '"') {
    in_string_ = true;
  } else if (c == '[' || c == '{') {
    ++depth_;
    return 1;
  } else if ((c == ']' || c == '}') && depth_ > 0) {
    --depth_;
    return -1;
  }
  return 0;
}

Result<json> Parse(std::string_view text, size_t max_depth) {
  // One bad character must not cost the whole document.
  const std::optional<std::string> repaired = RepairText(text);
  if (repaired) text = *repaired;
  // A document nested too deeply is refused before it is built: only the
  // part before the first level too deep is parsed, so a syntax error
  // there is still reported as such. (The parser keeps its state on the
  // heap and does not recurse; a parser callback would do the same job but
  // costs time quadratic in the length of an array of objects.)
  const size_t deep = TooDeepAt(text, max_depth);
  const std::string_view part = deep == std::string_view::npos ? text : text.substr(0, deep);
  const Error too_deep = Error::New("exceeded max depth");
  try {
    json doc = json::parse(part.begin(), part.end());
    if (deep != std::string_view::npos) return too_deep;
    return doc;
  } catch (const json::parse_error& e) {
    // The lexer counts the end of input as one more byte read.
    if (e.byte > part.size()) {
      if (deep != std::string_view::npos) return too_deep;
      return Error::New("unexpected end of JSON input");
    }
    return Error::New("syntax error at offset " + std::to_string(e.byte - 1) + ": " + ParseErrorDetail(e.what()));
  } catch (const json::exception& e) {
    return Error::New(ExceptionDetail(e.what()));
  }
}

const json* Member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  if (auto it = object.find(key); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

Error ReadString(const json& object, std::string_view key, std::string_view path, std::string& out) {
  const json* value = Present(object, key);
  if (value == nullptr) return Error();
  if (!value->is_string()) return TypeError(path, "string", *value);
  out = value->get_ref<const std::string&>();
  return Error();
}

Error ReadInt(const json& object, std::string_view key, std::string_view path, int64_t& out) {
  const json* value = Present(object, key);
  if (value == nullptr) return Error();
  if (!value->is_number_integer()) return TypeError(path, "integer", *value);
  if (value->is_number_unsigned() &&
      value->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Error::New(WithPath(path, "integer out of range"));
  }
  out = value->get<int64_t>();
  return Error();
}

Error ReadDouble(const json& object, std::string_view key, std::string_view path, double& out) {
  const json* value = Present(object, key);
  if (value == nullptr) return Error();
  if (!value->is_number()) return TypeError(path, "number", *value);
  out = value->get<double>();
  return Error();
}

Error ReadBool(const json& object, std::string_view key, std::string_view path, bool& out) {
  const json* value = Present(object, key);
  if (value == nullptr) return Error();
  if (!value->is_boolean()) return TypeError(path, "boolean", *value);
  out = value->get<bool>();
  return Error();
}

Error ExpectObject(const json& value, std::string_view path, bool* is_null) {
  if (is_null != nullptr) *is_null = value.is_null();
  if (value.is_null() || value.is_object()) return Error();
  return TypeError(path, "object", value);
}

}  // namespace platform::json
