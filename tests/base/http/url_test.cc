#include "base/http/url.h"

#include <gtest/gtest.h>

#include "base/http/header.h"

namespace hollin::http {
namespace {

TEST(URL, ParseAndPrint) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    const char* path;
    const char* query;
    const char* fragment;
    const char* out;  // nullptr: same as in
  };
  std::vector<Case> cases = {
      {"http://www.example.com/", "http", "www.example.com", "/", "", "", nullptr},
      {"https://user:pa%20ss@h.example:8443/p/a%2Fb?x=1&y=%20#frag%20x", "https", "h.example:8443", "/p/a/b",
       "x=1&y=%20", "frag x", nullptr},
      {"http://[::1]:80/x", "http", "[::1]:80", "/x", "", "", nullptr},
      {"http://[fe80::1%25eth0]/", "http", "[fe80::1%eth0]", "/", "", "", nullptr},
      {"/just/a/path?q", "", "", "/just/a/path", "q", "", nullptr},
      {"mailto:someone@example.com", "mailto", "", "", "", "", nullptr},
      {"HTTP://Example.com", "http", "Example.com", "", "", "", "http://Example.com"},
      {"http://h/a b", "http", "h", "/a b", "", "", "http://h/a%20b"},
      {"http://h/?", "http", "h", "/", "", "", nullptr},
      {"//host.only/p", "", "host.only", "/p", "", "", nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = URL::Parse(c.in);
    ASSERT_TRUE(u.ok()) << u.err().Message();
    EXPECT_EQ(u->Scheme, c.scheme);
    EXPECT_EQ(u->Host, c.host);
    EXPECT_EQ(u->Path, c.path);
    EXPECT_EQ(u->RawQuery, c.query);
    EXPECT_EQ(u->Fragment, c.fragment);
    EXPECT_EQ(u->String(), c.out ? c.out : c.in);
  }
  auto u = URL::Parse("https://user:secret@h.example:8443/p?q=1");
  EXPECT_EQ(u->Hostname(), "h.example");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->RequestURI(), "/p?q=1");
  EXPECT_EQ(u->User->username, "user");
  EXPECT_EQ(u->User->password, "secret");
  EXPECT_EQ(u->Redacted(), "https://user:xxxxx@h.example:8443/p?q=1");
  EXPECT_EQ(URL::Parse("http://[::1]:8080")->Hostname(), "::1");
  EXPECT_EQ(URL::Parse("http://h")->RequestURI(), "/");
}

// A path that starts with "//" and has no authority before it must not print as one.
TEST(URL, PathLookingLikeAuthorityRoundTrips) {
  struct Case {
    const char* in;
    const char* out;
    const char* reparsedPath;  // with the "." segment, which resolving removes
  };
  std::vector<Case> cases = {
      {"/%2fevil.example/x}", "/.//evil.example/x%7D", "/.//evil.example/x}"},
      {"/%2F/x y", "/.///x%20y", "/.///x y"},
      {"/%2f%2fa", "/%2f%2fa", "///a"},              // kept as written: no "//" to mistake
      {"mailto:/%2fx", "mailto:///%2fx", "//x"},  // an empty authority is written before it
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = URL::Parse(c.in);
    ASSERT_TRUE(u.ok()) << u.err().Message();
    EXPECT_EQ(u->String(), c.out);
    auto again = URL::Parse(u->String());
    ASSERT_TRUE(again.ok()) << again.err().Message();
    EXPECT_EQ(again->Host, "");
    EXPECT_EQ(again->Path, c.reparsedPath);
  }
  URL bare;
  bare.Path = "//a";
  EXPECT_EQ(bare.String(), "/.//a");
  URL withHost;
  withHost.Scheme = "http";
  withHost.Host = "h.example";
  withHost.Path = "//x";
  EXPECT_EQ(withHost.String(), "http://h.example//x");
}

TEST(URL, ParseErrors) {
  struct Case {
    const char* in;
    const char* err;
  };
  std::vector<Case> cases = {
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"http://h:port/", "parse \"http://h:port/\": invalid port \":port\" after host"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"a:b/c:d", nullptr},
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/\x7f", "parse \"http://h/\x7f\": net/url: invalid control character in URL"},
  };
  for (auto& c : cases) {
    auto u = URL::Parse(c.in);
    if (!c.err) {
      EXPECT_TRUE(u.ok()) << c.in;
      continue;
    }
    ASSERT_FALSE(u.ok()) << c.in;
    EXPECT_EQ(u.err().Message(), c.err);
  }
  EXPECT_FALSE(URL::ParseRequestURI("relative/path").ok());
  EXPECT_EQ(URL::ParseRequestURI("/a?b#c")->RawQuery, "b#c");
}

TEST(URL, ResolveReference) {
  auto base = *URL::Parse("http://a/b/c/d;p?q");
  struct Case {
    const char* ref;
    const char* want;
  };
  // RFC 3986, section 5.4.
  std::vector<Case> cases = {
      {"g", "http://a/b/c/g"},         {"./g", "http://a/b/c/g"},       {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},            {"//g", "http://g"},             {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},     {"#s", "http://a/b/c/d;p?q#s"},  {"g#s", "http://a/b/c/g#s"},
      {"..", "http://a/b/"},           {"../g", "http://a/b/g"},        {"../..", "http://a/"},
      {"../../g", "http://a/g"},       {"../../../g", "http://a/g"},    {"g;x=1/../y", "http://a/b/c/y"},
      {"https://other/x", "https://other/x"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(base.ResolveReference(*URL::Parse(c.ref)).String(), c.want) << c.ref;
  }
}

TEST(URL, QueryValuesAndEscaping) {
  auto v = ParseQuery("a=1&b=x+y&a=2&c=%26&empty=");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->Get("b"), "x y");
  EXPECT_EQ(v->All("a")->size(), 2u);
  EXPECT_EQ(v->Get("c"), "&");
  EXPECT_TRUE(v->Has("empty"));
  EXPECT_EQ(v->Encode(), "a=1&a=2&b=x+y&c=%26&empty=");
  EXPECT_FALSE(ParseQuery("a=1;b=2").ok());
  EXPECT_EQ(QueryEscape("a b/c?d"), "a+b%2Fc%3Fd");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(*QueryUnescape("a+b%20c"), "a b c");
  EXPECT_FALSE(QueryUnescape("%g1").ok());
}

TEST(Header, CanonicalKeysAndTokens) {
  struct Case {
    const char* in;
    const char* want;
  };
  std::vector<Case> cases = {
      {"content-type", "Content-Type"}, {"CONTENT-LENGTH", "Content-Length"}, {"x-forwarded-for", "X-Forwarded-For"},
      {"www-authenticate", "Www-Authenticate"}, {"bad key", "bad key"}, {"cv-lb", "Cv-Lb"},
      {"Corvane-User-Profile-Pic", "Corvane-User-Profile-Pic"}, {"Corvane-user-Login", "Corvane-User-Login"},
      {"x-1a", "X-1a"}, {"-x", "-X"}, {"", ""}, {"Ba\xc3\xa9", "Ba\xc3\xa9"},
  };
  for (auto& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.want);
  Header h;
  h.Add("connection", "keep-alive, Upgrade");
  h.Add("Connection", "close");
  EXPECT_EQ(h.Get("CONNECTION"), "keep-alive, Upgrade");
  EXPECT_TRUE(HeaderValuesContainToken(h.Values("Connection"), "upgrade"));
  EXPECT_TRUE(HeaderValuesContainToken(h.Values("Connection"), "close"));
  EXPECT_FALSE(HeaderValuesContainToken(h.Values("Connection"), "keep"));
  h.Del("connection");
  EXPECT_FALSE(h.Has("Connection"));
  EXPECT_EQ(FormatHTTPDate(Time::Unix(1136214245, 0)), "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(StatusText(503), "Service Unavailable");
}

}  // namespace
}  // namespace hollin::http
