// Time: an instant with the UTC offset it was read or parsed with, after Go's
// time.Time. The zero Time is 0001-01-01T00:00:00Z. Durations are
// std::chrono::nanoseconds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kms {

using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

class Time {
 public:
  // The zero time (year 1, UTC).
  Time() = default;

  // From Unix seconds and nanoseconds; offset in seconds east of UTC.
  static Time Unix(int64_t sec, int64_t nsec = 0, int offset_seconds = 0);
  static Time UnixMilli(int64_t ms) { return Unix(ms / 1000, (ms % 1000) * 1000000); }
  static Time UnixNano(int64_t ns);
  static Time FromSys(std::chrono::system_clock::time_point tp, int offset_seconds = 0);
  // The current time with the machine's local offset.
  static Time NowLocal();

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t UnixSec() const { return sec_; }
  int64_t UnixNanoPart() const { return nsec_; }
  int64_t UnixMilli() const { return sec_ * 1000 + nsec_ / 1000000; }
  int64_t UnixNano() const { return sec_ * 1000000000 + nsec_; }
  int Offset() const { return offset_; }

  // The same instant with another offset.
  Time UTC() const { return WithOffset(0); }
  Time WithOffset(int offset_seconds) const;
  // The same instant in the machine's local zone.
  Time Local() const;

  Time Add(Duration d) const;
  Duration Sub(const Time& o) const;  // this - o
  bool Before(const Time& o) const { return Cmp(o) < 0; }
  bool After(const Time& o) const { return Cmp(o) > 0; }
  bool Equal(const Time& o) const { return Cmp(o) == 0; }  // same instant
  int Cmp(const Time& o) const;
  // Same instant and same offset.
  bool operator==(const Time& o) const = default;

  // RFC 3339 with up to nine fractional digits, trailing zeros dropped, and the
  // time's own offset ("Z" for UTC), e.g. "2024-05-01T10:00:00.5+02:00".
  std::string Format() const;
  // Format into a buffer of at least kFormatMax chars, without allocating;
  // gives the number of chars written (no terminating NUL).
  static constexpr size_t kFormatMax = 64;
  size_t FormatTo(char* out) const;
  // The database column form: UTC with "Z".
  std::string FormatUTC() const { return UTC().Format(); }
  // Parses RFC 3339 (fractional seconds of any length up to 9 digits, "Z" or ±hh:mm).
  static Result<Time> Parse(std::string_view s);

  // Broken-down fields in the time's own offset.
  struct Civil {
    int year, month, day, hour, minute, second;
    int64_t nanos;
  };
  Civil ToCivil() const;
  static Time FromCivil(const Civil& c, int offset_seconds);

 private:
  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z
  // 16 bytes: the nanoseconds (0..999,999,999) and the offset fit 32 bits
  // each; a queue item holds five times, its events one each.
  int64_t sec_ = kZeroSec;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// Duration helpers.
inline Duration Seconds(double s) { return Duration(static_cast<int64_t>(s * 1e9)); }
inline double ToSeconds(Duration d) { return static_cast<double>(d.count()) / 1e9; }
inline int64_t ToMillis(Duration d) { return d.count() / 1000000; }

// Clock is the injectable source of "now".
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

// The system clock (local offset). Shared, never destroyed.
const Clock& SystemClock();

// A settable clock for tests. Thread-safe.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time::Unix(1700000000)) : now_(start.UnixNano()), offset_(start.Offset()) {}
  Time Now() const override { return Time::UnixNano(now_.load()).WithOffset(offset_); }
  void Set(Time t) {
    now_.store(t.UnixNano());
    offset_ = t.Offset();
  }
  void Advance(Duration d) { now_.fetch_add(d.count()); }

 private:
  std::atomic<int64_t> now_;
  std::atomic<int> offset_;
};

}  // namespace kms
