#include "platform/url/url.h"

#include <gtest/gtest.h>

namespace platform::url {
namespace {

TEST(EscapeTest, PathAndQuery) {
  struct Case {
    std::string_view in;
    const char* want_path;
    const char* want_query;
  };
  const Case kCases[] = {
      {"", "", ""},
      {"AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"},
      {"$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
      {"a b", "a%20b", "a+b"},
      {"/?#;,%", "%2F%3F%23%3B%2C%25", "%2F%3F%23%3B%2C%25"},
      {"!'()*[]", "%21%27%28%29%2A%5B%5D", "%21%27%28%29%2A%5B%5D"},
      {"é\xff", "%C3%A9%FF", "%C3%A9%FF"},
      {std::string_view("\x00\n\x7f", 3), "%00%0A%7F", "%00%0A%7F"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(PathEscape(c.in), c.want_path);
    EXPECT_EQ(QueryEscape(c.in), c.want_query);
    Result<std::string> back = QueryUnescape(QueryEscape(c.in));
    ASSERT_TRUE(back.ok()) << back.err().Message();
    EXPECT_EQ(*back, c.in);
  }
}

TEST(EscapeTest, QueryUnescape) {
  struct Case {
    const char* in;
    const char* want;
    const char* want_error;
  };
  const Case kCases[] = {
      {"a+b%20c", "a b c", ""},
      {"%2b%2B%e2%82%ac", "++€", ""},
      {"%25zz", "%zz", ""},
      {"%zz", "", "invalid URL escape \"%zz\""},
      {"ok%2", "", "invalid URL escape \"%2\""},
      {"ok%", "", "invalid URL escape \"%\""},
      {"%g0abc", "", "invalid URL escape \"%g0\""},
      {"%0g", "", "invalid URL escape \"%0g\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    Result<std::string> got = QueryUnescape(c.in);
    if (*c.want_error != '\0') {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.err().Message(), c.want_error);
    } else {
      ASSERT_TRUE(got.ok()) << got.err().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(ValuesTest, ParseAndEncode) {
  struct Case {
    const char* in;
    const char* want_encoded;
    const char* want_error;
  };
  const Case kCases[] = {
      {"", "", ""},
      {"b=2&a=1", "a=1&b=2", ""},
      // Values of one key keep their order while keys are sorted.
      {"z=3&a=x&z=1&a=w", "a=x&a=w&z=3&z=1", ""},
      {"&&a=1&&", "a=1", ""},
      {"flag&e=", "e=&flag=", ""},
      {"k=a=b", "k=a%3Db", ""},
      {"q=a+b%20c&%C3%A9=%e2%82%ac", "q=a+b+c&%C3%A9=%E2%82%AC", ""},  // Sorted by the key's bytes.
      {"a=1;b=2", "", "invalid semicolon separator in query"},
      {"a;=1", "", "invalid semicolon separator in query"},
      {"a=%zz", "", "invalid URL escape \"%zz\""},
      {"%4=1", "", "invalid URL escape \"%4\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    Result<Values> got = Values::Parse(c.in);
    if (*c.want_error != '\0') {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.err().Message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.err().Message();
    std::string encoded = got->Encode();
    EXPECT_EQ(encoded, c.want_encoded);
    Result<Values> again = Values::Parse(encoded);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->Encode(), encoded);
  }
}

TEST(ValuesTest, GetSetAdd) {
  Result<Values> v = Values::Parse("a=1&b=2&a=3&c=");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->Get("a"), "1");
  EXPECT_EQ(v->Get("c"), "");
  EXPECT_EQ(v->Get("missing"), "");
  v->Set("a", "new value");
  EXPECT_EQ(v->Get("a"), "new value");
  v->Set("d", "&=");
  v->Add("b", "4");
  EXPECT_EQ(v->Encode(), "a=new+value&b=2&b=4&c=&d=%26%3D");
}

// The parts joined by '|': scheme|userinfo|host|path|raw_query|fragment.
std::string Parts(const URL& u) {
  return u.scheme + "|" + u.userinfo + "|" + u.host + "|" + u.path + "|" + u.raw_query + "|" + u.fragment;
}

TEST(URLTest, ParseParts) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case kCases[] = {
      {"", "|||||"},
      {"HTTPS://user:p%40ss@Example.com:8443/a%20b/c?x=1&y=%2F#frag%20x",
       "https|user:p%40ss|Example.com:8443|/a%20b/c|x=1&y=%2F|frag%20x"},
      {"http://[::1]:80", "http||[::1]:80|||"},
      {"http://h?q", "http||h||q|"},
      {"http://a@b@h/", "http|a@b|h|/||"},
      {"svn+ssh.v-2://h", "svn+ssh.v-2||h|||"},
      {"file:///etc/hosts", "file|||/etc/hosts||"},
      {"//cdn.example/x", "||cdn.example|/x||"},
      {"///x", "|||///x||"},
      {"/api/v1?a=b?c#f#g", "|||/api/v1|a=b?c|f#g"},
      {"relative/x:y", "|||relative/x:y||"},
      {"./a:b", "|||./a:b||"},
      {"mailto:ops@example.com", "mailto|||ops@example.com||"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    Result<URL> got = URL::Parse(c.in);
    ASSERT_TRUE(got.ok()) << got.err().Message();
    EXPECT_EQ(Parts(*got), c.want);
  }
}

TEST(URLTest, ParseErrors) {
  struct Case {
    std::string_view in;
    const char* want_error;
  };
  const Case kCases[] = {
      {"http://h/a\nb", R"(parse "http://h/a\nb": net/url: invalid control character in URL)"},
      {"http://h/\x7f", R"(parse "http://h/\x7f": net/url: invalid control character in URL)"},
      {"http://h/#\t", R"(parse "http://h/#\t": net/url: invalid control character in URL)"},
      {"http://h/%zz/x", R"(parse "http://h/%zz/x": invalid URL escape "%zz")"},
      {"http://h/?a=%4", R"(parse "http://h/?a=%4": invalid URL escape "%4")"},
      {"http://h/#%", R"(parse "http://h/#%": invalid URL escape "%")"},
      {"://example.com", R"(parse "://example.com": missing protocol scheme)"},
      {":x", R"(parse ":x": missing protocol scheme)"},
      {"1http://x", R"(parse "1http://x": first path segment in URL cannot contain colon)"},
      {"a_b:c/d", R"(parse "a_b:c/d": first path segment in URL cannot contain colon)"},
      {"http://h:8x/", R"(parse "http://h:8x/": invalid port ":8x" after host)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"http://u{}@h/", R"(parse "http://u{}@h/": net/url: invalid userinfo)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    Result<URL> got = URL::Parse(c.in);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.err().Message(), c.want_error);
  }
}

TEST(URLTest, StringRoundTrip) {
  for (const char* text : {
           "",
           "http://h",
           "https://user:pw@example.com:8443/a%20b/c?x=1&y=%2F#frag",
           "http://[fe80::1%25eth0]:8080/",
           "http://h/?q",
           "http://h#top",
           "file:///etc/hosts",
           "//cdn.example/x",
           "/api/v1?a=b",
           "relative/path",
           "?only=query",
           "#only-fragment",
           "mailto:ops@example.com",
       }) {
    SCOPED_TRACE(text);
    Result<URL> u = URL::Parse(text);
    ASSERT_TRUE(u.ok()) << u.err().Message();
    EXPECT_EQ(u->String(), text);
  }
  // Normalised: scheme case, empty query and fragment markers.
  Result<URL> u = URL::Parse("HTTP://Host/p?#");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->String(), "http://Host/p");
  // A host with a rootless path written by hand still gets its slash.
  URL by_hand;
  by_hand.scheme = "http";
  by_hand.host = "h";
  by_hand.path = "x";
  EXPECT_EQ(by_hand.String(), "http://h/x");
}

TEST(URLTest, JoinPath) {
  struct Case {
    const char* base;
    std::initializer_list<std::string_view> segments;
    const char* want;
  };
  const Case kCases[] = {
      {"http://h", {"api", "v1"}, "http://h/api/v1"},
      {"http://h/", {"api"}, "http://h/api"},
      {"http://h/base/", {"/api/", "/v1"}, "http://h/base/api/v1"},
      {"http://h/base", {"dir/"}, "http://h/base/dir/"},
      {"http://h/base", {"a", "/"}, "http://h/base/a/"},
      {"http://h/base", {"", "a", ""}, "http://h/base/a"},
      {"http://h/base", {}, "http://h/base"},
      {"http://h/base?x=1#f", {"a%2Fb", ".."}, "http://h/base/a%2Fb/..?x=1#f"},  // Raw, not cleaned.
      {"/rooted", {"a"}, "/rooted/a"},
      {"relative", {"a"}, "relative/a"},
      {"", {"a", "b"}, "a/b"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.base);
    Result<URL> base = URL::Parse(c.base);
    ASSERT_TRUE(base.ok()) << base.err().Message();
    EXPECT_EQ(base->JoinPath(c.segments).String(), c.want);
  }
  EXPECT_EQ(URL::Parse("http://h/x")->JoinPath({PathEscape("a b/c")}).String(), "http://h/x/a%20b%2Fc");
}

}  // namespace
}  // namespace platform::url
