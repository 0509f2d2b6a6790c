/*
 * Checks the detailed view of one queue item, and at the end the whole-store snapshot, against a
 * real store in a temporary folder. Each test puts items in through the fixture's Add, changes
 * them through the store, then reads them back with DetailOf and looks at the fields or at the
 * JSON made from them. Time comes from a fake clock that stands still, so durations follow from
 * the event times a test logs and from the time it passes to DetailOf.
 */
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/store.h"
#include "syncer/snapshot.h"

namespace kms::syncer {
namespace {

using state::Status;

class DetailTest : public ::testing::Test {
 protected:
  // Adds an item; the store stamps added_at with the fake clock's time.
  std::string Add(state::Item it) {
    // The path is only built, never created on disk. An unnamed item gets a fallback name, so the
    // path does not end at the folder itself.
    it.path = (dir_ / (it.name.empty() ? "f.jpg" : it.name.view())).string();
    auto added = store_->Add(it);
    EXPECT_TRUE(added && added.value);
    // The item goes in by value, so its id is read back from the end of the list, where the newest
    // item stands.
    return store_->List().back().id;
  }

  // Member order matters: the store keeps using the clock's address, so the clock must be built
  // before it and destroyed after it.
  FakeClock clock_{Time::Unix(1714550400, 0, 7200)};  // 2024-05-01T10:00:00+02:00
  kms::testing::TempStore ts_{"inst", &clock_};
  // Both references point into ts_ and so must be declared after it.
  const std::filesystem::path& dir_ = ts_.dir;
  std::unique_ptr<state::Store>& store_ = ts_.store;
};

TEST_F(DetailTest, UnknownItemIsNotFound) {
  // An unknown id gives an empty optional, which callers have to test before they read the detail.
  EXPECT_FALSE(DetailOf(*store_, "ffffffffffffffff", clock_.Now()).has_value());
}

TEST_F(DetailTest, FullTimelineEventsAndUpload) {
  state::Item it;
  it.name = "a.jpg";
  it.size = 1000;
  const std::string id = Add(it);
  const Time t0 = clock_.Now();
  ASSERT_TRUE(store_->Update(id, [&](state::Item& x) {
    // Hashing runs from 1 s to 3 s, hence hash_ms 2000. The upload starts at 4 s and is still open
    // when the detail is read at 10 s, hence upload_ms 6000.
    x.Log(t0.Add(1s), "hash_start");
    x.Log(t0.Add(3s), "hash_done");
    x.Log(t0.Add(4s), "upload_start");
    x.sha256 = std::string(64, 'b');
    x.status = Status::Uploading;
    x.upload_id = "u-1";
    x.offset = 400;
    x.announce.upload_id = "u-1";
    x.meta = std::make_shared<const Json>(Json{{"camera", "X100"}});
  }));

  auto d = DetailOf(*store_, id, t0.Add(10s));
  ASSERT_TRUE(d);
  Json j = *d;
  // The detail carries the whole timeline, unlike the queue view.
  EXPECT_EQ(j["hash_start"], "2024-05-01T10:00:01+02:00");
  EXPECT_EQ(j["hash_end"], "2024-05-01T10:00:03+02:00");
  EXPECT_EQ(j["hash_ms"], 2000);
  EXPECT_EQ(j["ready_at"], "2024-05-01T10:00:03+02:00");
  EXPECT_EQ(j["upload_first"], "2024-05-01T10:00:04+02:00");
  EXPECT_EQ(j["upload_ms"], 6000);
  EXPECT_EQ(j["since_kind"], "upload_start");
  // No live progress is passed in, so done falls back to the stored offset.
  EXPECT_EQ(j["done"], 400);
  EXPECT_EQ(j["sha256"], std::string(64, 'b'));
  EXPECT_EQ(j["upload_id"], "u-1");
  EXPECT_EQ(j["offset"], 400);
  EXPECT_EQ(j["meta"], (Json{{"camera", "X100"}}));
  EXPECT_EQ(j["announce"], (Json{{"upload_id", "u-1"}}));
  EXPECT_FALSE(j.contains("transfers"));
  EXPECT_FALSE(j.contains("eta_s"));
  // Three events are logged above; the fourth is the "added" one at the front.
  ASSERT_EQ(j["events"].size(), 4u);
  EXPECT_EQ(j["events"][0]["kind"], "added");
  EXPECT_EQ(j["events"][3]["kind"], "upload_start");

  // Key order: the view's keys, then the detail's own.
  std::vector<std::string> keys;
  for (auto k = j.begin(); k != j.end(); ++k) keys.push_back(k.key());
  // A missing key gets the position past the last one, so a comparison with it on the left fails.
  auto pos = [&](const char* k) { return std::find(keys.begin(), keys.end(), k) - keys.begin(); };
  EXPECT_LT(pos("mod_time"), pos("sha256"));
  EXPECT_LT(pos("sha256"), pos("offset"));
  EXPECT_LT(pos("offset"), pos("events"));
  EXPECT_LT(pos("events"), pos("meta"));
  EXPECT_LT(pos("meta"), pos("announce"));
}

TEST_F(DetailTest, SyntheticAddedEventOnlyWhenTheListDoesNotStartWithOne) {
  state::Item imported;
  imported.name = "imported.jpg";
  // This list starts with "hash_done", so the detail must supply an "added" event. It goes to the
  // front although its time is an hour later than the stored event's.
  imported.events = std::vector<state::Event>{{clock_.Now().Add(-1h), "hash_done", 0, ""}};
  const std::string a = Add(imported);

  state::Item fresh;
  fresh.name = "fresh.jpg";
  const std::string b = Add(fresh);

  auto da = DetailOf(*store_, a, clock_.Now());
  ASSERT_TRUE(da);
  ASSERT_EQ(da->Events.size(), 2u);
  EXPECT_EQ(da->Events[0].kind, "added");
  EXPECT_TRUE(da->Events[0].at.Equal(clock_.Now()));  // the item's added_at
  EXPECT_EQ(da->Events[1].kind, "hash_done");
  EXPECT_EQ(store_->Get(a)->events.size(), 1u) << "the store keeps the item's own events";

  auto db = DetailOf(*store_, b, clock_.Now());
  ASSERT_TRUE(db);
  ASSERT_EQ(db->Events.size(), 1u);
  EXPECT_EQ(db->Events[0].kind, "added");
}

TEST_F(DetailTest, TrimmedTimelineStillStartsWithTheStoredAddedEvent) {
  state::Item it;
  it.name = "long.jpg";
  const std::string id = Add(it);
  ASSERT_TRUE(store_->Update(id, [&](state::Item& x) {
    // Enough events to reach the cap, so older ones have to give way.
    for (int i = 0; i < 150; ++i) x.Log(clock_.Now().Add(std::chrono::seconds(i)), "upload_stop");
  }));
  auto d = DetailOf(*store_, id, clock_.Now());
  ASSERT_TRUE(d);
  // An "added" event made up on top of a full list would give one more than the cap, so the exact
  // size shows that the stored one was kept.
  EXPECT_EQ(d->Events.size(), state::Item::kMaxEvents);
  EXPECT_EQ(d->Events[0].kind, "added");
  EXPECT_EQ(d->Events[1].kind, "upload_stop");
}

TEST_F(DetailTest, TransfersNewestFirst) {
  state::Item it;
  it.name = "t.jpg";
  it.size = 10;
  const std::string id = Add(it);
  // A transfer can be finished without having been begun: it still gets a record and an id of its
  // own.
  auto first = store_->FinishTransfer(id, "failed", "chyba", nullptr);
  ASSERT_TRUE(first) << first.error->Text();
  auto second = store_->BeginTransfer(id, Json{{"parallel", 2}});
  ASSERT_TRUE(second) << second.error->Text();

  auto d = DetailOf(*store_, id, clock_.Now());
  ASSERT_TRUE(d);
  ASSERT_EQ(d->Transfers.size(), 2u);
  EXPECT_EQ(d->Transfers[0].id, second.value);
  EXPECT_EQ(d->Transfers[1].id, first.value);
  Json j = *d;
  ASSERT_TRUE(j.contains("transfers"));
  EXPECT_EQ(j["transfers"][0]["status"], "running");
  EXPECT_EQ(j["transfers"][1]["error"], "chyba");
}

TEST_F(DetailTest, SnapshotOfAStore) {
  state::Item a;
  a.name = "a.jpg";
  a.size = 100;
  Add(a);
  state::Item b;
  b.name = "b.jpg";
  b.size = 50;
  b.status = Status::Done;
  Add(b);
  Snapshot s = SnapshotOf(*store_);
  ASSERT_EQ(s.Items.size(), 2u);
  EXPECT_EQ(s.Items[0].Name, "a.jpg");
  EXPECT_EQ(s.Items[1].Percent, 100);
  EXPECT_EQ(s.Totals.Pending, 1);
  EXPECT_EQ(s.Totals.Done, 1);
  // The finished item counts with its full size of 50 although its offset was never set; the
  // pending one adds nothing.
  EXPECT_EQ(s.Totals.BytesDone, 50);
  EXPECT_EQ(s.Totals.Speed, 0);
  EXPECT_EQ(s.Totals.ETA, 0);
  EXPECT_EQ(s.Items[0].Timeline.SinceKind, "added");
}

}  // namespace
}  // namespace kms::syncer
