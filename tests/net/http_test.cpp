// Headers, bodies and request construction (no network).
#include "net/http.h"

#include <gtest/gtest.h>

namespace kms::net {
namespace {

TEST(Header, CanonicalKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"upload-offset", "Upload-Offset"},
      {"x-a-b", "X-A-B"},
      {"www-authenticate", "Www-Authenticate"},
      {"", ""},
      {"bad key", "bad key"},
      {"t\xc3\xa9st", "t\xc3\xa9st"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

TEST(Header, SetAddGetDelUseCanonicalKeys) {
  Header h;
  h.Set("tus-resumable", "1.0.0");
  h.Add("X-Multi", "a");
  h.Add("x-multi", "b");
  EXPECT_EQ(h.Get("Tus-Resumable"), "1.0.0");
  ASSERT_NE(h.Values("X-MULTI"), nullptr);
  EXPECT_EQ(*h.Values("X-MULTI"), (std::vector<std::string>{"a", "b"}));
  h.Set("X-Multi", "c");
  EXPECT_EQ(*h.Values("x-multi"), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(h.Has("tus-RESUMABLE"));
  h.Del("TUS-resumable");
  EXPECT_FALSE(h.Has("Tus-Resumable"));
  EXPECT_EQ(h.Get("Tus-Resumable"), "");
  std::vector<std::string> keys;
  for (const auto& [k, v] : h) keys.push_back(k);
  EXPECT_EQ(keys, std::vector<std::string>{"X-Multi"});
}

// A reader that hands out at most 3 bytes per call, to catch callers that
// assume full reads.
class Trickle : public Reader {
 public:
  explicit Trickle(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min({buf.size(), s_.size() - off_, size_t{3}});
    std::copy_n(s_.data() + off_, n, buf.data());
    off_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t off_ = 0;
};

TEST(Body, ReadAllHonoursLimitAndShortReads) {
  Trickle all("hello, world");
  EXPECT_EQ(*ReadAll(all), "hello, world");
  Trickle limited("hello, world");
  EXPECT_EQ(*ReadAll(limited, 5), "hello");
  Trickle none("abc");
  EXPECT_EQ(*ReadAll(none, 0), "");
}

TEST(Body, StringBodyAndClose) {
  auto b = StringBody("abc");
  char buf[2];
  EXPECT_EQ(*b->Read(buf), 2u);
  EXPECT_EQ(*b->Read(buf), 1u);
  EXPECT_EQ(*b->Read(buf), 0u);
  b->Close();
  b->Close();
  EXPECT_FALSE(b->Read(buf).has_value());
}

TEST(Request, InMemoryBodyIsReplayable) {
  Request r;
  r.SetBody("payload");
  EXPECT_EQ(r.content_length, 7);
  ASSERT_TRUE(r.body && r.get_body);
  EXPECT_EQ(*ReadAll(*r.body), "payload");
  // Each copy starts at the beginning, independent of what was read before.
  for (int i = 0; i < 2; ++i) {
    auto copy = r.get_body();
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(*ReadAll(**copy), "payload");
  }

  r.SetBody(std::shared_ptr<Body>(StringBody("xy")), -1);
  EXPECT_FALSE(r.get_body);
  EXPECT_EQ(r.content_length, -1);
  r.SetBody(nullptr, 99);
  EXPECT_EQ(r.content_length, 0);
}

TEST(Request, NewRequestValidates) {
  auto ok = NewRequest(Context::Background(), "PATCH", "https://h.example/files/a%20b?x=1");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->method, "PATCH");
  EXPECT_EQ(ok->url.path, "/files/a b");
  EXPECT_EQ(ok->content_length, 0);
  EXPECT_EQ(ok->body, nullptr);

  const std::pair<const char*, const char*> bad[] = {
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"/relative", R"(Get "/relative": unsupported protocol scheme "")"},
      {"http:///nohost", R"(Get "http:///nohost": http: no Host in request URL)"},
      {"https://user:pa55@kamvio.example:99x/",
       R"(parse "https://<skryto>@kamvio.example:99x/": invalid port ":99x" after host)"},
      {"https://kamvio.example:99x/files/1?token=t0k", R"(parse "https://kamvio.example:99x/files/1?token=%3Cskryto%3E": )"
                                                       R"(invalid port ":99x" after host)"},
  };
  for (const auto& [url, want] : bad) {
    auto r = NewRequest(Context::Background(), "GET", url);
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error().Text(), want);
  }
  EXPECT_EQ(NewRequest(Context::Background(), "BAD METHOD", "http://h/").error().Text(),
            R"(net/http: invalid method "BAD METHOD")");
}

}  // namespace
}  // namespace kms::net
