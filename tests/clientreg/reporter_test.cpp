// The reporter against a scripted registry with a fake clock: when it
// registers and pings, how it backs off, its status and the session header.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "clientreg/reporter.h"
#include "fake.h"
#include "support/testing.h"

namespace kms::clientreg {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::FakeRegistry;
using testing::Seen;

// Drives a Reporter one Tick at a time and checks its requests, its Status and the session header
// it adds. Rig wires the reporter to a FakeRegistry, a fake clock and callbacks that read Rig's
// own fields, so a test changes the server's answers or the app's state between ticks and then
// moves the clock. A tick registers when there is no session and a ping follows in the same tick;
// later ticks ping once the interval has passed. Only the cancellation test runs the real loop on
// its own thread with the system clock.
constexpr const char* kDev = "11111111-2222-4333-8444-555555555555";

// With every at 0 the key ping_every_s is left out, and the reporter falls back on its own
// intervals.
std::string sessionJSON(const std::string& sid, int every = 0) {
  Json j = {{"session_uuid", sid},
            {"instance_uuid", "0d9f8e7c-6b5a-4f3e-8d2c-1b0a9f8e7d6c"},
            {"device_uuid", kDev},
            {"ip_seen", "127.0.0.1"}};
  if (every) j["ping_every_s"] = every;
  return j.dump();
}

// A reporter over a scripted registry. The registration and ping answers can
// be changed between ticks; the server URL, token and busy flag too.
struct Rig {
  // Members are destroyed in reverse order, so r, declared last, is released before the clock, the
  // mutex and the folder that its config points to.
  kms::testing::TempDir dir;
  FakeClock clock;
  std::shared_ptr<FakeRegistry> reg = std::make_shared<FakeRegistry>();
  std::mutex mu;
  std::string server = "http://reg.test";
  std::string token = "tok";
  bool busy = false;
  int sessions = 0;
  Answer regAnswer;  // status 0: a new session per registration
  Answer pingAnswer{200, "{}"};
  std::atomic<int> tokenAsks{0};
  std::shared_ptr<Reporter> r;

  // The callbacks capture this, so a Rig must stay where it was built. tweak runs after all
  // defaults are set and can replace any of them before the reporter is made.
  explicit Rig(std::function<void(Config&)> tweak = nullptr) {
    regAnswer.status = 0;
    reg->handle([this](const Seen& s) {
      std::lock_guard lk(mu);
      // Pings are told apart first, because a regAnswer set by a test must not answer them as
      // well.
      if (s.url.ends_with("/ping")) return pingAnswer;
      if (regAnswer.status != 0) return regAnswer;
      // The appended digit completes the 36 characters of the UUID, and % 10 keeps it to one
      // digit. Session IDs differ for ten registrations, then repeat.
      return Answer{201, sessionJSON("5f0c1c7e-3a7b-4d55-9a43-2f4c1e6f9b1" + std::to_string(sessions++ % 10))};
    });
    Config c;
    c.App.Key = "kamvio-uploader";
    c.App.Version = "0.6.1";
    c.DataDir = dir.path();
    c.UserAgent = "kamvio-uploader/0.6.1";
    c.HTTP = testing::clientOn(reg);
    c.Server = [this] {
      std::lock_guard lk(mu);
      return server;
    };
    c.Token = [this](const std::string& s) {
      tokenAsks++;
      std::lock_guard lk(mu);
      // The token is handed out just for the server set now; asking for another one reads as not
      // signed in.
      return s == server ? token : "";
    };
    c.Busy = [this] {
      std::lock_guard lk(mu);
      return busy;
    };
    c.Measure = [](const Time& now) {
      return Measurement{Json{{"queue_running", false}}, Json{{"at", now.UnixSec()}}};
    };
    c.Now = &clock;
    // A small report: the device UUID shows what the identity gave.
    c.Collect = [](const Identity* id, const std::string& server) {
      Report rep;
      rep.App.Key = "kamvio-uploader";
      rep.Device.InstallID = id ? id->InstallID() : "";
      rep.Device.DeviceUUID = DeviceOf(id, server);
      return rep;
    };
    if (tweak) tweak(c);
    r = Reporter::New(std::move(c));
  }
  // f runs with mu held, and the config callbacks and the registry handler lock the same
  // non-recursive mutex. Calling tick or Status inside f would deadlock.
  void set(std::function<void(Rig&)> f) {
    std::lock_guard lk(mu);
    f(*this);
  }
  void tick() { r->Tick(Context::Background()); }
  // Ping URLs contain /client-sessions too, but end with /ping, so matching the suffix keeps the
  // two counts apart.
  int registrations() const { return reg->count("/client-sessions"); }
  int pings() const { return reg->count("/ping"); }
};

TEST(Reporter, WithoutCredentialStaysIdleAndAsksEveryTick) {
  Rig g;
  g.set([](Rig& x) { x.token = ""; });
  for (int i = 0; i < 3; i++) {
    g.tick();
    g.clock.Advance(5s);
  }
  // One question per tick, 5 s apart: a missing token starts no retry pause, and it is not an
  // error either.
  EXPECT_EQ(g.tokenAsks.load(), 3);
  EXPECT_EQ(g.reg->seen().size(), 0u);
  EXPECT_EQ(g.r->Status().State, "idle");
  EXPECT_EQ(g.r->Status().LastError, "");

  // Signing in resets the reporter; the next tick registers and pings at once.
  g.set([](Rig& x) { x.token = "tok"; });
  g.r->Reset();
  g.tick();
  EXPECT_EQ(g.registrations(), 1);
  EXPECT_EQ(g.pings(), 1);
  auto st = g.r->Status();
  EXPECT_EQ(st.State, "registered");
  EXPECT_EQ(st.Pings, 1);
  EXPECT_EQ(st.DeviceUUID, kDev);
  EXPECT_EQ(st.IPSeen, "127.0.0.1");
  EXPECT_TRUE(st.RegisteredAt.Equal(g.clock.Now()));
  EXPECT_TRUE(st.NextPing.Equal(g.clock.Now().Add(300s)));  // idle interval
  EXPECT_EQ(g.reg->seen()[0].header.Get("Authorization"), "Bearer tok");
}

TEST(Reporter, ServerWithoutRegistryIsLeftAloneForSixHours) {
  Rig g;
  g.set([](Rig& x) { x.regAnswer = {404, R"({"error":"not_found","message":"no route"})"}; });
  g.tick();
  EXPECT_EQ(g.r->Status().State, "unsupported");
  EXPECT_EQ(g.r->Status().LastError, "");
  EXPECT_TRUE(g.r->Status().Report.has_value());  // what was sent stays visible

  g.clock.Advance(6h - 1s);
  g.r->Reset();  // a sign-in does not shorten the pause
  g.tick();
  EXPECT_EQ(g.registrations(), 1);
  EXPECT_EQ(g.r->Status().State, "unsupported");

  // This completes the six hours counted from the 404, since the Reset one second earlier did not
  // restart them.
  g.clock.Advance(1s);
  g.set([](Rig& x) { x.regAnswer.status = 0; });
  g.tick();
  EXPECT_EQ(g.registrations(), 2);
  EXPECT_EQ(g.r->Status().State, "registered");
}

TEST(Reporter, PingOf410RegistersAgainAtOnce) {
  Rig g;
  g.tick();
  const std::string first = g.r->SessionUUID();
  g.set([](Rig& x) { x.pingAnswer = {410, ""}; });
  g.clock.Advance(300s);
  g.tick();
  // The first ping came with the registration, the second after the idle interval of 300 s.
  EXPECT_EQ(g.pings(), 2);
  auto st = g.r->Status();
  EXPECT_EQ(st.State, "error");
  EXPECT_EQ(st.LastError, "server ohlášení klienta nezná — nová registrace (registr klientů: HTTP 410)");
  EXPECT_EQ(g.r->SessionFor("reg.test"), "");

  g.set([](Rig& x) { x.pingAnswer = {200, "{}"}; });
  g.tick();  // same instant: no waiting
  EXPECT_EQ(g.registrations(), 2);
  // The new registration brings its own ping at once, which makes the third.
  EXPECT_EQ(g.pings(), 3);
  EXPECT_NE(g.r->SessionUUID(), first);
  EXPECT_EQ(g.r->Status().State, "registered");
  EXPECT_EQ(g.r->Status().LastError, "");
}

TEST(Reporter, SessionUnknownCodeOnPingRegistersAgain) {
  Rig g;
  g.tick();
  // On a ping, a 404 with this code means that the session is lost, so the reporter registers
  // again. A 404 on registration instead means that the server has no registry and starts the long
  // pause.
  g.set([](Rig& x) { x.pingAnswer = {404, R"({"error":"client_session_unknown"})"}; });
  g.clock.Advance(300s);
  g.tick();
  g.set([](Rig& x) { x.pingAnswer = {200, "{}"}; });
  g.tick();
  EXPECT_EQ(g.registrations(), 2);
}

TEST(Reporter, FailedPingWaitsTheRetryTime) {
  Rig g;
  g.set([](Rig& x) { x.pingAnswer = {500, R"({"error":"internal","message":"boom"})"}; });
  g.tick();
  EXPECT_EQ(g.pings(), 1);
  // The text joins the HTTP status with the code and the message from the JSON body.
  EXPECT_EQ(g.r->Status().LastError, "registr klientů: HTTP 500 internal boom");
  EXPECT_EQ(g.r->Status().State, "registered");  // the session itself stands

  g.set([](Rig& x) { x.pingAnswer = {200, "{}"}; });
  // The retry time is 60 s: at 55 s nothing is sent, and 5 s later the ping goes out. It is
  // shorter than the idle interval of 300 s that a successful ping would have set.
  g.clock.Advance(55s);
  g.tick();
  EXPECT_EQ(g.pings(), 1);
  g.clock.Advance(5s);
  g.tick();
  EXPECT_EQ(g.pings(), 2);
  EXPECT_EQ(g.registrations(), 1);
  EXPECT_EQ(g.r->Status().LastError, "");
}

TEST(Reporter, FailedRegistrationWaitsTheRetryTimeUnlessReset) {
  Rig g;
  g.set([](Rig& x) { x.regAnswer = {500, "garbage"}; });
  g.tick();
  EXPECT_EQ(g.r->Status().State, "error");
  // The body is not JSON, so the status alone remains in the message.
  EXPECT_EQ(g.r->Status().LastError, "registr klientů: HTTP 500");
  // 30 s is half the retry time, so this tick sends nothing until Reset lifts the wait.
  g.clock.Advance(30s);
  g.tick();
  EXPECT_EQ(g.registrations(), 1);
  g.r->Reset();  // a sign-in tries at once
  g.tick();
  EXPECT_EQ(g.registrations(), 2);
  g.clock.Advance(60s);
  // A success status with an unreadable body still counts as a failed registration, so no session
  // exists and no ping follows.
  g.set([](Rig& x) { x.regAnswer = {200, "<<not json>>"}; });
  g.tick();
  EXPECT_EQ(g.registrations(), 3);
  EXPECT_TRUE(g.r->Status().LastError.starts_with("registr klientů: odpověď nejde přečíst: "));
  EXPECT_EQ(g.pings(), 0);
}

TEST(Reporter, VanishedRegistryIsRetriedAfterTheRetryTime) {
  // Fails below HTTP, with no status at all, and counts the attempts. The same 60 s wait applies:
  // nothing at 59 s, a second attempt at 60 s.
  class gone : public net::Transport {
   public:
    Result<net::Response> RoundTrip(const net::Request&) override {
      n++;
      return Fail(Error("spojení odmítnuto"));
    }
    std::atomic<int> n{0};
  };
  auto t = std::make_shared<gone>();
  Rig g([&](Config& c) { c.HTTP = testing::clientOn(t); });
  g.tick();
  EXPECT_EQ(g.r->Status().State, "error");
  EXPECT_TRUE(g.r->Status().LastError.ends_with("spojení odmítnuto")) << g.r->Status().LastError;
  g.clock.Advance(59s);
  g.tick();
  EXPECT_EQ(t->n.load(), 1);
  g.clock.Advance(1s);
  g.tick();
  EXPECT_EQ(t->n.load(), 2);
}

struct IntervalCase {
  const char* name;
  int serverEvery;  // ping_every_s of the registration (0: none)
  bool busy;
  Duration want;
};

class ReporterIntervals : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(ReporterIntervals, PingsComeAtTheInterval) {
  const auto& c = GetParam();
  Rig g;
  g.set([&](Rig& x) {
    x.busy = c.busy;
    // One fixed answer for each registration carries the server's interval; without it the Rig's
    // default answer names none.
    if (c.serverEvery) x.regAnswer = {201, sessionJSON("5f0c1c7e-3a7b-4d55-9a43-2f4c1e6f9b10", c.serverEvery)};
  });
  // Registers and sends the first ping, which starts the interval measured below.
  g.tick();
  ASSERT_EQ(g.pings(), 1);
  for (int round = 2; round <= 3; round++) {
    // The loop ticks every 5 s: the tick before the interval ends does not ping.
    g.clock.Advance(c.want - 5s);
    g.tick();
    EXPECT_EQ(g.pings(), round - 1);
    g.clock.Advance(5s);
    g.tick();
    EXPECT_EQ(g.pings(), round);
  }
  EXPECT_TRUE(g.r->Status().NextPing.Equal(g.clock.Now().Add(c.want)));
}

// A server value of 120 s wins whether the app is busy or idle. Without one, busy gives 60 s and
// idle 300 s. For 60 s the loop ticks at 55 s with no ping, then at 60 s with one.
INSTANTIATE_TEST_SUITE_P(All, ReporterIntervals,
                         ::testing::Values(IntervalCase{"serverBusy", 120, true, 120s},
                                           IntervalCase{"serverIdle", 120, false, 120s},
                                           IntervalCase{"busy", 0, true, 60s}, IntervalCase{"idle", 0, false, 300s}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Reporter, PingAnswerChangesTheInterval) {
  Rig g;
  // The registration named no interval, so without this ping answer the next ping would come after
  // 300 s instead of 30 s.
  g.set([](Rig& x) { x.pingAnswer = {200, R"({"ping_every_s":30})"}; });
  g.tick();
  g.clock.Advance(30s);
  g.tick();
  EXPECT_EQ(g.pings(), 2);
}

TEST(Reporter, PingCarriesMeasureUptimeAndThePingContext) {
  // The context key is the address of kMark, not its value, and the fake transport looks up the
  // same address.
  Rig g([](Config& c) { c.PingContext = [](const Context& ctx) { return WithValue(ctx, &testing::kMark, 1); }; });
  // The reporter was made when the clock stood at its start, so the uptime is 90.7 s, and uptime_s
  // cuts it to 90 rather than rounding to 91.
  g.clock.Advance(90700ms);
  g.tick();
  auto seen = g.reg->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].marked);  // registration: not through the ping context
  EXPECT_TRUE(seen[1].marked);
  const Json& p = seen[1].json;
  EXPECT_EQ(p["uptime_s"], 90);
  EXPECT_EQ(p["sent_at"], g.clock.Now().UTC().Format());
  EXPECT_EQ(p["state"], (Json{{"queue_running", false}}));
  EXPECT_EQ(p["metrics"], (Json{{"at", g.clock.Now().UnixSec()}}));
  EXPECT_TRUE(seen[1].url.ends_with("/api/v1/client-sessions/" + g.r->SessionUUID() + "/ping"));
  ASSERT_TRUE(g.r->Status().Ping.has_value());
  // Status shows the very ping that was sent, field for field.
  EXPECT_EQ(ToJson(*g.r->Status().Ping), p);
}

TEST(Reporter, DeviceUUIDIsKeptPerServerAndSentNextTime) {
  Rig g;
  g.tick();
  // The first registration has no device UUID to send; the answer supplies it, and it is saved
  // under the server's URL.
  EXPECT_EQ(g.reg->seen()[0].json["device"]["device_uuid"], nullptr);
  std::ifstream in(g.dir / "identity.json");
  std::string file((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(file.find(std::string("\"http://reg.test\": \"") + kDev + "\""), std::string::npos) << file;

  // A new process: a new reporter on the same data directory.
  auto again = Reporter::New(g.r->config());
  // The copied config still calls back into g, so g has to outlive this second reporter.
  again->Tick(Context::Background());
  auto seen = g.reg->seen();
  // A tick that pinged leaves the registration second to last, otherwise it is last; the check
  // picks the registration in both cases.
  EXPECT_EQ(seen.back().url.ends_with("/ping") ? seen[seen.size() - 2].json["device"]["device_uuid"]
                                               : seen.back().json["device"]["device_uuid"],
            kDev);
  EXPECT_EQ(again->Status().InstallID, g.r->Status().InstallID);
}

TEST(Reporter, UnusableIdentityStopsTheReporter) {
  kms::testing::TempDir dir;
  std::ofstream(dir / "identity.json") << "{garbled";
  Rig g([&](Config& c) { c.DataDir = dir.path(); });
  g.tick();
  // An hour is far beyond the 60 s retry time, so the silence shows that a bad identity is not
  // handled like a failed request.
  g.clock.Advance(1h);
  g.tick();
  EXPECT_EQ(g.reg->seen().size(), 0u);
  auto st = g.r->Status();
  EXPECT_EQ(st.State, "error");
  // One prefix belongs to the load error itself, the other is put before it on the way into the
  // status.
  EXPECT_TRUE(st.LastError.starts_with("identity.json: identity.json: ")) << st.LastError;
  EXPECT_EQ(st.InstallID, "");
}

TEST(Reporter, ServerSwitchReadsIdleUntilTheNewServerRegisters) {
  Rig g;
  g.tick();
  EXPECT_EQ(g.r->SessionFor("reg.test"), g.r->SessionUUID());
  g.set([](Rig& x) { x.server = "http://other.test:8080"; });
  // No tick has run since the switch: Status compares the session's server with the current one
  // when it is read.
  EXPECT_EQ(g.r->Status().State, "idle");
  g.tick();
  auto st = g.r->Status();
  EXPECT_EQ(st.State, "registered");
  EXPECT_EQ(st.Server, "http://other.test:8080");
  // SessionFor takes a host, with its port if the URL has one, and answers for the registered host
  // alone.
  EXPECT_EQ(g.r->SessionFor("reg.test"), "");
  EXPECT_EQ(g.r->SessionFor("other.test:8080"), st.SessionUUID);
  // Entries 0 and 1 are the registration and ping at the first server, so 2 is the new
  // registration.
  EXPECT_TRUE(g.reg->seen()[2].url.starts_with("http://other.test:8080/api/v1/client-sessions"));

  // No server at all: everything of the session is forgotten.
  g.set([](Rig& x) { x.server = ""; });
  g.tick();
  EXPECT_EQ(g.r->Status().State, "idle");
  EXPECT_EQ(g.r->SessionFor("other.test:8080"), "");
}

// Records the session header of each request that reaches it.
class headerSink : public net::Transport {
 public:
  Result<net::Response> RoundTrip(const net::Request& req) override {
    std::lock_guard lk(mu);
    // The marker keeps a missing header apart from one that is present but empty.
    got.push_back(req.header.Has(kSessionHeader) ? req.header.Get(kSessionHeader) : "<none>");
    net::Response r;
    r.status = 200;
    r.body = net::StringBody("");
    r.request = req;
    return r;
  }
  std::mutex mu;
  std::vector<std::string> got;
};

TEST(Reporter, SessionHeaderGoesOnlyToTheRegisteredHost) {
  Rig g;
  auto sink = std::make_shared<headerSink>();
  auto tr = g.r->Transport(sink);
  // A non-empty header plays a value the caller had already set. ASSERT inside the lambda leaves
  // just the lambda, not the test.
  auto send = [&](const std::string& url, const std::string& header) {
    auto req = net::NewRequest(Context::Background(), "GET", url);
    ASSERT_TRUE(req);
    if (!header.empty()) req->header.Set(kSessionHeader, header);
    ASSERT_TRUE(tr->RoundTrip(*req));
  };
  send("http://reg.test/api/v1/me", "");  // before registration: nothing to add
  // With no session yet, a leftover value is removed rather than passed on.
  send("http://reg.test/api/v1/me", "stale-from-before");
  g.tick();
  const std::string sid = g.r->SessionUUID();
  send("http://reg.test/api/v1/me", "");
  send("http://reg.test/api/v1/me", "forged");
  send("http://evil.test/x", "");
  send("http://evil.test/x", sid);
  // Another port on the same name counts as another host.
  send("http://reg.test:8443/x", "");
  // Reset drops the session, so the header stops at once, even for the host that was registered.
  g.r->Reset();
  send("http://reg.test/api/v1/me", "");
  // In order of sending: two before registration without a header, two to the registered host with
  // the session ID, the second replacing "forged", then two to the other host, one to the other
  // port and one after Reset, all without it.
  EXPECT_EQ(sink->got,
            (std::vector<std::string>{"<none>", "<none>", sid, sid, "<none>", "<none>", "<none>", "<none>"}));
}

TEST(Reporter, RunEndsPromptlyWhenCancelledMidRegistration) {
  // A registry that never answers until the request is cancelled.
  class hang : public net::Transport {
   public:
    Result<net::Response> RoundTrip(const net::Request& req) override {
      // Fires before waiting, so the test knows that the request is in progress when it cancels.
      entered.Fire();
      req.ctx.Done().Wait();
      return Fail(*req.ctx.Err());
    }
    Signal entered;
  };
  auto t = std::make_shared<hang>();
  Rig g([&](Config& c) {
    c.HTTP = testing::clientOn(t);
    c.Now = &SystemClock();
  });
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread run([&, ctx = ctx] { g.r->Run(ctx); });
  t->entered.Wait();
  // EXPECT lets the test go on after a failure; returning here would destroy a thread that is
  // still joinable, which ends the process.
  EXPECT_EQ(g.r->Status().State, "idle");  // a reader is never blocked by a registry call
  cancel();
  // Returns once Run has ended, so a Run that ignored the cancelled context would hang here.
  run.join();
}

TEST(Reporter, StatusJSON) {
  Rig g;
  Status st;
  st.State = "off";
  Json off = ToJson(st);
  // Empty strings and absent reports are left out, but unset times are written as year 1 and pings
  // as 0.
  EXPECT_EQ(off.dump(), R"({"state":"off","registered_at":"0001-01-01T00:00:00Z","last_ping":"0001-01-01T00:00:00Z",)"
                        R"("next_ping":"0001-01-01T00:00:00Z","pings":0})");
  g.tick();
  Json j = ToJson(g.r->Status());
  for (const char* k : {"state", "server", "install_id", "device_uuid", "instance_uuid", "session_uuid", "ip_seen",
                        "registered_at", "last_ping", "next_ping", "pings", "report", "ping"})
    EXPECT_TRUE(j.contains(k)) << k;
  EXPECT_FALSE(j.contains("last_error"));
  EXPECT_EQ(j["state"], "registered");
}

}  // namespace
}  // namespace kms::clientreg
