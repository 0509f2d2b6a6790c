// Upload run control: Start, Pause, Wait, Running, the API clients of a run
// and the run information recorded with every transfer.
#include "appsvc/service.h"

#include <shared_mutex>

#include "config/build.h"

namespace kms::appsvc {

namespace {

constexpr const char* kErrNoServer = "nejdřív se přihlas k serveru Kamvio";
constexpr const char* kErrNoCredentials = "nejdřív se přihlas k serveru Kamvio, nebo zadej kód pozvánky";

// The engine's API over an API client that this object owns.
struct clientHolder {
  kamvio::Client client;
};
class ownedAPI : private clientHolder, public syncer::ClientAPI {
 public:
  explicit ownedAPI(kamvio::Client c) : clientHolder{std::move(c)}, syncer::ClientAPI(clientHolder::client) {}
};

// The engine's uploader over a tus client that this object owns.
// Each upload counts as a transfer moving bytes for the sleep inhibitor.
class ownedUploader : public syncer::Uploader {
 public:
  ownedUploader(tus::Client c, power::Keeper::Starter moving) : c_(std::move(c)), moving_(std::move(moving)) {}
  tus::UploadResult Upload(const Context& ctx, const tus::Target& t, tus::ReaderAt& file, int64_t size,
                           int64_t chunkSize, int64_t start, const tus::ProgressFunc& progress,
                           const tus::OffsetFunc& onOffset) override {
    power::Keeper::Token moving = moving_ ? moving_("nahrávání souborů na Kamvio") : power::Keeper::Token{};
    return c_.Upload(ctx, t, file, size, chunkSize, start, progress, onOffset);
  }

 private:
  tus::Client c_;
  power::Keeper::Starter moving_;
};

// A manager together with the store it works on: the store must outlive the
// manager, and a view taken just before an instance switch may still use both.
struct runUnit {
  std::shared_ptr<state::Store> store;
  std::unique_ptr<syncer::Manager> mgr;
};

constexpr const char* buildOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

constexpr const char* buildArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

}  // namespace

Result<Service::APIs> Service::apis(const std::string& address) {
  APIs out;
  const std::string ua = config::UserAgent();
  // A failed read counts as nothing stored.
  if (auto code = opt_.Secrets->Get(address); code && !code->empty())
    out.user = TRY(kamvio::Client::New(address, *code, ua, http_));
  if (auto key = opt_.Secrets->Get(address + "#supplier"); key && !key->empty())
    out.supplier = TRY(kamvio::Client::New(address, *key, ua, http_));
  if (!out.user && !out.supplier) return Fail(Error(kErrNoCredentials));
  return out;
}

Json Service::runInfo() const {
  Json j = Json::object();
  j["client"] = "kamvio-uploader";
  j["client_version"] = std::string(config::AppVersion());
  j["os"] = buildOS();
  j["arch"] = buildArch();
  const std::string_view rev = config::SourceRevision();
  if (!rev.empty() && rev != "unknown") j["client_build"] = std::string(rev);
  if (rep_) {
    if (std::string sid = rep_->SessionUUID(); !sid.empty()) j["session_uuid"] = sid;
  }
  return j;
}

Status Service::Start() {
  std::lock_guard lk(mu_);
  return startLocked();
}

Status Service::startLocked() {
  // Close sets closed_ before it takes mu_ to pause: a start that gets mu_
  // first is paused by it, one after it is refused here, so no run begins
  // on a service that is closing (its database may be closed, or left open
  // only for a stuck run).
  if (closed_) return Fail(Error(kErrClosedText));
  if (running_) return OK();
  if (cfg_.ServerURL.empty()) return Fail(Error(kErrNoServer));
  // Over a metered network the run waits for another one (power.cpp).
  if (power_ && power_->metered && !meteredAllowedLocked()) {
    power_->pausedRun = true;
    writePauseReasonLocked();
    changed();
    return OK();
  }
  APIs a = TRY(apis(cfg_.ServerURL));
  // One run per data directory, whichever program starts it: two managers
  // on one queue would upload the same files twice.
  RunLock lock = TRY(RunLock::Acquire(dir_));

  syncer::Options o;
  o.Parallel = cfg_.Parallel;
  o.HashParallel = cfg_.HashParallel;
  o.Mode = cfg_.QueueMode;
  o.Order = cfg_.Order;
  o.GapThreshold = cfg_.GapThresholdBytes();
  o.ChunkSize = cfg_.ChunkBytes();
  o.Now = opt_.Now;
  if (a.supplier) o.SupplierAPI = std::make_shared<ownedAPI>(std::move(*a.supplier));
  // The engine reaches the service through the link: a run that outlives
  // the service (see ~Service) gets the bare entries instead.
  o.Run = [link = link_] {
    std::shared_lock l(link->mu);
    return link->svc ? link->svc->runInfo() : Json::object();
  };

  std::shared_ptr<syncer::API> user;
  if (a.user) user = std::make_shared<ownedAPI>(std::move(*a.user));
  auto up = std::make_shared<ownedUploader>(tus_(), transfers());

  auto unit = std::make_shared<runUnit>();
  unit->store = store_;
  auto notify = [link = link_] {
    std::shared_lock l(link->mu);
    if (link->svc) link->svc->changed();
  };
  unit->mgr = syncer::Manager::New(*store_, std::move(user), std::move(up), std::move(notify), std::move(o));
  std::shared_ptr<syncer::Manager> mgr(unit, unit->mgr.get());

  // Run tasks of earlier runs have ended (running_ is false, and they take
  // mu_ only before their end): join them before starting the next.
  for (auto& t : runs_)
    if (t.joinable()) t.join();
  runs_.clear();

  auto [ctx, cancel] = WithCancel(Context::Background());
  Signal done;
  mgr_ = mgr;
  running_ = true;
  cancel_ = cancel;
  done_ = done;
  lastErr_.clear();
  syncer::Totals before;
  if (onRunEnd_) before = syncer::SnapshotOf(*store_).Totals;
  runs_.emplace_back(
      [link = link_, mgr, ctx = ctx, done, lock = std::move(lock), awake = awakeSession(), before]() mutable {
        runTask(std::move(link), std::move(mgr), std::move(ctx), std::move(done), std::move(lock), std::move(awake),
                before);
      });
  changed();
  return OK();
}

void Service::runTask(std::shared_ptr<Link> link, std::shared_ptr<syncer::Manager> mgr, Context ctx, Signal done,
                      RunLock lock, power::Keeper::Token awake, syncer::Totals before) {
  Status st = mgr->Run(ctx);
  // Let go before the run shows as ended, so that a Start right after it
  // does not find its own process holding the directory; and the computer
  // may sleep again.
  lock.Release();
  awake.End();
  {
    std::shared_lock l(link->mu);
    if (Service* s = link->svc) {
      std::function<void(const RunEnd&)> onEnd;
      RunEnd end{.Before = before, .After = {}, .Error = {}, .Paused = ctx.IsDone()};
      {
        std::lock_guard lk(s->mu_);
        s->running_ = false;
        if (!st && !st.error().Is(ErrCanceled)) s->lastErr_ = st.error().Text();
        onEnd = s->onRunEnd_;
        end.Error = s->lastErr_;
      }
      s->changed();
      s->watchRunEnded();
      if (onEnd) {
        end.After = mgr->Snapshot().Totals;
        onEnd(end);
      }
    }
  }
  done.Fire();
}

void Service::Pause() {
  CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    cancel = cancel_;
    // The user's pause: a network that is no longer metered does not undo it.
    if (power_ && power_->pausedRun) {
      power_->pausedRun = false;
      writePauseReasonLocked();
      changed();
    }
  }
  if (cancel) cancel();
}

void Service::Wait() {
  std::optional<Signal> done;
  {
    std::lock_guard lk(mu_);
    done = done_;
  }
  if (done) done->Wait();
}

void Service::OnRunEnd(std::function<void(const RunEnd&)> fn) {
  std::lock_guard lk(mu_);
  onRunEnd_ = std::move(fn);
}

bool Service::Running() {
  std::lock_guard lk(mu_);
  return running_;
}

}  // namespace kms::appsvc
