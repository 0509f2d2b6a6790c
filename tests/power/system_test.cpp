// The system side against logind, UPower and NetworkManager as
// python3-dbusmock publishes them on a private system bus (with_dbusmock.sh),
// and the service's keep-awake and metered pause over them with the stand-in
// server. Without that bus (KMS_DBUSMOCK unset) only the no-bus case runs.
#include <gio/gio.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "appsvc/service.h"
#include "base/file.h"
#include "net/curl_transport.h"
#include "power/power.h"
#include "mocks.h"
#include "support.h"

namespace kms {
namespace {

using namespace std::chrono_literals;
using kms::testing::eventually;
using kms::testing::haveMocks;
using kms::testing::mocks;

TEST(System, WithoutABusEverythingIsUnknownAndNothingFails) {
  auto s = power::System::Open("unix:path=/nonexistent/kamvio-test-bus");
  EXPECT_FALSE(s->Battery());
  EXPECT_FALSE(s->Metered());
  auto r = s->Inhibit("Kamvio Media Sync", "test");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), power::kErrNoLogin);
}

// A bus that takes the connection and never answers (a hung daemon): the
// service does not wait for it, the readings are unknown.
TEST(System, ABusThatNeverAnswersIsGivenUp) {
  if (haveMocks()) GTEST_SKIP() << "runs once, in the suite without the private bus";
  kms::testing::TempDir dir;
  const std::string path = dir / "bus";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof(sa.sun_path));
  std::strcpy(sa.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(::listen(fd, 4), 0);  // connects are taken by the kernel; nothing is ever answered
  std::promise<bool> opened;
  auto got = opened.get_future();
  std::thread t([&] {
    auto s = power::System::Open("unix:path=" + path);
    opened.set_value(!s->Metered().has_value() && !s->Battery().has_value());
  });
  const bool inTime = got.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(inTime) << "Open waits for the bus without end";
  if (inTime) {
    EXPECT_TRUE(got.get());
    t.join();
  } else {
    t.detach();  // a hung Open: the failure above says so
  }
  ::close(fd);
}

// What `kamvio-sync status` shows of a pause recorded by another program.
TEST(PauseReason, ShownOnlyForAnotherLiveProcess) {
  kms::testing::TempDir dir;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  struct tc {
    std::string content;
    std::string want;
  };
  for (const tc& c : std::vector<tc>{
           {fmt::format("{}\n{}", child, appsvc::kMeteredPauseText), appsvc::kMeteredPauseText},
           {fmt::format("{}\n{}", dead, appsvc::kMeteredPauseText), ""},  // ended, maybe by a crash
           {fmt::format("{}\n{}", ::getpid(), appsvc::kMeteredPauseText), ""},  // this process speaks for itself
           {"garbage", ""},
           {fmt::format("{}x\ntext", child), ""},
       }) {
    ASSERT_TRUE(WriteFileAtomic(dir / "pause-reason", c.content, 0600));
    EXPECT_EQ(appsvc::ReadPauseReason(dir.path()), c.want) << c.content;
  }
  std::filesystem::remove(dir / "pause-reason");
  EXPECT_EQ(appsvc::ReadPauseReason(dir.path()), "");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// A computer without a login manager (a container): the status line says
// so while the upload runs, and the upload goes on.
TEST(PowerNoBus, TheStatusLineSaysSoAndTheUploadGoesOn) {
  auto srv = kms::testing::startServer();
  devserver::Fault f;
  f.method = "PATCH";
  f.path_prefix = "/files/";
  f.kind = devserver::FaultKind::Delay;
  f.duration = std::chrono::milliseconds(1000);
  f.times = 0;
  srv->AddFault(f);
  kms::testing::TempDir dir;
  auto secrets = std::make_shared<secret::MemoryStore>();
  appsvc::Options o;
  o.Dir = dir.path();
  o.Secrets = secrets;
  net::Client http;
  http.transport = net::NewCurlTransport();
  o.HTTP = http;
  o.Power = appsvc::PowerOptions{.MeteredUploadsDefault = false, .Bus = "unix:path=/nonexistent/kamvio-test-bus"};
  auto made = appsvc::Service::New(std::move(o));
  ASSERT_TRUE(made) << made.error().Text();
  auto& s = *made;
  ASSERT_TRUE(s->AddInstance("test", srv->BaseURL()));
  ASSERT_TRUE(secrets->Set(srv->BaseURL(), kms::testing::kToken));
  kms::testing::writeFile(dir / "photos/IMG_1.jpg", 200000, 1);
  ASSERT_TRUE(s->AddPaths({dir / "photos"}));
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(eventually([&] { return s->View().Power == power::kErrNoLogin; }));
  s->Wait();
  EXPECT_EQ(s->View().Snapshot.Totals.Done, 1);
  EXPECT_TRUE(s->View().Power.empty()) << "said while transferring, not after";
}

class WithMocks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveMocks()) GTEST_SKIP() << "needs with_dbusmock.sh";
  }
  mocks m_;
};

TEST_F(WithMocks, InhibitBatteryAndMeteredAsTheServicesPublishThem) {
  auto s = power::System::Open();
  std::atomic<int> changes{0};
  s->OnChange([&] { changes++; });
  {
    auto r = s->Inhibit("Kamvio Media Sync", "Probíhá nahrávání");
    ASSERT_TRUE(r) << r.error().Text();
    auto list = m_.inhibitors();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], std::make_tuple(std::string("sleep"), std::string("Kamvio Media Sync"),
                                       std::string("Probíhá nahrávání"), std::string("block")));
  }
  // Closing the descriptor is the release.
  EXPECT_TRUE(eventually([&] { return m_.inhibitors().empty(); }));

  m_.setBattery(7, true);
  ASSERT_TRUE(eventually([&] { return s->Battery().has_value(); }));
  EXPECT_DOUBLE_EQ(s->Battery()->Percent, 7);
  EXPECT_TRUE(s->Battery()->Discharging);

  int before = changes;
  m_.setMetered(1);
  ASSERT_TRUE(eventually([&] { return changes > before; })) << "a change is signalled";
  EXPECT_EQ(s->Metered(), true);
  m_.setMetered(2);
  EXPECT_TRUE(eventually([&] { return s->Metered() == false; }));
  s->OnChange(nullptr);
}

// Removing the callback waits for a call of it in progress: the service
// resets what the callback uses right after removing it.
TEST_F(WithMocks, RemovingTheCallbackWaitsForACallInProgress) {
  auto s = power::System::Open();
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  s->OnChange([&] {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  });
  m_.setMetered(1);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return entered; }));
  }
  std::atomic<bool> removed{false};
  std::thread t([&] {
    s->OnChange(nullptr);
    removed = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(removed) << "returned while the callback still ran";
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  t.join();
  EXPECT_TRUE(removed);
  m_.setMetered(2);
}

// ---- the service over the mocks ----

class PowerService : public WithMocks {
 protected:
  void SetUp() override {
    WithMocks::SetUp();
    if (IsSkipped()) return;
    m_.setBattery(80, false);
    m_.setMetered(2);
    srv_ = kms::testing::startServer();
    secrets_ = std::make_shared<secret::MemoryStore>();
  }

  std::unique_ptr<appsvc::Service> service(bool meteredDefault = false) {
    appsvc::Options o;
    // A failed request fails its item at once instead of being retried.
    o.Tus = [] {
      net::Client http;
      http.transport = net::NewCurlTransport();
      tus::Client c = tus::New(http);
      c.max_retries = 0;
      return c;
    };
    o.Dir = dir_.path();
    o.Secrets = secrets_;
    o.CloseWait = 2s;
    net::Client http;
    http.timeout = 60s;
    http.transport = net::NewCurlTransport();
    o.HTTP = http;
    appsvc::PowerOptions p;
    p.MeteredUploadsDefault = meteredDefault;
    o.Power = p;
    auto s = appsvc::Service::New(std::move(o));
    EXPECT_TRUE(s) << s.error().Text();
    if (!s) return nullptr;
    auto id = (*s)->AddInstance("test", srv_->BaseURL());
    EXPECT_TRUE(id) << id.error->Text();
    EXPECT_TRUE(secrets_->Set(srv_->BaseURL(), kms::testing::kToken));
    return std::move(*s);
  }

  void addPhotos(appsvc::Service& s, int n, size_t size) {
    for (int i = 0; i < n; i++)
      kms::testing::writeFile(dir_ / ("photos/IMG_" + std::to_string(2000 + i) + ".jpg"), size, i + 3);
    auto r = s.AddPaths({dir_ / "photos"});
    ASSERT_TRUE(r) << r.error().Text();
  }

  // Every PATCH waits at the server, so uploads stay in progress long enough to act on.
  void slowUploads(std::chrono::milliseconds d) {
    devserver::Fault f;
    f.method = "PATCH";
    f.path_prefix = "/files/";
    f.kind = devserver::FaultKind::Delay;
    f.duration = d;
    f.times = 0;
    srv_->AddFault(f);
  }

  static bool uploading(appsvc::Service& s) {
    for (const auto& it : s.View().Snapshot.Items)
      if (it.Status == "uploading") return true;
    return false;
  }

  kms::testing::TempDir dir_;
  std::unique_ptr<devserver::Server> srv_;
  std::shared_ptr<secret::MemoryStore> secrets_;
};

TEST_F(PowerService, AwakeWhileUploadingNeverIdleReleasedOnPauseAndEnd) {
  auto s = service();
  ASSERT_TRUE(s);
  addPhotos(*s, 2, 300000);
  EXPECT_TRUE(m_.inhibitors().empty()) << "nothing held while idle";
  slowUploads(3s);
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(eventually([&] { return !m_.inhibitors().empty(); })) << "taken when bytes start moving";
  auto list = m_.inhibitors();
  EXPECT_EQ(std::get<1>(list[0]), "Kamvio Media Sync");
  EXPECT_NE(std::get<2>(list[0]).find("nahrávání"), std::string::npos);
  EXPECT_TRUE(eventually([&] { return s->Power().Held; })) << "the keeper sets Held once logind answered";
  // The user's pause lets go.
  s->Pause();
  s->Wait();
  ASSERT_TRUE(eventually([&] { return m_.inhibitors().empty(); })) << "released on pause";
  // Run to its end: held while it works, released when it ends.
  srv_->ClearFaults();
  slowUploads(200ms);
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(eventually([&] { return !m_.inhibitors().empty(); }));
  s->Wait();
  EXPECT_EQ(s->View().Snapshot.Totals.Done, 2);
  ASSERT_TRUE(eventually([&] { return m_.inhibitors().empty(); })) << "released at the end of the run";
}

TEST_F(PowerService, ClosingTheServiceMidUploadLetsGo) {
  auto s = service();
  ASSERT_TRUE(s);
  addPhotos(*s, 1, 300000);
  slowUploads(3s);
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(eventually([&] { return !m_.inhibitors().empty(); }));
  EXPECT_TRUE(s->Close());
  s.reset();
  ASSERT_TRUE(eventually([&] { return m_.inhibitors().empty(); }));
}

TEST_F(PowerService, ATransferThatFailsLetsGo) {
  auto s = service();
  ASSERT_TRUE(s);
  addPhotos(*s, 1, 300000);
  devserver::Fault f;
  f.method = "PATCH";
  f.path_prefix = "/files/";
  f.kind = devserver::FaultKind::DropRequest;
  f.after_bytes = 1000;
  f.times = 0;
  srv_->AddFault(f);
  ASSERT_TRUE(s->Start());
  s->Wait();
  ASSERT_TRUE(eventually([&] { return m_.inhibitors().empty(); }));
}

TEST_F(PowerService, LowBatteryHoldsNothing) {
  m_.setBattery(5, true);
  auto s = service();
  ASSERT_TRUE(s);
  addPhotos(*s, 1, 300000);
  slowUploads(3s);
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(eventually([&] { return uploading(*s); }));
  ASSERT_TRUE(eventually([&] { return s->Power().LowBattery; }));
  EXPECT_TRUE(m_.inhibitors().empty());
  EXPECT_NE(s->View().Power.find("baterie pod 10 %"), std::string::npos) << s->View().Power;
  s->Pause();
  s->Wait();
}

TEST_F(PowerService, AMeteredNetworkPausesTheRunAndItsEndResumesIt) {
  auto s = service();
  ASSERT_TRUE(s);
  addPhotos(*s, 2, 2'000'000);
  slowUploads(3s);
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(eventually([&] { return uploading(*s) && s->View().Snapshot.Totals.BytesDone > 0; }));

  m_.setMetered(1);
  ASSERT_TRUE(eventually([&] { return !s->Running(); })) << "paused as the user's pause would";
  // The uploads begun so far and how far the server has them.
  std::map<std::string, int64_t> begun;
  for (const auto& u : srv_->Uploads()) begun[u.id] = u.offset;
  ASSERT_FALSE(begun.empty());
  appsvc::View v = s->View();
  EXPECT_EQ(v.PauseReason, appsvc::kMeteredPauseText);
  EXPECT_TRUE(s->Power().PausedRun);
  ASSERT_TRUE(eventually([&] { return m_.inhibitors().empty(); }));
  EXPECT_EQ(v.Snapshot.Totals.Done, 0);
  // A start by the user over the metered network waits too.
  ASSERT_TRUE(s->Start());
  EXPECT_FALSE(s->Running());

  srv_->ClearFaults();
  m_.setMetered(2);
  ASSERT_TRUE(eventually([&] { return s->View().Snapshot.Totals.Done == 2; })) << "resumed by the network";
  s->Wait();
  EXPECT_TRUE(s->View().PauseReason.empty());
  EXPECT_EQ(srv_->StoredFiles().size(), 2u);
  for (const auto& f : srv_->StoredFiles()) EXPECT_EQ(f.size, 2'000'000) << "each file stored once, whole";
  // The interrupted uploads went on where the server had them: the same
  // upload, its offset asked for, no second upload of the file.
  EXPECT_EQ(srv_->Uploads().size(), 2u);
  for (const auto& [id, offset] : begun) {
    auto u = srv_->Upload(id);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->state, "completed");
    if (offset > 0) {
      EXPECT_GE(srv_->Requests("HEAD", "/files/" + id), 1) << "resumed from the server's offset";
    }
  }
}

TEST_F(PowerService, TheUsersPauseIsNeverUndoneByTheNetwork) {
  auto s = service();
  ASSERT_TRUE(s);
  addPhotos(*s, 1, 2'000'000);
  slowUploads(3s);
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(eventually([&] { return uploading(*s); }));
  m_.setMetered(1);
  ASSERT_TRUE(eventually([&] { return !s->Running() && s->Power().PausedRun; }));
  s->Pause();  // the user's own pause while the network is metered
  EXPECT_FALSE(s->Power().PausedRun);
  EXPECT_TRUE(s->View().PauseReason.empty());
  m_.setMetered(2);
  ASSERT_TRUE(eventually([&] { return !s->Power().Metered; }));
  // Changes are handled one after another: once the next one is seen, the
  // previous (the network coming back) has been acted on in full.
  m_.setMetered(1);
  ASSERT_TRUE(eventually([&] { return s->Power().Metered; }));
  EXPECT_FALSE(s->Running()) << "the network coming back did not undo the user's pause";
  EXPECT_FALSE(s->Power().PausedRun);
}

// The mark belongs to the queue it paused: after a switch to another
// server the network coming back starts nothing there.
TEST_F(PowerService, SwitchingServersForgetsTheMeteredPause) {
  auto s = service();
  ASSERT_TRUE(s);
  addPhotos(*s, 1, 300000);
  m_.setMetered(1);
  ASSERT_TRUE(eventually([&] { return s->Power().Metered; }));
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(s->Power().PausedRun);
  auto other = kms::testing::startServer();
  ASSERT_TRUE(secrets_->Set(other->BaseURL(), kms::testing::kToken));
  auto id = s->AddInstance("other", other->BaseURL());
  ASSERT_TRUE(id) << id.error->Text();
  addPhotos(*s, 1, 300000);
  EXPECT_FALSE(s->Power().PausedRun);
  EXPECT_TRUE(s->View().PauseReason.empty());
  m_.setMetered(2);
  ASSERT_TRUE(eventually([&] { return !s->Power().Metered; }));
  // Changes are handled one after another (see above).
  m_.setMetered(1);
  ASSERT_TRUE(eventually([&] { return s->Power().Metered; }));
  EXPECT_FALSE(s->Running()) << "the other server's queue was started by the network";
  EXPECT_TRUE(other->Uploads().empty());
  m_.setMetered(2);
}

// Another program's record (a start waiting in another terminal) is left
// alone by this one's changes and by its end.
TEST_F(PowerService, AnotherProgramsPauseReasonIsKept) {
  pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::pause();
    ::_exit(0);
  }
  const std::string record = fmt::format("{}\n{}", other, appsvc::kMeteredPauseText);
  ASSERT_TRUE(WriteFileAtomic(dir_ / "pause-reason", record, 0600));
  {
    auto s = service();
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->SetPowerSettings(s->PowerSettings()));  // looks at the network again
    EXPECT_EQ(s->View().PauseReason, appsvc::kMeteredPauseText);
  }
  auto left = ReadFile(dir_ / "pause-reason");
  EXPECT_TRUE(left && *left == record) << "removed by a program that did not write it";
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
}

TEST_F(PowerService, AllowedOverMeteredNothingPauses) {
  auto s = service(/*meteredDefault=*/true);  // the command line's default
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->PowerSettings().MeteredUploads);
  addPhotos(*s, 1, 300000);
  m_.setMetered(1);
  ASSERT_TRUE(eventually([&] { return s->Power().Metered; }));
  ASSERT_TRUE(s->Start());
  EXPECT_TRUE(s->Running() || s->View().Snapshot.Totals.Done == 1);
  s->Wait();
  EXPECT_EQ(s->View().Snapshot.Totals.Done, 1);
  // Forbidding it in the settings is stored.
  appsvc::PowerSettings ps = s->PowerSettings();
  ps.MeteredUploads = false;
  ASSERT_TRUE(s->SetPowerSettings(ps));
  EXPECT_FALSE(s->PowerSettings().MeteredUploads);
}

}  // namespace
}  // namespace kms
