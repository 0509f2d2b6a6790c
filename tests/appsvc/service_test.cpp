// The service against the stand-in server on a temporary data directory:
// construction failures, uploads through Start/Wait, the change feed, queue
// commands during a run, Close, sign-in and the refusals while running.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "appsvc/runlock.h"
#include "appsvc/service.h"
#include "base/file.h"
#include "config/build.h"
#include "kamvio/client.h"
#include "net/curl_transport.h"
#include "state/store.h"
#include "support.h"

namespace kms::appsvc {
namespace {

using kms::testing::eventually;
using kms::testing::kToken;
using kms::testing::kUser;
using kms::testing::TempDir;
using kms::testing::writeFile;
using ::testing::HasSubstr;

// A transport whose PATCH requests hang, deaf to cancellation, until the
// test lets them go: an upload that does not stop when asked to.
class stuckTransport : public net::Transport {
 public:
  Result<net::Response> RoundTrip(const net::Request& req) override {
    if (req.method != "PATCH") return net::DefaultTransport()->RoundTrip(req);
    std::unique_lock lk(mu_);
    entered_++;
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_; });
    return Fail(Error("spojení přerušeno"));
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int entered() {
    std::lock_guard lk(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int entered_ = 0;
};

// A transport that passes requests to `inner` and fires `gone` once its last
// copy is let go: the run that held it has ended and freed its clients.
class watchedTransport : public net::Transport {
 public:
  watchedTransport(std::shared_ptr<net::Transport> inner, Signal gone) : inner_(std::move(inner)), gone_(gone) {}
  ~watchedTransport() override { gone_.Fire(); }
  Result<net::Response> RoundTrip(const net::Request& req) override { return inner_->RoundTrip(req); }

 private:
  std::shared_ptr<net::Transport> inner_;
  Signal gone_;
};

// A tus factory whose clients hang in every PATCH on `stuck`.
std::function<tus::Client()> stuckTus(std::shared_ptr<stuckTransport> stuck, std::optional<Signal> gone = {}) {
  return [stuck, gone] {
    net::Client http;
    if (gone) {
      http.transport = std::make_shared<watchedTransport>(stuck, *gone);
    } else {
      http.transport = stuck;
    }
    tus::Client c = tus::New(http);
    c.stall_timeout = Duration::zero();
    c.max_retries = 0;
    return c;
  };
}

// Collects the change records of the feed.
class recorder {
 public:
  void operator()(const Delta& d) {
    std::lock_guard lk(mu_);
    all_.push_back(d);
    at_.push_back(SystemClock().Now());
  }
  // When each record arrived.
  std::vector<Time> times() {
    std::lock_guard lk(mu_);
    return at_;
  }
  std::vector<Delta> all() {
    std::lock_guard lk(mu_);
    return all_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    all_.clear();
    at_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<Delta> all_;
  std::vector<Time> at_;
};

const syncer::ItemView* find(const View& v, std::string_view id) {
  for (const auto& it : v.Snapshot.Items)
    if (it.ID == id) return &it;
  return nullptr;
}

std::string statusOf(Service& s, std::string_view id) {
  auto v = s.View();
  auto* it = find(v, id);
  return it ? it->Status : "";
}

template <class T>
Status drop(Result<T> r) {
  if (!r) return Fail(r.error());
  return OK();
}
template <class T>
Status drop(Outcome<T> r) {
  if (r.error) return Fail(*r.error);
  return OK();
}

// Whether this process has the file open.
bool processHasOpen(const std::string& path) {
  const auto want = std::filesystem::weakly_canonical(path);
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target == want) return true;
  }
  return false;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = kms::testing::startServer();
    secrets_ = std::make_shared<secret::MemoryStore>();
  }

  Options options() {
    Options o;
    o.Dir = dir_.path();
    o.Secrets = secrets_;
    o.EmitEvery = 20ms;
    o.CloseWait = 300ms;
    o.Emit = std::ref(rec_);
    // A transport of the service's own: its idle connections close with the
    // service, so the server does not wait for them when it stops.
    net::Client http;
    http.timeout = 60s;
    http.transport = net::NewCurlTransport();
    o.HTTP = http;
    return o;
  }

  std::unique_ptr<Service> open(Options o) {
    auto s = Service::New(std::move(o));
    EXPECT_TRUE(s) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }

  // A service with the stand-in server as its active, signed-in instance.
  std::unique_ptr<Service> signedIn(Options o) {
    auto s = open(std::move(o));
    if (!s) return nullptr;
    auto id = s->AddInstance("test", srv_->BaseURL());
    EXPECT_TRUE(id) << id.error->Text();
    EXPECT_TRUE(secrets_->Set(srv_->BaseURL(), kToken));
    return s;
  }

  // Queues `n` photos of `size` bytes in a folder of their own.
  void addPhotos(Service& s, int n, size_t size, const std::string& folder = "photos") {
    for (int i = 0; i < n; i++) writeFile(dir_ / (folder + "/IMG_" + std::to_string(1000 + i) + ".jpg"), size, i + 1);
    auto r = s.AddPaths({dir_ / folder});
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->added, n);
  }

  TempDir dir_;
  std::unique_ptr<devserver::Server> srv_;
  std::shared_ptr<secret::MemoryStore> secrets_;
  recorder rec_;
};

// ---- construction ----

TEST_F(ServiceTest, CorruptFilesFailNewAndLeaveNothingOpen) {
  struct Case {
    const char* file;
    const char* text;
  } cases[] = {
      {"config.json", "config.json je poškozený"},
      {"state.json", "je poškozený"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ASSERT_TRUE(WriteFileAtomic(dir / c.file, "{\"items\": [", 0600));
    Options o;
    o.Dir = dir.path();
    o.Secrets = secrets_;
    auto s = Service::New(o);
    ASSERT_FALSE(s) << c.file;
    EXPECT_THAT(s.error().Text(), HasSubstr(c.text)) << c.file;
    EXPECT_FALSE(processHasOpen(dir / "kamvio-sync.db")) << c.file << ": the database stayed open";
  }
}

TEST_F(ServiceTest, FirstStartWithoutEmitHasDefaultsAndPresets) {
  Options o = options();
  o.Emit = nullptr;
  auto s = open(o);
  ASSERT_TRUE(s);
  auto st = s->Settings();
  EXPECT_EQ(st.ServerURL, "");
  EXPECT_FALSE(st.LoggedIn);
  EXPECT_FALSE(st.Supplier);
  EXPECT_EQ(st.Active, "");
  EXPECT_EQ(st.Dir, dir_.path());
  EXPECT_EQ(st.Version, config::AppVersion());
  ASSERT_EQ(st.Instances.size(), 2u);
  EXPECT_EQ(st.Instances[0].ID, "prod");
  EXPECT_EQ(st.Instances[1].ID, "dev");
  EXPECT_TRUE(st.Instances[0].Preset);

  // The queue works without a feed.
  addPhotos(*s, 2, 1000);
  EXPECT_EQ(s->View().Snapshot.Totals.Items, 2);
  EXPECT_FALSE(s->Start()) << "no server address";
  EXPECT_EQ(s->Start().error().Text(), "nejdřív se přihlas k serveru Kamvio");
}

// ---- runs ----

TEST_F(ServiceTest, FullUploadThroughStartAndWait) {
  auto s = signedIn(options());
  ASSERT_TRUE(s);
  addPhotos(*s, 3, 300000);
  ASSERT_TRUE(eventually([&] {
    auto all = rec_.all();
    return !all.empty() && all.back().Full && all.back().Items.size() == 3;
  })) << "adding files raises the revision: the next record is full";

  ASSERT_TRUE(s->Start());
  EXPECT_TRUE(s->Start()) << "a second Start while running is no error";
  s->Wait();
  EXPECT_FALSE(s->Running());

  View v = s->View();
  EXPECT_EQ(v.LastError, "");
  EXPECT_FALSE(v.Snapshot.Totals.Running);
  EXPECT_EQ(v.Snapshot.Totals.Done, 3);
  EXPECT_EQ(v.Snapshot.Totals.Speed, 0);
  for (const auto& it : v.Snapshot.Items) {
    EXPECT_EQ(it.Status, "done") << it.Name << ": " << it.Error;
    EXPECT_EQ(it.ETA, 0);
  }
  EXPECT_EQ(srv_->StoredFiles().size(), 3u);

  ASSERT_TRUE(eventually([&] {
    auto all = rec_.all();
    return !all.empty() && !all.back().Totals.Running && all.back().Totals.Done == 3;
  })) << "the feed reports the end of the run";

  // The transfers carry the run information.
  auto d = s->ItemDetail(v.Snapshot.Items[0].ID);
  ASSERT_TRUE(d);
  ASSERT_FALSE(d->Transfers.empty());
  EXPECT_EQ(d->Transfers[0].run["client"], "kamvio-uploader");
  EXPECT_EQ(d->Transfers[0].run["client_version"], std::string(config::AppVersion()));
  EXPECT_FALSE(s->ItemDetail("0000000000000000"));

  // Every exchange went through the journal.
  EXPECT_GT(s->Network().requests, 0);
  EXPECT_FALSE(s->Journal(0).empty());
}

TEST_F(ServiceTest, StartNeedsCredentialsAndTakesASupplierKeyAlone) {
  auto s = open(options());
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->AddInstance("test", srv_->BaseURL()));
  auto st = s->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "nejdřív se přihlas k serveru Kamvio, nebo zadej kód pozvánky");

  ASSERT_TRUE(secrets_->Set(srv_->BaseURL() + "#supplier", "klic-dodavatele"));
  ASSERT_TRUE(s->Start());
  s->Wait();  // an empty queue: the run ends on its own
  EXPECT_FALSE(s->Running());
  EXPECT_EQ(s->View().LastError, "");
}

TEST_F(ServiceTest, RunEndingInErrorSetsLastErrorUntilNextStart) {
  auto s = signedIn(options());
  ASSERT_TRUE(s);
  addPhotos(*s, 1, 1000);
  srv_->RemoveAccount(kToken);  // the server now rejects the access code
  ASSERT_TRUE(s->Start());
  s->Wait();
  View v = s->View();
  EXPECT_NE(v.LastError, "");
  EXPECT_FALSE(v.Snapshot.Totals.Running);
  ASSERT_TRUE(eventually([&] {
    auto all = rec_.all();
    return !all.empty() && all.back().LastError == v.LastError;
  }));
}

TEST_F(ServiceTest, HoldResumeAndRemoveWhileUploading) {
  auto s = signedIn(options());
  ASSERT_TRUE(s);
  addPhotos(*s, 4, 200000);
  // Every PATCH waits a while at the server, so items stay "uploading" long enough to act on:
  // the other uploads must still be going when the held item is resumed, or the run has no
  // work left and ends first. The wait is generous so a loaded machine keeps to that order.
  devserver::Fault f;
  f.method = "PATCH";
  f.path_prefix = "/files/";
  f.kind = devserver::FaultKind::Delay;
  f.duration = 2s;
  f.times = 0;
  srv_->AddFault(f);
  ASSERT_TRUE(s->Start());

  std::string held, removed;
  ASSERT_TRUE(eventually([&] {
    for (const auto& it : s->View().Snapshot.Items) {
      if (it.Status != "uploading") continue;
      if (held.empty())
        held = it.ID;
      else if (removed.empty() && it.ID != held)
        removed = it.ID;
    }
    return !held.empty() && !removed.empty();
  })) << "two uploads at once";

  auto h = s->HoldItems({held});
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(*h, 1);
  auto r = s->RemoveItems({removed});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, 1);
  EXPECT_FALSE(find(s->View(), removed));
  ASSERT_TRUE(eventually([&] {
    auto v = s->View();
    auto* it = find(v, held);
    return it && it->Held && it->Status != "uploading";
  })) << "holding interrupts the upload";

  // Released while the other two files still upload: the running pipeline takes it up again.
  auto u = s->ResumeItems({held});
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(*u, 1);
  ASSERT_TRUE(s->Running());
  srv_->ClearFaults();
  ASSERT_TRUE(eventually([&] { return !s->Running(); })) << "the run ends by itself";
  View v = s->View();
  EXPECT_EQ(v.Snapshot.Totals.Items, 3);
  EXPECT_EQ(v.Snapshot.Totals.Done, 3);
  EXPECT_EQ(statusOf(*s, held), "done");
  EXPECT_EQ(srv_->StoredFiles().size(), 3u) << "the removed file never completed";
}

TEST_F(ServiceTest, PartialRecordsDuringUploadCarryOnlyActiveItems) {
  auto s = signedIn(options());
  ASSERT_TRUE(s);
  // Eight files, each PATCH stalled 600 ms: the run lasts at least 2.4 s,
  // so the records below all come while it goes on, also on a loaded
  // machine (with three files it once ended among them).
  addPhotos(*s, 8, 200000);
  devserver::Fault f;
  f.method = "PATCH";
  f.path_prefix = "/files/";
  f.kind = devserver::FaultKind::StallRequest;
  f.after_bytes = 1000;
  f.duration = 600ms;
  f.times = 0;
  srv_->AddFault(f);
  ASSERT_TRUE(eventually([&] { return !rec_.all().empty(); }));
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(eventually([&] { return s->View().Snapshot.Totals.Active == 2; }));
  rec_.clear();
  ASSERT_TRUE(eventually([&] {
    int partial = 0;
    for (const auto& d : rec_.all()) partial += d.Full ? 0 : 1;
    return partial >= 3;
  }));
  auto all = rec_.all();
  auto at = rec_.times();
  for (size_t k = 0; k < all.size(); k++) {
    const Delta& d = all[k];
    EXPECT_TRUE(d.Totals.Running);
    EXPECT_EQ(d.Totals.Items, 8) << "totals are always complete";
    if (d.Full || k < 2) continue;
    // Record k-1 was built after record k-2 arrived, so an item that is not
    // at work belongs in record k only if it changed after that.
    for (const auto& it : d.Items) {
      if (it.Status == "uploading" || it.Status == "hashing" || it.Status == "completing") continue;
      EXPECT_TRUE(it.Updated.After(at[k - 2])) << it.Name << " (" << it.Status << ") resent unchanged";
    }
  }
  s->Pause();
  s->Wait();
  EXPECT_EQ(s->View().LastError, "") << "a pause is no error";
}

// ---- Close ----

TEST_F(ServiceTest, CloseGivesUpOnAStuckUploadOnceAndLeavesTheDatabaseOpen) {
  auto stuck = std::make_shared<stuckTransport>();
  Options o = options();
  o.Tus = stuckTus(stuck);
  auto s = signedIn(o);
  ASSERT_TRUE(s);
  addPhotos(*s, 1, 100000);
  const std::string id = s->View().Snapshot.Items[0].ID;
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(eventually([&] { return stuck->entered() > 0; }));

  auto t0 = std::chrono::steady_clock::now();
  s->Close();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(s->Running()) << "the stuck run is still going";
  const size_t records = rec_.all().size();

  t0 = std::chrono::steady_clock::now();
  s->Close();  // waits again, but the final part does not run twice
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);

  stuck->release();
  s->Wait();
  EXPECT_FALSE(s->Running());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rec_.all().size(), records) << "the feed ended with the first Close";
  s.reset();

  // The run's last writes reached the database, which Close left open for it.
  auto db = state::OpenDB(dir_ / "kamvio-sync.db");
  ASSERT_TRUE(db);
  auto cfg = config::Load(dir_.path());
  auto q = (*db)->Queue(cfg.config.Active);
  ASSERT_TRUE(q);
  auto it = (*q)->Get(id);
  ASSERT_TRUE(it);
  EXPECT_NE(it->status, state::Status::Uploading);
  EXPECT_NE(it->status, state::Status::Done);
}

TEST_F(ServiceTest, LogoutDuringAStuckUploadGivesUpWithinTheCloseTimeAndKeepsTheCode) {
  auto stuck = std::make_shared<stuckTransport>();
  Options o = options();
  o.Tus = stuckTus(stuck);
  auto s = signedIn(o);
  ASSERT_TRUE(s);
  const std::string url = s->Settings().ServerURL;
  ASSERT_TRUE(secrets_->Get(url));
  addPhotos(*s, 1, 100000);
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(eventually([&] { return stuck->entered() > 0; }));

  // On a thread of its own, so a hang fails the test instead of blocking it.
  Signal returned;
  std::optional<Status> st;
  std::thread t([&] {
    st = s->Logout();
    returned.Fire();
  });
  const bool inTime = returned.WaitFor(10s);
  if (!inTime) stuck->release();
  t.join();
  ASSERT_TRUE(inTime) << "Logout waited for the stuck run without a limit";
  ASSERT_FALSE(*st) << "a sign-out that did not happen reported success";
  EXPECT_EQ(st->error().Text(), kErrLogoutStuckText);
  EXPECT_TRUE(secrets_->Get(url)) << "the code went while the run may still use it";
  EXPECT_TRUE(s->Settings().LoggedIn);

  stuck->release();
  s->Wait();
  ASSERT_TRUE(s->Logout()) << "once the run ended, the sign-out goes through";
  EXPECT_FALSE(secrets_->Get(url));
}

TEST_F(ServiceTest, DestroyingTheServiceLetsAStuckRunGo) {
  auto stuck = std::make_shared<stuckTransport>();
  Signal released;
  Options o = options();
  o.Tus = stuckTus(stuck, released);
  auto s = signedIn(o);
  ASSERT_TRUE(s);
  addPhotos(*s, 1, 100000);
  const std::string id = s->View().Snapshot.Items[0].ID;
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(eventually([&] { return stuck->entered() > 0; }));
  EXPECT_FALSE(s->Close()) << "the upload did not stop in time";

  // The destructor neither waits out the close time-out again nor joins the
  // stuck run (on a thread of its own, so a hang fails instead of blocking).
  Signal destroyed;
  std::thread t([&] {
    s.reset();
    destroyed.Fire();
  });
  const bool returned = destroyed.WaitFor(10s);
  if (!returned) stuck->release();
  t.join();
  ASSERT_TRUE(returned) << "the destructor waited for the stuck run";
  EXPECT_FALSE(released.Fired()) << "the run's clients were freed under it";

  // The run lets go of the data directory only when it ends.
  auto other = open(options());
  ASSERT_TRUE(other);
  auto refused = other->Start();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrRunLocked)) << refused.error().Text();

  // Released, the run winds down on what it owns: its last writes reach the
  // database, it frees its clients and the lock.
  stuck->release();
  ASSERT_TRUE(released.WaitFor(20s)) << "the abandoned run never ended";
  ASSERT_TRUE(eventually([&] { return !RunLock::Holder(dir_.path()); }));
  other.reset();
  auto db = state::OpenDB(dir_ / "kamvio-sync.db");
  ASSERT_TRUE(db);
  auto q = (*db)->Queue(config::Load(dir_.path()).config.Active);
  ASSERT_TRUE(q);
  auto it = (*q)->Get(id);
  ASSERT_TRUE(it);
  EXPECT_NE(it->status, state::Status::Uploading);
}

// A keychain whose reads of one key wait, deaf to any cancel, until the
// test lets them go (as an unlock prompt nobody answers); fires `gone`
// when its last owner lets it go.
class stuckSecrets : public secret::MemoryStore {
 public:
  explicit stuckSecrets(Signal gone) : gone_(gone) {}
  ~stuckSecrets() override { gone_.Fire(); }
  Result<std::string> Get(const std::string& key) override {
    {
      std::unique_lock lk(mu_);
      if (key == stuckKey_) {
        entered_.Fire();
        cv_.wait(lk, [&] { return released_; });
      }
    }
    return MemoryStore::Get(key);
  }
  void stick(std::string key) {
    std::lock_guard lk(mu_);
    stuckKey_ = std::move(key);
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  Signal entered_;

 private:
  Signal gone_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string stuckKey_;
  bool released_ = false;
};

TEST_F(ServiceTest, AReporterStuckInTheKeychainIsReportedByCloseAndLetGo) {
  Signal storeGone;
  auto secrets = std::make_shared<stuckSecrets>(storeGone);
  Options o = options();
  o.Secrets = secrets;
  o.Report = ReportOptions{.Tick = 10ms};
  auto s = open(o);
  ASSERT_TRUE(s);
  o = {};
  ASSERT_TRUE(s->AddInstance("test", srv_->BaseURL()));
  // Without a code the reporter asks the keychain again at every tick.
  secrets->stick(srv_->BaseURL());
  ASSERT_TRUE(secrets->entered_.WaitFor(10s)) << "the reporter never asked for the code";
  stuckSecrets* keychain = secrets.get();
  secrets.reset();

  EXPECT_FALSE(s->Close()) << "Close reported success with the reporter still at work";
  EXPECT_TRUE(processHasOpen(dir_ / "kamvio-sync.db")) << "the database was closed under the reporter";

  // On a thread of its own, so that a hang fails the test instead of blocking it.
  Signal destroyed;
  std::thread t([&] {
    s.reset();
    destroyed.Fire();
  });
  const bool inTime = destroyed.WaitFor(10s);
  keychain->release();
  t.join();
  EXPECT_TRUE(inTime) << "the destructor waited for the stuck reporter";
  // The reporter, let go, ends and frees its keychain without touching the
  // service that is gone (ASan would stop it here).
  EXPECT_TRUE(storeGone.WaitFor(10s));
}

TEST_F(ServiceTest, OneRunPerDataDirectory) {
  auto stuck = std::make_shared<stuckTransport>();
  Options o = options();
  o.Tus = stuckTus(stuck);
  auto first = signedIn(o);
  ASSERT_TRUE(first);
  addPhotos(*first, 1, 100000);
  auto second = open(options());
  ASSERT_TRUE(second);

  ASSERT_TRUE(first->Start());
  ASSERT_TRUE(eventually([&] { return stuck->entered() > 0; }));
  // The holder names itself in the lock file.
  const std::string me = std::string(program_invocation_short_name) + " (proces " + std::to_string(::getpid()) + ")";
  auto holder = RunLock::Holder(dir_.path());
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->pid, ::getpid());
  EXPECT_EQ(holder->program, program_invocation_short_name);

  // A second service on the same directory, as a second program would be.
  auto st = second->Start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrRunLocked));
  EXPECT_EQ(st.error().Text(), "z této datové složky už nahrává jiný program: " + me);
  EXPECT_FALSE(second->Running());
  EXPECT_TRUE(first->Running());

  stuck->release();
  first->Pause();
  first->Wait();
  EXPECT_FALSE(RunLock::Holder(dir_.path())) << "the lock outlived the run";
  EXPECT_EQ(ReadFile(dir_ / "run.lock").value_or("?"), "") << "the record of a holder that is gone";
  // The first one may start again at once, and then the second is refused again.
  ASSERT_TRUE(first->Start());
  EXPECT_FALSE(second->Start());
  first->Pause();
  first->Wait();
}

TEST(RunLock, AnotherProcessAndItsCrash) {
  TempDir dir;
  const std::string path = dir / "run.lock";
  // A record left by a process that is gone: nobody holds the lock.
  ASSERT_TRUE(WriteFileAtomic(path, "4242 kamvio-sync\n", 0600));
  EXPECT_FALSE(RunLock::Holder(dir.path()));

  // Another process takes the lock (with async-signal-safe calls only) and
  // names itself, then waits to be killed.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const std::string record = "kamvio-sync";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // gone with the test, also when an assertion ends it early
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fd < 0 || ::fcntl(fd, F_OFD_SETLKW, &fl) != 0) ::_exit(1);
    char buf[64];
    int n = 0;
    char digits[16];
    int d = 0;
    for (pid_t p = ::getpid(); p > 0; p /= 10) digits[d++] = static_cast<char>('0' + p % 10);
    while (d > 0) buf[n++] = digits[--d];
    buf[n++] = ' ';
    for (char c : record) buf[n++] = c;
    buf[n++] = '\n';
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, buf, static_cast<size_t>(n), 0) != n) ::_exit(1);
    (void)::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  ASSERT_GT(pid, 0);
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);

  auto holder = RunLock::Holder(dir.path());
  ASSERT_TRUE(holder);
  EXPECT_EQ(holder->pid, pid);
  EXPECT_EQ(holder->program, "kamvio-sync");
  auto refused = RunLock::Acquire(dir.path());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrRunLocked));
  EXPECT_EQ(refused.error().Text(),
            "z této datové složky už nahrává jiný program: kamvio-sync (proces " + std::to_string(pid) + ")");

  // The holder crashes: the kernel drops its lock, and the next run takes it.
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_FALSE(RunLock::Holder(dir.path()));
  auto lock = RunLock::Acquire(dir.path());
  ASSERT_TRUE(lock) << lock.error().Text();
  EXPECT_EQ(RunLock::Holder(dir.path())->pid, ::getpid());
}

TEST(RunLock, LookingAtTheHolderNeverRefusesARun) {
  TempDir dir;
  // `kamvio-sync pause` and a refused start look at the holder while another
  // program may be taking the lock: the look must not count as a holder.
  std::atomic<bool> stop{false};
  std::thread looker([&] {
    while (!stop) (void)RunLock::Holder(dir.path());
  });
  int refused = 0;
  for (int i = 0; i < 2000; i++) {
    auto lock = RunLock::Acquire(dir.path());
    if (!lock) refused++;
  }
  stop = true;
  looker.join();
  EXPECT_EQ(refused, 0);
}

TEST(RunLock, ALinkOrAForeignFileIsNotWrittenThrough) {
  TempDir dir;
  const std::string victim = dir / "elsewhere.txt";
  ASSERT_TRUE(WriteFileAtomic(victim, "keep me\n", 0600));
  ASSERT_EQ(::symlink(victim.c_str(), (dir / "run.lock").c_str()), 0);
  auto lock = RunLock::Acquire(dir.path());
  ASSERT_FALSE(lock);
  EXPECT_FALSE(lock.error().Is(ErrRunLocked)) << lock.error().Text();
  EXPECT_FALSE(RunLock::Holder(dir.path()));
  EXPECT_EQ(ReadFile(victim).value_or("?"), "keep me\n");

  // A folder in its place is refused too, with its path in the text.
  TempDir dir2;
  ASSERT_EQ(::mkdir((dir2 / "run.lock").c_str(), 0700), 0);
  auto second = RunLock::Acquire(dir2.path());
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().Text(), ::testing::HasSubstr("run.lock"));
}

TEST(RunLock, DescribesWhatIsKnownOfTheHolder) {
  EXPECT_EQ(RunLock::Describe({4242, "kamvio-sync"}), "kamvio-sync (proces 4242)");
  EXPECT_EQ(RunLock::Describe({4242, ""}), "proces 4242");
  EXPECT_EQ(RunLock::Describe({0, ""}), "");
}

TEST_F(ServiceTest, CloseAfterIdleClosesTheDatabase) {
  auto s = open(options());
  ASSERT_TRUE(s);
  addPhotos(*s, 1, 1000);
  ASSERT_TRUE(processHasOpen(dir_ / "kamvio-sync.db"));
  s->Close();
  EXPECT_FALSE(processHasOpen(dir_ / "kamvio-sync.db"));
  s->Close();
}

TEST_F(ServiceTest, CallsAfterCloseAreRefusedAndChangeNothing) {
  struct Case {
    const char* name;
    std::function<Status(Service&, const std::string& id)> call;
  } cases[] = {
      {"Start", [](Service& s, const std::string&) { return s.Start(); }},
      {"AddPaths", [&](Service& s, const std::string&) { return drop(s.AddPaths({dir_ / "more"})); }},
      {"Retry", [](Service& s, const std::string&) { return drop(s.Retry("")); }},
      {"ClearFinished", [](Service& s, const std::string&) { return drop(s.ClearFinished()); }},
      {"HoldItems", [](Service& s, const std::string& id) { return drop(s.HoldItems({id})); }},
      {"ResumeItems", [](Service& s, const std::string& id) { return drop(s.ResumeItems({id})); }},
      {"RemoveItems", [](Service& s, const std::string& id) { return drop(s.RemoveItems({id})); }},
      {"Remove", [](Service& s, const std::string& id) { return s.Remove(id); }},
  };
  writeFile(dir_ / "more/IMG_2000.jpg", 1000, 7);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    Options o = options();
    o.Dir = data.path();
    auto s = signedIn(o);
    ASSERT_TRUE(s);
    addPhotos(*s, 1, 1000);
    const std::string id = s->View().Snapshot.Items[0].ID;
    ASSERT_TRUE(s->Close());

    Status st = c.call(*s, id);
    EXPECT_FALSE(st) << "a call after Close went through";
    if (!st) {
      EXPECT_EQ(st.error().Text(), kErrClosedText);
    }
    EXPECT_FALSE(s->Running());
    EXPECT_FALSE(RunLock::Holder(data.path())) << "a run took the directory after Close";
    auto v = s->View();
    ASSERT_EQ(v.Snapshot.Items.size(), 1u) << "the queue changed in memory";
    EXPECT_EQ(v.Snapshot.Items[0].ID, id);
    EXPECT_FALSE(v.Snapshot.Items[0].Held);
    s->Wait();
  }
}

// ---- settings, instances, sign-in ----

TEST_F(ServiceTest, LoginChecksTheCodeWithTheServer) {
  auto s = open(options());
  ASSERT_TRUE(s);
  const std::string url = srv_->BaseURL();

  auto bad = s->Login(Context::Background(), url, "neplatny-kod");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kamvio::ErrUnauthorized)) << bad.error().Text();
  EXPECT_FALSE(secrets_->Get(url)) << "nothing is stored for a refused code";
  EXPECT_EQ(s->Settings().Instances.size(), 2u);

  auto empty = s->Login(Context::Background(), url, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "token je prázdný");

  auto ok = s->Login(Context::Background(), url + "/", kToken);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, kUser);
  EXPECT_EQ(*secrets_->Get(url), kToken);
  auto st = s->Settings();
  EXPECT_EQ(st.ServerURL, url);
  EXPECT_TRUE(st.LoggedIn);
  EXPECT_FALSE(st.Supplier);
  EXPECT_EQ(st.User, kUser);
  ASSERT_EQ(st.Instances.size(), 3u);
  EXPECT_EQ(st.Instances[2].ID, st.Active);
  EXPECT_EQ(st.Instances[2].Name, net::URL::Parse(url)->host) << "named after the address's host";
  EXPECT_EQ(st.Instances[2].User, kUser);
  EXPECT_TRUE(st.Instances[2].Connected);
  EXPECT_FALSE(st.Instances[0].Connected);

  // The sign-in survives a restart.
  s.reset();
  s = open(options());
  EXPECT_EQ(s->Settings().User, kUser);

  ASSERT_TRUE(secrets_->Set(url + "#supplier", "klic"));
  addPhotos(*s, 1, 1000);
  ASSERT_TRUE(s->Logout());
  EXPECT_FALSE(secrets_->Get(url));
  EXPECT_FALSE(secrets_->Get(url + "#supplier"));
  st = s->Settings();
  EXPECT_EQ(st.User, "");
  EXPECT_EQ(st.ServerURL, url) << "the instance stays";
  EXPECT_FALSE(st.LoggedIn);
  EXPECT_EQ(s->View().Snapshot.Totals.Items, 1) << "the queue stays";
}

TEST_F(ServiceTest, LoginStoresTheCodeUnderTheInstancesOwnAddress) {
  auto s = open(options());
  ASSERT_TRUE(s);
  const std::string port = std::to_string(srv_->Port());
  const std::string url = "http://localhost:" + port;
  ASSERT_TRUE(s->AddInstance("test", url));

  // The instance is found regardless of case; the code must land under its
  // address, or Start would find nothing and Logout would leave it behind.
  const std::string typed = "http://LocalHost:" + port + "/";
  auto user = s->Login(Context::Background(), typed, kToken);
  ASSERT_TRUE(user) << user.error().Text();
  EXPECT_EQ(*secrets_->Get(url), kToken);
  EXPECT_FALSE(secrets_->Get("http://LocalHost:" + port)) << "stored under the typed address";
  EXPECT_EQ(s->Settings().Instances.size(), 3u) << "no second instance for the other spelling";
  EXPECT_TRUE(s->Settings().LoggedIn);
  auto st = s->Start();
  EXPECT_TRUE(st) << st.error().Text();
  s->Wait();

  ASSERT_TRUE(s->Logout());
  EXPECT_FALSE(secrets_->Get(url));
  EXPECT_FALSE(secrets_->Get("http://LocalHost:" + port));
}

TEST_F(ServiceTest, RefusalsWhileRunning) {
  auto stuck = std::make_shared<stuckTransport>();
  Options o = options();
  o.Tus = stuckTus(stuck);
  auto s = signedIn(o);
  ASSERT_TRUE(s);
  addPhotos(*s, 1, 1000);
  const std::string active = s->Settings().Active;
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(eventually([&] { return stuck->entered() > 0; }));

  const std::string url = srv_->BaseURL();
  struct Case {
    const char* name;
    std::function<Status()> call;
  } cases[] = {
      {"SaveSettings", [&] { return s->SaveSettings(s->Settings()); }},
      {"SelectInstance", [&] { return s->SelectInstance("prod"); }},
      {"AddInstance", [&] { return drop(s->AddInstance("x", "https://x.example.invalid")); }},
      {"Login", [&] { return drop(s->Login(Context::Background(), url, kToken)); }},
      {"RemoveInstance of the active one", [&] { return s->RemoveInstance(active); }},
  };
  for (const auto& c : cases) {
    auto st = c.call();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), kErrRunningText) << c.name;
  }
  EXPECT_EQ(s->Settings().Active, active);
  EXPECT_EQ(s->Settings().Instances.size(), 3u);

  stuck->release();
  ASSERT_TRUE(s->Logout()) << "Logout pauses the run instead of refusing";
  EXPECT_FALSE(s->Running());
}

TEST_F(ServiceTest, UploadLimitIsSavedAndChangesARunningUpload) {
  auto s = signedIn(options());
  ASSERT_TRUE(s);
  addPhotos(*s, 1, 2000000);

  UploadLimitView bad;
  bad.Schedule = config::UploadSchedule{"08:00", "08:00", 1, 1};
  auto st = s->SetUploadLimit(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "denní omezení musí začínat jindy, než končí");

  // 8 kB/s would keep this file going for four minutes.
  UploadLimitView slow;
  slow.KBps = 8;
  ASSERT_TRUE(s->SetUploadLimit(slow));
  EXPECT_EQ(s->UploadLimit().NowKBps, 8);
  ASSERT_TRUE(s->Start());
  ASSERT_TRUE(eventually([&] { return s->View().Snapshot.Totals.BytesDone > 0; }, 20s));
  EXPECT_LT(s->View().Snapshot.Totals.BytesDone, 200000);

  const auto lifted = std::chrono::steady_clock::now();
  ASSERT_TRUE(s->SetUploadLimit(UploadLimitView{})) << "the limit changes during a run";
  s->Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - lifted, 15s);
  EXPECT_EQ(s->View().Snapshot.Totals.Done, 1);
  EXPECT_EQ(s->UploadLimit().NowKBps, 0);
  EXPECT_EQ(config::Load(dir_.path()).config.UploadLimitKBps, 0);

  UploadLimitView sched;
  sched.Schedule = config::UploadSchedule{"00:00", "23:59", 300, 0};
  ASSERT_TRUE(s->SetUploadLimit(sched));
  EXPECT_EQ(config::Load(dir_.path()).config.UploadSchedule, sched.Schedule) << "saved to config.json";
  EXPECT_TRUE(s->UploadLimit().Schedule);
}

TEST_F(ServiceTest, HoldAndPauseEndAnUploadWaitingForTheLimit) {
  auto s = signedIn(options());
  ASSERT_TRUE(s);
  addPhotos(*s, 2, 500000);
  UploadLimitView crawl;
  crawl.KBps = 1;  // both files wait for tokens nearly all the time
  ASSERT_TRUE(s->SetUploadLimit(crawl));
  ASSERT_TRUE(s->Start());
  std::string held;
  ASSERT_TRUE(eventually([&] {
    for (const auto& it : s->View().Snapshot.Items)
      if (it.Status == "uploading" && it.Done > 0) held = it.ID;
    return !held.empty();
  }, 20s)) << "an upload under way";

  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(s->HoldItems({held}));
  ASSERT_TRUE(eventually([&] {
    auto v = s->View();
    auto* it = find(v, held);
    return it && it->Held && it->Status != "uploading";
  })) << "holding ends the wait";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ASSERT_TRUE(s->Running()) << "the other file still waits for the limit";

  t0 = std::chrono::steady_clock::now();
  s->Pause();
  s->Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << "pausing ends the wait";
  EXPECT_EQ(s->View().Snapshot.Totals.Done, 0);
}

TEST_F(ServiceTest, SettingsAndInstances) {
  auto s = open(options());
  ASSERT_TRUE(s);
  auto st = s->Settings();
  const int hash = st.HashParallel;

  st.Parallel = 0;
  auto bad = s->SaveSettings(st);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Text(), HasSubstr("počet souběžných souborů musí být 1 až"));

  st = s->Settings();
  st.Parallel = 3;
  st.ChunkMiB = 10;
  st.HashParallel = 0;  // keeps the stored value
  st.QueueMode = "";    // keeps the stored value
  st.ServerURL = "https://ignored.example.invalid";
  st.User = "ignored";
  st.Instances.clear();
  ASSERT_TRUE(s->SaveSettings(st));
  auto got = s->Settings();
  EXPECT_EQ(got.Parallel, 3);
  EXPECT_EQ(got.ChunkMiB, 10);
  EXPECT_EQ(got.HashParallel, hash);
  EXPECT_FALSE(got.QueueMode.empty());
  EXPECT_EQ(got.ServerURL, "");
  EXPECT_EQ(got.User, "");
  EXPECT_EQ(got.Instances.size(), 2u);
  EXPECT_EQ(config::Load(dir_.path()).config.ChunkMiB, 10) << "saved to config.json";

  auto id = s->AddInstance("Vlastní", srv_->BaseURL());
  ASSERT_TRUE(id) << id.error->Text();
  EXPECT_EQ(s->Settings().Active, id.value);
  EXPECT_EQ(s->Settings().ServerURL, srv_->BaseURL());
  addPhotos(*s, 1, 1000);
  ASSERT_TRUE(secrets_->Set(srv_->BaseURL(), kToken));
  ASSERT_TRUE(secrets_->Set(srv_->BaseURL() + "#supplier", "klic"));

  std::this_thread::sleep_for(100ms);  // let the feed report the additions
  rec_.clear();
  ASSERT_TRUE(s->SelectInstance(id.value));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(rec_.all().empty()) << "selecting the active instance changes nothing";

  // Each instance has its own queue.
  ASSERT_TRUE(s->SelectInstance("prod"));
  EXPECT_EQ(s->View().Snapshot.Totals.Items, 0);
  ASSERT_TRUE(eventually([&] {
    auto all = rec_.all();
    return !all.empty() && all.back().Full && all.back().Items.empty();
  })) << "an instance switch sends a full record";
  ASSERT_TRUE(s->SelectInstance(id.value));
  EXPECT_EQ(s->View().Snapshot.Totals.Items, 1);

  auto unknown = s->SelectInstance("vlastni-99");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "instance \"vlastni-99\" neexistuje");
  auto preset = s->RemoveInstance("prod");
  ASSERT_FALSE(preset);
  EXPECT_EQ(preset.error().Text(), "předvolenou instanci nelze odebrat");

  // Removing the active instance leaves none active and forgets its credentials.
  ASSERT_TRUE(s->RemoveInstance(id.value));
  got = s->Settings();
  EXPECT_EQ(got.Active, "");
  EXPECT_EQ(got.ServerURL, "");
  EXPECT_EQ(got.Instances.size(), 2u);
  EXPECT_EQ(s->View().Snapshot.Totals.Items, 0) << "the queue of the empty instance id";
  EXPECT_FALSE(secrets_->Get(srv_->BaseURL()));
  EXPECT_FALSE(secrets_->Get(srv_->BaseURL() + "#supplier"));
  EXPECT_FALSE(s->ServerInfo(Context::Background()));
  EXPECT_EQ(s->ServerInfo(Context::Background()).error().Text(), "server není nastavený");
}

TEST_F(ServiceTest, AddInstanceGivesItsIdWhenTheSwitchFails) {
  auto s = open(options());
  ASSERT_TRUE(s);
  // The new instance's legacy queue file is damaged: opening its queue fails.
  ASSERT_TRUE(WriteFileAtomic(dir_.path() + "/state-vlastni-1.json", "{", 0600));
  auto added = s->AddInstance("Vlastní", srv_->BaseURL());
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.value, "vlastni-1");
  EXPECT_EQ(added.error->Text().rfind("stav fronty ", 0), 0u) << added.error->Text();
  // The instance stays added and saved, but is not the active one.
  auto got = s->Settings();
  EXPECT_NE(got.Active, "vlastni-1");
  EXPECT_EQ(got.Instances.size(), 3u);
  EXPECT_NE(config::Load(dir_.path()).config.Instance("vlastni-1"), nullptr);
  // An instance that cannot be added gives no id.
  auto twice = s->AddInstance("Znovu", srv_->BaseURL());
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.value, "");
}

TEST_F(ServiceTest, PingIsCountedButNotJournaled) {
  auto s = open(options());
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->AddInstance("test", srv_->BaseURL()));
  Ping p = s->Ping(Context::Background());
  EXPECT_TRUE(p.OK) << p.Error;
  EXPECT_EQ(p.Version, "0.0.0-dev");
  EXPECT_EQ(p.Rev, "devserver");
  EXPECT_FALSE(p.At.IsZero());

  ASSERT_TRUE(s->AddInstance("closed port", "http://127.0.0.1:1"));
  p = s->Ping(Context::Background());
  EXPECT_FALSE(p.OK);
  EXPECT_NE(p.Error, "");
  EXPECT_GE(p.LatencyMS, 0);
  Json j = ToJson(p);
  EXPECT_EQ(j["ok"], false);
  EXPECT_FALSE(j.contains("version"));

  EXPECT_TRUE(s->Journal(0).empty());
  EXPECT_EQ(s->Network().requests, 2);
  EXPECT_EQ(s->Network().failed, 1);

  auto info = s->ServerInfo(Context::Background());
  EXPECT_FALSE(info);
  EXPECT_EQ(s->Journal(0).size(), 1u) << "a plain server check is journaled";
  ASSERT_TRUE(s->ClearJournal());
  EXPECT_TRUE(s->Journal(0).empty());
}

}  // namespace
}  // namespace kms::appsvc
