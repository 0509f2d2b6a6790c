// Putting the service together (New), the legacy-queue import on opening a
// queue, and shutting down (Close).
#include "appsvc/service.h"

#include "config/build.h"
#include "net/curl_transport.h"

namespace kms::appsvc {

namespace {

constexpr Duration kDefaultEmitEvery = std::chrono::milliseconds(250);
constexpr Duration kDefaultCloseWait = std::chrono::seconds(5);
constexpr Duration kDefaultHTTPTimeout = std::chrono::seconds(60);
constexpr Duration kTusHeaderTimeout = std::chrono::seconds(120);
constexpr int kJournalEntries = 500;

std::string join(const std::string& dir, const std::string& name) { return dir + "/" + name; }

}  // namespace

Result<std::shared_ptr<state::Store>> Service::openQueue(state::DB& db, const std::string& dir,
                                                         const std::string& instance) {
  const std::string legacy = instance.empty() ? "state.json" : "state-" + instance + ".json";
  // An import error stops the opening, also when only the file's rename
  // failed: the next opening finds those items queued and renames the file.
  if (auto r = db.ImportJSON(instance, join(dir, legacy)); r.error) return Fail(*r.error);
  // The single-server file of the oldest versions belongs to whichever
  // instance is opened first.
  if (!instance.empty()) {
    if (auto r = db.ImportJSON(instance, join(dir, "state.json")); r.error) return Fail(*r.error);
  }
  auto store = TRY(db.Queue(instance));
  return std::shared_ptr<state::Store>(std::move(store));
}

Result<std::unique_ptr<Service>> Service::New(Options opt) {
  std::string dir = opt.Dir;
  if (dir.empty()) dir = TRY(config::Dir());

  auto loaded = config::Load(dir);
  if (loaded.error) return Fail(*loaded.error);

  auto db = TRY(state::OpenDB(join(dir, "kamvio-sync.db")));
  auto store = openQueue(*db, dir, loaded.config.Active);
  if (!store) {
    (void)db->Close();
    return Fail(store.error());
  }

  auto jr =
      journal::Journal::New({.max = kJournalEntries, .file = join(dir, "http-journal.jsonl"), .clock = &SystemClock()});
  jr->SetServer(loaded.config.ServerURL);

  net::Client base;
  if (opt.HTTP) {
    base = *opt.HTTP;
  } else {
    base.timeout = kDefaultHTTPTimeout;
  }

  std::function<tus::Client()> tusFactory = opt.Tus;
  if (!tusFactory) {
    net::Client tusHTTP;
    if (opt.HTTP) {
      tusHTTP = *opt.HTTP;
    } else {
      net::CurlOptions co;
      co.response_header_timeout = kTusHeaderTimeout;
      co.io_threads = tus::kIOThreads;
      tusHTTP.transport = net::NewCurlTransport(co);
    }
    net::Client wrapped = jr->Client(&tusHTTP);
    tusFactory = [wrapped] {
      tus::Client c = tus::New(wrapped);
      c.user_agent = config::UserAgent();
      return c;
    };
  }

  std::unique_ptr<Service> s(new Service());
  s->link_ = std::make_shared<Link>();
  s->link_->svc = s.get();
  if (!opt.Secrets) opt.Secrets = secret::NewKeychain();
  if (!opt.Now) opt.Now = &SystemClock();
  if (opt.EmitEvery <= Duration::zero()) opt.EmitEvery = kDefaultEmitEvery;
  if (opt.CloseWait <= Duration::zero()) opt.CloseWait = kDefaultCloseWait;
  s->opt_ = std::move(opt);
  s->dir_ = dir;
  s->db_ = std::move(db);
  s->store_ = std::move(*store);
  s->cfg_ = std::move(loaded.config);
  s->journal_ = jr;
  s->http_ = jr->Client(&base);
  s->limit_ = std::make_shared<net::RateLimit>(s->opt_.Now);
  s->limit_->Set(s->cfg_.UploadLimit());
  s->tus_ = [make = std::move(tusFactory), limit = s->limit_] {
    tus::Client c = make();
    c.limit = limit;
    return c;
  };
  if (s->opt_.Report) s->http_ = s->startReporter(base);
  if (s->opt_.Power) s->startPower();

  if (s->opt_.Emit) s->feed_ = std::jthread([svc = s.get()] { svc->emitLoop(); });
  return s;
}

bool Service::waitRunFor(Duration d) {
  std::optional<Signal> done;
  {
    std::lock_guard lk(mu_);
    done = done_;
  }
  if (!done) return true;
  return done->WaitFor(d);
}

bool Service::Close() {
  closed_ = true;
  StopWatching();  // nothing is added to the queue from here on
  const auto deadline = std::chrono::steady_clock::now() + opt_.CloseWait;
  cancelReport();
  DownloadCancel();
  Pause();
  // The download job and then the run, both within the one close time.
  const bool downloaded = waitDownloadUntil(deadline);
  const bool stopped =
      waitRunFor(std::max<Duration>(Duration::zero(), deadline - std::chrono::steady_clock::now())) && downloaded;
  std::call_once(once_, [&] {
    quit_.Fire();
    if (feed_.joinable() && feed_.get_id() != std::this_thread::get_id()) feed_.join();
    auto store = currentStore();
    (void)store->Flush();
    // A run that did not stop in time still works on the database; it is
    // left open for the process to end with.
    // So does a reporter still reading the queue for its metrics.
    const bool reported = waitReportUntil(deadline);
    if (stopped && reported) (void)db_->Close();
  });
  // A reporter still stuck keeps the database open as a stuck run does, and
  // its thread must not run into the process's static destruction either.
  // (A later Close finds the deadline passed and does not wait again.)
  return stopped && waitReportUntil(deadline);
}

Service::~Service() {
  // A Close that gave up already is not waited out a second time.
  if (!closed_) Close();
  stopPower();
  // From here on no run task or manager callback reaches this object.
  {
    std::unique_lock lk(link_->mu);
    link_->svc = nullptr;
  }
  std::vector<std::jthread> runs;
  {
    std::lock_guard lk(mu_);
    runs.swap(runs_);
  }
  // A run still stuck (in a file read that never returns, say) is let go:
  // its task owns what it works on and no longer reaches the service, so
  // nothing it touches is freed under it. Joining would keep the process
  // from ending.
  const bool ended = waitRunFor(Duration::zero());
  for (auto& t : runs) {
    if (!t.joinable()) continue;
    if (ended) {
      t.join();
    } else {
      t.detach();
    }
  }
  if (feed_.joinable()) feed_.join();
  // A reporter stuck in the keychain is let go like a run: it owns what it
  // works on and reaches the service only through the link, cut above.
  if (repTask_.joinable()) {
    if (waitReportUntil(std::chrono::steady_clock::now())) {
      repTask_.join();
    } else {
      repTask_.detach();
    }
  }
  // The download task reaches nothing of the service either; one still
  // stuck after Close is let go like a run.
  std::jthread dl;
  {
    std::lock_guard lk(mu_);
    dl = std::move(dlTask_);
  }
  if (dl.joinable()) {
    if (waitDownloadUntil(std::chrono::steady_clock::now())) {
      dl.join();
    } else {
      dl.detach();
    }
  }
}

std::shared_ptr<state::Store> Service::currentStore() {
  std::lock_guard lk(mu_);
  return store_;
}

}  // namespace kms::appsvc
