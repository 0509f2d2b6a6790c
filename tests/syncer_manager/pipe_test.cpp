// Work queues and scheduling order of an upload run.
#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "state/store.h"
#include "support/store.h"
#include "syncer/manager.h"
#include "syncer/pipe.h"

namespace kms::syncer {
namespace {

constexpr int64_t GB = 1000LL * 1000 * 1000;

TEST(WorkQ, OrderAndEnds) {
  // id, size, seq in arrival order; expected front-to-back order per mode.
  struct Case {
    const char* name;
    bool fifo;
    std::vector<entry> push;
    std::vector<std::string> frontOrder;
  };
  std::vector<Case> cases = {
      {"size then arrival",
       false,
       {{"c", 30, 0}, {"a", 10, 1}, {"b1", 20, 2}, {"b2", 20, 3}, {"b0", 20, 4}},
       {"a", "b1", "b2", "b0", "c"}},
      {"fifo ignores size", true, {{"c", 30, 0}, {"a", 10, 1}, {"b", 20, 2}}, {"c", "a", "b"}},
      // Filing the same item twice keeps both entries, the later one after.
      {"equal keys keep arrival", false, {{"x", 5, 7}, {"y", 5, 7}, {"z", 5, 7}}, {"x", "y", "z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool fromEnd : {false, true}) {
      workQ q(c.fifo);
      for (const auto& e : c.push) q.push(e.id, e.size, e.seq);
      std::vector<std::string> got;
      while (!q.empty()) got.push_back(q.pop(fromEnd).id);
      auto want = c.frontOrder;
      if (fromEnd) std::reverse(want.begin(), want.end());
      EXPECT_EQ(got, want) << "fromEnd=" << fromEnd;
    }
  }
  workQ fifo(true);
  fifo.push("c", 30, 0);
  fifo.push("a", 10, 1);
  EXPECT_EQ(fifo.pop(false).id, "c");
}

class PipeTest : public ::testing::Test {
 protected:
  kms::testing::TempStore ts_;
  state::Store& store() { return *ts_.store; }

  std::string add(const std::string& name, int64_t size, state::Status st = state::Status::Queued, bool held = false) {
    state::Item it;
    it.path = "/nonexistent/" + name;
    it.name = name;
    it.size = size;
    it.status = st;
    it.held = held;
    if (st != state::Status::Queued) it.sha256 = std::string(64, 'a');
    auto r = store().Add(it);
    EXPECT_TRUE(r && r.value);
    for (const auto& i : store().List())
      if (i.name == name) return i.id;
    return "";
  }
  std::string nameOf(const std::string& id) { return store().Get(id)->name; }

  std::unique_ptr<pipe> filled(const std::string& order, const std::string& mode = "pipeline",
                               int64_t gap = INT64_MAX) {
    auto p = std::make_unique<pipe>(pipeConfig{order, mode});
    std::lock_guard lk(p->mu_);
    p->fillLocked(store(), gap);
    return p;
  }
};

// Which worker takes what: two workers take in turn until the queue is empty.
TEST_F(PipeTest, OrderModesWithTwoWorkers) {
  struct Case {
    std::string order;
    std::vector<std::string> takes;  // alternating worker 0, worker 1, worker 0, ...
  };
  std::vector<Case> cases = {
      {"ends", {"1GB", "4GB", "2GB", "3GB"}},     {"", {"1GB", "4GB", "2GB", "3GB"}},
      {"anything", {"1GB", "4GB", "2GB", "3GB"}}, {"small", {"1GB", "2GB", "3GB", "4GB"}},
      {"large", {"4GB", "3GB", "2GB", "1GB"}},    {"fifo", {"3GB", "1GB", "4GB", "2GB"}},
  };
  // Added in this order, whatever their sizes.
  add("3GB", 3 * GB, state::Status::Ready);
  add("1GB", 1 * GB, state::Status::Ready);
  add("4GB", 4 * GB, state::Status::Ready);
  add("2GB", 2 * GB, state::Status::Ready);
  for (const auto& c : cases) {
    SCOPED_TRACE("order " + c.order);
    Options o;
    o.Order = c.order;
    auto m = Manager::New(store(), nullptr, nullptr, nullptr, o);
    auto p = filled(m->options().Order);
    std::vector<std::string> got;
    for (int i = 0; got.size() < 4; i = 1 - i) {
      auto id = p->takeUpload(m->fromEnd(i), store());
      ASSERT_TRUE(id);
      got.push_back(nameOf(*id));
    }
    EXPECT_EQ(got, c.takes);
  }
}

TEST_F(PipeTest, HashQueueFollowsTheSameOrder) {
  add("b", 200);
  add("a", 100);
  add("c", 300);
  auto p = filled("fifo");
  std::vector<std::string> got;
  while (auto id = p->takeHash(false, store())) {
    got.push_back(nameOf(*id));
    // Leave it claimed but finished, so the next take moves on.
    p->doneHash(store(), *id);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"b", "a", "c"}));
}

TEST_F(PipeTest, GapThresholdBoundary) {
  add("q", 600);
  add("r", 400, state::Status::Ready);
  add("held", 5000, state::Status::Queued, /*held=*/true);
  add("done", 7000, state::Status::Done);
  struct Case {
    int64_t threshold;
    bool gapOn;
  };
  for (auto c : {Case{1000, false}, Case{999, true}, Case{0, true}}) {
    auto p = filled("ends", "pipeline", c.threshold);
    EXPECT_EQ(p->gapOn_, c.gapOn) << "threshold " << c.threshold;
    // A ready item waits for the duplicate check only while the check is on.
    EXPECT_EQ(p->checkQ_.size(), c.gapOn ? 1u : 0u);
    EXPECT_EQ(p->upQ_.size(), c.gapOn ? 0u : 1u);
    EXPECT_EQ(p->hashQ_.size(), 1u);  // the held item stays out
  }
}

TEST_F(PipeTest, ResumedUploadSkipsTheDuplicateCheck) {
  auto id = add("r", 400, state::Status::Ready);
  ASSERT_TRUE(store().Touch(id, [](state::Item& it) { it.upload_id = "up1"; }));
  auto p = filled("ends", "pipeline", 0);
  EXPECT_TRUE(p->gapOn_);
  EXPECT_TRUE(p->checkQ_.empty());
  EXPECT_EQ(p->upQ_.size(), 1u);
}

TEST_F(PipeTest, EmptyQueueEndsEveryWorkerAtOnce) {
  add("done", 10, state::Status::Done);
  auto p = filled("ends");
  EXPECT_FALSE(p->takeHash(false, store()));
  EXPECT_FALSE(p->takeUpload(true, store()));
}

TEST_F(PipeTest, StaleEntriesAreDroppedOnTake) {
  auto held = add("held-later", 10);
  auto gone = add("removed", 20);
  auto other = add("other-status", 30);
  auto ok = add("ok", 40);
  auto p = filled("small");
  ASSERT_TRUE(store().Touch(held, [](state::Item& it) { it.held = true; }));
  ASSERT_TRUE(store().Touch(other, [](state::Item& it) { it.status = state::Status::Failed; }));
  ASSERT_TRUE(store().Remove([&](const state::Item& it) { return it.id == gone; }));
  auto id = p->takeHash(false, store());
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, ok);
  EXPECT_TRUE(p->hashQ_.empty());
}

TEST_F(PipeTest, ClaimedItemIsNeverTakenTwice) {
  auto a = add("a", 10);
  auto p = filled("small");
  {
    // A second filing of the same item (as a requeue would do).
    std::lock_guard lk(p->mu_);
    p->enqueueLocked(*store().Get(a));
    EXPECT_EQ(p->hashQ_.size(), 2u);
    ASSERT_EQ(p->takeLocked(p->hashQ_, false, store(), state::Status::Queued), a);
    EXPECT_FALSE(p->takeLocked(p->hashQ_, false, store(), state::Status::Queued));
    // Filing a claimed item does nothing.
    p->enqueueLocked(*store().Get(a));
    EXPECT_TRUE(p->hashQ_.empty());
  }
}

TEST_F(PipeTest, RefillTakesOnlyNewQueuedItems) {
  add("a", 10);
  auto failed = add("failed", 20, state::Status::Failed);
  auto p = filled("fifo");
  auto first = p->takeHash(false, store());
  ASSERT_TRUE(first);

  // A retry during the run does not file the item: nothing was added.
  ASSERT_TRUE(store().Touch(failed, [](state::Item& it) { it.status = state::Status::Queued; }));
  {
    std::lock_guard lk(p->mu_);
    p->refillLocked(store());
    EXPECT_TRUE(p->hashQ_.empty());
  }
  // A new item is picked up by the next take that finds the queue empty;
  // the retried item, never seen by this pipe, comes along.
  add("new", 30);
  std::vector<std::string> got;
  p->doneHash(store(), *first);
  while (auto id = p->takeHash(false, store())) {
    got.push_back(nameOf(*id));
    p->doneHash(store(), *id);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"failed", "new"}));
}

TEST_F(PipeTest, DoneHashFilesTheReadyItem) {
  auto a = add("a", 10);
  for (bool gap : {false, true}) {
    ASSERT_TRUE(store().Touch(a, [](state::Item& it) { it.status = state::Status::Queued; }));
    auto p = filled("ends", "pipeline", gap ? 0 : INT64_MAX);
    auto id = p->takeHash(false, store());
    ASSERT_EQ(id, a);
    ASSERT_TRUE(store().Touch(a, [](state::Item& it) { it.status = state::Status::Ready; }));
    p->doneHash(store(), a);
    EXPECT_EQ(p->checkQ_.size(), gap ? 1u : 0u);
    EXPECT_EQ(p->upQ_.size(), gap ? 0u : 1u);
    EXPECT_TRUE(p->claimed_.empty());
  }
}

TEST_F(PipeTest, PushUploadLeavesHeldItemsOut) {
  auto p = filled("ends");
  state::Item it;
  it.id = "x";
  it.size = 1;
  it.held = true;
  p->pushUpload(it);
  EXPECT_TRUE(p->upQ_.empty());
  it.held = false;
  p->pushUpload(it);
  EXPECT_EQ(p->upQ_.size(), 1u);
}

// In sequential mode no upload starts while anything is hashed; in pipeline
// mode the first hashed item may go while others are still hashed.
TEST_F(PipeTest, SequentialWaitsForHashing) {
  for (std::string mode : {"sequential", "pipeline"}) {
    SCOPED_TRACE(mode);
    ts_.Reset();
    add("ready", 10, state::Status::Ready);
    add("queued", 20);
    auto p = filled("ends", mode);
    auto hashing = p->takeHash(false, store());
    ASSERT_TRUE(hashing);

    std::atomic<bool> taken{false};
    std::optional<std::string> up;
    std::jthread uploader([&] {
      up = p->takeUpload(false, store());
      taken = true;
    });
    if (mode == "sequential") {
      std::this_thread::sleep_for(100ms);
      EXPECT_FALSE(taken.load()) << "an upload started while hashing went on";
      p->doneHash(store(), *hashing);  // still "queued": not filed anywhere
    }
    uploader.join();
    ASSERT_TRUE(up);
    EXPECT_EQ(nameOf(*up), "ready");
  }
}

TEST_F(PipeTest, StopEndsWaitingWorkers) {
  add("a", 10);
  add("b", 20, state::Status::Ready);
  auto p = filled("ends", "sequential");
  auto hashing = p->takeHash(false, store());
  ASSERT_TRUE(hashing);
  std::optional<std::string> h2 = std::string("unset"), u = std::string("unset");
  std::jthread hw([&] { h2 = p->takeHash(false, store()); });
  std::jthread uw([&] { u = p->takeUpload(false, store()); });
  std::this_thread::sleep_for(50ms);
  p->stop();
  hw.join();
  uw.join();
  EXPECT_FALSE(h2);
  EXPECT_FALSE(u);
}

// Once a worker has found the work run out, the pipe has ended: an item
// released afterwards is not filed into it (no worker would read it, and the
// run could never go idle again), and every later take answers none.
TEST_F(PipeTest, RunOutWorkEndsThePipeForGood) {
  auto held = add("held", 10, state::Status::Ready, true);
  auto queued = add("queued-held", 20, state::Status::Queued, true);
  auto p = filled("ends");
  EXPECT_FALSE(p->takeUpload(false, store()));
  ASSERT_TRUE(store().Touch(held, [](state::Item& it) { it.held = false; }));
  ASSERT_TRUE(store().Touch(queued, [](state::Item& it) { it.held = false; }));
  {
    std::lock_guard lk(p->mu_);
    EXPECT_TRUE(p->ended_);
    p->enqueueLocked(*store().Get(held));
    p->enqueueLocked(*store().Get(queued));
    EXPECT_TRUE(p->idleLocked());
  }
  p->pushUpload(*store().Get(held));
  add("late", 30);  // even a refill files nothing any more
  EXPECT_FALSE(p->takeHash(false, store()));
  EXPECT_FALSE(p->takeUpload(true, store()));
  std::lock_guard lk(p->mu_);
  EXPECT_TRUE(p->idleLocked());
}

// An upload worker that finds its queue empty does not end the pipe while
// files added meanwhile wait to be hashed: they are filed for the hash
// workers, and the upload worker waits for what they produce.
TEST_F(PipeTest, UploadWorkerKeepsThePipeForNewFiles) {
  add("first", 10);
  auto p = filled("fifo");
  auto first = p->takeHash(false, store());
  ASSERT_TRUE(first);
  ASSERT_TRUE(store().Touch(*first, [](state::Item& it) { it.status = state::Status::Failed; }));
  std::optional<std::string> up = std::string("unset");
  std::jthread uw([&] { up = p->takeUpload(false, store()); });
  auto late = add("late", 20);
  p->doneHash(store(), *first);  // hashing of "first" failed; "late" came in meanwhile
  auto next = p->takeHash(false, store());
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, late);
  ASSERT_TRUE(store().Touch(late, [](state::Item& it) { it.status = state::Status::Ready; }));
  p->doneHash(store(), late);
  uw.join();
  ASSERT_TRUE(up);
  EXPECT_EQ(*up, late);
}

}  // namespace
}  // namespace kms::syncer
