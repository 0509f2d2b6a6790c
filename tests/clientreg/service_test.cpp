// Reporting of the application service against the stand-in server's
// client registry: registration after sign-in, pings with the queue's
// metrics while an upload runs, a session the server drops, the session
// header on the service's own requests, resets on sign-in changes, a registry
// that is missing, broken or hanging, and an unusable identity file.
#include <filesystem>
#include <fstream>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../appsvc/support.h"
#include "appsvc/service.h"
#include "base/file.h"
#include "net/curl_transport.h"

namespace kms::appsvc {
namespace {

using kms::testing::eventually;
using kms::testing::kToken;
using kms::testing::TempDir;
using kms::testing::writeFile;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

bool processHasOpen(const std::string& path) {
  const auto want = std::filesystem::weakly_canonical(path);
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target == want) return true;
  }
  return false;
}

class Reporting : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = kms::testing::startServer();
    secrets_ = std::make_shared<secret::MemoryStore>();
  }

  // Quick timings so that a test sees several pings within moments.
  Options options(bool report = true) {
    Options o;
    o.Dir = dir_.path();
    o.Secrets = secrets_;
    o.CloseWait = 2s;
    net::Client http;
    http.timeout = 60s;
    http.transport = net::NewCurlTransport();
    o.HTTP = http;
    if (report)
      o.Report = ReportOptions{.Tick = 10ms, .PingBusy = 40ms, .PingIdle = 40ms, .Retry = 40ms, .Unsupported = 1h};
    return o;
  }

  std::unique_ptr<Service> signedIn(Options o) {
    auto s = Service::New(std::move(o));
    EXPECT_TRUE(s) << s.error().Text();
    if (!s) return nullptr;
    auto id = (*s)->AddInstance("test", srv_->BaseURL());
    EXPECT_TRUE(static_cast<bool>(id)) << "the stand-in server could not be added";
    EXPECT_TRUE(secrets_->Set(srv_->BaseURL(), kToken));
    return std::move(*s);
  }

  void addPhotos(Service& s, int n, size_t size) {
    for (int i = 0; i < n; i++) writeFile(dir_ / ("photos/IMG_" + std::to_string(1000 + i) + ".jpg"), size, i + 1);
    auto r = s.AddPaths({dir_ / "photos"});
    ASSERT_TRUE(r) << r.error().Text();
  }

  // Successful pings of the given session.
  int okPings(const std::string& sid) {
    int n = 0;
    for (const auto& p : srv_->RegistryPings())
      if (p.session_uuid == sid && p.status == 200) n++;
    return n;
  }

  TempDir dir_;
  std::unique_ptr<devserver::Server> srv_;
  std::shared_ptr<secret::MemoryStore> secrets_;
};

TEST_F(Reporting, OffWithoutTheOption) {
  auto s = signedIn(options(false));
  ASSERT_TRUE(s);
  const clientreg::Status st = s->ClientRegistry();
  EXPECT_EQ(st.State, "off");
  EXPECT_EQ(clientreg::ToJson(st).dump(),
            R"({"state":"off","registered_at":"0001-01-01T00:00:00Z","last_ping":"0001-01-01T00:00:00Z",)"
            R"("next_ping":"0001-01-01T00:00:00Z","pings":0})");
  s->Close();
  EXPECT_TRUE(srv_->RegistryReports().empty());
}

TEST_F(Reporting, UploadWhilePingingThroughADroppedSession) {
  auto s = signedIn(options());
  ASSERT_TRUE(s);
  ASSERT_TRUE(eventually([&] { return s->ClientRegistry().State == "registered"; })) << s->ClientRegistry().LastError;

  // Every PATCH waits a little, so the run lasts long enough for pings.
  devserver::Fault slow;
  slow.method = "PATCH";
  slow.path_prefix = "/files/";
  slow.times = 0;
  slow.kind = devserver::FaultKind::Delay;
  slow.duration = 1s;
  srv_->AddFault(slow);
  addPhotos(*s, 4, 300000);
  ASSERT_TRUE(s->Start());

  // Pings arrive with the queue's metrics while the run goes on.
  auto runningPing = [&] {
    for (const auto& p : srv_->RegistryPings())
      if (p.status == 200 && p.body["state"]["queue_running"] == true && p.body["metrics"]["queue"]["files"] == 4)
        return true;
    return false;
  };
  ASSERT_TRUE(eventually(runningPing));

  // The server forgets the session mid-run: the next ping learns it and the
  // reporter registers again.
  const std::string first = s->ClientRegistry().SessionUUID;
  srv_->DropClientSessions();
  ASSERT_TRUE(eventually([&] { return srv_->RegistryReports().size() >= 2; }));
  const std::string second = srv_->RegistryReports().back().session_uuid;
  EXPECT_NE(second, first);
  ASSERT_TRUE(eventually([&] { return okPings(second) > 0; }));
  EXPECT_TRUE(s->Running()) << "the run outlived the renewal";

  s->Wait();
  EXPECT_EQ(srv_->StoredFiles().size(), 4u);
  EXPECT_EQ(s->View().LastError, "");

  // Renewed: the same device, a new session, pings counted.
  auto reports = srv_->RegistryReports();
  EXPECT_EQ(reports[0].device_uuid, reports.back().device_uuid);
  EXPECT_EQ(reports.back().body["device"]["device_uuid"], reports[0].device_uuid);
  const clientreg::Status st = s->ClientRegistry();
  EXPECT_EQ(st.State, "registered");
  EXPECT_GT(st.Pings, 1);
  ASSERT_TRUE(st.Ping.has_value());
  const Json metrics = st.Ping->Metrics;
  for (const char* k : {"queue", "upload", "download", "network", "free_disk_bytes"})
    EXPECT_TRUE(metrics.contains(k)) << k << " in " << metrics.dump();
  EXPECT_GT(metrics["network"]["sent_bytes"].get<int64_t>(), 0);

  // The service's own requests carried the session of their moment; the tus
  // requests (journal and platform transport only) carried none.
  std::set<std::string> sessions;
  for (const auto& r : reports) sessions.insert(r.session_uuid);
  const auto headers = srv_->ClientSessionHeaders();
  bool onUploads = false;
  for (const auto& [where, sid] : headers) onUploads |= where.starts_with("POST /api/v1/uploads");
  EXPECT_TRUE(onUploads) << "no session header on the service's upload requests";
  for (const auto& [where, sid] : headers) {
    EXPECT_TRUE(sessions.contains(sid)) << where << ": " << sid;
    EXPECT_FALSE(where.find("/files/") != std::string::npos) << where;
  }

  // The journal recorded the registrations but not the pings, and never the
  // session header.
  int regs = 0;
  for (const auto& e : s->Journal(0)) {
    EXPECT_FALSE(e.url.ends_with("/ping")) << e.url;
    if (e.url.ends_with("/api/v1/client-sessions")) regs++;
    for (const auto& [k, v] : e.req_header) EXPECT_NE(ToLower(k), "x-client-session");
  }
  EXPECT_GE(regs, 2);

  // What the report carries, and what it never does.
  const Json& r = reports[0].body;
  EXPECT_EQ(r["app"]["key"], "kamvio-uploader");
  EXPECT_EQ(r["app"]["name"], "Kamvio Media Sync");
  EXPECT_EQ(r["os"]["family"], "linux");
  EXPECT_TRUE(r["device"]["serial_no"].is_null());
  EXPECT_EQ(r["device"]["kind"], "workstation");
  EXPECT_EQ(reports[0].token, kToken);
  EXPECT_EQ(r.dump().find(kToken), std::string::npos);
  for (const auto& ip : r.value("network", Json::object()).value("local_ips", Json::array()))
    EXPECT_THAT(ip.get<std::string>(), ::testing::AnyOf(::testing::StartsWith("10."), ::testing::StartsWith("172."),
                                                        ::testing::StartsWith("192.168."), ::testing::StartsWith("f")));
  std::string machineID;
  if (auto id = ReadFile("/etc/machine-id")) machineID = std::string(TrimSpace(*id));
  if (!machineID.empty()) {
    EXPECT_EQ(r.dump().find(machineID), std::string::npos);
  }
}

TEST_F(Reporting, ExpiredSessionIsRenewed) {
  auto s = signedIn(options());
  ASSERT_TRUE(s);
  ASSERT_TRUE(eventually([&] { return s->ClientRegistry().State == "registered"; }));
  srv_->ExpireClientSessions();
  ASSERT_TRUE(eventually([&] { return srv_->RegistryReports().size() >= 2; }));
  bool saw410 = false;
  for (const auto& p : srv_->RegistryPings()) saw410 |= p.status == 410;
  EXPECT_TRUE(saw410);
  ASSERT_TRUE(eventually([&] { return okPings(srv_->RegistryReports().back().session_uuid) > 0; }));
}

TEST_F(Reporting, ServerAsksForItsInterval) {
  srv_->SetRegistry({.unsupported = false, .ping_every = 1});
  auto s = signedIn(options());
  ASSERT_TRUE(s);
  ASSERT_TRUE(eventually([&] { return s->ClientRegistry().State == "registered"; }));
  // The server asks for one ping a second: the 40 ms default no longer applies.
  const auto st = s->ClientRegistry();
  EXPECT_EQ(ToMillis(st.NextPing.Sub(st.LastPing)), 1000);
}

TEST_F(Reporting, SignInChangesRegisterAgain) {
  auto s = signedIn(options());
  ASSERT_TRUE(s);
  ASSERT_TRUE(eventually([&] { return srv_->RegistryReports().size() == 1 && s->ClientRegistry().Pings > 0; }));

  auto user = s->Login(Context::Background(), srv_->BaseURL(), kToken);
  ASSERT_TRUE(user) << user.error().Text();
  ASSERT_TRUE(eventually([&] { return srv_->RegistryReports().size() == 2; }));

  ASSERT_TRUE(s->Logout());
  // No credential any more: nothing to register, the status waits for a sign-in.
  ASSERT_TRUE(eventually([&] {
    auto st = s->ClientRegistry();
    return st.State == "idle" && st.SessionUUID.empty();
  }));
  EXPECT_EQ(srv_->RegistryReports().size(), 2u);

  // A supplier key alone signs the installation in as well.
  ASSERT_TRUE(secrets_->Set(srv_->BaseURL() + "#supplier", kToken));
  ASSERT_TRUE(eventually([&] { return s->ClientRegistry().State == "registered"; }));
  EXPECT_EQ(srv_->RegistryReports().size(), 3u);
}

struct BrokenCase {
  const char* name;
  std::function<void(devserver::Server&)> breakIt;
  const char* state;
  const char* error;  // start of the last error ("" = none)
};

class BrokenRegistry : public Reporting, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenRegistry, UploadsNeverNotice) {
  const auto& c = GetParam();
  c.breakIt(*srv_);
  auto s = signedIn(options());
  ASSERT_TRUE(s);
  ASSERT_TRUE(eventually([&] { return s->ClientRegistry().State == c.state; })) << s->ClientRegistry().State;
  EXPECT_TRUE(s->ClientRegistry().LastError.starts_with(c.error)) << s->ClientRegistry().LastError;

  addPhotos(*s, 2, 100000);
  ASSERT_TRUE(s->Start());
  s->Wait();
  EXPECT_EQ(srv_->StoredFiles().size(), 2u);
  EXPECT_EQ(s->View().LastError, "");
  EXPECT_EQ(s->ClientRegistry().State, c.state);
}

devserver::Fault registryFault(int status, std::string body) {
  devserver::Fault f;
  f.path_prefix = "/api/v1/client-sessions";
  f.times = 0;
  f.status = status;
  f.body = std::move(body);
  f.content_type = "application/json";
  return f;
}

INSTANTIATE_TEST_SUITE_P(
    All, BrokenRegistry,
    ::testing::Values(BrokenCase{"unsupported",
                                 [](devserver::Server& s) { s.SetRegistry({.unsupported = true, .ping_every = 0}); },
                                 "unsupported", ""},
                      BrokenCase{"answers500", [](devserver::Server& s) { s.AddFault(registryFault(500, "oops")); },
                                 "error", "registr klientů: HTTP 500"},
                      BrokenCase{"answersGarbage",
                                 [](devserver::Server& s) { s.AddFault(registryFault(201, "{garbage")); }, "error",
                                 "registr klientů: odpověď nejde přečíst: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Reporting, VanishedRegistryIsRetried) {
  auto s = signedIn(options());
  ASSERT_TRUE(s);
  ASSERT_TRUE(eventually([&] { return s->ClientRegistry().State == "registered"; }));
  // The registry goes away mid-run (its requests are cut off), then returns.
  devserver::Fault drop;
  drop.path_prefix = "/api/v1/client-sessions";
  drop.times = 0;
  drop.kind = devserver::FaultKind::DropResponse;
  srv_->AddFault(drop);
  ASSERT_TRUE(eventually([&] { return !s->ClientRegistry().LastError.empty(); }));
  const size_t before = srv_->RegistryPings().size();
  srv_->ClearFaults();
  ASSERT_TRUE(
      eventually([&] { return s->ClientRegistry().LastError.empty() && srv_->RegistryPings().size() > before; }));
  EXPECT_EQ(s->ClientRegistry().State, "registered");
}

TEST_F(Reporting, CloseEndsAHangingRegistration) {
  devserver::Fault hang;
  hang.path_prefix = "/api/v1/client-sessions";
  hang.times = 0;
  hang.kind = devserver::FaultKind::Delay;
  hang.duration = std::chrono::hours(1);
  srv_->AddFault(hang);
  auto s = signedIn(options());
  ASSERT_TRUE(s);
  ASSERT_TRUE(eventually([&] { return srv_->Requests("/api/v1/client-sessions") >= 1; }));
  EXPECT_EQ(s->ClientRegistry().State, "idle");  // the page is never blocked by the registry
  s->Close();
  // The reporter stopped in time, so the database was closed.
  EXPECT_FALSE(processHasOpen(dir_ / "kamvio-sync.db"));
  s.reset();  // joins the reporter's task: it is not waiting for the hour
}

TEST_F(Reporting, UnusableIdentityFileStopsReportingOnly) {
  std::ofstream(dir_ / "identity.json") << "[\"not an identity\"]";
  auto s = signedIn(options());
  ASSERT_TRUE(s);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
  CancelGuard guard(cancel);
  const auto st = s->ClientRegistryAfterFirstStep(ctx);
  EXPECT_EQ(st.State, "error");
  EXPECT_THAT(st.LastError, ::testing::StartsWith("identity.json: identity.json: "));
  addPhotos(*s, 1, 1000);
  ASSERT_TRUE(s->Start());
  s->Wait();
  EXPECT_EQ(srv_->StoredFiles().size(), 1u);
  EXPECT_TRUE(srv_->RegistryReports().empty());
  // The file is left for the user to look at.
  EXPECT_EQ(*ReadFile(dir_ / "identity.json"), "[\"not an identity\"]");
}

}  // namespace
}  // namespace kms::appsvc
