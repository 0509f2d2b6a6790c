/*
 * Runs the scrubbing functions on tables of input and expected output: header values, URLs,
 * bodies, content types, member names and TLS version numbers. The host argument steers most of
 * it. A URL on that host keeps its path and query with secret values masked, while a URL elsewhere
 * is cut down to scheme, host and the marker. The same rule returns in the header and JSON tests,
 * where URLs are found by header or member name. The tests share no state, and a wrong row is
 * reported without stopping the loop, except where a URL must parse before it can be used.
 */
#include "journal/scrub.h"

#include <gtest/gtest.h>

namespace kms::journal {
namespace {

// For the two authorization headers, the word before the first space stays as the scheme and the
// rest is hidden. "rawtoken" has no space and " Bearer x" has nothing before it, so both are
// hidden whole, as is an empty list. Two Set-Cookie values give one marker, while ordinary values
// are joined with a comma.
TEST(CleanHeader, Table) {
  struct Case {
    std::string name;
    std::vector<std::string> values;
    std::string want;
  };
  Case cases[] = {
      {"Authorization", {"Bearer abc.def"}, "Bearer <skryto>"},
      {"authorization", {"Basic dXNlcjpwdw== extra"}, "Basic <skryto>"},
      {"Authorization", {"rawtoken"}, "<skryto>"},
      {"Authorization", {" Bearer x"}, "<skryto>"},
      {"Authorization", {}, "<skryto>"},
      {"Proxy-Authorization", {"Digest x=1"}, "Digest <skryto>"},
      {"Cookie", {"session=abc"}, "<skryto>"},
      {"Set-Cookie", {"a=1", "b=2"}, "<skryto>"},
      {"Accept", {"text/html", "application/json"}, "text/html, application/json"},
      // Only the named headers are hidden by name.
      {"X-Api-Token", {"secret"}, "secret"},
      {"Content-Length", {"12"}, "12"},
  };
  for (auto& tc : cases) EXPECT_EQ(cleanHeader(tc.name, tc.values), tc.want) << tc.name;
}

// Headers that name URLs follow the request URL's rule; relative targets are
// resolved against the request first.
TEST(CleanHeader, URLHeaders) {
  // The relative target "file?sig=S" replaces the last path segment, so ".../a1/download" becomes
  // ".../a1/file". The request's own token parameter is not carried over.
  auto request = net::URL::Parse("https://app.kamvio.cz/api/v1/assets/a1/download?token=T");
  ASSERT_TRUE(request.has_value());
  struct Case {
    std::string name;
    std::vector<std::string> values;
    std::string want;
  };
  // Inside a query the marker appears percent-encoded as %3Cskryto%3E. Several values are cleaned
  // one by one and then joined, and user:password is dropped even on the request's host. X-Next
  // holds a URL but stays as it is, because the header name decides.
  Case cases[] = {
      {"Location",
       {"https://storage.example.net/b/a.jpg?X-Amz-Signature=S&X-Amz-Expires=60"},
       "https://storage.example.net/<skryto>"},
      {"location",
       {"/api/v1/assets/a1/file?key=K&v=2"},
       "https://app.kamvio.cz/api/v1/assets/a1/file?key=%3Cskryto%3E&v=2"},
      {"Content-Location", {"file?sig=S"}, "https://app.kamvio.cz/api/v1/assets/a1/file?sig=%3Cskryto%3E"},
      {"Location",
       {"https://u:pw@app.kamvio.cz/x", "https://other.example/y"},
       "https://app.kamvio.cz/x, https://other.example/<skryto>"},
      // A target that does not parse cannot be cleaned: hidden whole.
      {"Location", {"https://[::1/a?sig=S"}, "<skryto>"},
      {"X-Next", {"https://storage.example.net/b?sig=S"}, "https://storage.example.net/b?sig=S"},
      {"Authorization", {"Bearer x"}, "Bearer <skryto>"},
  };
  for (auto& tc : cases) EXPECT_EQ(cleanHeader(tc.name, tc.values, *request, "app.kamvio.cz"), tc.want) << tc.name;
}

// An empty host matches nothing, so such a URL loses its path. Hosts are compared without regard
// to case, yet the original spelling is printed. Kept parameters come out sorted by name with
// capitals first: ApiKey, K, Key, access_token, q.
TEST(CleanURL, Table) {
  struct Case {
    std::string url;
    std::string trusted;
    std::string want;
  };
  Case cases[] = {
      {"https://storage.example.net/bucket/a.jpg?X-Sig=1", "app.kamvio.cz", "https://storage.example.net/<skryto>"},
      {"https://app.kamvio.cz/api/v1/me?x=1#frag", "", "https://app.kamvio.cz/<skryto>"},
      {"https://APP.Kamvio.cz/api/v1/photos?token=abc&page=2&sig=zz", "app.kamvio.cz",
       "https://APP.Kamvio.cz/api/v1/photos?page=2&sig=%3Cskryto%3E&token=%3Cskryto%3E"},
      {"https://user:pw@app.kamvio.cz/api/v1/me", "app.kamvio.cz", "https://app.kamvio.cz/api/v1/me"},
      {"https://app.kamvio.cz/x?access_token=1&K=2&Key=3&ApiKey=4&q=a+b", "app.kamvio.cz",
       "https://app.kamvio.cz/x?ApiKey=%3Cskryto%3E&K=%3Cskryto%3E&Key=%3Cskryto%3E&access_token=%3Cskryto%3E&q=a+b"},
      // The port is part of the host.
      {"http://127.0.0.1:8080/a?b=c", "127.0.0.1:8080", "http://127.0.0.1:8080/a?b=c"},
      {"http://127.0.0.1:9090/a?b=c", "127.0.0.1:8080", "http://127.0.0.1:9090/<skryto>"},
      {"https://app.kamvio.cz/health", "app.kamvio.cz", "https://app.kamvio.cz/health"},
  };
  for (auto& tc : cases) {
    auto u = net::URL::Parse(tc.url);
    ASSERT_TRUE(u.has_value()) << tc.url;
    EXPECT_EQ(cleanURL(*u, tc.trusted), tc.want) << tc.url;
  }
}

// Text without a scheme and host comes back unchanged, query included. The two absolute URLs get
// the host rule.
TEST(CleanURL, FromText) {
  EXPECT_EQ(cleanURLString("not a url at all", "a.cz"), "not a url at all");
  EXPECT_EQ(cleanURLString("/relative/path?token=1", "a.cz"), "/relative/path?token=1");
  EXPECT_EQ(cleanURLString("https://b.cz/x?token=1", "a.cz"), "https://b.cz/<skryto>");
  EXPECT_EQ(cleanURLString("https://a.cz/x?token=1", "a.cz"), "https://a.cz/x?token=%3Cskryto%3E");
}

TEST(IsText, Table) {
  struct Case {
    const char* ct;
    bool want;
  };
  // Case and parameters such as charset do not matter. A "+json" suffix counts as text, but a plus
  // sign alone does not, as the offset+octet-stream row shows.
  Case cases[] = {{"", false},
                  {"text/plain; charset=utf-8", true},
                  {"TEXT/HTML", true},
                  {"application/json", true},
                  {"application/problem+json", true},
                  {"application/xml", true},
                  {"application/x-www-form-urlencoded", true},
                  {"image/jpeg", false},
                  {"application/offset+octet-stream", false},
                  {"multipart/form-data", false}};
  for (auto& tc : cases) EXPECT_EQ(isText(tc.ct), tc.want) << tc.ct;
}

TEST(CleanBody, Json) {
  const std::string in =
      R"({"user":{"name":"Eva","password":"p4ss"},"access_token":"t","download_url":"https://cdn.x.net/a?sig=1",)"
      R"("self_URL":"https://app.kamvio.cz/api?token=5","note":"<b>&</b>","items":[{"secret":1},2],"avatar_url":7})";
  // The body is parsed and written again, so members are sorted and indented by two spaces. A
  // secret is hidden even when it is a number (1), whereas avatar_url stays 7 because a number
  // cannot be cleaned as a URL.
  const std::string want = R"({
  "access_token": "<skryto>",
  "avatar_url": 7,
  "download_url": "https://cdn.x.net/<skryto>",
  "items": [
    {
      "secret": "<skryto>"
    },
    2
  ],
  "note": "<b>&</b>",
  "self_URL": "https://app.kamvio.cz/api?token=%3Cskryto%3E",
  "user": {
    "name": "Eva",
    "password": "<skryto>"
  }
})";
  EXPECT_EQ(cleanBody(in, "app.kamvio.cz"), want);
  // The answer of an invite redemption carries the supplier key in "key";
  // only that exact name (in any case) is hidden, beside the sensitive names.
  EXPECT_EQ(cleanBody(R"({"key":"sk_SECRET","grant":{"id":"g1","Key":"x"},"key_id":"k1","monkey":1})", ""),
            R"({
  "grant": {
    "Key": "<skryto>",
    "id": "g1"
  },
  "key": "<skryto>",
  "key_id": "k1",
  "monkey": 1
})");
  // Surrounding white space does not stop the JSON form.
  EXPECT_EQ(cleanBody("  \n[1, {\"token\": \"x\"}]\n", ""), "[\n  1,\n  {\n    \"token\": \"<skryto>\"\n  }\n]");
}

TEST(CleanBody, TextAndBinary) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The last letter takes two bytes in UTF-8, so dropping one byte leaves half a character and the
  // whole text counts as binary.
  std::string utf8 = "žluťoučký kůň";
  // The PNG row gives its length, 10, because the bytes contain a NUL that would end a C string
  // early.
  Case cases[] = {
      {"", ""},
      {"plain text, token=abc", "plain text, token=abc"},
      {"  {\"cut\": \"in the mid", "  {\"cut\": \"in the mid"},  // no longer JSON: kept as text, untrimmed
      {"[1,2] trailing", "[1,2] trailing"},
      {std::string("\x89PNG\r\n\x1a\n\x00\x01", 10), "<binární data>"},
      {utf8.substr(0, utf8.size() - 1), "<binární data>"},  // cut inside a multi-byte character
  };
  for (auto& tc : cases) EXPECT_EQ(cleanBody(tc.in, ""), tc.want) << tc.in;
}

TEST(Sensitive, Names) {
  for (const char* n : {"token", "Access_Token", "client_secret", "PASSWORD", "passwd", "authorization", "api_key",
                        "x-apikey", "signature"})
    EXPECT_TRUE(sensitiveName(n)) << n;
  // These short names are not sensitive in general. The URL table still hides "sig" and "Key", so
  // query parameters follow a wider list than this one.
  for (const char* n : {"name", "key", "sig", "tok", "pass"}) EXPECT_FALSE(sensitiveName(n)) << n;
  // JSON members: the sensitive names and "key".
  for (const char* n : {"key", "KEY", "client_secret"}) EXPECT_TRUE(secretMember(n)) << n;
  // "key" must match as a whole name, so "keys" stays visible.
  for (const char* n : {"sig", "k", "keys", "supplier"}) EXPECT_FALSE(secretMember(n)) << n;
}

// Versions without a name are printed as four lower-case hex digits, and 0x0300 takes that path
// too.
TEST(TLSName, Table) {
  EXPECT_EQ(tlsName(0x0301), "TLS 1.0");
  EXPECT_EQ(tlsName(0x0302), "TLS 1.1");
  EXPECT_EQ(tlsName(0x0303), "TLS 1.2");
  EXPECT_EQ(tlsName(0x0304), "TLS 1.3");
  EXPECT_EQ(tlsName(0x0300), "TLS 0x0300");
  EXPECT_EQ(tlsName(0xfefd), "TLS 0xfefd");
}

}  // namespace
}  // namespace kms::journal
