// The stall watch of a PATCH: cancels the request's context when its body
// has not been read for longer than the time-out. Every watch of the process
// is checked by one shared thread, four times per time-out (every 10 ms for
// time-outs under 40 ms); a watch ends when its request context ends, when
// the body is all read, or when the watch is destroyed.
//
// A thread of its own per PATCH cost a thread start and a join on every
// request: 0.25-0.6 ms of a 1.9-2.5 ms PATCH of 256 KiB on loopback
// (bench_upload's single-file loop), which is what a queue of small files
// waits for on every file.
//
// Lock rules: the shared thread reads a watched body only under the
// monitor's mutex and only while the watch is registered; the destructor
// unregisters under that mutex, so once it returns the body is never read
// again. The cancel of a stalled request runs outside the mutex and may run
// just after the watch was destroyed, which only cancels a context that the
// destructor cancelled anyway.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/context.h"
#include "base/time.h"

namespace kms::tus {

// What the watch reads of a request body.
class Progress {
 public:
  virtual bool Finished() const = 0;  // every byte is read
  // Steady-clock nanoseconds of the last read (later than now while a rate
  // limit makes the body wait).
  virtual int64_t LastRead() const = 0;

 protected:
  ~Progress() = default;
};

// steady_clock's time since its epoch in nanoseconds, the clock of LastRead.
int64_t SteadyNanos();

class StallWatch {
 public:
  // A time-out <= 0 watches nothing.
  StallWatch(Duration timeout, Context reqCtx, CancelFunc cancel, const Progress& body);
  // Unregisters the watch, then ends the request context.
  ~StallWatch();
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  // Whether the watch cancelled the request.
  bool Stalled() const;

  struct Entry;

 private:
  CancelFunc cancel_;
  std::shared_ptr<Entry> entry_;
};

}  // namespace kms::tus
