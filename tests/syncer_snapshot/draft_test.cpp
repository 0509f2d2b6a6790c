// A snapshot read in two steps: the store's items first (draft), the run's
// live progress and the time afterwards (finish).
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/store.h"
#include "syncer/snapshot.h"

namespace kms::syncer {
namespace {

using state::Status;

const Time kNow = Time::Unix(1714550400, 0, 7200);  // 2024-05-01T10:00:00+02:00
Time At(int sec) { return kNow.Add(std::chrono::seconds(sec)); }

struct Ev {
  int sec;
  const char* kind;
};

state::Item ItemWith(std::string id, Status st, int64_t size, int64_t offset, const std::vector<Ev>& evs) {
  state::Item it;
  it.id = std::move(id);
  it.name = it.id + ".jpg";
  it.path = "/photos/" + it.name;
  it.kind = "photo";
  it.status = st;
  it.size = size;
  it.offset = offset;
  it.added_at = At(-3600);
  for (const Ev& e : evs) it.Log(At(e.sec), e.kind);
  return it;
}

// The draft holds no time: running hashes and uploads are measured up to
// the time finish is given, however long after the draft that is.
TEST(Draft, RunningPartsAreMeasuredAtFinish) {
  struct Case {
    const char* name;
    state::Item item;
    int finishSec;
    int64_t hashMS, uploadMS;
    int stops;
  };
  const std::vector<Case> cases = {
      {"a running hash", ItemWith("h", Status::Hashing, 100, 0, {{-3, "hash_start"}}), 10, 13000, 0, 0},
      {"an upload resumed after a stop",
       ItemWith("u", Status::Uploading, 100, 10, {{-20, "upload_start"}, {-15, "upload_stop"}, {-5, "upload_start"}}),
       10, 0, 20000, 1},
      {"completing still counts its segment", ItemWith("c", Status::Completing, 100, 100, {{-2, "upload_start"}}), 1, 0,
       3000, 0},
      {"a segment left open by an interrupted run is not counted",
       ItemWith("r", Status::Ready, 100, 10, {{-30, "upload_start"}, {-25, "upload_stop"}, {-5, "upload_start"}}), 10,
       0, 5000, 1},
      {"a hash left open by an interrupted run keeps the last finished one",
       ItemWith("q", Status::Queued, 100, 0, {{-9, "hash_start"}, {-8, "hash_done"}, {-4, "hash_start"}}), 10, 1000, 0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<state::Item> items = {c.item};
    Draft d = draft(std::span<const state::Item>(items));
    const Time finishAt = At(c.finishSec);
    Snapshot s = finish(std::move(d), nullptr, finishAt, 0);
    ASSERT_EQ(s.Items.size(), 1u);
    EXPECT_EQ(s.Items[0].Timeline.HashMS, c.hashMS);
    EXPECT_EQ(s.Items[0].Timeline.UploadMS, c.uploadMS);
    EXPECT_EQ(s.Items[0].Timeline.Stops, c.stops);
    // The same values as the item's full timeline at that time.
    const Timeline full = timelineOf(c.item, finishAt);
    EXPECT_EQ(full.HashMS, c.hashMS);
    EXPECT_EQ(full.UploadMS, c.uploadMS);
  }
}

TEST(Draft, LiveProgressComesWithFinish) {
  const std::vector<state::Item> items = {
      ItemWith("u", Status::Uploading, 200, 50, {}), ItemWith("h", Status::Hashing, 400, 0, {}),
      ItemWith("x", Status::Uploading, 100, 30, {}),  // no live value: its stored offset
      ItemWith("r", Status::Ready, 100, 20, {}),      // live values apply to running items only
  };
  const LiveMap live = {{"u", 150}, {"h", 100}, {"r", 90}};
  Snapshot s = finish(draft(std::span<const state::Item>(items)), &live, kNow, 10);
  ASSERT_EQ(s.Items.size(), 4u);
  EXPECT_EQ(s.Items[0].Done, 150);
  EXPECT_DOUBLE_EQ(s.Items[0].Percent, 75);
  EXPECT_EQ(s.Items[1].Done, 100);
  EXPECT_DOUBLE_EQ(s.Items[1].Percent, 25);
  EXPECT_EQ(s.Items[2].Done, 30);
  EXPECT_EQ(s.Items[3].Done, 20);
  EXPECT_EQ(s.Totals.BytesDone, 150 + 30 + 20) << "hashed bytes are not uploaded";
  EXPECT_EQ(s.Totals.Speed, 10);

  // The draft alone, finished without a run, shows only what is stored.
  Snapshot stored = finish(draft(std::span<const state::Item>(items)), nullptr, kNow, 0);
  EXPECT_EQ(stored.Items[0].Done, 50);
  EXPECT_EQ(stored.Items[1].Done, 0);
  EXPECT_EQ(stored.Totals.BytesDone, 50 + 30 + 20);
}

class DraftStoreTest : public ::testing::Test {
 protected:
  std::string Add(const std::string& name, Status st, int64_t size, int64_t offset) {
    state::Item it = ItemWith("", st, size, offset, {});
    it.name = name;
    it.path = (dir_ / name).string();
    auto added = store_->Add(it);
    EXPECT_TRUE(added && added.value);
    return store_->List().back().id;
  }

  FakeClock clock_{kNow};
  kms::testing::TempStore ts_{"inst", &clock_};
  const std::filesystem::path& dir_ = ts_.dir;
  std::unique_ptr<state::Store>& store_ = ts_.store;
};

// The draft is the store as it was when read: later changes do not reach
// it, and it holds every item in queue order, like the store's list.
TEST_F(DraftStoreTest, ReadsTheStoreOnceInQueueOrder) {
  const std::string a = Add("a.jpg", Status::Uploading, 100, 10);
  const std::string b = Add("b.jpg", Status::Ready, 200, 0);
  const std::string c = Add("c.jpg", Status::Done, 300, 300);
  const std::string listed = DumpCompact(Json(build(store_->List(), nullptr, kNow, 5)));

  Draft d = draft(*store_);
  ASSERT_TRUE(store_->Update(a, [](state::Item& it) { it.offset = 90; }));
  ASSERT_TRUE(store_->Update(b, [](state::Item& it) { it.status = Status::Failed; }));
  ASSERT_TRUE(store_->Remove([&](const state::Item& it) { return it.id == c; }));

  Snapshot s = finish(std::move(d), nullptr, kNow, 5);
  ASSERT_EQ(s.Items.size(), 3u);
  EXPECT_EQ(s.Items[0].ID, a);
  EXPECT_EQ(s.Items[1].ID, b);
  EXPECT_EQ(s.Items[2].ID, c);
  EXPECT_EQ(s.Items[0].Done, 10);
  EXPECT_EQ(s.Items[1].Status, "ready");
  EXPECT_EQ(s.Totals.Items, 3);
  EXPECT_EQ(s.Totals.BytesDone, 10 + 300);
  EXPECT_EQ(DumpCompact(Json(s)), listed) << "the same view as a build over the store's list";

  // A fresh read sees the changes.
  Snapshot now = finish(draft(*store_), nullptr, kNow, 5);
  ASSERT_EQ(now.Items.size(), 2u);
  EXPECT_EQ(now.Items[0].Done, 90);
  EXPECT_EQ(now.Items[1].Status, "failed");
}

TEST_F(DraftStoreTest, EmptyStore) {
  Snapshot s = finish(draft(*store_), nullptr, kNow, 0);
  EXPECT_TRUE(s.Items.empty());
  EXPECT_EQ(s.Totals.Items, 0);
  EXPECT_EQ(SnapshotOf(*store_).Totals.Items, 0);
}

}  // namespace
}  // namespace kms::syncer
