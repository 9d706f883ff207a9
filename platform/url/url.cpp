#include "platform/url/url.h"

#include <algorithm>

#include "platform/format.h"

namespace platform::url {

namespace {

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool IsUnreserved(unsigned char c) { return IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

template <typename Keep>
std::string Escape(std::string_view text, bool space_as_plus, Keep keep) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out += ch;
    } else if (space_as_plus && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// The first malformed % escape in `text` as an error, or none. The error
// shows the bad escape, cut short where the text ends.
Error CheckEscapes(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) {
      return Error::New("invalid URL escape " + Quote(text.substr(i, 3)));
    }
    i += 2;
  }
  return Error();
}

// Splits "scheme:rest"; an empty scheme when `text` does not start with one.
Result<std::string_view> SplitScheme(std::string_view text, std::string_view& rest) {
  rest = text;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::string_view();
      continue;
    }
    if (c == ':') {
      if (i == 0) return Error::New("missing protocol scheme");
      rest = text.substr(i + 1);
      return text.substr(0, i);
    }
    return std::string_view();
  }
  return std::string_view();
}

bool ValidPort(std::string_view colon_port) {
  if (colon_port.empty()) return true;
  if (colon_port[0] != ':') return false;
  return std::all_of(colon_port.begin() + 1, colon_port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Characters a host may hold besides letters, digits and % escapes
// (sub-delims, ':' for the port, brackets for IPv6); bytes above 0x7F are
// left to the resolver.
bool ValidHostByte(unsigned char c) {
  static constexpr std::string_view kExtra = "-_.~!$&'()*+,;=:[]<>\"";
  return c >= 0x80 || IsAlnum(c) || kExtra.find(static_cast<char>(c)) != std::string_view::npos;
}

Error CheckHost(std::string_view host) {
  std::string_view port;
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return Error::New("missing ']' in host");
    port = host.substr(close + 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
  }
  if (!ValidPort(port)) return Error::New("invalid port " + Quote(port) + " after host");
  for (size_t i = 0; i < host.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(host[i]);
    if (c == '%') continue;
    if (!ValidHostByte(c)) return Error::New("invalid character " + Quote(host.substr(i, 1)) + " in host name");
  }
  return CheckEscapes(host);
}

bool ValidUserinfo(std::string_view userinfo) {
  static constexpr std::string_view kExtra = "-._:~!$&'()*+,;=%@";
  return std::all_of(userinfo.begin(), userinfo.end(), [](char c) {
    return IsAlnum(static_cast<unsigned char>(c)) || kExtra.find(c) != std::string_view::npos;
  });
}

Result<URL> ParseReference(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return Error::New("net/url: invalid control character in URL");
    }
  }
  URL u;
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  Result<std::string_view> scheme = SplitScheme(rest, rest);
  if (!scheme.ok()) return scheme.err();
  u.scheme = *scheme;
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (size_t question = rest.find('?'); question != std::string_view::npos) {
    u.raw_query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  if (u.scheme.empty() && !rest.starts_with('/')) {
    // "cache_object:foo/bar" is a malformed scheme, not a relative path.
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Error::New("first path segment in URL cannot contain colon");
    }
  }
  // "//" starts an authority, also without a scheme ("//host/path");
  // "///x" is a path.
  if (rest.starts_with("//") && (!u.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    std::string_view host = authority;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo)) return Error::New("net/url: invalid userinfo");
      u.userinfo = userinfo;
      host = authority.substr(at + 1);
    }
    if (Error err = CheckHost(host)) return err;
    u.host = host;
  }
  u.path = rest;
  for (const std::string* part : {&u.path, &u.raw_query, &u.fragment}) {
    if (Error err = CheckEscapes(*part)) return err;
  }
  return u;
}

}  // namespace

std::string PathEscape(std::string_view text) {
  return Escape(text, false, [](unsigned char c) {
    return IsUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
  });
}

std::string QueryEscape(std::string_view text) { return Escape(text, true, IsUnreserved); }

Result<std::string> QueryUnescape(std::string_view text) {
  if (Error err = CheckEscapes(text)) return err;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      out += static_cast<char>(HexValue(text[i + 1]) << 4 | HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

Result<Values> Values::Parse(std::string_view raw_query) {
  Values values;
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view piece = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    // A ';' once separated parameters too; reading it either way would let
    // two parsers of one URL disagree, so it is refused.
    if (piece.find(';') != std::string_view::npos) return Error::New("invalid semicolon separator in query");
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    Result<std::string> key = QueryUnescape(piece.substr(0, eq));
    if (!key.ok()) return key.err();
    std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    Result<std::string> value = QueryUnescape(raw_value);
    if (!value.ok()) return value.err();
    values.Add(std::move(key).value(), std::move(value).value());
  }
  return values;
}

std::string Values::Get(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (k == key) return v;
  }
  return "";
}

void Values::Set(std::string_view key, std::string value) {
  auto first = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == key; });
  if (first == entries_.end()) {
    entries_.emplace_back(std::string(key), std::move(value));
    return;
  }
  first->second = std::move(value);
  entries_.erase(std::remove_if(first + 1, entries_.end(), [&](const auto& e) { return e.first == key; }),
                 entries_.end());
}

void Values::Add(std::string key, std::string value) { entries_.emplace_back(std::move(key), std::move(value)); }

std::string Values::Encode() const {
  std::vector<const std::pair<std::string, std::string>*> sorted;
  sorted.reserve(entries_.size());
  for (const auto& e : entries_) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out;
  for (const auto* e : sorted) {
    if (!out.empty()) out += '&';
    out += QueryEscape(e->first);
    out += '=';
    out += QueryEscape(e->second);
  }
  return out;
}

Result<URL> URL::Parse(std::string_view text) {
  Result<URL> u = ParseReference(text);
  if (!u.ok()) return Wrap(u.err(), "parse " + Quote(text));
  return u;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  bool has_authority = !host.empty() || !userinfo.empty();
  if (!scheme.empty() && !has_authority && !path.empty() && !path.starts_with('/')) {
    // "mailto:someone@example.com": a rootless path right after the scheme.
    out += path;
  } else {
    if (has_authority || (!scheme.empty() && !path.empty())) {
      out += "//";
      if (!userinfo.empty()) out += userinfo + "@";
      out += host;
    }
    if (has_authority && !path.empty() && !path.starts_with('/')) out += '/';
    out += path;
  }
  if (!raw_query.empty()) out += "?" + raw_query;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

URL URL::JoinPath(std::initializer_list<std::string_view> segments) const {
  URL joined = *this;
  std::string& p = joined.path;
  for (std::string_view segment : segments) {
    if (segment.empty()) continue;
    while (!p.empty() && p.back() == '/') p.pop_back();
    while (segment.starts_with('/')) segment.remove_prefix(1);
    // A relative path stays relative; below a host the path is rooted.
    if (!p.empty() || !joined.host.empty() || path.starts_with('/')) p += '/';
    p += segment;
  }
  return joined;
}

}  // namespace platform::url
