// The shared stall watch: several requests watched at once by one thread,
// each cancelled only for its own stall.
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
  int64_t LastRead() const override { return last.load(); }
  void Read() { last.store(SteadyNanos()); }
  std::atomic<bool> done{false};
  std::atomic<int64_t> last{0};
};

struct Watched {
  FakeBody body;
  Context ctx;
  CancelFunc cancel;
  std::atomic<int> cancels{0};
  std::unique_ptr<StallWatch> watch;

  explicit Watched(Duration timeout) {
    auto made = WithCancel(Context::Background());
    ctx = made.first;
    cancel = made.second;
    watch = std::make_unique<StallWatch>(timeout, ctx, [this] {
      cancels++;
      cancel();
    }, body);
  }
};

TEST(StallWatch, OnlyTheStalledRequestIsCancelled) {
  // Four requests watched at once: one reads on, one finishes, one has its
  // context ended by someone else, one stops reading.
  auto moving = std::make_unique<Watched>(150ms);
  auto finished = std::make_unique<Watched>(150ms);
  auto ended = std::make_unique<Watched>(150ms);
  auto stalled = std::make_unique<Watched>(60ms);
  finished->body.done = true;
  ended->cancel();
  std::atomic<bool> stop{false};
  std::jthread reader([&] {
    while (!stop) {
      moving->body.Read();
      std::this_thread::sleep_for(5ms);
    }
  });
  ASSERT_TRUE(stalled->ctx.Done().WaitFor(5s));
  std::this_thread::sleep_for(400ms);  // more than two time-outs of the others
  stop = true;
  reader.join();

  EXPECT_TRUE(stalled->watch->Stalled());
  EXPECT_EQ(stalled->cancels.load(), 1);
  for (auto* w : {moving.get(), finished.get(), ended.get()}) {
    EXPECT_FALSE(w->watch->Stalled());
    EXPECT_EQ(w->cancels.load(), 0);
  }
  EXPECT_FALSE(moving->ctx.IsDone());
  EXPECT_FALSE(finished->ctx.IsDone());
}

TEST(StallWatch, DestroyedWatchNeverFiresAndEndsItsRequest) {
  auto w = std::make_unique<Watched>(20ms);
  auto ctx = w->ctx;
  std::atomic<int>* cancels = &w->cancels;
  w->watch.reset();  // the destructor ends the request context itself, once
  EXPECT_TRUE(ctx.IsDone());
  EXPECT_EQ(cancels->load(), 1);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(cancels->load(), 1);

  // A body that waits for a rate limit (its last read lies ahead) is no stall.
  Watched paced(30ms);
  paced.body.last.store(SteadyNanos() + std::chrono::nanoseconds(600ms).count());
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(paced.cancels.load(), 0);
  ASSERT_TRUE(paced.ctx.Done().WaitFor(5s));
  EXPECT_TRUE(paced.watch->Stalled());
}

TEST(StallWatch, ZeroTimeOutWatchesNothing) {
  Watched w(Duration::zero());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(w.cancels.load(), 0);
  EXPECT_FALSE(w.watch->Stalled());
}

}  // namespace
}  // namespace kms::tus
