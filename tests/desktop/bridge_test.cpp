// The browser bridge over real sockets: the token and Host checks, calls and
// their failures, concurrent calls, the page's files and the event stream.
#include <atomic>
#include <chrono>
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
      return got.find("event: error") == std::string::npos;  // stop after the second event
    });
  });
  for (int i = 0; i < 500 && !open; i++) std::this_thread::sleep_for(2ms);
  ASSERT_TRUE(open.load());
  bridge_->Emit("queue", Json{{"full", true}, {"items", Json::array()}});
  bridge_->Emit("bad\nname", Json(1));  // dropped: it would break the stream
  bridge_->Emit("error", Json("soubor nelze číst"));
  reader.join();
  EXPECT_NE(got.find("event: queue\ndata: {\"full\":true,\"items\":[]}\n\n"), std::string::npos) << got;
  EXPECT_NE(got.find("event: error\ndata: \"soubor nelze číst\"\n\n"), std::string::npos) << got;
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

TEST_F(BridgeTest, DialogsAreUnavailable) {
  auto files = bridge_->PickFiles(FileDialog{"Vyber", {}});
  ASSERT_FALSE(files);
  EXPECT_TRUE(files.error().Is(ErrNoDialogs));
  EXPECT_FALSE(bridge_->PickFolder(FolderDialog{"Vyber", false}));
}

}  // namespace
}  // namespace kms::shell
