// The curl transport against real loopback servers.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "base/strings.h"
#include "net/curl_transport.h"
#include "support.h"

namespace kms::net {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::LocalServer;
using testing::PatternBody;
using testing::ReadAndHash;

using SteadyClock = std::chrono::steady_clock;

Request MustRequest(const Context& ctx, const std::string& method, const std::string& url) {
  auto r = NewRequest(ctx, method, url);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return *r;
}

// A plain server with the handlers the transport tests share.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto srv = std::make_unique<httplib::Server>();
    srv->set_keep_alive_max_count(1000);
    // The client's remote port names its connection.
    srv->Get("/port", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    srv->Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
      std::string out = req.method + " " + req.get_header_value("X-Test") + " " + req.get_header_value("Accept") + "|" +
                        req.get_header_value("Authorization");
      res.set_header("X-Reply", "yes");
      res.set_content(out, "text/plain");
    });
    srv->Put("/sink", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& rd) {
      testing::Sha256 sha;
      uint64_t n = 0;
      rd([&](const char* d, size_t len) {
        sha.Update(d, len);
        n += len;
        return true;
      });
      std::string port = std::to_string(req.remote_port);
      {
        std::lock_guard g(mu_);
        sink_ports_.push_back(port);
      }
      res.set_content(fmt::format("{} {}", n, sha.Hex()), "text/plain");
    });
    // Reads the first chunk, says so, then stops reading until released.
    srv->Put("/stall-read",
             [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& rd) {
               {
                 std::lock_guard g(mu_);
                 stall_port_ = std::to_string(req.remote_port);
               }
               bool first = true;
               rd([&](const char*, size_t) {
                 if (first) {
                   first = false;
                   got_some_.Open();
                 }
                 release_.Wait();
                 return false;
               });
               res.set_content("late", "text/plain");
             });
    // A body of `n` pattern bytes from a provider; tracks how far it got.
    srv->Get(R"(/pattern/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      uint64_t size = std::stoull(req.matches[1]);
      res.set_content_provider(size, "application/octet-stream",
                               [this](size_t off, size_t len, httplib::DataSink& sink) {
                                 std::vector<char> buf(std::min<size_t>(len, 1 << 16));
                                 testing::FillPattern(buf.data(), buf.size(), off);
                                 served_.store(off + buf.size());
                                 return sink.write(buf.data(), buf.size());
                               });
    });
    // Sends 1 MiB of a longer body, then waits until released.
    srv->Get("/stall-body", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard g(mu_);
        stall_port_ = std::to_string(req.remote_port);
      }
      res.set_content_provider(64 << 20, "application/octet-stream",
                               [this](size_t off, size_t, httplib::DataSink& sink) {
                                 if (off >= (1 << 20)) {
                                   release_.Wait();
                                   return false;
                                 }
                                 std::vector<char> buf(1 << 16, 'x');
                                 return sink.write(buf.data(), buf.size());
                               });
    });
    // Answers without reading the request body.
    srv->Put("/refuse", [](const httplib::Request&, httplib::Response& res, const httplib::ContentReader&) {
      res.status = 413;
      res.set_content("too large", "text/plain");
    });
    srv->Get("/slow-head", [this](const httplib::Request&, httplib::Response& res) {
      release_.Wait(5s);
      res.set_content("late", "text/plain");
    });
    // Headers at once, the body after a pause.
    srv->Get("/slow-body", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t off, httplib::DataSink& sink) {
        if (off == 0) {
          std::this_thread::sleep_for(400ms);
          sink.write("body", 4);
          return true;
        }
        sink.done();
        return true;
      });
    });
    srv_ = std::make_unique<LocalServer>(std::move(srv));
  }
  void TearDown() override {
    release_.Open();
    srv_.reset();
  }

  std::string Get(Transport& t, const std::string& path) {
    auto resp = t.RoundTrip(MustRequest(Context::Background(), "GET", srv_->Base() + path));
    if (!resp) return "error: " + resp.error().Text();
    auto body = ReadAll(*resp->body);
    resp->body->Close();
    return body ? *body : "error: " + body.error().Text();
  }
  std::string StallPort() {
    std::lock_guard g(mu_);
    return stall_port_;
  }

  std::unique_ptr<LocalServer> srv_;
  std::mutex mu_;
  std::vector<std::string> sink_ports_;
  std::string stall_port_;
  Gate got_some_, release_;
  std::atomic<uint64_t> served_{0};
};

TEST_F(TransportTest, ReportsStatusHeadersAndProtocol) {
  auto t = NewCurlTransport();
  auto req = MustRequest(Context::Background(), "GET", srv_->Base() + "/echo");
  req.header.Set("X-Test", "hi");
  req.header.Set("Authorization", "Bearer t");
  auto resp = t->RoundTrip(req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->status_text, "200 OK");
  EXPECT_EQ(resp->proto, "HTTP/1.1");
  EXPECT_EQ(resp->tls_version, 0);
  EXPECT_EQ(resp->header.Get("x-reply"), "yes");
  EXPECT_EQ(resp->request.url.String(), srv_->Base() + "/echo");
  // curl's own "Accept" default is not added.
  EXPECT_EQ(*ReadAll(*resp->body), "GET hi |Bearer t");
  EXPECT_EQ(resp->content_length, 16);

  auto missing = t->RoundTrip(MustRequest(Context::Background(), "HEAD", srv_->Base() + "/nothing"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->status_text, "404 Not Found");
  EXPECT_EQ(*ReadAll(*missing->body), "");
}

TEST_F(TransportTest, StreamsLargeBodiesBothWaysWithoutBuffering) {
  constexpr uint64_t kSize = 256ull << 20;
  const std::string want = testing::PatternSha256(kSize);
  auto t = NewCurlTransport();

  auto up = std::make_shared<PatternBody>(kSize);
  auto req = MustRequest(Context::Background(), "PUT", srv_->Base() + "/sink");
  req.SetBody(up, static_cast<int64_t>(kSize));
  auto resp = t->RoundTrip(req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(*ReadAll(*resp->body), fmt::format("{} {}", kSize, want));
  EXPECT_EQ(up->Hex(), want);
  EXPECT_TRUE(up->closed());

  auto get = t->RoundTrip(MustRequest(Context::Background(), "GET", srv_->Base() + fmt::format("/pattern/{}", kSize)));
  ASSERT_TRUE(get.has_value()) << get.error().Text();
  EXPECT_EQ(get->content_length, static_cast<int64_t>(kSize));
  // While the caller does not read, the server can only get as far as the
  // socket buffers and the transport's bounded buffer allow.
  std::this_thread::sleep_for(300ms);
  EXPECT_LT(served_.load(), 64ull << 20);
  auto got = ReadAndHash(*get->body);
  ASSERT_FALSE(got.err.has_value()) << got.err->Text();
  EXPECT_EQ(got.bytes, kSize);
  EXPECT_EQ(got.sha, want);
}

TEST_F(TransportTest, ReusesConnectionsForSequentialRequests) {
  auto t = NewCurlTransport();
  std::string a = Get(*t, "/port");
  std::string b = Get(*t, "/port");
  EXPECT_EQ(a, b);
  // A body closed before its end takes its connection with it.
  auto resp = t->RoundTrip(MustRequest(Context::Background(), "GET", srv_->Base() + "/pattern/10000000"));
  ASSERT_TRUE(resp.has_value());
  char buf[1000];
  ASSERT_TRUE(resp->body->Read(buf).has_value());
  resp->body->Close();
  EXPECT_NE(Get(*t, "/port"), a);
}

TEST_F(TransportTest, SeveralIOThreadsKeepALoneCallerOnOneConnection) {
  CurlOptions o;
  o.io_threads = 3;
  auto t = NewCurlTransport(o);
  std::string a = Get(*t, "/port");
  for (int i = 0; i < 5; i++) EXPECT_EQ(Get(*t, "/port"), a);
}

// A one-byte request body whose first read blocks until `release` opens,
// holding its I/O thread as a long read of a big chunk does; `afterRelease`
// runs inside that read once it is let go.
class BlockingBody : public Body {
 public:
  Result<size_t> Read(std::span<char> buf) override {
    if (!reading.exchange(true)) {
      entered.Open();
      release.Wait();
      if (afterRelease) afterRelease();
    }
    if (done) return size_t{0};
    done = true;
    buf[0] = 'x';
    return size_t{1};
  }
  void Close() override {}
  std::function<void()> afterRelease;
  std::atomic<bool> reading{false};
  bool done = false;
  Gate entered, release;
};

TEST_F(TransportTest, ShortRequestDoesNotWaitForABusyIOThread) {
  // With a second I/O thread a short request goes on beside a blocked read;
  // the read is let go only after that request has its answer.
  CurlOptions o;
  o.io_threads = 2;
  auto t = NewCurlTransport(o);
  auto body = std::make_shared<BlockingBody>();
  auto req = MustRequest(Context::Background(), "PUT", srv_->Base() + "/sink");
  req.SetBody(body, 1);
  Result<Response> put = Fail(Error("not sent"));
  std::thread up([&] { put = t->RoundTrip(req); });
  ASSERT_TRUE(body->entered.Wait());
  std::string got;
  Gate answered;
  std::thread getter([&] {
    got = Get(*t, "/echo");
    answered.Open();
  });
  bool beside = answered.Wait(10s);
  body->release.Open();
  getter.join();
  up.join();
  EXPECT_TRUE(beside) << "the short request waited for the blocked I/O thread";
  EXPECT_EQ(got, "GET  |");
  ASSERT_TRUE(put.has_value()) << put.error().Text();
  EXPECT_EQ(put->status, 200);
}

TEST_F(TransportTest, DroppedInsideItsOwnReadWithSeveralIOThreads) {
  // The last reference to a transport of two I/O threads goes away inside a
  // request body's read on one of them, while the other has run a request:
  // the other thread is stopped and joined, the reading one ends after the
  // read, and the caller gets its answer or "transport closed", not a hang.
  CurlOptions o;
  o.io_threads = 2;
  auto t = NewCurlTransport(o);
  Transport* raw = t.get();
  auto body = std::make_shared<BlockingBody>();
  std::shared_ptr<Transport> owner;
  body->afterRelease = [&owner] { owner.reset(); };
  auto req = MustRequest(Context::Background(), "PUT", srv_->Base() + "/sink");
  req.SetBody(body, 1);
  Result<Response> put = Fail(Error("not sent"));
  std::thread up([&] { put = raw->RoundTrip(req); });
  ASSERT_TRUE(body->entered.Wait());
  EXPECT_EQ(Get(*t, "/echo"), "GET  |");  // on the second I/O thread
  owner = std::move(t);
  body->release.Open();
  up.join();
  if (put.has_value())
    EXPECT_EQ(put->status, 200);
  else
    EXPECT_EQ(put.error().Text(), "net/http: transport closed");
}

TEST_F(TransportTest, CancelDuringUploadReturnsPromptlyAndDropsConnection) {
  auto t = NewCurlTransport();
  std::string before = Get(*t, "/port");
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto body = std::make_shared<PatternBody>(1ull << 30);
  auto req = MustRequest(ctx, "PUT", srv_->Base() + "/stall-read");
  req.SetBody(body, 1ll << 30);
  std::thread canceller([&, cancel = cancel] {
    got_some_.Wait();
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = SteadyClock::now();
  auto resp = t->RoundTrip(req);
  auto took = SteadyClock::now() - start;
  canceller.join();
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Is(ErrCanceled)) << resp.error().Text();
  EXPECT_LT(took, 5s);
  uint64_t produced = body->produced();
  EXPECT_LT(produced, 1ull << 30);
  // The transfer is over: the body is no longer read.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(body->produced(), produced);
  EXPECT_EQ(StallPort(), before);       // it ran on the idle connection...
  EXPECT_NE(Get(*t, "/port"), before);  // ...which was not reused afterwards
}

TEST_F(TransportTest, PacedBodyWaitsWithoutHoldingOtherTransfers) {
  auto t = NewCurlTransport();
  constexpr uint64_t kSize = 100000;
  // Two pieces; each waits 600 ms before it is read.
  auto body = std::make_shared<testing::PacedBody>(kSize, 50000, 600ms);
  auto req = MustRequest(Context::Background(), "PUT", srv_->Base() + "/sink");
  req.SetBody(body, static_cast<int64_t>(kSize));
  Result<Response> resp = Fail(Error("not sent"));
  auto start = SteadyClock::now();
  std::thread up([&] { resp = t->RoundTrip(req); });
  while (body->laters() == 0) std::this_thread::sleep_for(1ms);
  // The waiting body does not hold the transport's I/O thread.
  auto g0 = SteadyClock::now();
  EXPECT_EQ(Get(*t, "/echo"), "GET  |");
  EXPECT_LT(SteadyClock::now() - g0, 450ms);
  up.join();
  auto took = SteadyClock::now() - start;
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(*ReadAll(*resp->body), fmt::format("{} {}", kSize, testing::PatternSha256(kSize)));
  EXPECT_GE(body->laters(), 2);
  EXPECT_GE(took, 2 * 600ms) << "each wait is kept";
}

TEST_F(TransportTest, CancelDuringDownloadReturnsPromptlyAndDropsConnection) {
  auto t = NewCurlTransport();
  std::string before = Get(*t, "/port");
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto resp = t->RoundTrip(MustRequest(ctx, "GET", srv_->Base() + "/stall-body"));
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(StallPort(), before);
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto start = SteadyClock::now();
  auto got = ReadAndHash(*resp->body);  // blocks once the first MiB is read
  auto took = SteadyClock::now() - start;
  canceller.join();
  ASSERT_TRUE(got.err.has_value());
  EXPECT_TRUE(got.err->Is(ErrCanceled)) << got.err->Text();
  EXPECT_GE(got.bytes, 1u << 20);
  EXPECT_LT(took, 5s);
  resp->body->Close();
  EXPECT_NE(Get(*t, "/port"), before);
}

TEST_F(TransportTest, CloseFromAnotherThreadEndsBlockedRead) {
  auto t = NewCurlTransport();
  auto resp = t->RoundTrip(MustRequest(Context::Background(), "GET", srv_->Base() + "/stall-body"));
  ASSERT_TRUE(resp.has_value());
  std::thread closer([&] {
    std::this_thread::sleep_for(200ms);
    resp->body->Close();
  });
  auto got = ReadAndHash(*resp->body);
  closer.join();
  ASSERT_TRUE(got.err.has_value());
  EXPECT_EQ(got.err->Text(), "http: read on closed response body");
}

TEST_F(TransportTest, HeaderValuesCannotStartNewHeaders) {
  auto t = NewCurlTransport();
  auto req = MustRequest(Context::Background(), "GET", srv_->Base() + "/echo");
  req.header.Set("X-Test", "a\r\nAuthorization: Bearer forged");
  auto resp = t->RoundTrip(req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Text(), R"(net/http: invalid header field value for "X-Test")");
}

TEST_F(TransportTest, ResponseHeaderTimeout) {
  CurlOptions opts;
  opts.response_header_timeout = 200ms;
  auto t = NewCurlTransport(opts);
  auto start = SteadyClock::now();
  auto resp = t->RoundTrip(MustRequest(Context::Background(), "GET", srv_->Base() + "/slow-head"));
  auto took = SteadyClock::now() - start;
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Text(), "net/http: timeout awaiting response headers");
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 3s);
  // The time-out covers the head only: a slow body still arrives.
  EXPECT_EQ(Get(*t, "/slow-body"), "body");
}

TEST_F(TransportTest, AlreadyCancelledContextSendsNothing) {
  auto t = NewCurlTransport();
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto resp = t->RoundTrip(MustRequest(ctx, "GET", srv_->Base() + "/port"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Is(ErrCanceled));
}

TEST_F(TransportTest, RequestBodyFailures) {
  auto t = NewCurlTransport();
  // Shorter than declared.
  auto req = MustRequest(Context::Background(), "PUT", srv_->Base() + "/sink");
  req.SetBody(std::shared_ptr<Body>(StringBody("12345")), 10);
  auto resp = t->RoundTrip(req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Text(), "http: ContentLength=10 with Body length 5");

  // The body's own error comes back as it is.
  struct Failing : Body {
    Result<size_t> Read(std::span<char>) override { return Fail(Error("disk on fire")); }
    void Close() override {}
  };
  auto req2 = MustRequest(Context::Background(), "PUT", srv_->Base() + "/sink");
  req2.SetBody(std::make_shared<Failing>(), 100);
  auto resp2 = t->RoundTrip(req2);
  ASSERT_FALSE(resp2.has_value());
  EXPECT_EQ(resp2.error().Text(), "disk on fire");

  // Unknown length goes out chunked and arrives whole.
  auto req3 = MustRequest(Context::Background(), "PUT", srv_->Base() + "/sink");
  auto body = std::make_shared<PatternBody>(300000);
  req3.SetBody(body, -1);
  auto resp3 = t->RoundTrip(req3);
  ASSERT_TRUE(resp3.has_value()) << resp3.error().Text();
  EXPECT_EQ(*ReadAll(*resp3->body), fmt::format("300000 {}", body->Hex()));
}

TEST_F(TransportTest, EarlyAnswerToAnUnreadBody) {
  auto t = NewCurlTransport();
  auto body = std::make_shared<PatternBody>(256ull << 20);
  auto req = MustRequest(Context::Background(), "PUT", srv_->Base() + "/refuse");
  req.SetBody(body, 256ll << 20);
  auto resp = t->RoundTrip(req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status, 413);
  EXPECT_EQ(*ReadAll(*resp->body), "too large");
  resp->body->Close();
  EXPECT_LT(body->produced(), 256ull << 20);
  // The transport is still usable.
  EXPECT_FALSE(Get(*t, "/port").starts_with("error"));
}

TEST_F(TransportTest, ConnectionErrorsAreReadable) {
  auto t = NewCurlTransport();
  auto resp = t->RoundTrip(MustRequest(Context::Background(), "PUT", "http://127.0.0.1:1/x"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Text(), "dial tcp 127.0.0.1:1: connect: connection refused");
  auto ftp = t->RoundTrip(MustRequest(Context::Background(), "GET", "ftp://127.0.0.1/x"));
  ASSERT_FALSE(ftp.has_value());
  EXPECT_EQ(ftp.error().Text(), R"(unsupported protocol scheme "ftp")");
}

TEST_F(TransportTest, ManyRequestsAtOnceOnOneTransport) {
  auto t = NewCurlTransport();
  constexpr int kThreads = 12, kEach = 8;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < kEach; ++j) {
        auto req = MustRequest(Context::Background(), "PUT", srv_->Base() + "/sink");
        std::string data(1000 + i * 100 + j, static_cast<char>('a' + i));
        testing::Sha256 sha;
        sha.Update(data.data(), data.size());
        std::string want = fmt::format("{} {}", data.size(), sha.Hex());
        req.SetBody(std::move(data));
        auto resp = t->RoundTrip(req);
        if (resp && ReadAll(*resp->body).value_or("") == want) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  std::set<std::string> ports;
  {
    std::lock_guard g(mu_);
    ports.insert(sink_ports_.begin(), sink_ports_.end());
  }
  // Connections were shared between the requests.
  EXPECT_LE(ports.size(), static_cast<size_t>(kThreads));
}

TEST_F(TransportTest, BodyOutlivingTransportFailsInsteadOfHanging) {
  auto t = NewCurlTransport();
  auto resp = t->RoundTrip(MustRequest(Context::Background(), "GET", srv_->Base() + "/stall-body"));
  ASSERT_TRUE(resp.has_value());
  t.reset();
  auto got = ReadAndHash(*resp->body);
  ASSERT_TRUE(got.err.has_value());
  EXPECT_EQ(got.err->Text(), "net/http: transport closed");
}

// ---- TLS ----

class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override { cert_ = testing::MakeSelfSignedCert(dir_.path()); }

  std::unique_ptr<LocalServer> Serve(int max_version) {
    auto srv = testing::NewTLSServer(cert_, max_version);
    srv->Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("secure", "text/plain"); });
    return std::make_unique<LocalServer>(std::move(srv), true);
  }

  testing::TempDir dir_;
  testing::CertFiles cert_;
};

TEST_F(TLSTest, ReportsTLSVersionWithExtraCA) {
  struct Case {
    int max_version;
    uint16_t want;
  };
  for (Case c : {Case{TLS1_2_VERSION, 0x0303}, Case{0, 0x0304}}) {
    auto srv = Serve(c.max_version);
    CurlOptions opts;
    opts.ca_file = cert_.cert;
    auto t = NewCurlTransport(opts);
    auto resp = t->RoundTrip(MustRequest(Context::Background(), "GET", srv->Base() + "/"));
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    EXPECT_EQ(resp->tls_version, c.want);
    EXPECT_EQ(resp->proto, "HTTP/1.1");
    EXPECT_EQ(*ReadAll(*resp->body), "secure");
    // The host name in the certificate is checked as well.
    auto by_name = t->RoundTrip(MustRequest(Context::Background(), "GET", srv->BaseLocalhost() + "/"));
    ASSERT_TRUE(by_name.has_value()) << by_name.error().Text();
  }
}

TEST_F(TLSTest, UntrustedCertificateFails) {
  auto srv = Serve(0);
  auto t = NewCurlTransport();
  auto resp = t->RoundTrip(MustRequest(Context::Background(), "GET", srv->Base() + "/"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Text().starts_with("tls: ")) << resp.error().Text();

  CurlOptions opts;
  opts.ca_file = dir_.path() + "/missing.pem";
  auto bad = NewCurlTransport(opts)->RoundTrip(MustRequest(Context::Background(), "GET", srv->Base() + "/"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(Contains(bad.error().Text(), "missing.pem")) << bad.error().Text();
}

}  // namespace
}  // namespace kms::net
