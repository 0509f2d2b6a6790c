// Context: cancellation with a cause, deadlines, request-scoped values and
// after-cancel callbacks, after Go's context package. A Context is a cheap
// handle (shared state); copies refer to the same context.
//
// Every blocking operation takes a Context and returns promptly once it is
// done: use Done() (a Signal) in waits, or Sleep() below.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/signal.h"

namespace kms {

class Context {
 public:
  // The root context: never cancelled, no deadline, no values.
  static Context Background();
  // A default-constructed Context is Background().
  Context();

  // Fired when the context is cancelled (explicitly, by its parent, or by its deadline).
  const Signal& Done() const;
  bool IsDone() const { return Done().Fired(); }

  // nullopt while not done; ErrCanceled or ErrDeadlineExceeded once done.
  std::optional<Error> Err() const;
  // The cause given to the cancel function (or Err() when none was given);
  // nullopt while not done.
  std::optional<Error> Cause() const;

  std::optional<std::chrono::steady_clock::time_point> Deadline() const;

  // Looks up a value set by WithValue on this context or an ancestor.
  // Keys are compared by address; use the address of a private static object.
  const std::any* Value(const void* key) const;

  // Runs `fn` once the context is done: on the thread that cancels it (or at
  // once, on this thread, if it is already done). `fn` must be quick and must
  // not take locks that a canceller may hold. Returns a function that
  // unregisters `fn` and reports true if it did so before `fn` ran.
  std::function<bool()> AfterFunc(std::function<void()> fn) const;

  struct State;
  explicit Context(std::shared_ptr<State> s) : st_(std::move(s)) {}
  const std::shared_ptr<State>& state() const { return st_; }

 private:
  std::shared_ptr<State> st_;
};

// Cancels the context (and its descendants); idempotent; the first call's cause wins.
using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(std::optional<Error> cause)>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, std::chrono::steady_clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);
Context WithValue(const Context& parent, const void* key, std::any value);
// A context with the parent's values that is never cancelled.
Context WithoutCancel(const Context& parent);

// Sleeps for `d` or until the context is done. d <= 0 returns at once.
// Returns the context's error when it ended the sleep (or was already done),
// otherwise OK.
Status Sleep(const Context& ctx, std::chrono::nanoseconds d);

// The context's error as a Status (OK while not done).
inline Status CheckContext(const Context& ctx) {
  if (auto e = ctx.Err()) return Fail(*e);
  return OK();
}

// Holds a cancel function and calls it on destruction (like Go's `defer cancel()`).
class CancelGuard {
 public:
  explicit CancelGuard(CancelFunc f) : f_(std::move(f)) {}
  ~CancelGuard() {
    if (f_) f_();
  }
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

 private:
  CancelFunc f_;
};

}  // namespace kms
