#include "syncer/manager.h"

#include <algorithm>
#include <thread>

#include "state/store.h"

namespace kms::syncer {

namespace {

// A store error ends the run; an item that left the queue while it was
// worked on does not.
bool fatalErr(const Error& e) { return !Is(e, state::ErrNotQueued); }

// A task that calls `tick` every `every` until it is stopped. The stop
// procedure signals it and waits for it to end.
std::function<void()> startPeriodic(Duration every, std::function<void()> tick) {
  struct Task {
    Signal stop;
    std::jthread thread;
  };
  auto t = std::make_shared<Task>();
  t->thread = std::jthread([stop = t->stop, every, tick = std::move(tick)] {
    while (!stop.WaitFor(every)) tick();
  });
  return [t] {
    t->stop.Fire();
    if (t->thread.joinable()) t->thread.join();
  };
}

}  // namespace

Options fill(Options o) {
  if (o.Parallel <= 0) o.Parallel = 2;
  if (o.HashParallel <= 0) o.HashParallel = 4;
  if (o.Mode.empty()) o.Mode = "pipeline";
  if (o.Order.empty()) o.Order = "ends";
  if (o.ChunkSize <= 0) o.ChunkSize = 50LL << 20;
  if (o.MaxCreates <= 0) o.MaxCreates = 3;
  if (o.ExpiryMargin <= Duration::zero()) o.ExpiryMargin = 120s;
  if (!o.Now) o.Now = &SystemClock();
  if (o.SaveEvery <= Duration::zero()) o.SaveEvery = 1s;
  if (o.CheckBatch <= 0) o.CheckBatch = 500;
  if (o.CheckWait <= Duration::zero()) o.CheckWait = 2s;
  if (o.AnnounceBatch < 1 || o.AnnounceBatch > 100) o.AnnounceBatch = 100;
  if (o.AnnounceWait <= Duration::zero()) o.AnnounceWait = 2s;
  if (o.MetaParallel <= 0) o.MetaParallel = 4;
  if (o.AnnounceRetry <= Duration::zero()) o.AnnounceRetry = 30s;
  if (o.AnnounceUnsupported <= Duration::zero()) o.AnnounceUnsupported = 6h;
  return o;
}

Manager::Manager(state::Store& store, std::shared_ptr<API> api, std::shared_ptr<Uploader> tus, Notify notify,
                 Options opt)
    : opt_(fill(std::move(opt))),
      api_(std::move(api)),
      tus_(std::move(tus)),
      store_(store),
      notify_(notify ? std::move(notify) : Notify([] {})) {}

std::unique_ptr<Manager> Manager::New(state::Store& store, std::shared_ptr<API> api, std::shared_ptr<Uploader> tus,
                                      Notify notify, Options opt) {
  return std::unique_ptr<Manager>(
      new Manager(store, std::move(api), std::move(tus), std::move(notify), std::move(opt)));
}

Manager::~Manager() = default;

bool Manager::fromEnd(int i) const {
  if (opt_.Order == "fifo" || opt_.Order == "small") return false;
  if (opt_.Order == "large") return true;
  return i % 2 == 1;
}

bool Manager::GapAnalysisRan() const {
  std::lock_guard lk(mu_);
  return gapRan_;
}

// ---- the run ----

Status Manager::Run(const Context& ctx) {
  {
    std::lock_guard lk(mu_);
    runStart_ = now();
    samples_.clear();
    gapRan_ = false;
  }
  sent_.store(0);

  if (auto st = resetInterrupted(); !st) return st;
  notify();

  auto [runCtx, cancelRun] = WithCancelCause(ctx);
  auto stopSaver = saver();
  Status result = runPipeline(runCtx, cancelRun);
  stopSaver();
  Status flushed = store_.Flush();
  notify();
  cancelRun(std::nullopt);
  if (!result) return result;
  return flushed;
}

Status Manager::resetInterrupted() {
  for (const auto& listed : store_.List()) {
    using S = state::Status;
    if (listed.status != S::Hashing && listed.status != S::Uploading && listed.status != S::Completing &&
        listed.status != S::Paused)
      continue;
    Time at = now();
    auto r = store_.Touch(listed.id, [&](state::Item& it) {
      bool wasPaused = it.status == S::Paused;
      switch (it.status) {
        case S::Hashing:
          it.status = S::Queued;
          break;
        case S::Uploading:
        case S::Completing:
        case S::Paused:
          it.status = it.sha256.empty() ? S::Queued : S::Ready;
          break;
        default:
          return;  // changed since the list was taken
      }
      if (!wasPaused) it.Log(at, "interrupted", it.offset, "předchozí běh skončil bez pauzy");
    });
    // An item removed since the list was taken needs no clean-up.
    if (!r && fatalErr(r.error())) return Fail(r.error());
  }
  return store_.Flush();
}

Status Manager::runPipeline(const Context& runCtx, const CancelCauseFunc& cancelRun) {
  auto p = std::make_shared<pipe>(pipeConfig{opt_.Order, opt_.Mode});
  bool gapOn;
  {
    std::lock_guard lk(p->mu_);
    p->fillLocked(store_, opt_.GapThreshold);
    gapOn = p->gapOn_;
  }
  {
    std::lock_guard lk(mu_);
    pipe_ = p;
  }

  // The first fatal error is the run's result and cancels the run with it as
  // the cause, so every item at work stops as on a pause.
  std::mutex errMu;
  std::optional<Error> runErr;
  FatalFunc fatal = [&](const Error& e) {
    {
      std::lock_guard lk(errMu);
      if (runErr) return;
      runErr = e;
    }
    cancelRun(e);
  };

  auto unregister = runCtx.AfterFunc([p] { p->stop(); });
  auto stopTicker = startPeriodic(std::min<Duration>(opt_.CheckWait / 4, 200ms), [p] { p->wakeAll(); });

  std::vector<std::jthread> tasks;
  for (int i = 0; i < opt_.HashParallel; i++)
    tasks.emplace_back([this, &runCtx, &p, &fatal, end = fromEnd(i)] { hashWorker(runCtx, *p, end, fatal); });
  if (!opt_.AnnounceOff) {
    {
      std::lock_guard lk(mu_);
      annRunning_ = true;
    }
    tasks.emplace_back([this, &runCtx, &p, &fatal] {
      if (auto st = announcer(runCtx, *p); !st && fatalErr(st.error())) fatal(st.error());
      // However the announcer ended, uploads waiting for an announce go on;
      // after a fatal error the run is already cancelled when they wake.
      std::lock_guard lk(mu_);
      annRunning_ = false;
      annSignalLocked();
    });
  }
  if (gapOn) {
    tasks.emplace_back([this, &runCtx, &p, &fatal] {
      if (auto st = checker(runCtx, *p); !st && fatalErr(st.error())) fatal(st.error());
    });
  }
  for (int i = 0; i < opt_.Parallel; i++)
    tasks.emplace_back([this, &runCtx, &p, &fatal, end = fromEnd(i)] { uploadWorker(runCtx, *p, end, fatal); });
  for (auto& t : tasks) t.join();

  stopTicker();
  unregister();
  p->end();
  {
    std::lock_guard lk(mu_);
    pipe_.reset();
  }
  std::lock_guard lk(errMu);
  if (runErr) return Fail(*runErr);
  return OK();
}

std::function<void()> Manager::saver() {
  // Flush errors are ignored: the store keeps unwritten changes for the next flush.
  return startPeriodic(opt_.SaveEvery, [this] { (void)store_.Flush(); });
}

std::pair<Context, std::function<void()>> Manager::itemCtx(const Context& runCtx, pipe& p, const std::string& id) {
  auto made = WithCancel(runCtx);
  Context ctx = made.first;
  CancelFunc cancel = made.second;
  {
    std::lock_guard lk(mu_);
    inflight_[id] = cancel;
  }
  // An Interrupt that came between the claim and the line above found no
  // context to cancel; it left its mark in the pipe (Interrupt marks first,
  // then cancels what is registered, so one of the two always sees it).
  if (p.interrupted(id)) cancel();
  return {ctx, [this, id, cancel] {
            {
              std::lock_guard lk(mu_);
              inflight_.erase(id);
            }
            cancel();
          }};
}

void Manager::hashWorker(const Context& runCtx, pipe& p, bool end, const FatalFunc& fatal) {
  while (auto id = p.takeHash(end, store_)) {
    if (afterClaim_) afterClaim_("hash", *id);
    auto [ctx, release] = itemCtx(runCtx, p, *id);
    // Work stopped before it began (held right after the claim) is not begun.
    Status st = ctx.IsDone() ? OK() : hashOne(ctx, *id);
    release();
    p.doneHash(store_, *id);
    if (!st && fatalErr(st.error())) {
      fatal(st.error());
      return;
    }
  }
}

void Manager::uploadWorker(const Context& runCtx, pipe& p, bool end, const FatalFunc& fatal) {
  // Every item of a worker runs on a task of its own, so that the item's
  // round trips to the service overlap with the bytes of its neighbours: a
  // worker takes its next item once the current one's bytes go out, that
  // item creates its server upload meanwhile and sends when the current one
  // has sent; the completion of an item (one round trip and the server's
  // check of the SHA-256) runs while the next one sends. On a 40 ms link
  // with files of 5 MB this took the application from 0.77 to 0.98 of curl
  // (bench/wan with SIZE_MB=5; 0.71 to 0.82 with the completion overlapped
  // alone). An item keeps its claim, its work context and its place in
  // the pipe's upBusy until its completion ends, so a pause, hold or
  // removal still ends it and the pipe is not idle before it is done.
  // Completions of one worker run one after another, in order.
  struct lane {
    slot s;
    Signal finished;  // the item and every earlier one of the worker are done
    std::string sha;  // the item's SHA-256 when it was taken
    std::jthread task;
  };
  std::vector<std::shared_ptr<lane>> lanes;  // in the order taken
  std::shared_ptr<lane> prev;
  auto unfinished = [&] {
    std::erase_if(lanes, [](const std::shared_ptr<lane>& l) { return l->finished.Fired(); });
  };
  for (;;) {
    // Besides the item that sends, at most one earlier item is still being
    // completed when the next is taken: completions slower than the sends
    // do not pile up claimed items and tasks without bound.
    unfinished();
    while (lanes.size() > 2) {
      lanes.front()->finished.Wait();
      unfinished();
    }
    auto id = p.takeUpload(end, store_);
    if (!id) break;
    if (afterClaim_) afterClaim_("upload", *id);
    // A file with the same content as one of the worker's items not yet done
    // waits until that one is done, so that its create finds the file on the
    // server and it is skipped instead of sent a second time.
    auto taken = store_.Get(*id);
    std::string sha = taken ? taken->sha256 : "";
    for (const auto& l : lanes)
      if (!sha.empty() && l->sha == sha) l->finished.Wait();
    unfinished();
    auto [ctx, release] = itemCtx(runCtx, p, *id);
    auto me = std::make_shared<lane>();
    me->sha = sha;
    if (prev)
      me->s.turn = prev->s.sent;
    else
      me->s.turn.Fire();
    me->task = std::jthread([this, &p, &fatal, ctx = ctx, release = release, id = *id, me = me.get(), before = prev] {
      Status st = ctx.IsDone() ? OK() : uploadOne(ctx, id, &me->s);
      me->s.passed.Fire();
      // An item that ended without sending (paused while it waited, skipped,
      // failed) passes the turn on only when it has come: the next item's
      // bytes never go out beside the ones of the item before.
      me->s.turn.Wait();
      me->s.sent.Fire();
      if (before) before->finished.Wait();
      Status done = OK();
      if (st && me->s.api) {
        // Stopped while the item before was completed (a hold, a removal, a
        // rejected access code that ended the run): no request goes out; the
        // sent upload is kept and completed when the item is resumed.
        if (ctx.IsDone())
          pause(id);
        else
          done = complete(ctx, *me->s.api, id);
      }
      me->s.hold.reset();
      release();
      p.doneUpload(store_, id);
      // A fatal error cancels the run before the next item may go on, so
      // that nothing more is sent with an access code the service refused.
      if (!st && fatalErr(st.error())) fatal(st.error());
      if (!done && fatalErr(done.error())) fatal(done.error());
      me->finished.Fire();
    });
    lanes.push_back(me);
    prev = std::move(me);
    // The next item is taken once this one sends (or its attempt ended).
    prev->s.passed.Wait();
  }
  // Each lane's task is joined as its lane goes; the lanes hold the tasks
  // of their predecessors only by signal, so the order does not matter.
  prev.reset();
  lanes.clear();
}

// ---- commands from the service ----

void Manager::Requeue(const std::vector<std::string>& ids) {
  std::shared_ptr<pipe> p;
  {
    std::lock_guard lk(mu_);
    p = pipe_;
  }
  if (!p) return;
  {
    std::lock_guard lk(p->mu_);
    if (!p->ended_) {
      for (const auto& id : ids) {
        if (auto it = store_.Get(id)) p->offerLocked(store_, *it);
      }
    }
  }
  p->wakeAll();
}

void Manager::Interrupt(const std::vector<std::string>& ids) {
  std::shared_ptr<pipe> p;
  {
    std::lock_guard lk(mu_);
    p = pipe_;
  }
  // First the mark for items claimed whose work context is not yet made
  // (itemCtx reads it after registering), then the contexts that exist.
  if (p) p->interrupt(ids);
  std::lock_guard lk(mu_);
  for (const auto& id : ids) {
    if (auto f = inflight_.find(id); f != inflight_.end()) f->second();
  }
}

// ---- outcomes ----

API* Manager::apiFor(const state::Item& it) const { return it.dest.supplier ? opt_.SupplierAPI.get() : api_.get(); }

void Manager::fail(const std::string& id, const std::string& text) {
  Time at = now();
  (void)store_.Update(id, [&](state::Item& it) {
    it.status = state::Status::Failed;
    it.error = text;
    it.Log(at, "failed", it.offset, text);
  });
  finishTransfer(id, "failed", text);
  notify();
}

void Manager::pause(const std::string& id) {
  Time at = now();
  (void)store_.Touch(id, [&](state::Item& it) {
    using S = state::Status;
    if (it.status == S::Done || it.status == S::Skipped || it.status == S::Failed) return;
    it.Log(at, "upload_stop", it.offset);
    it.status = S::Paused;
  });
  notify();
}

void Manager::finishTransfer(const std::string& id, std::string_view status, std::string_view text) {
  (void)store_.FinishTransfer(id, status, text, runInfo());
}

Json Manager::runInfo() const {
  Json m = Json::object();
  m["parallel"] = opt_.Parallel;
  m["hash_parallel"] = opt_.HashParallel;
  m["mode"] = opt_.Mode;
  m["order"] = opt_.Order;
  m["chunk_size"] = opt_.ChunkSize;
  if (opt_.Run) {
    Json extra = opt_.Run();
    if (extra.is_object()) {
      for (auto& [k, v] : extra.items()) m[k] = v;
    }
  }
  return m;
}

// ---- live progress ----

void Manager::setLive(const std::string& id, int64_t bytes) {
  {
    std::lock_guard lk(mu_);
    live_[id] = bytes;
  }
  notify();
}

void Manager::clearLive(const std::string& id) {
  std::lock_guard lk(mu_);
  live_.erase(id);
  lastPos_.erase(id);
}

void Manager::resetProgress(const std::string& id) {
  std::lock_guard lk(mu_);
  live_[id] = 0;
  lastPos_[id] = 0;
}

void Manager::progress(const std::string& id, int64_t position) {
  {
    std::lock_guard lk(mu_);
    // Only forward movement from a known base counts as sent, each byte once;
    // a position that goes back (after a failed request) only lowers the base.
    if (auto f = lastPos_.find(id); f != lastPos_.end() && f->second < position) sent_.fetch_add(position - f->second);
    lastPos_[id] = position;
    live_[id] = position;
  }
  notify();
}

syncer::Snapshot Manager::Snapshot() {
  // Read the store in place first, then the live progress and the clock.
  Draft items = draft(store_);
  LiveMap live;
  double speed;
  {
    std::lock_guard lk(mu_);
    live = live_;
    speed = speedLocked(samples_, runStart_, now(), sent_.load());
  }
  syncer::Snapshot s = finish(std::move(items), &live, now(), speed);
  estimate(s, opt_.Parallel);
  return s;
}

std::unordered_map<std::string, int64_t> Manager::liveCopy() const {
  std::lock_guard lk(mu_);
  return live_;
}

}  // namespace kms::syncer
