#include "platform/json/decode.h"

#include <limits>

#include "platform/format.h"

namespace platform::json {

namespace {

using nlohmann::json;

// Thrown from the parser callback to stop at the first level too deep; it
// never leaves Parse.
struct TooDeep {};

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

Result<json> Parse(std::string_view text, size_t max_depth) {
  // The callback sees each container's depth as it opens, so a deep
  // document is refused before it is built; the parser itself keeps its
  // state on the heap and does not recurse.
  json::parser_callback_t check_depth = [max_depth](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        static_cast<size_t>(depth) >= max_depth) {
      throw TooDeep{};
    }
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), check_depth);
  } catch (const TooDeep&) {
    return Error::New("exceeded max depth");
  } catch (const json::parse_error& e) {
    // The lexer counts the end of input as one more byte read.
    if (e.byte > text.size()) return Error::New("unexpected end of JSON input");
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
