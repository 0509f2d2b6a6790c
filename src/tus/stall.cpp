#include "tus/stall.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace kms::tus {

using SteadyClock = std::chrono::steady_clock;

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

struct StallWatch::Entry {
  Duration timeout;
  Duration tick;
  SteadyClock::time_point due;
  Context ctx;
  CancelFunc cancel;
  const Progress* body;  // read by the monitor under its mutex while registered
  std::atomic<bool> stalled{false};
};

namespace {

// The one thread that checks every watch of the process. It is made on the
// first watch and lives as long as the process (it is never destroyed, so
// no watch of a request still running at exit meets a destroyed monitor).
class Monitor {
 public:
  static Monitor& Get() {
    static Monitor* m = new Monitor;  // NOLINT: lives as long as the process on purpose
    return *m;
  }

  void Add(const std::shared_ptr<StallWatch::Entry>& e) {
    std::lock_guard lk(mu_);
    entries_.push_back(e);
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    // The thread sleeps until the earliest check it knew of; it needs waking
    // only when this one is due sooner.
    if (e->due < wakeAt_) cv_.notify_one();
  }

  void Remove(const StallWatch::Entry* e) {
    std::lock_guard lk(mu_);
    std::erase_if(entries_, [e](const std::shared_ptr<StallWatch::Entry>& x) { return x.get() == e; });
  }

 private:
  Monitor() = default;

  void loop() {
    std::unique_lock lk(mu_);
    std::vector<CancelFunc> fire;
    for (;;) {
      wakeAt_ = SteadyClock::time_point::max();
      for (const auto& e : entries_) wakeAt_ = std::min(wakeAt_, e->due);
      if (wakeAt_ == SteadyClock::time_point::max())
        cv_.wait(lk);
      else
        cv_.wait_until(lk, wakeAt_);
      auto now = SteadyClock::now();
      int64_t nowNs = SteadyNanos();
      std::erase_if(entries_, [&](const std::shared_ptr<StallWatch::Entry>& e) {
        if (e->due > now) return false;
        if (e->ctx.IsDone() || e->body->Finished()) return true;
        if (nowNs - e->body->LastRead() > e->timeout.count()) {
          e->stalled.store(true);
          fire.push_back(e->cancel);
          return true;
        }
        e->due = now + e->tick;
        return false;
      });
      if (fire.empty()) continue;
      lk.unlock();
      for (auto& f : fire) f();
      fire.clear();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<StallWatch::Entry>> entries_;
  SteadyClock::time_point wakeAt_ = SteadyClock::time_point::min();
  std::thread thread_;
};

}  // namespace

StallWatch::StallWatch(Duration timeout, Context reqCtx, CancelFunc cancel, const Progress& body)
    : cancel_(std::move(cancel)) {
  if (timeout <= Duration::zero()) return;
  auto e = std::make_shared<Entry>();
  e->timeout = timeout;
  e->tick = timeout < std::chrono::milliseconds(40) ? Duration(std::chrono::milliseconds(10)) : timeout / 4;
  e->due = SteadyClock::now() + e->tick;
  e->ctx = std::move(reqCtx);
  e->cancel = cancel_;
  e->body = &body;
  entry_ = e;
  Monitor::Get().Add(e);
}

StallWatch::~StallWatch() {
  if (entry_) Monitor::Get().Remove(entry_.get());
  if (cancel_) cancel_();
}

bool StallWatch::Stalled() const { return entry_ && entry_->stalled.load(); }

}  // namespace kms::tus
