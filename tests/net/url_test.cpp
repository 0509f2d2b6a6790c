#include "net/url.h"

#include <gtest/gtest.h>

namespace kms::net {
namespace {

struct ParseCase {
  const char* in;
  const char* out;  // String()
  const char* scheme;
  const char* host;
  const char* path;
  const char* raw_query;
  const char* fragment;
};

TEST(URLParse, RoundTripsToStandardForm) {
  const ParseCase cases[] = {
      {"http://www.example.com", "http://www.example.com", "http", "www.example.com", "", "", ""},
      {"http://www.example.com/", "http://www.example.com/", "http", "www.example.com", "/", "", ""},
      // An escape that the standard form would not produce is kept as written.
      {"http://h/file%20one%26two", "http://h/file%20one%26two", "http", "h", "/file one&two", "", ""},
      {"http://h/a b", "http://h/a%20b", "http", "h", "/a b", "", ""},
      {"http://h/a%2Fb", "http://h/a%2Fb", "http", "h", "/a/b", "", ""},
      {"HTTP://Example.COM/P", "http://Example.COM/P", "http", "Example.COM", "/P", "", ""},
      {"http://h/?q=go+language&x=%3C", "http://h/?q=go+language&x=%3C", "http", "h", "/", "q=go+language&x=%3C", ""},
      {"http://h/a?", "http://h/a?", "http", "h", "/a", "", ""},
      {"http://h/#frag%20x", "http://h/#frag%20x", "http", "h", "/", "", "frag x"},
      {"http://h/#a%2fb", "http://h/#a%2fb", "http", "h", "/", "", "a/b"},
      {"http://[fe80::1%25en0]:8080/", "http://[fe80::1%25en0]:8080/", "http", "[fe80::1%en0]:8080", "/", "", ""},
      {"http://[::1]:80/x", "http://[::1]:80/x", "http", "[::1]:80", "/x", "", ""},
      {"mailto:user@example.com", "mailto:user@example.com", "mailto", "", "", "", ""},
      {"file:///etc/passwd", "file:///etc/passwd", "file", "", "/etc/passwd", "", ""},
      {"file:/etc", "file:/etc", "file", "", "/etc", "", ""},
      {"//foo/bar", "//foo/bar", "", "foo", "/bar", "", ""},
      {"/a/b?c=d#e", "/a/b?c=d#e", "", "", "/a/b", "c=d", "e"},
      {"a/b:c", "a/b:c", "", "", "a/b:c", "", ""},
      {"*", "*", "", "", "*", "", ""},
      {"https://h:443", "https://h:443", "https", "h:443", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = URL::Parse(c.in);
    ASSERT_TRUE(u.has_value()) << u.error().Text();
    EXPECT_EQ(u->String(), c.out);
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->raw_query, c.raw_query);
    EXPECT_EQ(u->fragment, c.fragment);
    // The standard form is a fixed point.
    auto again = URL::Parse(u->String());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->String(), u->String());
  }
}

TEST(URLParse, UserInformation) {
  auto u = URL::Parse("https://us%40er:p%3Ass@h.example/x");
  ASSERT_TRUE(u.has_value());
  EXPECT_TRUE(u->has_user);
  EXPECT_TRUE(u->has_password);
  EXPECT_EQ(u->user, "us@er");
  EXPECT_EQ(u->password, "p:ss");
  EXPECT_EQ(u->String(), "https://us%40er:p%3Ass@h.example/x");
  EXPECT_EQ(u->Redacted(), "https://us%40er:xxxxx@h.example/x");

  auto only = URL::Parse("http://name@h/");
  ASSERT_TRUE(only.has_value());
  EXPECT_TRUE(only->has_user);
  EXPECT_FALSE(only->has_password);
  EXPECT_EQ(only->String(), "http://name@h/");
}

TEST(URLParse, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://a b.com/", R"(parse "http://a b.com/": invalid character " " in host name)"},
      {"%zz", R"(parse "%zz": invalid URL escape "%zz")"},
      {"http://h/%4", R"(parse "http://h/%4": invalid URL escape "%4")"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"http://x:port/", R"(parse "http://x:port/": invalid port ":port" after host)"},
      {"1http://x", R"(parse "1http://x": first path segment in URL cannot contain colon)"},
      {"http://h/\n", R"(parse "http://h/\n": net/url: invalid control character in URL)"},
      {"http://a<b@h/", R"(parse "http://<skryto>@h/": net/url: invalid userinfo)"},
  };
  for (const auto& [in, want] : cases) {
    auto u = URL::Parse(in);
    ASSERT_FALSE(u.has_value()) << in;
    EXPECT_EQ(u.error().Text(), want);
  }
}

// A URL that does not parse is quoted in its error without its user
// information and secret query values; the rest still says what was wrong.
TEST(URLParse, ErrorsHideCredentials) {
  struct Case {
    const char* in;
    const char* secret;
    const char* want;
  };
  const Case cases[] = {
      {"https://user:pa55@kamvio.example:99x/", "pa55",
       R"(parse "https://<skryto>@kamvio.example:99x/": invalid port ":99x" after host)"},
      {"https://user:pa55@kamvio.example:99x", "pa55",
       R"(parse "https://<skryto>@kamvio.example:99x": invalid port ":99x" after host)"},
      {"//eva:pa55@h:x/p", "pa55", R"(parse "//<skryto>@h:x/p": invalid port ":x" after host)"},
      {"https://eva:pa%zz55@h/", "zz55", R"(parse "https://<skryto>@h/": net/url: invalid URL escape in userinfo)"},
      {"https://eva:p@s55@h x/", "s55", R"(parse "https://<skryto>@h x/": invalid character " " in host name)"},
      {"https://h:1x/files?key=K3y55&page=2", "K3y55",
       R"(parse "https://h:1x/files?key=%3Cskryto%3E&page=2": invalid port ":1x" after host)"},
      {"https://h:1x/f?page=2&access_token=t0k55;Sig=s1g55#frag", "55",
       R"(parse "https://h:1x/f?page=2&access_token=%3Cskryto%3E;Sig=%3Cskryto%3E#frag": invalid port ":1x" after host)"},
      {"https://h/%4?%74oken=t0k55", "t0k55", R"(parse "https://h/%4?%74oken=%3Cskryto%3E": invalid URL escape "%4")"},
      {"https://u:pw55@h/a#%zz", "pw55", R"(parse "https://<skryto>@h/a#%zz": invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = URL::Parse(c.in);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().Text().find(c.secret), std::string::npos) << u.error().Text();
    EXPECT_EQ(u.error().Text(), c.want);
  }
}

TEST(URL, HostnamePortAndRequestURI) {
  struct Case {
    const char* in;
    const char* hostname;
    const char* port;
    const char* request_uri;
  };
  const Case cases[] = {
      {"http://example.com", "example.com", "", "/"},
      {"http://example.com:8080/a%2Fb?q=1", "example.com", "8080", "/a%2Fb?q=1"},
      {"http://[::1]:80/x?", "::1", "80", "/x?"},
      {"http://[::1]/", "::1", "", "/"},
      {"http://h:/", "h", "", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = URL::Parse(c.in);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->RequestURI(), c.request_uri);
  }
}

TEST(URL, ResolveReferenceAfterRFC3986) {
  auto base = URL::Parse("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.has_value());
  const std::pair<const char*, const char*> cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"https://other:8443/x/../z", "https://other:8443/z"},
  };
  for (const auto& [ref, want] : cases) {
    auto r = URL::Parse(ref);
    ASSERT_TRUE(r.has_value()) << ref;
    EXPECT_EQ(base->ResolveReference(*r).String(), want) << ref;
  }
}

TEST(URLEscape, Table) {
  struct Case {
    const char* in;
    const char* path;
    const char* query;
  };
  const Case cases[] = {
      {"", "", ""},
      {"abc-._~XYZ09", "abc-._~XYZ09", "abc-._~XYZ09"},
      {"a b/c", "a%20b%2Fc", "a+b%2Fc"},
      {"?&=#+;,:@$", "%3F&=%23+%3B%2C:@$", "%3F%26%3D%23%2B%3B%2C%3A%40%24"},
      {"<skryto>", "%3Cskryto%3E", "%3Cskryto%3E"},
      {"žluťoučký", "%C5%BElu%C5%A5ou%C4%8Dk%C3%BD", "%C5%BElu%C5%A5ou%C4%8Dk%C3%BD"},
      {"100%", "100%25", "100%25"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    auto p = PathUnescape(c.path);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(*p, c.in);
    auto q = QueryUnescape(c.query);
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(*q, c.in);
  }
  EXPECT_EQ(*QueryUnescape("a+b%20c"), "a b c");
  EXPECT_EQ(*PathUnescape("a+b"), "a+b");
  EXPECT_FALSE(QueryUnescape("%g0").has_value());
  EXPECT_EQ(QueryUnescape("50%").error().Text(), R"(invalid URL escape "%")");
}

TEST(Values, EncodeSortsKeysAndKeepsValueOrder) {
  Values v;
  v.Set("token", "<skryto>");
  v.Add("page", "2");
  v.Add("sig", "<skryto>");
  v.Add("a b", "x y");
  v.Add("page", "1");
  EXPECT_EQ(v.Encode(), "a+b=x+y&page=2&page=1&sig=%3Cskryto%3E&token=%3Cskryto%3E");
  EXPECT_EQ(v.Get("page"), "2");
  EXPECT_EQ(v.Get("none"), "");
  v.Del("page");
  EXPECT_FALSE(v.Has("page"));
  EXPECT_EQ(Values().Encode(), "");
}

TEST(Values, ParseQuery) {
  auto v = ParseQuery("b=2&a=1&a=%3C+%3E&empty=&novalue&&");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->map().at("a"), (std::vector<std::string>{"1", "< >"}));
  EXPECT_EQ(v->Get("b"), "2");
  EXPECT_TRUE(v->Has("empty"));
  EXPECT_TRUE(v->Has("novalue"));
  EXPECT_EQ(v->Encode(), "a=1&a=%3C+%3E&b=2&empty=&novalue=");

  EXPECT_FALSE(ParseQuery("a=1&b=%zz").has_value());
  EXPECT_EQ(ParseQuery("a=1;b=2").error().Text(), "invalid semicolon separator in query");

  // Query() keeps the well-formed pairs of a malformed query.
  auto u = URL::Parse("http://h/?a=1&b=%zz&c=3;x&d=4");
  ASSERT_TRUE(u.has_value());
  Values q = u->Query();
  EXPECT_EQ(q.Encode(), "a=1&d=4");
}

// The rule of error texts: any host, path kept, credentials out.
TEST(CleanURLOnHost, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://u:pw@storage.example.net/b/a.jpg?X-Amz-Signature=S&X-Amz-Date=1",
       "https://storage.example.net/b/a.jpg?X-Amz-Date=1&X-Amz-Signature=%3Cskryto%3E"},
      {"https://h.example/files/x?key=K&Sig=S&k=1&page=2",
       "https://h.example/files/x?Sig=%3Cskryto%3E&k=%3Cskryto%3E&"
       "key=%3Cskryto%3E&page=2"},
      // A relative redirect target is on the current host.
      {"/land?access_token=T&x=1", "/land?access_token=%3Cskryto%3E&x=1"},
      // A pair that does not decode is dropped, never shown.
      {"https://h.example/?sig=%zzS&a=1", "https://h.example/?a=1"},
      {"https://h.example/plain", "https://h.example/plain"},
  };
  for (const auto& [in, want] : cases) {
    auto u = URL::Parse(in);
    ASSERT_TRUE(u.has_value()) << in;
    EXPECT_EQ(CleanURLOnHost(*u), want) << in;
  }
}

}  // namespace
}  // namespace kms::net
