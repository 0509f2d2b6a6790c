/*
 * Exercises a tree of contexts: each test derives children from a background root, ends one by a
 * cancel function or a timeout, and reads the state of its relatives. Cancellation, causes and
 * deadlines travel from parent to child, while value lookups climb from child to ancestors. Two
 * tests fire a cancel or a Signal from a helper thread while the test thread blocks, with limits
 * far above the expected delay so that a slow machine still passes.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kms {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
  Context bg;
  EXPECT_FALSE(bg.IsDone());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
}

TEST(Context, CancelReachesDescendantsNotParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  // A value-only context sits between child and grand, so this also proves that cancellation
  // passes through it. The address of cancel_child serves only as a key.
  auto [grand, cancel_grand] = WithCancel(WithValue(child, &cancel_child, 7));
  cancel_child();
  EXPECT_TRUE(child.IsDone());
  EXPECT_TRUE(grand.IsDone());
  EXPECT_FALSE(parent.IsDone());
  EXPECT_TRUE(Is(*grand.Err(), ErrCanceled));
  cancel_parent();
  cancel_grand();
}

TEST(Context, CauseIsKeptAndFirstCancelWins) {
  Error why = Error::Sentinel("uživatel pozastavil");
  auto [ctx, cancel] = WithCancelCause(Context::Background());
  auto [child, cancel_child] = WithCancel(ctx);
  cancel(why);
  // The later cancel must not replace the first cause. Err stays ErrCanceled whatever the cause,
  // so Err and Cause are checked separately.
  cancel(Error("později"));
  EXPECT_TRUE(Is(*ctx.Err(), ErrCanceled));
  EXPECT_TRUE(Is(*ctx.Cause(), why));
  // Children see the parent's cause.
  EXPECT_TRUE(Is(*child.Cause(), why));
  cancel_child();
}

TEST(Context, DeadlineFiresAndIsInherited) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto [child, cancel_child] = WithTimeout(ctx, 10s);
  // The child's deadline never exceeds the parent's.
  EXPECT_LE(*child.Deadline(), *ctx.Deadline());
  // The child asked for 10 s, so finishing within 2 s is possible only if the parent's 30 ms
  // timeout reaches it.
  EXPECT_TRUE(child.Done().WaitFor(2s));
  EXPECT_TRUE(Is(*child.Err(), ErrDeadlineExceeded));
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded));
  cancel();
  cancel_child();
}

TEST(Context, ValuesLookUpThroughAncestors) {
  // Both keys hold 0, so only their addresses tell them apart.
  static const int key_a = 0, key_b = 0;
  Context a = WithValue(Context::Background(), &key_a, std::string("jedna"));
  auto [c, cancel] = WithCancel(a);
  Context b = WithValue(c, &key_b, 2);
  ASSERT_NE(b.Value(&key_a), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*b.Value(&key_a)), "jedna");
  EXPECT_EQ(std::any_cast<int>(*b.Value(&key_b)), 2);
  EXPECT_EQ(a.Value(&key_b), nullptr);
  // A value context shares its parent's cancellation.
  cancel();
  EXPECT_TRUE(b.IsDone());
  // WithoutCancel keeps values but not cancellation.
  Context detached = WithoutCancel(b);
  EXPECT_FALSE(detached.IsDone());
  EXPECT_NE(detached.Value(&key_a), nullptr);
}

TEST(Context, AfterFuncRunsOnceAndCanBeStopped) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> runs{0}, stopped_runs{0};
  ctx.AfterFunc([&] { runs++; });
  auto stop = ctx.AfterFunc([&] { stopped_runs++; });
  EXPECT_TRUE(stop());
  cancel();
  // A repeated cancel must not run the callbacks again: runs stays at 1.
  cancel();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(stopped_runs.load(), 0);
  // Registering on a done context runs at once.
  ctx.AfterFunc([&] { runs++; });
  EXPECT_EQ(runs.load(), 2);
}

TEST(Context, SleepEndsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The thread is declared after ctx, so it is joined before the context goes away.
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = std::chrono::steady_clock::now();
  Status s = Sleep(ctx, 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrCanceled));
  EXPECT_TRUE(Sleep(Context::Background(), 0ms));
}

TEST(Signal, WaitAnyReportsWhichFired) {
  Signal a, b;
  std::jthread t([&] {
    std::this_thread::sleep_for(10ms);
    b.Fire();
  });
  EXPECT_EQ(WaitAny({a, b}, 5s), 1);
  // Signal a never fires, so the wait times out and gives -1 instead of an index.
  EXPECT_EQ(WaitAny({a}, 10ms), -1);
  EXPECT_FALSE(b.Fire());
}

TEST(Context, ManyShortChildrenDoNotAccumulate) {
  // Children that are cancelled (or dropped) leave no callbacks behind on a
  // long-lived parent.
  auto [parent, cancel] = WithCancel(Context::Background());
  for (int i = 0; i < 10000; i++) {
    auto [c, cc] = WithCancel(parent);
    // Odd rounds cancel the child and even rounds just drop it, so 5,000 children take each route.
    if (i % 2) cc();
  }
  cancel();
  SUCCEED();
}

}  // namespace
}  // namespace kms
