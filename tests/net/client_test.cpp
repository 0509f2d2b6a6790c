// Client: redirect rules, the overall time-out and error texts, against loopback servers.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "net/curl_transport.h"
#include "support.h"

namespace kms::net {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::LocalServer;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto other = std::make_unique<httplib::Server>();
    // Echoes the two headers it received, so a test can read from the body what survived the
    // redirects.
    other->Get("/land", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("auth=" + req.get_header_value("Authorization") + " x=" + req.get_header_value("X-Keep"),
                      "text/plain");
    });
    other_ = std::make_unique<LocalServer>(std::move(other));

    auto srv = std::make_unique<httplib::Server>();
    srv->Get("/land", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("auth=" + req.get_header_value("Authorization") + " x=" + req.get_header_value("X-Keep"),
                      "text/plain");
    });
    srv->Get("/same", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/land"); });
    // Another host name (localhost instead of 127.0.0.1) for the same kind of server.
    srv->Get("/away", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(other_->BaseLocalhost() + "/land");
    });
    // /chain/N redirects N times before answering.
    srv->Get(R"(/chain/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      // /chain/3 leads over /chain/2 and /chain/1 to /chain/0, which is three redirects before
      // "end".
      int n = std::stoi(req.matches[1]);
      if (n == 0)
        res.set_content("end", "text/plain");
      else
        res.set_redirect(fmt::format("/chain/{}", n - 1));
    });
    srv->Post(R"(/moved/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      // The number in the path becomes the status of the redirect, so one route serves all the
      // codes.
      res.set_redirect("/method", std::stoi(req.matches[1]));
    });
    // Shows which method and body arrived after the redirect.
    auto method = [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + ":" + req.body, "text/plain");
    };
    srv->Get("/method", method);
    srv->Post("/method", method);
    srv->Get("/bad-location", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      // The bracket of the IPv6 host is never closed, so the URL cannot be parsed. SECRET must not
      // turn up in the error text.
      res.set_header("Location", "http://[::1/a.jpg?sig=SECRET");
    });
    // A redirect to signed storage on another host.
    srv->Get("/signed", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(other_->BaseLocalhost() + "/land?X-Amz-Signature=SECRET&x=1");
    });
    srv->Get("/slow-head", [this](const httplib::Request&, httplib::Response& res) {
      // Holds the answer back until TearDown opens the gate, or for 5 s at most.
      release_.Wait(5s);
      res.set_content("late", "text/plain");
    });
    srv->Get("/stall-body", [this](const httplib::Request&, httplib::Response& res) {
      // Declares 1 MiB but sends only "start". The next call waits at the gate and then returns
      // false, which ends the response unfinished.
      res.set_content_provider(1 << 20, "text/plain", [this](size_t off, size_t, httplib::DataSink& sink) {
        if (off > 0) {
          release_.Wait(5s);
          return false;
        }
        return sink.write("start", 5);
      });
    });
    // Redirects to the target set by the test.
    srv->Get("/up", [this](const httplib::Request&, httplib::Response& res) {
      // The handler runs on a server thread while the test sets the target from its own, hence the
      // lock.
      std::lock_guard lk(up_mu_);
      res.set_redirect(up_);
    });
    srv_ = std::make_unique<LocalServer>(std::move(srv));
  }
  void setUpTarget(std::string url) {
    std::lock_guard lk(up_mu_);
    up_ = std::move(url);
  }
  void TearDown() override {
    // Has to come first: a handler still waiting at the gate would hold up the shutdown of its
    // server.
    release_.Open();
    // Closing the transport closes its idle connections, so the servers
    // need not wait for them to time out.
    client_ = Client{};
    // Goes before `other_`, because handlers of this server use `other_` to build their redirects.
    srv_.reset();
    other_.reset();
  }

  Request Req(const std::string& method, const std::string& url, const Context& ctx = Context::Background()) {
    auto r = NewRequest(ctx, method, url);
    EXPECT_TRUE(r.has_value());
    return *r;
  }
  // Turns a response or an error into one string, so a failed request shows its reason in the
  // comparison. It reads the body to the end, so call it once for each response.
  static std::string Text(Result<Response>& r) {
    if (!r) return "error: " + r.error().Text();
    return ReadAll(*r->body).value_or("read error");
  }

  // Gives each test a transport of its own, which TearDown can close without touching the shared
  // default one.
  static Client NewClient() {
    Client c;
    c.transport = NewCurlTransport();
    return c;
  }
  Client client_ = NewClient();
  std::unique_ptr<LocalServer> srv_, other_;
  Gate release_;
  std::mutex up_mu_;
  std::string up_;
};

// The token must reach a target on the same host and be dropped on the way to another. X-Keep
// arrives in both cases, which shows that only the credentials are removed.
TEST_F(ClientTest, AuthorizationStaysOnSameHostOnly) {
  for (auto [path, want] : {std::pair{"/same", "auth=Bearer secret x=1"}, std::pair{"/away", "auth= x=1"}}) {
    auto req = Req("GET", srv_->Base() + path);
    req.header.Set("Authorization", "Bearer secret");
    req.header.Set("X-Keep", "1");
    auto resp = client_.Do(req);
    EXPECT_EQ(Text(resp), want) << path;
    ASSERT_TRUE(resp.has_value());
    // The request in the response is the last one sent, not the one passed to Do.
    EXPECT_EQ(resp->request.url.path, "/land");
  }
  // With drop_auth off the token follows to the other host.
  Client keep = client_;
  keep.redirect.drop_auth = false;
  // X-Keep is not set this time, so its part of the echo is empty.
  auto req = Req("GET", srv_->Base() + "/away");
  req.header.Set("Authorization", "Bearer secret");
  auto resp = keep.Do(req);
  EXPECT_EQ(Text(resp), "auth=Bearer secret x=");
}

// The limit counts redirects that are followed: with 3, /chain/3 still succeeds and /chain/4 fails
// at its fourth.
TEST_F(ClientTest, RedirectLimit) {
  Client c = client_;
  c.redirect.max = 3;
  auto ok = c.Do(Req("GET", srv_->Base() + "/chain/3"));
  EXPECT_EQ(Text(ok), "end");
  auto too_many = c.Do(Req("GET", srv_->Base() + "/chain/4"));
  ASSERT_FALSE(too_many.has_value());
  // The error names the target that was not fetched any more, not the URL first asked for.
  EXPECT_EQ(too_many.error().Text(), fmt::format(R"(Get "/chain/0": stopped after 3 redirects)"));
}

// With following off, the 3xx answer comes back as a normal response and not as an error.
TEST_F(ClientTest, NoFollowReturnsTheRedirect) {
  Client c = client_;
  c.redirect.follow = false;
  auto resp = c.Do(Req("GET", srv_->Base() + "/same"));
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->header.Get("Location"), "/land");
}

TEST_F(ClientTest, CheckHookSeesEveryRedirect) {
  // The rule of the asset downloads: no token after any redirect, at most 4 redirects.
  Client c = client_;
  std::vector<int> seen;
  // Runs before each redirected request is sent and may change it. `made` starts at 1 and counts
  // the redirect about to be followed.
  c.redirect.check = [&](Request& next, int made) -> Status {
    seen.push_back(made);
    next.header.Del("Authorization");
    // Refuses the fifth redirect, so four still pass.
    if (made >= 5) return Fail(Error("příliš mnoho přesměrování"));
    return OK();
  };
  auto req = Req("GET", srv_->Base() + "/same");
  req.header.Set("Authorization", "Bearer secret");
  auto resp = c.Do(req);
  // The target is on the same host, where the token would otherwise be kept, so its absence is the
  // work of the hook.
  EXPECT_EQ(Text(resp), "auth= x=");

  seen.clear();
  auto four = c.Do(Req("GET", srv_->Base() + "/chain/4"));
  EXPECT_EQ(Text(four), "end");
  auto five = c.Do(Req("GET", srv_->Base() + "/chain/5"));
  ASSERT_FALSE(five.has_value());
  EXPECT_EQ(five.error().Text(), R"(Get "/chain/0": příliš mnoho přesměrování)");
  // The list was not cleared between the two chains, so it shows the counter starting again at 1
  // for each call of Do.
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 1, 2, 3, 4, 5}));
}

// The value of the signature is replaced by a percent-encoded placeholder, while the harmless x=1
// stays readable.
TEST_F(ClientTest, CheckHookErrorNamesTheCleanedTarget) {
  Client c = client_;
  c.redirect.check = [](Request&, int) -> Status { return Fail(Error("přesměrování odmítnuto")); };
  auto resp = c.Do(Req("GET", srv_->Base() + "/signed"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Text(),
            fmt::format(R"(Get "{}/land?X-Amz-Signature=%3Cskryto%3E&x=1": přesměrování odmítnuto)",
                        other_->BaseLocalhost()));
}

// Credentials never leave https for plain http, even on the same host name
// (here 127.0.0.1 on another port, which otherwise counts as the same host).
TEST_F(ClientTest, AuthorizationNeverLeavesHTTPS) {
  // Holds the certificate files, so it is declared first and outlives the server and the client
  // that use them.
  testing::TempDir dir;
  auto cert = testing::MakeSelfSignedCert(dir.path());
  auto tls = testing::NewTLSServer(cert);
  tls->Get("/land", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("auth=" + req.get_header_value("Authorization") + " x=" + req.get_header_value("X-Keep"),
                    "text/plain");
  });
  tls->Get("/same", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/land"); });
  tls->Get("/down",
           [this](const httplib::Request&, httplib::Response& res) { res.set_redirect(srv_->Base() + "/land"); });
  // Down to plain http and back to https: the token stays gone.
  tls->Get("/down-up",
           [this](const httplib::Request&, httplib::Response& res) { res.set_redirect(srv_->Base() + "/up"); });
  LocalServer secure(std::move(tls), true);
  // Can be set only now, because the address of the TLS server is not known before it has started.
  setUpTarget(secure.Base() + "/land");

  CurlOptions opts;
  // The certificate is self-signed, so the client has to be given it as its own authority or the
  // handshake would fail.
  opts.ca_file = cert.cert;
  Client c;
  c.transport = NewCurlTransport(opts);
  // The last case ends on the server it began with. The token must still be missing, because it
  // was dropped at the http step in between and is not put back.
  for (auto [path, want] : {std::pair{"/same", "auth=Bearer secret x=1"}, std::pair{"/down", "auth= x=1"},
                            std::pair{"/down-up", "auth= x=1"}}) {
    auto req = Req("GET", secure.Base() + path);
    req.header.Set("Authorization", "Bearer secret");
    req.header.Set("X-Keep", "1");
    auto resp = c.Do(req);
    EXPECT_EQ(Text(resp), want) << path;
  }
}

// 301, 302 and 303 turn the POST into a GET without a body; 307 and 308 repeat the method and the
// body.
TEST_F(ClientTest, MethodAndBodyAcrossRedirects) {
  struct Case {
    int code;
    // A body given as a string can be sent again for the second request. One given as a stream is
    // used up by the first.
    bool replayable;
    // The echoed method and body, or the status when the redirect itself is returned.
    std::string want_status_or_body;
  };
  const Case cases[] = {
      {301, true, "GET:"},
      {302, true, "GET:"},
      {303, true, "GET:"},
      {307, true, "POST:payload"},
      {308, true, "POST:payload"},
      // A body that cannot be produced again: the 307 itself is the answer.
      {307, false, "307"},
  };
  for (const auto& c : cases) {
    auto req = Req("POST", srv_->Base() + fmt::format("/moved/{}", c.code));
    if (c.replayable)
      req.SetBody("payload");
    else
      req.SetBody(std::shared_ptr<Body>(StringBody("payload")), 7);
    auto resp = client_.Do(req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    if (c.replayable)
      EXPECT_EQ(Text(resp), c.want_status_or_body) << c.code;
    else
      EXPECT_EQ(std::to_string(resp->status), c.want_status_or_body);
  }
}

TEST_F(ClientTest, BadLocationIsAnError) {
  // A target that does not parse cannot be cleaned, so its text is left out.
  auto resp = client_.Do(Req("GET", srv_->Base() + "/bad-location"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(
      resp.error().Text(),
      fmt::format(R"(Get "{}/bad-location": failed to parse Location header: missing ']' in host)", srv_->Base()));
}

// The server would hold its answer for 5 s, so returning within 3 s shows that the client gave up
// by itself. The wide margin leaves room for slow machines.
TEST_F(ClientTest, TimeoutWhileAwaitingHeaders) {
  Client c = client_;
  c.timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto resp = c.Do(Req("GET", srv_->Base() + "/slow-head"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Is(ErrDeadlineExceeded));
  EXPECT_EQ(resp.error().Text(),
            fmt::format(R"(Get "{}/slow-head": {} (Client.Timeout exceeded while awaiting headers))", srv_->Base(),
                        ErrDeadlineExceeded.Text()));
}

// The headers arrive in time, so Do succeeds. The same 300 ms go on running while the body is
// read, and the error then comes from the read, after the 5 bytes that were sent.
TEST_F(ClientTest, TimeoutCoversReadingTheBody) {
  Client c = client_;
  c.timeout = 300ms;
  auto resp = c.Do(Req("GET", srv_->Base() + "/stall-body"));
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  auto got = testing::ReadAndHash(*resp->body);
  ASSERT_TRUE(got.err.has_value());
  EXPECT_EQ(got.bytes, 5u);
  EXPECT_TRUE(got.err->Is(ErrDeadlineExceeded));
  EXPECT_TRUE(Contains(got.err->Text(), "(Client.Timeout or context cancellation while reading body)"))
      << got.err->Text();
}

TEST_F(ClientTest, CallerCancellationIsNotReportedAsTimeout) {
  Client c = client_;
  // Longer than the 5 s the server waits at most, so the time-out cannot be what ends this
  // request.
  c.timeout = 10s;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto resp = c.Do(Req("GET", srv_->Base() + "/slow-head", ctx));
  // Joined before the checks, because a failed ASSERT would return and destroy a running thread,
  // which ends the whole program.
  t.join();
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Is(ErrCanceled));
  // The text has no note about Client.Timeout, so a caller can tell a cancellation from a
  // time-out.
  EXPECT_EQ(resp.error().Text(), fmt::format(R"(Get "{}/slow-head": {})", srv_->Base(), ErrCanceled.Text()));
}

// Relies on nothing listening on port 1 of the loopback address. The cleaned query also comes out
// sorted by name: token, page, key becomes key, page, token.
TEST_F(ClientTest, TransportErrorsNameMethodAndCleanedURL) {
  // A client without a transport uses the shared default one. The URL in the
  // text loses its user information and its secret query values.
  auto req = Req("PUT", "http://user:pw@127.0.0.1:1/x?token=T0K&page=2&key=K3Y");
  auto resp = Client{}.Do(req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Text(), R"(Put "http://127.0.0.1:1/x?key=%3Cskryto%3E&page=2&token=%3Cskryto%3E": )"
                                 R"(dial tcp 127.0.0.1:1: connect: connection refused)");
}

}  // namespace
}  // namespace kms::net
