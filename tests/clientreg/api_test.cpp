// The registry calls: what goes on the wire, how answers and failures read.
#include <gtest/gtest.h>

#include <atomic>

#include "clientreg/api.h"
#include "fake.h"

namespace kms::clientreg {
namespace {

using testing::Answer;
using testing::FakeRegistry;
using testing::Seen;

// An answer to registration with all the fields that the tests read back, such as ping_every_s 120
// as `PingEvery`.
constexpr const char* kSession = R"({"session_uuid":"5f0c1c7e-3a7b-4d55-9a43-2f4c1e6f9b10",
  "instance_uuid":"0d9f8e7c-6b5a-4f3e-8d2c-1b0a9f8e7d6c","device_uuid":"11111111-2222-4333-8444-555555555555",
  "ip_seen":"127.0.0.1","ping_every_s":120})";

// The default server ends in a slash, so the calls made through this helper also check that
// joining the path does not double it.
API apiOn(std::shared_ptr<FakeRegistry> f, std::string server = "http://reg.test/") {
  return API{.Server = std::move(server),
             .Token = "sekret",
             .UserAgent = "kamvio-uploader/0.6.1",
             .HTTP = testing::clientOn(std::move(f))};
}

TEST(RegistryAPI, RegisterPostsTheReportAndReadsTheSession) {
  auto f = std::make_shared<FakeRegistry>([](const Seen&) { return Answer{201, kSession}; });
  Report r;
  r.App.Key = "kamvio-uploader";
  r.Device.InstallID = "abc";
  // Three slashes at the end must all go: the URL expected below has just one before "api".
  auto s = apiOn(f, "http://reg.test///").Register(Context::Background(), r);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->SessionUUID, "5f0c1c7e-3a7b-4d55-9a43-2f4c1e6f9b10");
  EXPECT_EQ(s->DeviceUUID, "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(s->IPSeen, "127.0.0.1");
  EXPECT_EQ(s->PingEvery, 120);

  auto seen = f->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].url, "http://reg.test/api/v1/client-sessions");
  EXPECT_EQ(seen[0].header.Get("Authorization"), "Bearer sekret");
  EXPECT_EQ(seen[0].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header.Get("Accept"), "application/json");
  EXPECT_EQ(seen[0].header.Get("User-Agent"), "kamvio-uploader/0.6.1");
  // Compares with the encoder's own output, so this test covers the sending only; the shape of the
  // JSON is pinned by the RegistryJSON test.
  EXPECT_EQ(seen[0].json, ToJson(r));
}

// An empty token must leave the header out altogether, not send "Bearer " with nothing after it.
// The 200 here, against 201 above, shows that either status counts as success.
TEST(RegistryAPI, NoTokenNoAgentSendsNeitherHeader) {
  auto f = std::make_shared<FakeRegistry>([](const Seen&) { return Answer{200, kSession}; });
  API a;
  a.Server = "http://reg.test";
  a.HTTP = testing::clientOn(f);
  ASSERT_TRUE(a.Register(Context::Background(), Report{}));
  EXPECT_FALSE(f->seen()[0].header.Has("Authorization"));
  EXPECT_FALSE(f->seen()[0].header.Has("User-Agent"));
}

TEST(RegistryAPI, PingEscapesTheSessionAndReadsTheInterval) {
  auto f = std::make_shared<FakeRegistry>([](const Seen&) { return Answer{200, R"({"ping_every_s":90})"}; });
  Ping p;
  // Half a second past 1700000000, given with an offset of 3600 seconds. Local time would read
  // 23:13:20, so the expected 22:13:20.5Z shows both the change to UTC and the fraction without
  // trailing zeros.
  p.SentAt = Time::Unix(1700000000, 500000000, 3600);
  p.UptimeS = 42;
  p.State = Json{{"queue_running", true}};
  p.Metrics = Json{{"free_disk_bytes", 7}};
  // The space becomes %20 and the slash %2F, so the session stays a single segment of the path.
  auto every = apiOn(f).Ping(Context::Background(), "a b/c", p);
  ASSERT_TRUE(every) << every.error().Text();
  EXPECT_EQ(*every, 90);
  auto seen = f->seen();
  EXPECT_EQ(seen[0].url, "http://reg.test/api/v1/client-sessions/a%20b%2Fc/ping");
  EXPECT_EQ(seen[0].json["sent_at"], "2023-11-14T22:13:20.5Z");  // sent in UTC
  EXPECT_EQ(seen[0].json["uptime_s"], 42);
  // The test never sets this; the encoder adds it.
  EXPECT_EQ(seen[0].json["report_version"], 1);
  EXPECT_EQ(seen[0].json["state"]["queue_running"], true);
  EXPECT_EQ(seen[0].json["metrics"]["free_disk_bytes"], 7);

  // An empty answer, or one of white space, is a success without interval.
  f->handle([](const Seen&) { return Answer{204, " \n"}; });
  every = apiOn(f).Ping(Context::Background(), "s", Ping{});
  ASSERT_TRUE(every);
  // Zero stands for "the server named no interval", so callers have to keep their own in that
  // case.
  EXPECT_EQ(*every, 0);
  EXPECT_FALSE(f->seen().back().json.contains("state"));  // no state: left out
}

// Answers of the registry and what each call makes of them.
struct AnswerCase {
  // Becomes the last part of the test's name, so it has to be unique and made of letters, digits
  // and underscores.
  const char* name;
  // Chooses the call, true for Ping and false for Register, because the same status can mean
  // different things to each.
  bool ping;
  int status;
  std::string body;
  std::string text;  // the error's text ("" = success)
  // This flag and the next are not looked at when `text` is empty, as the test returns before it
  // gets to them.
  bool sessionUnknown;
  bool unsupported;
};

class RegistryAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(RegistryAnswers, Classified) {
  const AnswerCase& c = GetParam();
  auto f = std::make_shared<FakeRegistry>([&](const Seen&) { return Answer{c.status, c.body}; });
  // Register and Ping return different result types; only the error matters here, so both are
  // brought down to one Status.
  Status st = OK();
  if (c.ping) {
    auto r = apiOn(f).Ping(Context::Background(), "s", Ping{});
    if (!r) st = Fail(r.error());
  } else {
    auto r = apiOn(f).Register(Context::Background(), Report{});
    if (!r) st = Fail(r.error());
  }
  if (c.text.empty()) {
    EXPECT_TRUE(st) << st.error().Text();
    return;
  }
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), c.text);
  // Both kinds are checked in every failing case, so an error that matched the wrong one as well
  // would be caught.
  EXPECT_EQ(st.error().Is(errSessionUnknown), c.sessionUnknown);
  EXPECT_EQ(st.error().Is(errUnsupported), c.unsupported);
  if (c.status < 200 || c.status > 299) {
    // The HTTP error has to stay reachable beneath the added kind, so callers can still get the
    // status. Successful statuses are left out: there the failure is a missing session_uuid, not
    // the status.
    const HTTPError* h = st.error().As<HTTPError>();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->Status, c.status);
  }
}

// A std::string and not a literal, so the cases below can join it to text with +.
const std::string kUnsup = "server zatím neeviduje klienty (registrace a ping)";
const std::string kUnknown = "server ohlášení klienta nezná — nová registrace";

// A 405, or a 404 with the code not_found or no code, means that the server keeps no registry; a
// 404 with another code stays a plain failure. The code client_session_unknown means a lost
// session whatever the status, 404 or 409. A 410 means the same to a ping, but is a plain failure
// to a registration, which has no session yet. The text is status, code and message, and leaves
// out what the body lacks: "Bad Gateway" gives just "HTTP 502".
INSTANTIATE_TEST_SUITE_P(
    All, RegistryAnswers,
    ::testing::Values(
        AnswerCase{"register404NotFound", false, 404, R"({"error":"not_found","message":"no such route"})",
                   kUnsup + " (registr klientů: HTTP 404 not_found no such route)", false, true},
        AnswerCase{"register404NoCode", false, 404, "<html>Not Found</html>", kUnsup + " (registr klientů: HTTP 404)",
                   false, true},
        AnswerCase{"register405", false, 405, "", kUnsup + " (registr klientů: HTTP 405)", false, true},
        AnswerCase{"register404OtherCode", false, 404, R"({"error":"tenant_missing","message":"x"})",
                   "registr klientů: HTTP 404 tenant_missing x", false, false},
        AnswerCase{"register410", false, 410, "", "registr klientů: HTTP 410", false, false},
        AnswerCase{"registerSessionUnknownCode", false, 409, R"({"error":"client_session_unknown","message":"m"})",
                   kUnknown + " (registr klientů: HTTP 409 client_session_unknown m)", true, false},
        AnswerCase{"ping410", true, 410, "", kUnknown + " (registr klientů: HTTP 410)", true, false},
        AnswerCase{"ping404", true, 404, R"({"error":"client_session_unknown","message":"gone"})",
                   kUnknown + " (registr klientů: HTTP 404 client_session_unknown gone)", true, false},
        AnswerCase{"ping404NotFound", true, 404, "", kUnsup + " (registr klientů: HTTP 404)", false, true},
        AnswerCase{"ping500", true, 500, R"({"error":"internal","message":"boom"})",
                   "registr klientů: HTTP 500 internal boom", false, false},
        AnswerCase{"errorBodyNotJSON", true, 502, "Bad Gateway", "registr klientů: HTTP 502", false, false},
        AnswerCase{"register201Empty", false, 201, "", "registr klientů: server nevrátil session_uuid", false, false},
        AnswerCase{"registerNoSessionUUID", false, 200, R"({"device_uuid":"x"})",
                   "registr klientů: server nevrátil session_uuid", false, false},
        AnswerCase{"pingOK", true, 200, R"({"ping_every_s":0})", "", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RegistryAPI, UndecodableAnswerKeepsTheDecoderAsCause) {
  // Three ways to fail: not JSON, JSON with a number where text belongs, and an array where an
  // object belongs.
  for (std::string body : {"<<garbage>>", R"({"session_uuid":5})", "[1,2]"}) {
    auto f = std::make_shared<FakeRegistry>([&](const Seen&) { return Answer{200, body}; });
    auto r = apiOn(f).Register(Context::Background(), Report{});
    ASSERT_FALSE(r) << body;
    // Only the start is compared, since the rest is the decoder's own wording.
    EXPECT_TRUE(r.error().Text().starts_with("registr klientů: odpověď nejde přečíst: ")) << r.error().Text();
    EXPECT_NE(r.error().Cause(), nullptr);
  }
}

TEST(RegistryAPI, GarbagePingAnswerIsAnError) {
  // JSON that breaks off is an error, unlike the blank answer above, which counts as success
  // without an interval.
  auto f = std::make_shared<FakeRegistry>([](const Seen&) { return Answer{200, "{"}; });
  auto r = apiOn(f).Ping(Context::Background(), "s", Ping{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("registr klientů: odpověď nejde přečíst: "));
}

TEST(RegistryAPI, TransportErrorPassesUnchanged) {
  class broken : public net::Transport {
   public:
    Result<net::Response> RoundTrip(const net::Request&) override { return Fail(err); }
    // A member, so the test can compare the error it gets back with this very one.
    Error err{"spojení odmítnuto"};
  };
  auto b = std::make_shared<broken>();
  API a;
  a.Server = "http://reg.test";
  a.HTTP = testing::clientOn(b);
  auto r = a.Register(Context::Background(), Report{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(b->err));
  // An error that carries no HTTP status leaves the classification with its text unchanged.
  EXPECT_EQ(classify(b->err, true).Text(), "spojení odmítnuto");
}

TEST(RegistryAPI, ReadsAtMost64KiBOfAnAnswer) {
  // A body that never ends and counts what is read of it.
  class endless : public net::Body {
   public:
    // The counter is shared with the transport because the body is owned by the response and is
    // gone by the time the test reads the count.
    explicit endless(std::shared_ptr<std::atomic<size_t>> n) : n_(std::move(n)) {}
    Result<size_t> Read(std::span<char> buf) override {
      // Fills whatever buffer it is given and never reports an end, so without a limit in the
      // reader this test would not finish.
      std::fill(buf.begin(), buf.end(), ' ');
      *n_ += buf.size();
      return buf.size();
    }
    void Close() override {}

   private:
    std::shared_ptr<std::atomic<size_t>> n_;
  };
  class tr : public net::Transport {
   public:
    Result<net::Response> RoundTrip(const net::Request& req) override {
      net::Response r;
      // An error status, so the limit is shown to hold for failures as well. The body is all
      // spaces, with no code or message in it, which is why the text ends after the status.
      r.status = 500;
      r.body = std::make_unique<endless>(read);
      r.request = req;
      return r;
    }
    std::shared_ptr<std::atomic<size_t>> read = std::make_shared<std::atomic<size_t>>(0);
  };
  auto t = std::make_shared<tr>();
  API a;
  a.Server = "http://reg.test";
  a.HTTP = testing::clientOn(t);
  auto r = a.Register(Context::Background(), Report{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "registr klientů: HTTP 500");
  // Adds up the sizes of the buffers asked for, so the match must be exact: a last read that went
  // even one byte past the limit would fail.
  EXPECT_EQ(t->read->load(), static_cast<size_t>(kMaxAnswerBytes));
}

TEST(RegistryJSON, ReportLeavesOutWhatIsEmptyAndNeverSendsASerial) {
  Report r;
  r.App.Key = "kamvio-uploader";
  r.App.Version = "0.6.1";
  r.OS.Family = "linux";
  r.OS.Version = "12";
  r.Device.InstallID = "i";
  Json j = ToJson(r);
  // Pins the order of the keys and the difference between null and absent: device_uuid and
  // serial_no are sent as null, while hardware, network and metrics are left out when empty.
  EXPECT_EQ(j.dump(), R"({"report_version":1,"app":{"key":"kamvio-uploader","version":"0.6.1"},)"
                      R"("os":{"family":"linux","version":"12"},)"
                      R"("device":{"device_uuid":null,"install_id":"i","kind":"workstation","serial_no":null}})");

  r.Device.DeviceUUID = "d";
  r.Device.CPUs = 8;
  r.Network = Network{{"10.0.0.2"}};
  r.Metrics["disk_bytes"] = 5;
  // The same report once more with the optional parts filled in; serial_no has to stay null even
  // so.
  j = ToJson(r);
  EXPECT_EQ(j["device"]["device_uuid"], "d");
  EXPECT_EQ(j["device"]["hardware"], (Json{{"cpus", 8}}));
  EXPECT_EQ(j["network"]["local_ips"], Json::array({"10.0.0.2"}));
  EXPECT_EQ(j["metrics"]["disk_bytes"], 5);
  EXPECT_TRUE(j["device"]["serial_no"].is_null());
}

}  // namespace
}  // namespace kms::clientreg
