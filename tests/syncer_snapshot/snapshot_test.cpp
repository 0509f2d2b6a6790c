/*
 * Checks the queue snapshot without a store or a run: items are made by hand and passed to build
 * with optional live progress, a fixed time and a speed. The estimate tests then hand that
 * snapshot to estimate, which fills in the remaining times from the progress and speed already in
 * it, so build has to come first. The speed tests call speedLocked directly with a sample list
 * that the caller owns and that each call may extend or trim.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "syncer/snapshot.h"

namespace kms::syncer {
namespace {

using state::Status;

const Time kNow = Time::Unix(1714550400, 0, 7200);  // 2024-05-01T10:00:00+02:00

// Makes an item added an hour before kNow. No store is there to record the "added" event, so it is
// logged here.
state::Item Item(std::string id, Status st, int64_t size, int64_t offset = 0) {
  state::Item it;
  it.id = std::move(id);
  it.name = it.id + ".jpg";
  it.path = "/photos/" + it.name;
  it.kind = "photo";
  it.status = st;
  it.size = size;
  it.offset = offset;
  it.added_at = kNow.Add(-1h);
  it.mod_time = kNow.Add(-24h);
  it.Log(it.added_at, "added");
  return it;
}
// The presence of a hash decides how a paused item counts: with one it is waiting to be uploaded,
// without one it is still pending.
state::Item Hashed(state::Item it) {
  it.sha256 = std::string(64, 'a');
  return it;
}
state::Item Held(state::Item it) {
  it.held = true;
  return it;
}

TEST(Build, EmptyQueue) {
  Snapshot s = build({}, nullptr, kNow, 0);
  // Estimating an empty queue must be harmless. In the expected text the totals have no eta_s,
  // while a speed of zero is still written.
  estimate(s, 2);
  EXPECT_EQ(DumpCompact(Json(s)),
            R"({"items":[],"totals":{"items":0,"active":0,"hashing":0,"waiting":0,"done":0,"skipped":0,)"
            R"("failed":0,"pending":0,"held":0,"bytes":0,"bytes_done":0,"speed":0,"running":false}})");
}

TEST(Build, CountsEachItemUnderOneStatus) {
  const std::vector<state::Item> items = {
      Item("q", Status::Queued, 10),
      Item("h", Status::Hashing, 20),
      Item("r", Status::Ready, 30, 5),
      Held(Item("rh", Status::Ready, 40, 0)),
      Item("p", Status::Paused, 50, 7),           // no hash: pending
      Hashed(Item("ph", Status::Paused, 60, 9)),  // hashed: waiting
      Item("u", Status::Uploading, 70, 11),
      Item("c", Status::Completing, 80, 80),
      Held(Item("d", Status::Done, 90, 0)),  // held but finished: not counted as held
      Item("s", Status::Skipped, 100),
      Held(Item("f", Status::Failed, 110, 13)),
  };
  Snapshot s = build(items, nullptr, kNow, 0);
  const Totals& t = s.Totals;
  // The status counts add up to the number of items: 2 active, 1 hashing, 3 waiting, 1 done, 1
  // skipped, 1 failed and 2 pending make 11. Held is counted on top of these.
  EXPECT_EQ(t.Items, 11);
  // Uploading and completing both count as active.
  EXPECT_EQ(t.Active, 2);
  EXPECT_EQ(t.Hashing, 1);
  EXPECT_EQ(t.Waiting, 3);
  EXPECT_EQ(t.Done, 1);
  EXPECT_EQ(t.Skipped, 1);
  EXPECT_EQ(t.Failed, 1);
  EXPECT_EQ(t.Pending, 2);
  // The held ready item and the held failed one. A failed item can still be held, a done one no
  // longer counts.
  EXPECT_EQ(t.Held, 2);
  EXPECT_EQ(t.Bytes, 660);
  // offsets of ready, paused, uploading, completing, failed + sizes of done and skipped
  EXPECT_EQ(t.BytesDone, 5 + 0 + 7 + 9 + 11 + 80 + 90 + 100 + 13);
  ASSERT_EQ(s.Items.size(), items.size());
  for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(s.Items[i].ID, items[i].id) << "queue order";
}

TEST(Build, ProgressByStatus) {
  // The entries for "q" and "r" are there to be ignored: a queued or ready item must not pick up a
  // live value.
  const LiveMap live = {{"h", 40}, {"u", 70}, {"q", 99}, {"r", 99}};
  struct Case {
    state::Item item;
    const LiveMap* live;
    int64_t done;
    double percent;
    int64_t bytes_done;
  };
  // Size zero is the edge case for the percentage: a done item shows 100, a queued or failed one
  // shows 0. A skipped item counts as complete with its full size, here 300, although its offset
  // is 0.
  const std::vector<Case> cases = {
      {Item("h", Status::Hashing, 100), &live, 40, 40, 0},  // hashed bytes show, but are not uploaded
      {Item("h", Status::Hashing, 100), nullptr, 0, 0, 0},
      {Item("u", Status::Uploading, 100, 50), &live, 70, 70, 70},
      {Item("u", Status::Uploading, 100, 50), nullptr, 50, 50, 50},
      {Item("x", Status::Uploading, 100, 50), &live, 50, 50, 50},  // no live value for this id
      {Item("q", Status::Queued, 100, 30), &live, 0, 0, 0},
      {Item("r", Status::Ready, 200, 50), &live, 50, 25, 50},  // live applies to uploading only
      {Item("d", Status::Done, 0), nullptr, 0, 100, 0},
      {Item("s", Status::Skipped, 300), nullptr, 300, 100, 300},
      {Item("q", Status::Queued, 0), nullptr, 0, 0, 0},
      {Item("f", Status::Failed, 0, 0), nullptr, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item.id + " " + std::string(state::StatusText(c.item.status)));
    Snapshot s = build({c.item}, c.live, kNow, 0);
    EXPECT_EQ(s.Items[0].Done, c.done);
    EXPECT_DOUBLE_EQ(s.Items[0].Percent, c.percent);
    EXPECT_EQ(s.Totals.BytesDone, c.bytes_done);
  }
}

TEST(Build, StatusOfAnotherVersionCountsAsPending) {
  // Rows written by another version may hold a status this one does not
  // know, or none; such items wait, show their text and count no progress.
  const std::vector<state::Item> items = {
      Item("a", Status::Parse("archived"), 100, 40),
      Item("e", Status(), 0, 0),
      Item("q", Status::Queued, 10),
  };
  Snapshot s = build(items, nullptr, kNow, 0);
  EXPECT_EQ(s.Totals.Pending, 3);
  // The stored offset of 40 is not counted, since nothing is known about what this status means
  // for progress.
  EXPECT_EQ(s.Totals.BytesDone, 0);
  EXPECT_EQ(s.Items[0].Status, "archived");
  EXPECT_EQ(s.Items[0].Done, 0);
  EXPECT_DOUBLE_EQ(s.Items[0].Percent, 0);
  EXPECT_EQ(s.Items[1].Status, "");
  EXPECT_DOUBLE_EQ(s.Items[1].Percent, 0);
}

TEST(Build, ItemViewJson) {
  state::Item it = Hashed(Item("0123456789abcdef", Status::Uploading, 400, 100));
  it.target = "s3";
  it.dest.label = "Vila / Exteriér";
  it.dest.project_id = "p1";
  it.note = "odesílá se";
  it.held = true;
  it.announce.upload_id = "up1";
  it.updated_at = kNow;
  // The upload has run for 10 s at kNow, which gives upload_ms 10000. The "meta" event logged a
  // second later must not move since or since_kind away from the upload's start.
  it.Log(kNow.Add(-10s), "upload_start");
  it.Log(kNow.Add(-9s), "meta");
  Snapshot s = build({it}, nullptr, kNow, 100);
  // Set by hand because build leaves it at zero, and a zero estimate is left out of the JSON, as
  // the ready item below shows.
  s.Items[0].ETA = 2.5;
  // The update time is carried in the view but does not appear in the JSON expected below.
  EXPECT_EQ(s.Items[0].Updated, kNow);
  EXPECT_EQ(DumpCompact(Json(s.Items[0])),
            R"({"id":"0123456789abcdef","name":"0123456789abcdef.jpg","path":"/photos/0123456789abcdef.jpg",)"
            R"("kind":"photo","size":400,"status":"uploading","done":100,"percent":25,"target":"s3",)"
            R"("dest":"Vila / Exteriér","note":"odesílá se","hashed":true,"held":true,"announced":true,)"
            R"("upload_ms":10000,"since":"2024-05-01T09:59:50+02:00","since_kind":"upload_start",)"
            R"("eta_s":2.5,"added_at":"2024-05-01T09:00:00+02:00","mod_time":"2024-04-30T10:00:00+02:00"})");

  // The queue view keeps only five timeline values even when more are known.
  state::Item h = Item("h", Status::Ready, 1);
  // Two seconds between start and end give hash_ms 2000. The start time and the ready time are
  // known too, but belong to the detail view only.
  h.Log(kNow.Add(-3s), "hash_start");
  h.Log(kNow.Add(-1s), "hash_done");
  Json j = build({h}, nullptr, kNow, 0).Items[0];
  EXPECT_EQ(j["hash_ms"], 2000);
  EXPECT_FALSE(j.contains("hash_start"));
  EXPECT_FALSE(j.contains("ready_at"));
  EXPECT_FALSE(j.contains("eta_s"));
  EXPECT_FALSE(j.contains("error"));
}

TEST(Build, MovingTheListGivesTheSameView) {
  state::Item up = Item("u", Status::Uploading, 100, 10);
  up.target = "t";
  up.note = "n";
  up.error = "e";
  up.dest.label = "l";
  up.Log(kNow.Add(-5s), "upload_start");
  std::vector<state::Item> items = {up, Item("h", Status::Hashing, 100)};
  const LiveMap live = {{"u", 60}, {"h", 30}};
  // The copying call has to come first, because the moving one may leave the list's items empty.
  const std::string copied = DumpCompact(Json(build(items, &live, kNow, 10)));
  const std::string moved = DumpCompact(Json(build(std::move(items), &live, kNow, 10)));
  EXPECT_EQ(moved, copied);
  // Equal texts alone would also pass if both calls lost the live values. These checks show that
  // the lookup by id still worked.
  EXPECT_NE(moved.find(R"("done":60)"), std::string::npos);
  EXPECT_NE(moved.find(R"("done":30)"), std::string::npos);
}

// ---- estimates ----

struct EstimateCase {
  const char* name;
  std::vector<state::Item> items;
  LiveMap live;
  // Bytes a second for the whole queue, shared by the uploads running at the same time.
  double speed;
  int parallel;
  // Seconds from now until each item is finished, in queue order; 0 for an item that takes no part
  // or has nothing left to send.
  std::vector<double> want;  // ETA per item
  // The time at which the last item finishes, not the sum of the items' times.
  double total;
};

// Running uploads split the speed evenly, and a finished one passes its share on. In the first
// case each gets 50 bytes a second: "a" sends its last 100 in 2 s, by when "b" has 200 of its 300
// left and sends them at the full 100, ending at 4 s. In the second case "q" takes the free slot
// at 2 s and ends at 4 s, which leaves "b" 100 bytes at full speed, so 5 s.
TEST(Estimate, SimulatesParallelUploads) {
  const std::vector<EstimateCase> cases = {
      {"two uploads share the speed",
       {Item("a", Status::Uploading, 200, 100), Item("b", Status::Uploading, 400, 100)},
       {},
       100,
       2,
       {2, 4},
       4},
      {"a queued item takes the freed slot",
       {Item("a", Status::Uploading, 200, 100), Item("b", Status::Uploading, 400, 100), Item("q", Status::Queued, 100)},
       {},
       100,
       2,
       {2, 5, 4},
       5},
      {"live progress of an upload counts", {Item("a", Status::Uploading, 400, 0)}, {{"a", 300}}, 100, 2, {1}, 1},
      {"held items do not delay the others",
       {Held(Item("h", Status::Ready, 1000)), Item("r", Status::Ready, 100)},
       {},
       100,
       1,
       {0, 1},
       1},
      {"a hashing item still has its whole file to send",
       {Item("h", Status::Hashing, 100)},
       {{"h", 40}},
       100,
       1,
       {1},
       1},
      {"paused and ready resume from their offset",
       {Item("p", Status::Paused, 300, 200), Item("r", Status::Ready, 300, 100)},
       {},
       100,
       1,
       {1, 3},
       3},
      {"finished and failed items take no part",
       {Item("d", Status::Done, 100), Item("s", Status::Skipped, 100), Item("f", Status::Failed, 100),
        Item("r", Status::Ready, 100)},
       {},
       100,
       1,
       {0, 0, 0, 1},
       1},
      {"parallel below 1 means one upload at a time",
       {Item("a", Status::Ready, 100), Item("b", Status::Ready, 100)},
       {},
       100,
       0,
       {1, 2},
       2},
      {"waiting items start in queue order",
       {Item("big", Status::Queued, 1000), Item("small", Status::Queued, 100)},
       {},
       100,
       1,
       {10, 11},
       11},
      {"equal remainders finish together",
       {Item("a", Status::Uploading, 100), Item("b", Status::Uploading, 100), Item("c", Status::Ready, 100)},
       {},
       100,
       2,
       {2, 2, 3},
       3},
      {"no speed, no estimate", {Item("a", Status::Uploading, 100)}, {}, 0, 2, {0}, 0},
      {"an offset past the size leaves nothing",
       {Item("a", Status::Completing, 100, 150), Item("b", Status::Ready, 100)},
       {},
       100,
       1,
       {0, 1},
       1},
  };
  for (const EstimateCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The speed reaches estimate only through the snapshot, as do the sizes and the progress.
    Snapshot s = build(c.items, &c.live, kNow, c.speed);
    estimate(s, c.parallel);
    ASSERT_EQ(s.Items.size(), c.want.size());
    // Compared with a tolerance because the times are sums of floating-point steps.
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_NEAR(s.Items[i].ETA, c.want[i], 1e-9) << s.Items[i].ID;
    EXPECT_NEAR(s.Totals.ETA, c.total, 1e-9);
  }
}

TEST(Estimate, TotalsJson) {
  Snapshot s = build(
      {Item("a", Status::Uploading, 200, 100), Item("b", Status::Uploading, 400, 100), Item("q", Status::Queued, 100)},
      nullptr, kNow, 100);
  // Same queue as the freed-slot case above, here to check that the estimates reach the JSON under
  // eta_s.
  estimate(s, 2);
  Json j = s;
  EXPECT_EQ(j["totals"]["eta_s"], 5);
  EXPECT_EQ(j["totals"]["speed"], 100);
  EXPECT_EQ(j["items"][2]["eta_s"], 4);
}

// ---- speed ----

TEST(Speed, NoRunNoSpeed) {
  std::vector<sample> samples;
  // A zero start time means that no run is going on. The 5000 bytes are then ignored and no sample
  // is recorded.
  EXPECT_EQ(speedLocked(samples, Time(), kNow, 5000), 0);
  EXPECT_TRUE(samples.empty());
}

TEST(Speed, AverageSinceTheStartDuringTheFirstSeconds) {
  FakeClock clock(kNow);
  const Time start = clock.Now();
  std::vector<sample> samples;
  // Even this call leaves a sample, which is why two are counted at the end: one at 0 s and one at
  // 2 s.
  EXPECT_EQ(speedLocked(samples, start, clock.Now(), 0), 0);  // no time has passed
  clock.Advance(2s);
  EXPECT_DOUBLE_EQ(speedLocked(samples, start, clock.Now(), 1000), 500);
  clock.Advance(500ms);
  // The sample at 2 s is only half a second old, so none is added, but the speed still uses the
  // current values: 2500 bytes in 2.5 s.
  EXPECT_DOUBLE_EQ(speedLocked(samples, start, clock.Now(), 2500), 1000);
  EXPECT_EQ(samples.size(), 2u) << "at most one sample a second";
}

TEST(Speed, SlidingWindowOfAboutTwentySeconds) {
  FakeClock clock(kNow);
  const Time start = clock.Now();
  std::vector<sample> samples;
  // Nothing is sent for 10 s, then 1000 bytes a second.
  auto sentAt = [](int sec) { return sec < 10 ? int64_t{0} : int64_t{1000} * (sec - 10); };
  double speed = 0;
  for (int sec = 1; sec <= 30; ++sec) {
    clock.Set(start.Add(std::chrono::seconds(sec)));
    speed = speedLocked(samples, start, clock.Now(), sentAt(sec));
    if (sec == 12) {
      // The window (from the first sample at 1 s) is long enough: rate over it.
      EXPECT_DOUBLE_EQ(speed, 2000.0 / 11);
    }
  }
  // The window starts at the newest sample that is at least 20 s old (10 s).
  EXPECT_DOUBLE_EQ(speed, 1000);
  // At 30 s the limit lies at 10 s. The samples before it are dropped and the one exactly 20 s old
  // stays as the start of the window: 20000 bytes over 20 s give 1000.
  EXPECT_TRUE(samples.front().t.Equal(start.Add(10s)));
  // One sample for each second from 10 s to 30 s, both ends included.
  EXPECT_EQ(samples.size(), 21u);

  // A long quiet gap: the two newest samples are kept, the window spans the gap.
  clock.Advance(100s);
  // The byte count stays at its value from 30 s, so nothing was sent during the gap. The sample
  // from 30 s is now the newest that is at least 20 s old, and with the new one at 130 s it makes
  // up the window.
  speed = speedLocked(samples, start, clock.Now(), sentAt(30));
  EXPECT_EQ(samples.size(), 2u);
  EXPECT_DOUBLE_EQ(speed, 0);
}

TEST(Speed, ShortWindowFallsBackToTheRunAverage) {
  const Time start = kNow;
  // Over the window alone the rate would be 20000 bytes in 2 s, or 10000. The run's average is
  // 120000 bytes in 60 s, or 2000, so a single late sample cannot make the speed jump.
  std::vector<sample> samples = {{kNow.Add(58s), 100000}};
  // Only 2 s of window (the first sample of this manager came late): average of the run.
  EXPECT_DOUBLE_EQ(speedLocked(samples, start, kNow.Add(60s), 120000), 2000);
}

}  // namespace
}  // namespace kms::syncer
