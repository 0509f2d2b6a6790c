// The change record rules: when a record is full, which items a partial
// record carries, the rounding of the estimates and the JSON shape.
#include <gtest/gtest.h>

#include "appsvc/service.h"

namespace kms::appsvc {
namespace {

// An `eta` left at 0 means no estimate: such an item gets no entry in the record's ETA map.
syncer::ItemView item(std::string id, std::string status, Time updated, double eta = 0) {
  syncer::ItemView v;
  v.ID = std::move(id);
  v.Status = std::move(status);
  v.Updated = updated;
  v.ETA = eta;
  return v;
}

// Keeps the record's order, so comparing the result checks the sequence as well as the selection.
std::vector<std::string> ids(const Delta& d) {
  std::vector<std::string> out;
  for (const auto& it : d.Items) out.push_back(it.ID);
  return out;
}

// GoogleTest builds a new fixture for each test, so `st_` starts fresh and the first emit of a
// test gives a full record. Later emits build on what `st_` kept.
class Feed : public ::testing::Test {
 protected:
  FakeClock clock_{Time::Unix(1700000000)};
  FeedState st_;
  int store_ = 0, other_ = 0;  // two distinct store identities

  Delta emit(const View& v, const void* store, int64_t rev) { return MakeDelta(v, store, rev, clock_.Now(), st_); }
};

TEST_F(Feed, FullWhenStoreRevisionOrTenSecondsChange) {
  const Time t0 = clock_.Now();
  View v;
  // Both items are an hour old and not at work, so a partial record leaves them out: two items
  // mean full, none means partial.
  v.Snapshot.Items = {item("a", "queued", t0.Add(-1h)), item("b", "done", t0.Add(-1h))};

  EXPECT_TRUE(emit(v, &store_, 1).Full) << "the first record is full";
  clock_.Advance(1s);
  Delta d = emit(v, &store_, 1);
  EXPECT_FALSE(d.Full);
  EXPECT_TRUE(d.Items.empty()) << "nothing changed since the previous record";

  // The rows share `st_` and the clock, so their order matters. The store switch is full at t0+5s;
  // the last two rows land at t0+14s (partial) and t0+15s (full), so exactly ten seconds is
  // enough.
  struct Case {
    const char* name;
    const void* store;
    int64_t rev;
    Duration after;
    bool full;
  } cases[] = {
      {"same store and revision", &store_, 1, 1s, false},
      {"revision changed", &store_, 2, 1s, true},
      {"same again", &store_, 2, 1s, false},
      {"another store (instance switch)", &other_, 2, 1s, true},
      {"9 s after the last full", &other_, 2, 9s, false},
      {"10 s after the last full", &other_, 2, 1s, true},
  };
  for (const auto& c : cases) {
    clock_.Advance(c.after);
    Delta r = emit(v, c.store, c.rev);
    EXPECT_EQ(r.Full, c.full) << c.name;
    EXPECT_EQ(r.Items.size(), c.full ? 2u : 0u) << c.name;
  }
}

TEST_F(Feed, PartialCarriesChangedAndActiveItemsInViewOrder) {
  const Time t0 = clock_.Now();
  View v;
  v.Snapshot.Items = {item("old", "ready", t0.Add(-1h))};
  (void)emit(v, &store_, 1);  // full; remembers t0 as the previous emission
  clock_.Advance(1s);
  // "hash", "up" and "comp" qualify by status despite their age, "fresh" and "edge" by update
  // time. "edge" changed exactly at the previous emission and counts; "before" is 1 ns earlier and
  // does not.
  v.Snapshot.Items = {
      item("hash", "hashing", t0.Add(-1h)), item("up", "uploading", t0.Add(-1h)),
      item("old", "ready", t0.Add(-1h)),    item("fresh", "failed", t0.Add(500ms)),
      item("edge", "queued", t0),           item("comp", "completing", t0.Add(-1h)),
      item("before", "done", t0.Add(-1ns)),
  };
  Delta d = emit(v, &store_, 1);
  ASSERT_FALSE(d.Full);
  EXPECT_EQ(ids(d), (std::vector<std::string>{"hash", "up", "fresh", "edge", "comp"}));
}

TEST_F(Feed, EstimatesRoundHalfUpForAllItemsIncludedOrNot) {
  const Time t0 = clock_.Now();
  View v;
  v.Snapshot.Items = {item("a", "ready", t0.Add(-1h), 12.5), item("b", "ready", t0.Add(-1h), 12.4),
                      item("c", "uploading", t0.Add(-1h), 0.49), item("d", "ready", t0.Add(-1h), 0)};
  (void)emit(v, &store_, 1);
  clock_.Advance(1s);
  Delta d = emit(v, &store_, 1);
  ASSERT_FALSE(d.Full);
  EXPECT_EQ(ids(d), std::vector<std::string>{"c"});
  // "a" and "b" have estimates though only "c" is in Items. 0.49 rounds to 0 yet keeps its entry,
  // while the plain 0 of "d" has none.
  EXPECT_EQ(d.ETA, (std::map<std::string, int64_t>{{"a", 13}, {"b", 12}, {"c", 0}}));
}

TEST_F(Feed, JsonKeepsEmptyItemsAndOmitsEmptyParts) {
  Delta d;
  d.Totals.Items = 3;
  Json j = ToJson(d);
  EXPECT_TRUE(j["items"].is_array());
  EXPECT_TRUE(j["items"].empty());
  EXPECT_FALSE(j.contains("eta"));
  EXPECT_FALSE(j.contains("last_error"));
  EXPECT_EQ(j["totals"]["items"], 3);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The expected order is not alphabetical, so this pins the order in which the keys are written,
  // and an extra key fails too.
  EXPECT_EQ(keys, (std::vector<std::string>{"totals", "items", "full"}));

  d.ETA["x"] = 13;
  d.LastError = "chyba";
  j = ToJson(d);
  EXPECT_EQ(j["eta"]["x"], 13);
  EXPECT_EQ(j["last_error"], "chyba");
}

}  // namespace
}  // namespace kms::appsvc
