/*
 * Pins down the stored form and the in-memory rules of a queue item. Items go through ItemToJson
 * and DumpCompact to text and back through ParseJson and ItemFromJson, and the text must survive
 * that trip, including statuses the program does not know. The remaining tests cover changes to an
 * item in memory: Log, which caps the timeline and separates it from copies, and ClearUpload,
 * which resets the upload fields but not the counters beside them.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "state/item.h"

namespace kms::state {
namespace {

// StatusText and Status::Parse must be inverses for the known statuses. Failed is deliberately
// among the unfinished ones; only Done and Skipped count as finished.
TEST(StatusTest, TextsRoundTripAndFinished) {
  struct Case {
    Status s;
    const char* text;
    bool finished;
  };
  const Case cases[] = {
      {Status::Queued, "queued", false},
      {Status::Hashing, "hashing", false},
      {Status::Ready, "ready", false},
      {Status::Uploading, "uploading", false},
      {Status::Completing, "completing", false},
      {Status::Paused, "paused", false},
      {Status::Done, "done", true},
      {Status::Skipped, "skipped", true},
      {Status::Failed, "failed", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StatusText(c.s), c.text);
    EXPECT_EQ(Status::Parse(c.text), c.s);
    EXPECT_EQ(Finished(c.s), c.finished) << c.text;
  }
}

TEST(StatusTest, UnknownAndEmptyTextsAreKept) {
  // Texts of another version, or none: kept as they are, never finished, and
  // equal only to the same text.
  for (const char* text : {"Queued", "archived", ""}) {
    // Matching is exact, so "Queued" with a capital letter is an unknown text and not
    // Status::Queued.
    Status s = Status::Parse(text);
    EXPECT_EQ(s.code(), Status::Other) << text;
    EXPECT_EQ(s.Text(), text);
    EXPECT_EQ(s.Empty(), *text == 0) << text;
    EXPECT_FALSE(Finished(s)) << text;
    EXPECT_NE(s, Status::Queued) << text;
  }
  // These statuses all have the code Other, so equality has to compare the text too; comparing
  // codes alone would make "archived" equal to "later".
  EXPECT_EQ(Status::Parse("archived"), Status::Parse("archived"));
  EXPECT_NE(Status::Parse("archived"), Status::Parse("later"));
  EXPECT_NE(Status::Parse("archived"), Status());
  EXPECT_TRUE(Status().Empty());
}

// The item never sets a status but writes "queued", so a new Item starts out queued even though a
// default Status is empty.
TEST(ItemJsonTest, MinimalItemWritesOnlyAlwaysPresentKeys) {
  Item it;
  it.id = "0123456789abcdef";
  it.path = "/photos/a.jpg";
  it.name = "a.jpg";
  it.size = 42;
  it.mod_time = Time::Unix(1600000000, 500000000, 2 * 3600);
  it.kind = "photo";
  it.content_type = "image/jpeg";
  it.added_at = Time::Unix(1700000000, 0, 2 * 3600);
  it.updated_at = it.added_at;
  // Comparing whole text also fixes the key order. Empty dest, zero expires_at and offset 0 are
  // still written, while unset fields such as sha256, note and events are left out. The half
  // second in mod_time appears as .5, without trailing zeros, and the clock time is shifted by its
  // +02:00 offset.
  EXPECT_EQ(DumpCompact(ItemToJson(it)),
            R"({"id":"0123456789abcdef","path":"/photos/a.jpg","name":"a.jpg","size":42,)"
            R"("mod_time":"2020-09-13T14:26:40.5+02:00","kind":"photo","content_type":"image/jpeg",)"
            R"("status":"queued","dest":{},"expires_at":"0001-01-01T00:00:00Z","offset":0,)"
            R"("added_at":"2023-11-15T00:13:20+02:00","updated_at":"2023-11-15T00:13:20+02:00"})");
}

TEST(ItemJsonTest, FullItemRoundTrips) {
  Item it;
  it.id = "id1";
  it.path = "/p/b.mov";
  it.name = "b.mov";
  it.size = 1 << 30;
  it.mod_time = Time::Unix(1600000000, 123456789);
  it.kind = "video";
  it.content_type = "video/quicktime";
  it.sha256 = std::string(64, 'a');
  it.status = Status::Uploading;
  it.hash_part = std::make_shared<const Json>(Json{{"done", 64}, {"state", "c2hh"}});
  it.held = true;
  it.dest = Dest{"p1", "c1", "Zakázka", true};
  it.meta = std::make_shared<const Json>(Json{{"camera_make", "X"}});
  it.announce = Announce{"u1", Time::Unix(1700000100), true, "chyba"};
  it.transfer_id = 7;
  it.upload_id = "up";
  it.target = "t";
  it.tus_url = "https://x/tus/1";
  // Given an offset other than UTC on purpose: 08:00 UTC must be written as 03:00 with -05:00, and
  // read back with that offset.
  it.expires_at = Time::Unix(1800000000, 0, -5 * 3600);
  it.chunk_size = 52428800;
  it.offset = 1000;
  it.creates = 2;
  it.note = "poznámka";
  it.error = "e";
  it.added_at = Time::Unix(1700000000);
  it.updated_at = Time::Unix(1700000001);
  it.Log(Time::Unix(1700000000), "added");
  it.Log(Time::Unix(1700000002), "hash_start", 5, "pokračuje");

  Json j = ItemToJson(it);
  // These keys are written only when set, so their presence here is the counterpart of the minimal
  // item above.
  for (const char* key : {"sha256", "hash_part", "held", "meta", "announce", "transfer_id", "upload_id", "target",
                          "tus_url", "chunk_size", "creates", "note", "error", "events"})
    EXPECT_TRUE(j.contains(key)) << key;
  EXPECT_EQ(j["dest"], (Json{{"project_id", "p1"}, {"collection_id", "c1"}, {"label", "Zakázka"}, {"supplier", true}}));
  EXPECT_EQ(j["expires_at"], "2027-01-15T03:00:00-05:00");
  // This event was logged without bytes or a note, so neither key appears.
  EXPECT_EQ(j["events"][0], (Json{{"at", "2023-11-14T22:13:20Z"}, {"kind", "added"}}));

  auto back = ItemFromJson(ParseJson(DumpCompact(j)).value());
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  // Comparing the rewritten text checks every written field at once, so a field lost in reading
  // shows up without an assertion of its own.
  EXPECT_EQ(DumpCompact(ItemToJson(*back)), DumpCompact(j));
  EXPECT_EQ(back->expires_at, it.expires_at);  // the offset survives
  EXPECT_EQ(back->status, Status::Uploading);
  // Compares the contents, since reading builds a new Json object behind its own pointer.
  EXPECT_EQ(*back->meta, *it.meta);
}

TEST(ItemJsonTest, ReadingIgnoresUnknownKeysAndRejectsBadValues) {
  // A null for events reads like a missing key and gives an empty timeline, and later_field is
  // skipped.
  auto ok = ItemFromJson(Json::parse(R"({"id":"x","status":"done","later_field":[1,2],"events":null})"));
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->status, Status::Done);
  EXPECT_TRUE(ok->events.empty());

  // Unlike an unknown key, a known key with a wrong type rejects the whole item, also when the
  // fault is nested inside an event.
  for (const char* bad : {R"({"id":5})", R"({"status":7})", R"({"mod_time":"yesterday"})", R"({"events":[{"at":3}]})",
                          R"({"dest":"p1"})", R"([1])"}) {
    EXPECT_FALSE(ItemFromJson(Json::parse(bad)).has_value()) << bad;
  }
}

// A missing or null status reads as empty, not as the "queued" of a new Item; otherwise a rewrite
// would turn an unknown state into work to be done.
TEST(ItemJsonTest, UnknownOrMissingStatusIsKeptThroughARewrite) {
  struct Case {
    const char* json;
    const char* text;  // the status read, and written back
  };
  const Case cases[] = {
      {R"({"id":"x","status":"archived"})", "archived"},
      {R"({"id":"x","status":""})", ""},
      {R"({"id":"x"})", ""},
      {R"({"id":"x","status":null})", ""},
  };
  for (const auto& c : cases) {
    auto it = ItemFromJson(Json::parse(c.json));
    ASSERT_TRUE(it.has_value()) << c.json << ": " << it.error().Text();
    EXPECT_EQ(it->status.Text(), c.text) << c.json;
    EXPECT_EQ(ItemToJson(*it)["status"], c.text) << c.json;
  }
}

TEST(ItemLogTest, CapKeepsFirstAndNewest) {
  Item it;
  // Fills the timeline exactly to its cap of 100, where nothing is dropped yet.
  for (int i = 0; i < 100; ++i) it.Log(Time::Unix(i), "e" + std::to_string(i), i);
  ASSERT_EQ(it.events.size(), 100u);
  it.Log(Time::Unix(100), "e100", 100, "n");
  ASSERT_EQ(it.events.size(), 100u);
  EXPECT_EQ(it.events.front().kind, "e0");
  EXPECT_EQ(it.events[1].kind, "e2");  // the second event is the first to go
  EXPECT_EQ(it.events.back(), (Event{Time::Unix(100), "e100", 100, "n"}));
  // Further appends keep the size and keep dropping the oldest after the first.
  for (int i = 101; i < 150; ++i) it.Log(Time::Unix(i), "e" + std::to_string(i));
  EXPECT_EQ(it.events.size(), 100u);
  EXPECT_EQ(it.events.front().kind, "e0");
  // The 49 further appends, e101 to e149, push out e2 to e50, leaving e0 and the newest 99.
  EXPECT_EQ(it.events[1].kind, "e51");
  EXPECT_EQ(it.events.back().kind, "e149");
}

TEST(ItemLogTest, OverfullTimelineIsCutBackOnAppend) {
  // A stored timeline longer than the cap (written by someone else) shrinks to it.
  std::vector<Event> many;
  for (int i = 0; i < 130; ++i) many.push_back(Event{Time::Unix(i), "e" + std::to_string(i), 0, {}});
  Item it;
  it.events = EventList(many);
  it.Log(Time::Unix(200), "new");
  ASSERT_EQ(it.events.size(), 100u);
  EXPECT_EQ(it.events[0].kind, "e0");
  // With "new" there are 131 events for 100 places. The first stays and the newest 99 follow, so
  // e1 to e31 go in a single append.
  EXPECT_EQ(it.events[1].kind, "e32");
  EXPECT_EQ(it.events[98].kind, "e129");
}

// Copying an item shares its timeline, and the first Log on either side must give that side its
// own. Without that, an event logged on one copy would appear in the other.
TEST(ItemLogTest, CopiesShareTimelineUntilChanged) {
  Item a;
  a.Log(Time::Unix(1), "added");
  Item b = a;
  EXPECT_TRUE(a.events.SharesWith(b.events));
  b.Log(Time::Unix(2), "retry");
  EXPECT_EQ(a.events.size(), 1u);
  EXPECT_EQ(b.events.size(), 2u);
  EXPECT_FALSE(a.events.SharesWith(b.events));
  // Logging on the original afterwards must not reach the copy either.
  a.Log(Time::Unix(3), "held");
  EXPECT_EQ(a.events.back().kind, "held");
  EXPECT_EQ(b.events.back().kind, "retry");
}

// ClearUpload drops what belongs to one upload attempt. The creates count, transfer_id and the
// file's hash must outlive it.
TEST(ItemTest, ClearUploadKeepsCreatesAndTheRest) {
  Item it;
  it.sha256 = "abc";
  it.upload_id = "u";
  it.target = "t";
  it.tus_url = "x";
  it.expires_at = Time::Unix(5);
  it.chunk_size = 9;
  it.offset = 10;
  it.creates = 3;
  it.transfer_id = 4;
  it.ClearUpload();
  EXPECT_TRUE(it.upload_id.empty() && it.target.empty() && it.tus_url.empty());
  EXPECT_TRUE(it.expires_at.IsZero());
  EXPECT_EQ(it.chunk_size, 0);
  EXPECT_EQ(it.offset, 0);
  EXPECT_EQ(it.creates, 3);
  EXPECT_EQ(it.transfer_id, 4);
  EXPECT_EQ(it.sha256, "abc");
}

// A destination without a project counts as unset even if its other fields are filled, and a
// project alone is enough to make it set.
TEST(DestTest, IsZeroLooksOnlyAtProject) {
  EXPECT_TRUE((Dest{"", "c", "l", true}).IsZero());
  EXPECT_FALSE((Dest{"p", "", "", false}).IsZero());
}

}  // namespace
}  // namespace kms::state
