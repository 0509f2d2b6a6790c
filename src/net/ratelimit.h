// RateLimit: the upload limit shared by every upload worker of the
// application, a token bucket in bytes.
//
// The bucket refills smoothly at the current rate and holds at most one
// second's worth, so a transfer never bursts above one second of the limit; a
// limit that begins starts from an empty bucket. Take never blocks: it grants
// a small piece (at most 64 KiB, about 1/20 s of the rate) or reserves the
// next piece for the caller's Turn and says how long to wait. Reservations
// are served in the order they were made, so transfers that wait together
// share the limit evenly instead of the quickest asker taking it all. Waits
// are capped at kMaxWait and a changed rate voids every reservation, so a
// policy changed while transfers wait (Set, from any thread) reaches them
// within that time.
//
// The policy is one rate, or a schedule: a day rate between two local times
// and a night rate outside them (the local time comes from the wall clock,
// read at most once a second).
//
// Thread-safe: one mutex guards the bucket and the policy; no callback runs
// under it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "base/time.h"

namespace kms::net {

// A day rate and a night rate. Minutes count from local midnight; a start
// after the end makes the day span midnight; start == end is no day at all.
struct LimitSchedule {
  int day_start = 8 * 60;
  int day_end = 18 * 60;
  int64_t day_rate = 0;    // bytes per second inside [day_start, day_end), 0: none
  int64_t night_rate = 0;  // bytes per second outside it, 0: none

  bool operator==(const LimitSchedule&) const = default;
};

struct LimitPolicy {
  int64_t rate = 0;                       // bytes per second, 0: none; used without a schedule
  std::optional<LimitSchedule> schedule;  // replaces `rate` when set

  bool operator==(const LimitPolicy&) const = default;

  // One rate at all times.
  static LimitPolicy Flat(int64_t bytes_per_second) { return LimitPolicy{bytes_per_second, std::nullopt}; }
  // The rate at `minute` minutes after local midnight.
  int64_t RateAt(int minute) const;
};

class RateLimit {
 public:
  static constexpr size_t kMaxPiece = 64 * 1024;
  static constexpr Duration kMaxWait = std::chrono::milliseconds(100);

  // `wall` gives the local time of the schedule; `mono` the monotonic
  // nanoseconds the bucket refills by (steady_clock when empty).
  explicit RateLimit(const Clock* wall = &SystemClock(), std::function<int64_t()> mono = {});

  void Set(LimitPolicy p);
  LimitPolicy Policy() const;
  // The rate in force now, bytes per second (0: none).
  int64_t Rate();

  // One transfer's reserved piece; owned by that transfer, used under the
  // limit's mutex only.
  struct Turn {
    size_t bytes = 0;      // reserved; 0: none
    int64_t ready = 0;     // when the reserved bytes may go
    uint64_t epoch = 0;    // the rate the reservation was made at
  };

  // bytes > 0: that many may go now. bytes == 0: ask again after `wait`.
  struct Grant {
    size_t bytes = 0;
    Duration wait{0};
  };
  Grant Take(size_t want, Turn& turn);

 private:
  int64_t rateLocked(int64_t now);

  const Clock* wall_;
  std::function<int64_t()> mono_;
  mutable std::mutex mu_;
  LimitPolicy policy_;
  double tokens_ = 0;  // below 0 while reservations wait
  int64_t last_ = 0;          // when tokens_ was last brought up to date
  int64_t rate_ = 0;          // the rate tokens_ refills by
  int64_t rateCheckedAt_ = 0;  // when the schedule was last read; 0: read it now
  uint64_t epoch_ = 1;         // counts rate changes; voids older reservations
};

}  // namespace kms::net
