// The shared stall watch: several requests watched at once by one thread,
// each cancelled only for its own stall. The tests follow the watch by how
// often it has looked at a body (FakeBody::checks), not by the clock, so a
// slow machine changes how long they take, never what they find.
#include "tus/stall.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace kms::tus {
namespace {

using namespace std::chrono_literals;

class FakeBody : public Progress {
 public:
  FakeBody() { last.store(SteadyNanos()); }
  bool Finished() const override { return done.load(); }
  // A moving body is being read at every look.
  int64_t LastRead() const override {
    checks++;
    return moving.load() ? SteadyNanos() : last.load();
  }
  std::atomic<bool> done{false};
  std::atomic<bool> moving{false};
  std::atomic<int64_t> last{0};
  mutable std::atomic<int> checks{0};
};

// The watch's cancel holds what it uses by value: it may still be running on
// the watch's thread when the test goes on and drops the fixture.
struct Watched {
  FakeBody body;
  Context ctx;
  CancelFunc cancel;
  std::shared_ptr<std::atomic<int>> counted = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<StallWatch> watch;

  // Set before the watch starts, so no slow moment of the test can make a
  // stall of it.
  enum Mode { Still, Moving, Done, Ended, Paced };
  explicit Watched(Duration timeout, Mode mode = Still) {
    body.moving = mode == Moving;
    body.done = mode == Done;
    // A body waiting for a rate limit: its next read lies ahead.
    if (mode == Paced) body.last.store(SteadyNanos() + std::chrono::nanoseconds(1h).count());
    auto made = WithCancel(Context::Background());
    ctx = made.first;
    cancel = made.second;
    if (mode == Ended) cancel();
    watch = std::make_unique<StallWatch>(timeout, ctx, [n = counted, c = cancel] {
      (*n)++;
      c();
    }, body);
  }
  int cancels() const { return counted->load(); }
};

// Waits until the watch has looked at the body n times (false after a minute:
// the watch has stopped looking).
bool looked(const FakeBody& b, int n) {
  for (int i = 0; i < 60000 && b.checks.load() < n; i++) std::this_thread::sleep_for(1ms);
  return b.checks.load() >= n;
}

TEST(StallWatch, OnlyTheStalledRequestIsCancelled) {
  // Four requests watched at once: one reads on, one is all read, one has its
  // context ended by someone else, one stops reading.
  Watched finished(60ms, Watched::Done);
  Watched ended(60ms, Watched::Ended);
  Watched moving(60ms, Watched::Moving);
  Watched stalled(60ms);
  ASSERT_TRUE(stalled.ctx.Done().WaitFor(60s));
  // Six looks every 15 ms are more than a time-out: the others were due
  // past their time-out as well.
  ASSERT_TRUE(looked(moving.body, 6));

  EXPECT_TRUE(stalled.watch->Stalled());
  EXPECT_EQ(stalled.cancels(), 1);
  for (auto* w : {&moving, &finished, &ended}) {
    EXPECT_FALSE(w->watch->Stalled());
    EXPECT_EQ(w->cancels(), 0);
  }
  EXPECT_FALSE(moving.ctx.IsDone());
  EXPECT_FALSE(finished.ctx.IsDone());
}

TEST(StallWatch, DestroyedWatchNeverFiresNorReadsItsBody) {
  Watched other(20ms, Watched::Moving);  // keeps the watch looking meanwhile
  auto w = std::make_unique<Watched>(20ms, Watched::Moving);
  w->watch.reset();  // the destructor ends the request context itself, once
  EXPECT_TRUE(w->ctx.IsDone());
  EXPECT_EQ(w->cancels(), 1);
  const int seen = w->body.checks.load();
  ASSERT_TRUE(looked(other.body, other.body.checks.load() + 8));
  EXPECT_EQ(w->cancels(), 1);
  EXPECT_EQ(w->body.checks.load(), seen) << "the body was read after its watch was destroyed";
}

TEST(StallWatch, BodyWaitingForARateLimitIsNoStall) {
  Watched paced(20ms, Watched::Paced);
  ASSERT_TRUE(looked(paced.body, 8));
  EXPECT_EQ(paced.cancels(), 0);
  EXPECT_FALSE(paced.watch->Stalled());
  // The wait is over and nothing is read: now it is a stall.
  paced.body.last.store(SteadyNanos());
  ASSERT_TRUE(paced.ctx.Done().WaitFor(60s));
  EXPECT_TRUE(paced.watch->Stalled());
  EXPECT_EQ(paced.cancels(), 1);
}

TEST(StallWatch, NewWatchDueSoonerWakesTheSleepingWatch) {
  // The watch sleeps until the long watch's first look in 15 minutes; a
  // stall of the short one must not wait for that.
  Watched slow(1h);
  std::this_thread::sleep_for(50ms);  // lets it go to sleep for the long watch
  Watched quick(20ms);
  ASSERT_TRUE(quick.ctx.Done().WaitFor(60s)) << "the short watch waited for the long one's look";
  EXPECT_TRUE(quick.watch->Stalled());
  EXPECT_FALSE(slow.ctx.IsDone());
}

TEST(StallWatch, ZeroTimeOutWatchesNothing) {
  Watched other(20ms, Watched::Moving);
  Watched w(Duration::zero());
  ASSERT_TRUE(looked(other.body, 5));
  EXPECT_EQ(w.body.checks.load(), 0);
  EXPECT_EQ(w.cancels(), 0);
  EXPECT_FALSE(w.watch->Stalled());
}

}  // namespace
}  // namespace kms::tus
