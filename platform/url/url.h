#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform::url {

// Escapes `text` as one URL path segment: ASCII letters, digits and
// - _ . ~ $ & + : = @ stay; every other byte becomes %XX (upper-case hex).
std::string PathEscape(std::string_view text);

// Escapes `text` for a query key or value: letters, digits and - _ . ~ stay,
// a space becomes +, every other byte %XX.
std::string QueryEscape(std::string_view text);

// Reverses QueryEscape (+ is a space); an error for a malformed % escape.
Result<std::string> QueryUnescape(std::string_view text);

// Query parameters in the order they were parsed or added.
class Values {
 public:
  // Parses a raw query "a=1&b=2". Malformed escapes are an error.
  static Result<Values> Parse(std::string_view raw_query);

  // The first value of `key`, or "".
  std::string Get(std::string_view key) const;
  // Replaces every value of `key` with `value`.
  void Set(std::string_view key, std::string value);
  void Add(std::string key, std::string value);
  // "a=1&b=2", keys sorted, each key's values in order, all escaped.
  std::string Encode() const;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// A parsed absolute or relative URL, "scheme://userinfo@host/path?query#fragment".
// Path, query and fragment are kept as written (still escaped).
struct URL {
  std::string scheme;     // Lower case, without "://".
  std::string userinfo;   // Without the trailing "@".
  std::string host;       // Host and optional ":port"; IPv6 in brackets.
  std::string path;       // Raw, as written ("/a%20b").
  std::string raw_query;  // Without "?".
  std::string fragment;   // Without "#".

  // Parses `text`. Errors look like `parse "<text>": <reason>`, e.g. for
  // control characters, a bad % escape or a missing scheme before "://".
  static Result<URL> Parse(std::string_view text);

  // The URL written back: scheme://userinfo@host + path + ?query + #fragment,
  // leaving out empty parts.
  std::string String() const;

  // This URL with `segments` appended to the path, one "/" between parts;
  // the segments are taken as written (escape them with PathEscape first).
  URL JoinPath(std::initializer_list<std::string_view> segments) const;
};

}  // namespace platform::url
