// The browser bridge over real sockets: the token and Host checks (the token
// before any body is read), the body limit, the framing headers, calls and
// their failures, concurrent calls, the page's files and the event stream.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "desktop/shell/bridge.h"

namespace kms::shell {
namespace {

using namespace std::chrono_literals;

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bindings_.Bind("Echo", [](const Json& a) -> Result<Json> { return Json{{"args", a}}; });
    bindings_.Bind("Fails", [](const Json&) -> Result<Json> { return Fail(Error("server nezjištěn")); });
    bindings_.Bind("Meet", [this](const Json&) -> Result<Json> {
      meet_.arrive_and_wait();  // returns only when two calls are inside at once
      return Json(true);
    });
    BridgeOptions o;
    o.assets = MapAssets({{"index.html", "<!DOCTYPE html><title>x</title>"}, {"app.js", "export {}"}});
    o.heartbeat = 100ms;
    bridge_ = std::make_unique<Bridge>(std::move(o), bindings_);
    ASSERT_TRUE(bridge_->Start());
  }
  void TearDown() override { bridge_->Stop(); }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", bridge_->Port());
    c.set_read_timeout(5, 0);
    return c;
  }
  httplib::Headers auth() { return {{"X-Kms-Token", bridge_->Token()}}; }

  Bindings bindings_;
  std::latch meet_{2};
  std::unique_ptr<Bridge> bridge_;
};

TEST_F(BridgeTest, AddressCarriesTheTokenInTheFragment) {
  EXPECT_EQ(bridge_->Address(), "http://127.0.0.1:" + std::to_string(bridge_->Port()) + "/#token=" + bridge_->Token());
  EXPECT_EQ(bridge_->Token().size(), 48u);
}

TEST_F(BridgeTest, CallsNeedTheToken) {
  auto c = client();
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"no token", {}, 401},
      {"wrong token", {{"X-Kms-Token", std::string(48, '0')}}, 401},
      {"token prefix", {{"X-Kms-Token", bridge_->Token().substr(0, 10)}}, 401},
      {"token in another header", {{"Authorization", "Bearer " + bridge_->Token()}}, 401},
      {"right token", auth(), 200},
  };
  for (const auto& cs : cases) {
    auto r = c.Post("/call/Echo", cs.headers, "[1]", "application/json");
    ASSERT_TRUE(r) << cs.name;
    EXPECT_EQ(r->status, cs.status) << cs.name;
  }
  // The event stream needs it too.
  auto r = c.Get("/events?token=nope");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
}

// Sends `head` on a fresh connection and returns everything the bridge
// answers until it closes the connection (or 5 s pass).
std::string rawExchange(int port, const std::string& head) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return "";
  }
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return got;
}

TEST_F(BridgeTest, RefusedCallsAreAnsweredBeforeTheirBodyAndEndTheConnection) {
  // A cross-site POST announcing a gigabyte and sending none of it: the
  // answer comes at once and the connection closes, so the body is never
  // waited for, and its bytes are not read as a next request either.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(bridge_->Port()) + "\r\n";
  const std::string token = "X-Kms-Token: " + bridge_->Token() + "\r\n";
  const std::string huge = "Content-Length: 1073741824\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
    const char* status;
  } cases[] = {
      {"no token", "POST /call/Echo HTTP/1.1\r\n" + host + huge, "401"},
      {"wrong token", "POST /call/Echo HTTP/1.1\r\n" + host + "X-Kms-Token: " + std::string(48, '0') + "\r\n" + huge,
       "401"},
      {"unknown method", "POST /call/Nope HTTP/1.1\r\n" + host + huge, "401"},
      {"foreign host", "POST /call/Echo HTTP/1.1\r\nHost: evil.example\r\n" + token + huge, "403"},
      {"over the limit", "POST /call/Echo HTTP/1.1\r\n" + host + token + huge, "413"},
      {"chunked", "POST /call/Echo HTTP/1.1\r\n" + host + token + "Transfer-Encoding: chunked\r\n\r\n", "411"},
      // Without a length httplib would read the body until the peer closes.
      {"no length", "POST /call/Echo HTTP/1.1\r\n" + host + token + "\r\n", "411"},
      {"invalid length", "POST /call/Echo HTTP/1.1\r\n" + host + token + "Content-Length: lots\r\n\r\n", "411"},
      {"negative length", "POST /call/Echo HTTP/1.1\r\n" + host + token + "Content-Length: -1\r\n\r\n", "411"},
      // Only calls take a body, with or without the token.
      {"post elsewhere", "POST /index.html HTTP/1.1\r\n" + host + huge, "405"},
      {"post elsewhere, no length", "POST /events HTTP/1.1\r\n" + host + token + "\r\n", "405"},
      {"put", "PUT /call/Echo HTTP/1.1\r\n" + host + token + huge, "405"},
      {"chunked get", "GET /index.html HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", "411"},
  };
  for (const auto& c : cases) {
    const auto t0 = std::chrono::steady_clock::now();
    std::string got = rawExchange(bridge_->Port(), c.head);
    EXPECT_TRUE(got.starts_with(std::string("HTTP/1.1 ") + c.status)) << c.name << ": " << got;
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << c.name << ": " << got;
    // The connection ended with the answer, long before the server's 5 s read time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s) << c.name << ": the bridge waited for the body";
  }
}

TEST_F(BridgeTest, BodiesUpToTheLimitAreCalls) {
  auto c = client();
  // Parsing 4 MiB and echoing it back took over 5 s in an instrumented build
  // on a loaded machine; what counts here is the status, not the time.
  c.set_read_timeout(60, 0);
  std::string big = "[\"" + std::string((4 << 20) - 4, 'a') + "\"]";
  ASSERT_EQ(big.size(), 4u << 20);
  auto ok = c.Post("/call/Echo", auth(), big, "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200) << "exactly 4 MiB is still a call";
}

TEST_F(BridgeTest, NoAnswerMayBeFramed) {
  auto c = client();
  std::string port = std::to_string(bridge_->Port());
  struct Case {
    const char* name;
    std::function<httplib::Result()> send;
  } cases[] = {
      {"page", [&] { return c.Get("/"); }},
      {"missing file", [&] { return c.Get("/missing.js"); }},
      {"call", [&] { return c.Post("/call/Echo", auth(), "[]", "application/json"); }},
      {"call without token", [&] { return c.Post("/call/Echo", "[]", "application/json"); }},
      {"foreign host",
       [&] {
         return client().Get("/", {{"Host", "evil.example:" + port}});
       }},
  };
  for (const auto& cs : cases) {
    auto r = cs.send();
    ASSERT_TRUE(r) << cs.name;
    EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY") << cs.name;
    EXPECT_EQ(r->get_header_value("Content-Security-Policy"), "frame-ancestors 'none'") << cs.name;
  }
}

TEST_F(BridgeTest, ForeignHostHeadersAreRefused) {
  auto c = client();
  std::string port = std::to_string(bridge_->Port());
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {"evil.example:" + port, 403},
      {"127.0.0.1", 403},    // without the port
      {"127.0.0.1:1", 403},  // another port
      {"127.0.0.1.evil.example:" + port, 403},
      {"localhost:" + port, 200},
      {"LOCALHOST:" + port, 200},
      {"127.0.0.1:" + port, 200},
  };
  for (const auto& cs : cases) {
    httplib::Headers h = auth();
    h.emplace("Host", cs.host);
    auto r = c.Post("/call/Echo", h, "[]", "application/json");
    ASSERT_TRUE(r) << cs.host;
    EXPECT_EQ(r->status, cs.status) << cs.host;
    // The page's files are behind the same check.
    auto g = c.Get("/index.html", {{"Host", cs.host}});
    ASSERT_TRUE(g);
    EXPECT_EQ(g->status, cs.status) << cs.host;
  }
}

TEST_F(BridgeTest, ResultsAndFailures) {
  auto c = client();
  auto ok = c.Post("/call/Echo", auth(), R"(["a", 2])", "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(Json::parse(ok->body), Json::parse(R"({"result":{"args":["a",2]}})"));

  auto fail = c.Post("/call/Fails", auth(), "[]", "application/json");
  ASSERT_TRUE(fail);
  EXPECT_EQ(fail->status, 422);
  EXPECT_EQ(Json::parse(fail->body)["error"], "server nezjištěn");

  auto unknown = c.Post("/call/Nope", auth(), "[]", "application/json");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);

  auto bad = c.Post("/call/Echo", auth(), "[1,", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

TEST_F(BridgeTest, CallsRunConcurrently) {
  std::atomic<int> done{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; i++)
    callers.emplace_back([&] {
      auto c = client();
      auto r = c.Post("/call/Meet", auth(), "[]", "application/json");
      if (r && r->status == 200) done++;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(done.load(), 2);
}

TEST_F(BridgeTest, ServesThePageFiles) {
  auto c = client();
  auto root = c.Get("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->status, 200);
  EXPECT_EQ(root->body, "<!DOCTYPE html><title>x</title>");
  EXPECT_EQ(root->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(root->get_header_value("X-Content-Type-Options"), "nosniff");
  auto js = c.Get("/app.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  for (const char* p : {"/missing.js", "/../index.html", "/%2e%2e/index.html"}) {
    auto r = c.Get(p);
    ASSERT_TRUE(r) << p;
    EXPECT_EQ(r->status, 404) << p;
  }
}

TEST_F(BridgeTest, EventsReachEveryStream) {
  std::string got;
  std::atomic<bool> open{false};
  std::thread reader([&] {
    auto c = client();
    c.Get(("/events?token=" + bridge_->Token()).c_str(), [&](const char* data, size_t n) {
      open = true;
      got.append(data, n);
      return got.find("event: app:error") == std::string::npos;  // stop after the second event
    });
  });
  for (int i = 0; i < 500 && !open; i++) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(open.load());
  bridge_->Emit("queue", Json{{"full", true}, {"items", Json::array()}});
  bridge_->Emit("bad\nname", Json(1));  // dropped: it would break the stream
  bridge_->Emit("error", Json("soubor nelze číst"));
  reader.join();
  // The program's events never take the names of the event stream's own
  // events ("error" is also a broken connection's).
  EXPECT_NE(got.find("event: app:queue\ndata: {\"full\":true,\"items\":[]}\n\n"), std::string::npos) << got;
  EXPECT_NE(got.find("event: app:error\ndata: \"soubor nelze číst\"\n\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("event: error"), std::string::npos) << got;
  EXPECT_EQ(got.find("bad"), std::string::npos);
}

TEST_F(BridgeTest, StopEndsOpenStreamsAndCancelsTheContext) {
  std::atomic<bool> open{false};
  std::thread reader([&] {
    auto c = client();
    c.Get(("/events?token=" + bridge_->Token()).c_str(), [&](const char*, size_t) {
      open = true;
      return true;
    });
  });
  for (int i = 0; i < 500 && !open; i++) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(open.load());
  EXPECT_FALSE(bridge_->Ctx().IsDone());
  bridge_->Stop();
  reader.join();  // would hang if the stream stayed open
  EXPECT_TRUE(bridge_->Ctx().IsDone());
}

// A port that was free a moment ago: RunBridge names its address only on
// standard output, so the test chooses it.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  if (fd >= 0) ::close(fd);
  return port;
}

TEST(RunBridge, TheShutdownHookRunsWithCallsRefusedAndTheContextCancelled) {
  Bindings bindings;
  bindings.Bind("Echo", [](const Json& a) -> Result<Json> { return Json{{"args", a}}; });
  BridgeOptions o;
  o.port = freePort();
  ASSERT_GT(o.port, 0);
  o.token = std::string(48, 'a');
  o.assets = MapAssets({{"index.html", "<!DOCTYPE html><title>x</title>"}});
  const int port = o.port;
  const std::string token = o.token;
  auto call = [&] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(5, 0);
    auto r = c.Post("/call/Echo", {{"X-Kms-Token", token}}, "[1]", "application/json");
    return r ? r->status : -1;
  };

  Host* host = nullptr;
  int inHook = 0;
  bool cancelledInHook = false;
  Hooks hooks{[&](Host& h) { host = &h; },
              [&] {
                cancelledInHook = host->Ctx().IsDone();
                inHook = call();
              }};
  Status st;
  std::thread runner([&] { st = RunBridge(std::move(o), bindings, hooks); });
  // Serving once a call goes through (bounded: a bridge that never serves fails).
  bool serving = false;
  for (int i = 0; i < 1000 && !serving; i++) {
    serving = call() == 200;
    if (!serving) std::this_thread::sleep_for(10ms);
  }
  // The signal goes to the runner, the one thread that waits for it.
  ASSERT_EQ(::pthread_kill(runner.native_handle(), SIGINT), 0);
  runner.join();
  ASSERT_TRUE(serving) << "the bridge never answered";
  EXPECT_TRUE(st);
  EXPECT_EQ(inHook, 503) << "a call reached the program while it was closing";
  EXPECT_TRUE(cancelledInHook) << "work under the bridge's context held up the shut-down";
}

TEST_F(BridgeTest, DialogsAreUnavailable) {
  auto files = bridge_->PickFiles(FileDialog{"Vyber", {}});
  ASSERT_FALSE(files);
  EXPECT_TRUE(files.error().Is(ErrNoDialogs));
  EXPECT_FALSE(bridge_->PickFolder(FolderDialog{"Vyber", false}));
}

}  // namespace
}  // namespace kms::shell
