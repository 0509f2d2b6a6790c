// The shared upload limit on simulated time: rates, burst, pieces, live
// changes and the day/night schedule; and ReadAll over a paced body.
#include "net/ratelimit.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "net/http.h"

namespace kms::net {
namespace {

// A bucket on a fake monotonic clock, with a wall clock for the schedule
// (local offset +01:00, starting at 2026-03-02 07:59:30).
struct Sim {
  FakeClock wall{Time::FromCivil({2026, 3, 2, 7, 59, 30, 0}, 3600)};
  int64_t mono = 1;
  RateLimit limit{&wall, [this] { return mono; }};

  void advance(Duration d) {
    mono += d.count();
    wall.Advance(d);
  }
  // Asks for `want` bytes repeatedly, sleeping each wait, for `span` of
  // simulated time; returns the bytes granted.
  int64_t pump(Duration span, size_t want = 512 * 1024) {
    int64_t got = 0;
    RateLimit::Turn turn;
    const int64_t end = mono + span.count();
    while (mono < end) {
      RateLimit::Grant g = limit.Take(want, turn);
      if (g.bytes > 0) {
        EXPECT_LE(g.bytes, RateLimit::kMaxPiece);
        got += static_cast<int64_t>(g.bytes);
        continue;
      }
      EXPECT_GT(g.wait, Duration::zero());
      EXPECT_LE(g.wait, RateLimit::kMaxWait);
      advance(std::min<Duration>(g.wait, Duration(end - mono)));
    }
    return got;
  }
};

TEST(RateLimit, NoLimitGrantsEverythingAtOnce) {
  Sim s;
  RateLimit::Turn t;
  auto g = s.limit.Take(10 << 20, t);
  EXPECT_EQ(g.bytes, size_t{10 << 20});
  EXPECT_EQ(s.limit.Rate(), 0);
}

TEST(RateLimit, KeepsTheRateFromAnEmptyBucket) {
  // From 1 B/s (a piece of one byte, the wait capped) to well above the
  // largest piece.
  const int64_t rates[] = {1, 1024, 10 * 1024, 2 * 1024 * 1024, 100 * 1024 * 1024};
  for (int64_t rate : rates) {
    SCOPED_TRACE(rate);
    Sim s;
    s.limit.Set(LimitPolicy::Flat(rate));
    // A new bucket holds nothing: no burst at the start.
    RateLimit::Turn t;
    EXPECT_EQ(s.limit.Take(1 << 20, t).bytes, 0u);
    int64_t got = s.pump(std::chrono::seconds(10));
    const double want = static_cast<double>(rate) * 10;
    const double piece = static_cast<double>(std::clamp<int64_t>(rate / 20, 1, RateLimit::kMaxPiece));
    // Off by at most the piece reserved by the first ask and the one still
    // waiting at the end.
    EXPECT_NEAR(static_cast<double>(got), want, std::max(want * 0.005, 2 * piece));
  }
}

TEST(RateLimit, NeverBurstsAboveOneSecondAfterIdle) {
  Sim s;
  s.limit.Set(LimitPolicy::Flat(100 * 1024));
  s.advance(std::chrono::seconds(30));
  int64_t burst = 0;
  RateLimit::Turn t;
  for (;;) {
    auto g = s.limit.Take(1 << 20, t);
    if (g.bytes == 0) break;
    burst += static_cast<int64_t>(g.bytes);
  }
  EXPECT_EQ(burst, 100 * 1024);
}

TEST(RateLimit, SmallAsksAreGrantedInFull) {
  Sim s;
  s.limit.Set(LimitPolicy::Flat(1024 * 1024));
  s.advance(std::chrono::seconds(1));
  RateLimit::Turn t;
  EXPECT_EQ(s.limit.Take(100, t).bytes, 100u);
  EXPECT_EQ(s.limit.Take(1 << 20, t).bytes, RateLimit::kMaxPiece);
}

TEST(RateLimit, ChangesApplyToWaitingTransfersAtOnce) {
  Sim s;
  RateLimit::Turn t;
  s.limit.Set(LimitPolicy::Flat(1024));
  EXPECT_EQ(s.limit.Take(4096, t).bytes, 0u);
  // Lifted: the waiting transfer's next ask goes through without any time passing.
  s.limit.Set({});
  EXPECT_EQ(s.limit.Take(4096, t).bytes, 4096u);

  // Lowered: what was saved at the higher rate shrinks to one second of the new one.
  s.limit.Set(LimitPolicy::Flat(1024 * 1024));
  s.advance(std::chrono::seconds(1));
  s.limit.Set(LimitPolicy::Flat(10 * 1024));
  int64_t burst = 0;
  for (auto g = s.limit.Take(1 << 20, t); g.bytes > 0; g = s.limit.Take(1 << 20, t))
    burst += static_cast<int64_t>(g.bytes);
  EXPECT_EQ(burst, 10 * 1024);
  EXPECT_NEAR(static_cast<double>(s.pump(std::chrono::seconds(4))), 4 * 10 * 1024.0, 1024.0);

  // Raised while waiting: the new rate counts from the change.
  s.limit.Set(LimitPolicy::Flat(1024));
  s.pump(std::chrono::seconds(1));
  s.limit.Set(LimitPolicy::Flat(1024 * 1024));
  EXPECT_NEAR(static_cast<double>(s.pump(std::chrono::seconds(2))), 2 * 1024 * 1024.0, 70 * 1024.0);
}

TEST(RateLimit, TransfersWaitingTogetherShareEvenly) {
  // Two transfers ask again exactly when told; on a tie the first always
  // asks first, which would let it take every piece without reservations.
  Sim s;
  s.limit.Set(LimitPolicy::Flat(2 * 1024 * 1024));
  struct Xfer {
    RateLimit::Turn turn;
    int64_t next = 0;
    int64_t got = 0;
  } x[2];
  const int64_t end = s.mono + std::chrono::nanoseconds(std::chrono::seconds(10)).count();
  while (s.mono < end) {
    Xfer& a = x[0].next <= x[1].next ? x[0] : x[1];
    if (a.next > s.mono) s.advance(Duration(a.next - s.mono));
    auto g = s.limit.Take(512 * 1024, a.turn);
    a.got += static_cast<int64_t>(g.bytes);
    a.next = s.mono + g.wait.count();
  }
  const double total = static_cast<double>(x[0].got + x[1].got);
  EXPECT_NEAR(total, 20.0 * 1024 * 1024, 2.0 * RateLimit::kMaxPiece);
  EXPECT_NEAR(static_cast<double>(x[0].got), total / 2, 2.0 * RateLimit::kMaxPiece);
}

TEST(RateLimit, ScheduleWindow) {
  struct Case {
    const char* name;
    int start, end, minute;
    int64_t want;
  };
  const Case cases[] = {
      {"before the day", 480, 1080, 479, 2},
      {"day starts", 480, 1080, 480, 1},
      {"last day minute", 480, 1080, 1079, 1},
      {"day ends", 480, 1080, 1080, 2},
      {"over midnight, evening", 1320, 360, 1400, 1},
      {"over midnight, morning", 1320, 360, 300, 1},
      {"over midnight, noon", 1320, 360, 720, 2},
      {"no day", 600, 600, 600, 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    LimitPolicy p{.rate = 99, .schedule = LimitSchedule{tc.start, tc.end, 1, 2}};
    EXPECT_EQ(p.RateAt(tc.minute), tc.want);
  }
}

TEST(RateLimit, ScheduleFollowsTheLocalClock) {
  Sim s;  // 07:59:30 local
  s.limit.Set({.rate = 5, .schedule = LimitSchedule{8 * 60, 18 * 60, 100 * 1024, 0}});
  EXPECT_EQ(s.limit.Rate(), 0);  // night: no limit
  RateLimit::Turn t;
  EXPECT_EQ(s.limit.Take(1 << 20, t).bytes, size_t{1 << 20});
  s.advance(std::chrono::seconds(31));  // 08:00:01
  EXPECT_EQ(s.limit.Rate(), 100 * 1024);
  EXPECT_NEAR(static_cast<double>(s.pump(std::chrono::seconds(3))), 3 * 100 * 1024.0, 6 * 1024.0);
  s.wall.Set(Time::FromCivil({2026, 3, 2, 18, 0, 0, 0}, 3600));
  s.advance(std::chrono::seconds(1));
  EXPECT_EQ(s.limit.Rate(), 0);
}

// A body that is paced like an upload under a limit: every other read asks
// to be read later.
class pacedBody : public Body {
 public:
  Result<size_t> Read(std::span<char> buf) override {
    if (left_ == 0) return size_t{0};
    if ((calls_++ % 2) == 0) return Fail(ReadLaterError(std::chrono::microseconds(200)));
    size_t n = std::min(buf.size(), left_);
    std::fill_n(buf.data(), n, 'x');
    left_ -= n;
    return n;
  }
  void Close() override {}

 private:
  size_t left_ = 100000;
  int calls_ = 0;
};

TEST(ReadLater, SynchronousReadersWaitAndReadOn) {
  pacedBody a, b;
  auto all = ReadAll(a);
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  EXPECT_EQ(all->size(), 100000u);
  EXPECT_EQ(ReadUpTo(b, 5000).size(), 5000u);
}

}  // namespace
}  // namespace kms::net
