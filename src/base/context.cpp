/*
 * Implements contexts as a chain of shared states carrying cancellation, deadlines and values from
 * parent to child. A cancellable state subscribes to its nearest cancellable ancestor's done
 * signal and copies the error and cause when it fires; value contexts borrow that ancestor's
 * signal instead of having their own. Deadlines go to one shared timer thread, which holds the
 * states weakly and cancels them like any other caller. The first cancellation of a state wins.
 */
#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace kms {

struct Context::State {
  // The state that owns cancellation for this context: itself for cancellable
  // contexts, the nearest cancellable ancestor for value contexts, null when the
  // context can never be cancelled.
  State* canceller = nullptr;
  // Keeps the ancestors alive, which is what keeps the raw canceller pointer of a value context
  // valid.
  std::shared_ptr<State> parent;
  Signal done;
  std::mutex mu;
  std::optional<Error> err;
  std::optional<Error> cause;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Value context fields.
  const void* key = nullptr;
  std::any value;
  bool has_value = false;
  // Subscription to the parent's done signal (for unsubscribing on cancel).
  Signal parent_done;
  // Atomic because the parent's callback may cancel this state on another thread while
  // NewCancelState is still storing the id.
  std::atomic<Signal::CallbackId> parent_sub{0};
  std::atomic<bool> subscribed{false};

  ~State() {
    if (subscribed) parent_done.Unsubscribe(parent_sub);
  }

  // Only the first call takes effect: a deadline that passes after a manual cancel leaves
  // ErrCanceled in place. Without a cause of its own, the cause becomes the error itself.
  void Cancel(const Error& e, std::optional<Error> c) {
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = e;
      cause = c ? c : std::optional<Error>(e);
    }
    if (subscribed) parent_done.Unsubscribe(parent_sub);
    // Fired after mu is released, because the callbacks of child contexts lock it to read err and
    // cause.
    done.Fire();
  }
};

namespace {

// One state serves every background context; its canceller stays null, so it can't be cancelled.
std::shared_ptr<Context::State> BackgroundState() {
  static std::shared_ptr<Context::State> s = std::make_shared<Context::State>();
  return s;
}

// One thread that cancels contexts when their deadlines pass.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer t;
    return t;
  }
  void Add(std::chrono::steady_clock::time_point when, std::weak_ptr<Context::State> st) {
    {
      std::lock_guard lk(mu_);
      q_.emplace(when, std::move(st));
    }
    // Wakes the loop even when it is already waiting for a deadline, since the new one may be
    // earlier.
    cv_.notify_all();
  }
  ~DeadlineTimer() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (th_.joinable()) th_.join();
  }

 private:
  DeadlineTimer() : th_([this] { Loop(); }) {}
  void Loop() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = q_.begin();
      auto now = std::chrono::steady_clock::now();
      if (it->first > now) {
        // Goes back to the top after waking instead of assuming the deadline has passed: an
        // earlier entry or a stop may have ended the wait.
        cv_.wait_until(lk, it->first);
        continue;
      }
      auto st = it->second.lock();
      q_.erase(it);
      if (st) {
        // Cancel runs without mu_, because what it triggers may create another deadline context
        // and so call Add, which locks mu_.
        lk.unlock();
        st->Cancel(ErrDeadlineExceeded, std::nullopt);
        lk.lock();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  // Sorted by deadline, so begin() is the next one due, and equal deadlines can coexist. A context
  // cancelled early keeps its entry until then, when the timer's Cancel changes nothing.
  std::multimap<std::chrono::steady_clock::time_point, std::weak_ptr<Context::State>> q_;
  bool stop_ = false;
  // Declared last so that the mutex, the queue and stop_ are initialised before the thread starts
  // using them.
  std::thread th_;
};

// Makes a cancellable child of `parent`.
std::shared_ptr<Context::State> NewCancelState(const Context& parent) {
  auto st = std::make_shared<Context::State>();
  st->canceller = st.get();
  st->parent = parent.state();
  st->deadline = parent.Deadline();
  // Skips value contexts in between; null under a background context, where there is nothing to
  // subscribe to.
  Context::State* pc = parent.state()->canceller;
  if (pc) {
    // Held weakly so that a long-lived parent's signal does not keep finished children alive.
    std::weak_ptr<Context::State> weak = st;
    // The parent's cancellation reaches the child through the done signal.
    st->parent_done = pc->done;
    st->subscribed = true;
    Context::State* src = pc;  // alive while its signal runs this callback
    auto id = pc->done.Subscribe([weak, src] {
      if (auto s = weak.lock()) {
        std::optional<Error> e, c;
        {
          std::lock_guard lk(src->mu);
          e = src->err;
          c = src->cause;
        }
        // Passes on the parent's own error, so a child of a timed-out parent reports
        // ErrDeadlineExceeded and not ErrCanceled.
        s->Cancel(e ? *e : ErrCanceled, c);
      }
    });
    st->parent_sub.store(id);
  }
  return st;
}

}  // namespace

Context Context::Background() { return Context(BackgroundState()); }
Context::Context() : st_(BackgroundState()) {}

const Signal& Context::Done() const {
  static const Signal never;
  return st_->canceller ? st_->canceller->done : never;
}

std::optional<Error> Context::Err() const {
  State* c = st_->canceller;
  if (!c) return std::nullopt;
  std::lock_guard lk(c->mu);
  return c->err;
}

std::optional<Error> Context::Cause() const {
  State* c = st_->canceller;
  if (!c) return std::nullopt;
  std::lock_guard lk(c->mu);
  return c->cause;
}

std::optional<std::chrono::steady_clock::time_point> Context::Deadline() const { return st_->deadline; }

const std::any* Context::Value(const void* key) const {
  for (const State* s = st_.get(); s; s = s->parent.get()) {
    // The nearest match wins, so a child's value hides an ancestor's under the same key. Keys are
    // compared by address; has_value keeps a null key from matching states that carry no value.
    if (s->has_value && s->key == key) return &s->value;
  }
  return nullptr;
}

// The returned function unsubscribes fn and gives false once fn has been started. A context that
// can't be cancelled drops fn at once, and its stop function gives true.
std::function<bool()> Context::AfterFunc(std::function<void()> fn) const {
  State* c = st_->canceller;
  if (!c) return [] { return true; };
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  Signal sig = c->done;
  auto id = sig.Subscribe([fn = std::move(fn), ran, stopped] {
    if (stopped->load()) return;
    ran->store(true);
    fn();
  });
  return [sig, id, ran, stopped] {
    if (ran->load()) return false;
    stopped->store(true);
    sig.Unsubscribe(id);
    return !ran->load();
  };
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto st = NewCancelState(parent);
  // The cancel function does not keep the context alive; called after the last copy is gone, it
  // does nothing.
  std::weak_ptr<Context::State> weak = st;
  Context ctx(st);
  return {ctx, [weak] {
            if (auto s = weak.lock()) s->Cancel(ErrCanceled, std::nullopt);
          }};
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto st = NewCancelState(parent);
  std::weak_ptr<Context::State> weak = st;
  Context ctx(st);
  return {ctx, [weak](std::optional<Error> cause) {
            if (auto s = weak.lock()) s->Cancel(ErrCanceled, cause);
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, std::chrono::steady_clock::time_point deadline) {
  // With a parent due in 5 s and 10 s asked for, the parent's cancellation arrives first, so the
  // child needs no timer entry.
  if (auto pd = parent.Deadline(); pd && *pd <= deadline) return WithCancel(parent);
  auto st = NewCancelState(parent);
  st->deadline = deadline;
  std::weak_ptr<Context::State> weak = st;
  // A deadline already passed cancels before the context is returned, so the caller never sees it
  // live.
  if (deadline <= std::chrono::steady_clock::now()) {
    st->Cancel(ErrDeadlineExceeded, std::nullopt);
  } else {
    DeadlineTimer::Get().Add(deadline, weak);
  }
  Context ctx(st);
  return {ctx, [weak] {
            if (auto s = weak.lock()) s->Cancel(ErrCanceled, std::nullopt);
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  auto st = std::make_shared<Context::State>();
  st->parent = parent.state();
  // Shares the ancestor's canceller, so Done, Err and Cause answer from there without a
  // subscription.
  st->canceller = parent.state()->canceller;
  st->deadline = parent.Deadline();
  st->key = key;
  st->value = std::move(value);
  st->has_value = true;
  return Context(st);
}

Context WithoutCancel(const Context& parent) {
  // The canceller and deadline stay unset, which cuts off cancellation; the parent link remains
  // for Value lookups.
  auto st = std::make_shared<Context::State>();
  st->parent = parent.state();
  return Context(st);
}

Status Sleep(const Context& ctx, std::chrono::nanoseconds d) {
  // Checked before the duration, so a cancelled context fails even a zero-length sleep.
  if (auto e = ctx.Err()) return Fail(*e);
  if (d.count() <= 0) return OK();
  if (ctx.Done().WaitFor(d)) {
    if (auto e = ctx.Err()) return Fail(*e);
  }
  return OK();
}

}  // namespace kms
