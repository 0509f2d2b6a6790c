/*
 * Replays event logs through timelineOf and compares the derived timeline with exact compact JSON.
 * Rows of a table become items via ItemWith, with events logged at offsets from one fixed base
 * time, and are evaluated at a chosen "now", so no result depends on the wall clock. The rows
 * cover hashing, upload segments, stops, and which event counts as the start of the present state.
 * A second test goes below the table's millisecond steps to fix how segment lengths are rounded.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "syncer/timeline.h"

namespace kms::syncer {
namespace {

using state::Status;

// 2024-05-01T10:00:00+02:00
const Time kBase = Time::Unix(1714550400, 0, 7200);
// Offsets count from kBase and keep its +02:00 zone: 3500 becomes 10:00:03.5+02:00, the form the
// expected strings use.
Time At(int64_t ms) { return kBase.Add(std::chrono::milliseconds(ms)); }

struct Ev {
  int64_t ms;
  const char* kind;
};

// Logs the events in the order given, without sorting, so a row has to list them by time. The
// status is set independently of the events, which lets a row pair an open upload_start with an
// item that is no longer uploading. added_at is filled in even without an "added" event; the row
// with no events takes its since from there.
state::Item ItemWith(const std::vector<Ev>& evs, Status st) {
  state::Item it;
  it.id = "0123456789abcdef";
  it.status = st;
  it.added_at = kBase;
  for (const Ev& e : evs) it.Log(At(e.ms), e.kind);
  return it;
}

struct Case {
  const char* name;
  std::vector<Ev> events;
  Status status;
  // The moment of evaluation. It shows in the result while a phase is running: hash_start at 1000
  // with now at 4200 gives hash_ms 3200.
  int64_t now_ms;
  const char* want;  // the timeline as JSON
};

TEST(Timeline, FromEvents) {
  // Upload time is the sum of the segments, not the whole span: 0 to 10000 and 15000 to 35000 give
  // 10000 + 20000 = 30000 with one stop. A repeated upload_start closes the segment without
  // counting as a stop, so 0 to 5000 plus 5000 to 8000 gives 8000 and no stops field.
  const std::vector<Case> cases = {
      {"only added",
       {{0, "added"}},
       Status::Queued,
       60000,
       R"({"since":"2024-05-01T10:00:00+02:00","since_kind":"added"})"},
      {"no events at all", {}, Status::Queued, 60000, R"({"since":"2024-05-01T10:00:00+02:00","since_kind":"added"})"},
      {"completed hash",
       {{0, "added"}, {1000, "hash_start"}, {3500, "hash_done"}},
       Status::Ready,
       60000,
       R"({"hash_start":"2024-05-01T10:00:01+02:00","hash_end":"2024-05-01T10:00:03.5+02:00","hash_ms":2500,)"
       R"("ready_at":"2024-05-01T10:00:03.5+02:00","since":"2024-05-01T10:00:03.5+02:00","since_kind":"hash_done"})"},
      {"check after hash moves ready_at",
       {{0, "added"}, {1000, "hash_start"}, {3500, "hash_done"}, {9000, "checked"}},
       Status::Ready,
       60000,
       R"({"hash_start":"2024-05-01T10:00:01+02:00","hash_end":"2024-05-01T10:00:03.5+02:00","hash_ms":2500,)"
       R"("ready_at":"2024-05-01T10:00:09+02:00","since":"2024-05-01T10:00:09+02:00","since_kind":"checked"})"},
      {"running hash counts until now",
       {{0, "added"}, {1000, "hash_start"}},
       Status::Hashing,
       4200,
       R"({"hash_start":"2024-05-01T10:00:01+02:00","hash_ms":3200,)"
       R"("since":"2024-05-01T10:00:01+02:00","since_kind":"hash_start"})"},
      {"stopped hash keeps the last completed one",
       {{0, "added"},
        {0, "hash_start"},
        {2000, "hash_done"},
        {3000, "changed"},
        {4000, "hash_start"},
        {5000, "hash_stopped"}},
       Status::Queued,
       60000,
       R"({"hash_start":"2024-05-01T10:00:00+02:00","hash_end":"2024-05-01T10:00:02+02:00","hash_ms":2000,)"
       R"("ready_at":"2024-05-01T10:00:02+02:00","since":"2024-05-01T10:00:05+02:00","since_kind":"hash_stopped"})"},
      {"stopped hash without a completed one",
       {{0, "added"}, {1000, "hash_start"}, {5000, "hash_stopped"}},
       Status::Queued,
       60000,
       R"({"since":"2024-05-01T10:00:05+02:00","since_kind":"hash_stopped"})"},
      {"hash mark left open but no longer hashing",
       {{0, "added"}, {1000, "hash_start"}},
       Status::Queued,
       60000,
       R"({"since":"2024-05-01T10:00:01+02:00","since_kind":"hash_start"})"},
      {"two segments around a pause",
       {{0, "upload_start"}, {10000, "upload_stop"}, {15000, "upload_start"}, {35000, "done"}},
       Status::Done,
       90000,
       R"({"upload_first":"2024-05-01T10:00:00+02:00","upload_last":"2024-05-01T10:00:15+02:00",)"
       R"("upload_end":"2024-05-01T10:00:35+02:00","upload_ms":30000,"stops":1,)"
       R"("since":"2024-05-01T10:00:35+02:00","since_kind":"done"})"},
      {"an expiry between segments is a stop too",
       {{0, "upload_start"},
        {10000, "upload_stop"},
        {15000, "upload_start"},
        {25000, "expired"},
        {25000, "upload_start"},
        {35000, "done"}},
       Status::Done,
       90000,
       R"({"upload_first":"2024-05-01T10:00:00+02:00","upload_last":"2024-05-01T10:00:25+02:00",)"
       R"("upload_end":"2024-05-01T10:00:35+02:00","upload_ms":30000,"stops":2,)"
       R"("since":"2024-05-01T10:00:35+02:00","since_kind":"done"})"},
      {"restart closes the segment without a stop; running one counts until now",
       {{0, "upload_start"}, {5000, "upload_start"}},
       Status::Uploading,
       8000,
       R"({"upload_first":"2024-05-01T10:00:00+02:00","upload_last":"2024-05-01T10:00:05+02:00",)"
       R"("upload_ms":8000,"since":"2024-05-01T10:00:05+02:00","since_kind":"upload_start"})"},
      {"interrupted and failed",
       {{0, "upload_start"}, {4000, "interrupted"}, {6000, "upload_start"}, {7000, "failed"}},
       Status::Failed,
       60000,
       R"({"upload_first":"2024-05-01T10:00:00+02:00","upload_last":"2024-05-01T10:00:06+02:00",)"
       R"("upload_ms":5000,"stops":1,"since":"2024-05-01T10:00:07+02:00","since_kind":"failed"})"},
      {"open segment of an item that is no longer uploading",
       {{0, "upload_start"}},
       Status::Ready,
       60000,
       R"({"upload_first":"2024-05-01T10:00:00+02:00","upload_last":"2024-05-01T10:00:00+02:00",)"
       R"("since":"2024-05-01T10:00:00+02:00","since_kind":"upload_start"})"},
      {"meta and announce_sha do not move since",
       {{0, "added"}, {1000, "hash_start"}, {2000, "hash_done"}, {3000, "meta"}, {4000, "announce_sha"}},
       Status::Ready,
       60000,
       R"({"hash_start":"2024-05-01T10:00:01+02:00","hash_end":"2024-05-01T10:00:02+02:00","hash_ms":1000,)"
       R"("ready_at":"2024-05-01T10:00:02+02:00","since":"2024-05-01T10:00:02+02:00","since_kind":"hash_done"})"},
      {"announced right after added",
       {{0, "added"}, {500, "announced"}},
       Status::Queued,
       60000,
       R"({"since":"2024-05-01T10:00:00.5+02:00","since_kind":"announced"})"},
      {"announced after hash_start is passed over",
       {{0, "added"}, {100, "hash_start"}, {500, "announced"}},
       Status::Queued,
       60000,
       R"({"since":"2024-05-01T10:00:00.1+02:00","since_kind":"hash_start"})"},
      {"unknown kinds still set since",
       {{0, "added"}, {700, "retry"}},
       Status::Queued,
       60000,
       R"({"since":"2024-05-01T10:00:00.7+02:00","since_kind":"retry"})"},
  };
  for (const Case& c : cases) {
    Json got = timelineOf(ItemWith(c.events, c.status), At(c.now_ms));
    // Compared as text, so key order and left-out fields are fixed too: a hash that was started
    // but is no longer running must leave no hash_start or hash_ms behind.
    EXPECT_EQ(DumpCompact(got), c.want) << c.name;
  }
}

// Both segments last 1.5 ms. Cutting each to 1 ms before adding gives 2; adding first would give
// 3.
TEST(Timeline, SegmentsAreTruncatedToMillisecondsOneByOne) {
  state::Item it;
  it.added_at = kBase;
  it.status = Status::Done;
  const Time t0 = kBase;
  it.Log(t0, "upload_start");
  it.Log(t0.Add(1500us), "upload_stop");  // 1.5 ms -> 1
  it.Log(t0.Add(2000us), "upload_start");
  it.Log(t0.Add(3500us), "done");  // 1.5 ms -> 1
  // The item is Done and both segments are closed, so a "now" a full second later must add
  // nothing.
  EXPECT_EQ(timelineOf(it, t0.Add(1s)).UploadMS, 2);
}

}  // namespace
}  // namespace kms::syncer
