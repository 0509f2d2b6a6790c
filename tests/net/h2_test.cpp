// HTTP/2 through ALPN, against Node's http2 server.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "net/curl_transport.h"
#include "support.h"

extern char** environ;

namespace kms::net {
namespace {

// Runs tests/net/h2_server.js under node; the server ends with its stdin.
class NodeH2Server {
 public:
  NodeH2Server(const std::string& script, const testing::CertFiles& cert) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string node = "node";
    std::vector<char*> argv{node.data(), const_cast<char*>(script.c_str()), const_cast<char*>(cert.cert.c_str()),
                            const_cast<char*>(cert.key.c_str()), nullptr};
    int rc = posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
      pid_ = -1;
      close(out[0]);
      return;
    }
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    port_ = std::atoi(line.c_str());
  }
  ~NodeH2Server() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  bool spawned() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

class H2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* src = std::getenv("KMS_SOURCE_DIR");
    ASSERT_NE(src, nullptr);
    cert_ = testing::MakeSelfSignedCert(dir_.path());
    server_ = std::make_unique<NodeH2Server>(std::string(src) + "/tests/net/h2_server.js", cert_);
    if (!server_->spawned()) GTEST_SKIP() << "node is not available";
    ASSERT_GT(server_->port(), 0) << "the HTTP/2 server did not start";
    base_ = "https://127.0.0.1:" + std::to_string(server_->port());
  }

  std::shared_ptr<Transport> MakeTransport(bool http2) {
    CurlOptions opts;
    opts.ca_file = cert_.cert;
    opts.http2 = http2;
    return NewCurlTransport(opts);
  }

  testing::TempDir dir_;
  testing::CertFiles cert_;
  std::unique_ptr<NodeH2Server> server_;
  std::string base_;
};

TEST_F(H2Test, ProtocolFollowsTheOffer) {
  for (auto [http2, proto, body] : {std::tuple{true, "HTTP/2.0", "v=2.0"}, std::tuple{false, "HTTP/1.1", "v=1.1"}}) {
    auto t = MakeTransport(http2);
    auto req = NewRequest(Context::Background(), "GET", base_ + "/");
    ASSERT_TRUE(req.has_value());
    req->header.Set("X-Test", "abc");
    auto resp = t->RoundTrip(*req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    EXPECT_EQ(resp->proto, proto);
    EXPECT_EQ(resp->status_text, "200 OK");
    EXPECT_EQ(resp->tls_version, 0x0304);
    EXPECT_EQ(resp->header.Get("X-Seen"), "abc");
    EXPECT_EQ(*ReadAll(*resp->body), body);
  }
}

TEST_F(H2Test, StreamsUploadsConcurrently) {
  auto t = MakeTransport(true);
  constexpr int kParallel = 4;
  constexpr uint64_t kSize = 8 << 20;
  std::vector<std::thread> threads;
  std::vector<std::string> got(kParallel), want(kParallel);
  for (int i = 0; i < kParallel; ++i) {
    threads.emplace_back([&, i] {
      auto body = std::make_shared<testing::PatternBody>(kSize + i);
      auto req = NewRequest(Context::Background(), "PATCH", base_ + "/upload");
      if (!req) return;
      req->SetBody(body, static_cast<int64_t>(kSize + i));
      auto resp = t->RoundTrip(*req);
      if (!resp) {
        got[i] = resp.error().Text();
        return;
      }
      got[i] = ReadAll(*resp->body).value_or("read error") + " " + resp->proto;
      want[i] = fmt::format("{} {} HTTP/2.0", kSize + i, body->Hex());
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 0; i < kParallel; ++i) EXPECT_EQ(got[i], want[i]);
}

TEST_F(H2Test, PacedUploadIsPausedAndContinued) {
  auto t = MakeTransport(true);
  constexpr uint64_t kSize = 300000;
  auto body = std::make_shared<testing::PacedBody>(kSize, 32768, std::chrono::milliseconds(20));
  auto req = NewRequest(Context::Background(), "PATCH", base_ + "/upload");
  ASSERT_TRUE(req.has_value());
  req->SetBody(body, static_cast<int64_t>(kSize));
  auto resp = t->RoundTrip(*req);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(ReadAll(*resp->body).value_or("read error") + " " + resp->proto,
            fmt::format("{} {} HTTP/2.0", kSize, body->Hex()));
  EXPECT_GE(body->laters(), 10);
}

TEST_F(H2Test, CancellingAPausedStreamLeavesTheOthersOnItsConnection) {
  auto t = MakeTransport(true);
  auto get = [&](const Context& ctx, const std::string& path, std::shared_ptr<Body> body, int64_t size) {
    auto req = NewRequest(ctx, body ? "PATCH" : "GET", base_ + path);
    if (!req) return std::string("bad request");
    if (body) req->SetBody(body, size);
    auto resp = t->RoundTrip(*req);
    if (!resp) return resp.error().Text();
    return ReadAll(*resp->body).value_or("read error");
  };
  // One connection first, so that both uploads are streams on it.
  const std::string session = get(Context::Background(), "/session", nullptr, 0);
  ASSERT_EQ(session, "1");

  // Both bodies spend most of their time paused, waiting to be read again.
  constexpr uint64_t kSlow = 4 << 20, kQuick = 400000;
  auto slow = std::make_shared<testing::PacedBody>(kSlow, 16384, std::chrono::milliseconds(50));
  auto quick = std::make_shared<testing::PacedBody>(kQuick, 16384, std::chrono::milliseconds(20));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::string slowGot, quickGot;
  std::thread a([&] { slowGot = get(ctx, "/upload-session", slow, kSlow); });
  while (slow->laters() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::thread b([&] { quickGot = get(Context::Background(), "/upload-session", quick, kQuick); });
  while (quick->laters() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  cancel();
  a.join();
  b.join();
  EXPECT_EQ(slowGot, ErrCanceled.Text());
  EXPECT_LT(slow->produced(), kSlow);
  EXPECT_EQ(quickGot, fmt::format("{} {} {}", kQuick, quick->Hex(), session)) << "on the same connection, to its end";
}

}  // namespace
}  // namespace kms::net
