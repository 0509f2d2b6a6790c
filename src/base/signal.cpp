/*
 * Implements a one-shot event on a mutex, a condition variable and a callback map shared by the
 * copies of a Signal. Fire sets the flag once, wakes blocked waiters, then runs the stored
 * callbacks. Subscribe stores a callback or, after firing, runs it directly. WaitAny subscribes
 * one callback per signal to a private waiter.
 */
#include "base/signal.h"

#include <condition_variable>
#include <map>
#include <mutex>

namespace kms {

struct Signal::State {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  // Starts at 1 because id 0 means the callback already ran and there is nothing to unsubscribe.
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
};

Signal::Signal() : st_(std::make_shared<State>()) {}

bool Signal::Fire() const {
  std::map<uint64_t, std::function<void()>> cbs;
  {
    std::lock_guard lk(st_->mu);
    if (st_->fired) return false;
    st_->fired = true;
    // Emptying the map under the lock lets callbacks run without it, so they can call this signal
    // again without deadlock.
    cbs.swap(st_->callbacks);
  }
  st_->cv.notify_all();
  for (auto& [id, fn] : cbs) fn();
  return true;
}

bool Signal::Fired() const {
  std::lock_guard lk(st_->mu);
  return st_->fired;
}

void Signal::Wait() const {
  std::unique_lock lk(st_->mu);
  st_->cv.wait(lk, [&] { return st_->fired; });
}

bool Signal::WaitFor(std::chrono::nanoseconds d) const { return WaitUntil(std::chrono::steady_clock::now() + d); }

bool Signal::WaitUntil(std::chrono::steady_clock::time_point t) const {
  std::unique_lock lk(st_->mu);
  return st_->cv.wait_until(lk, t, [&] { return st_->fired; });
}

Signal::CallbackId Signal::Subscribe(std::function<void()> fn) const {
  {
    std::lock_guard lk(st_->mu);
    if (!st_->fired) {
      uint64_t id = st_->next_id++;
      st_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Signal::Unsubscribe(CallbackId id) const {
  if (id == 0) return;
  std::lock_guard lk(st_->mu);
  st_->callbacks.erase(id);
}

int WaitAny(std::initializer_list<Signal> signals, std::chrono::nanoseconds timeout) {
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    int which = -1;
  };
  // Shared with the callbacks because one may still be running on a firing thread after WaitAny
  // returns; Unsubscribe does not wait for it.
  auto w = std::make_shared<Waiter>();
  std::vector<std::pair<const Signal*, Signal::CallbackId>> subs;
  int i = 0;
  for (const Signal& s : signals) {
    int idx = i++;
    auto id = s.Subscribe([w, idx] {
      {
        std::lock_guard lk(w->mu);
        if (w->which < 0) w->which = idx;
      }
      w->cv.notify_all();
    });
    subs.emplace_back(&s, id);
  }
  int result;
  {
    std::unique_lock lk(w->mu);
    if (timeout.count() < 0) {
      w->cv.wait(lk, [&] { return w->which >= 0; });
    } else {
      w->cv.wait_for(lk, timeout, [&] { return w->which >= 0; });
    }
    result = w->which;
  }
  for (auto& [s, id] : subs) s->Unsubscribe(id);
  return result;
}

}  // namespace kms
