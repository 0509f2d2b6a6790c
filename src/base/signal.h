// Signal: a one-shot broadcast, like a closed channel. Once fired it stays
// fired; every waiter wakes. Cheap to copy (shared state).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace kms {

class Signal {
 public:
  Signal();

  // Fires the signal (idempotent). Returns true for the call that fired it.
  bool Fire() const;
  bool Fired() const;

  // Blocks until fired.
  void Wait() const;
  // Blocks until fired or the time passes; true when fired.
  bool WaitFor(std::chrono::nanoseconds d) const;
  bool WaitUntil(std::chrono::steady_clock::time_point t) const;

  // Runs `fn` once when the signal fires (at once, on this thread, if it has
  // already fired; else on the firing thread). The returned id can be passed
  // to Unsubscribe to drop a callback that has not yet run.
  using CallbackId = uint64_t;
  CallbackId Subscribe(std::function<void()> fn) const;
  void Unsubscribe(CallbackId id) const;

  bool SameAs(const Signal& o) const { return st_ == o.st_; }

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// Waits until any of the signals fires or the deadline passes. Returns the
// index of a fired signal, or -1 on time-out. `timeout` < 0 waits forever.
int WaitAny(std::initializer_list<Signal> signals, std::chrono::nanoseconds timeout = std::chrono::nanoseconds(-1));

}  // namespace kms
