// AddBatch, and rows that a load and a save must give back unchanged.
#include <gtest/gtest.h>

#include "state/store.h"
#include "testutil.h"

namespace kms::state {
namespace {

using testing::DBTest;
using testing::NoError;
using testing::Peek;

using StoreBatchTest = DBTest;

TEST_F(StoreBatchTest, AddsAsAddDoesInOneTransaction) {
  auto st = Queue();
  ASSERT_TRUE(NoError(st->Add(File("/a.jpg"))));
  Item preset = File("/c.jpg");
  preset.id = "preset";
  preset.status = Status::Done;
  preset.events = std::vector<Event>{{Time::Unix(5), "imported", 0, {}}};
  const int64_t saves = st->Saves();

  auto r = st->AddBatch({File("/a.jpg"), File("/b.jpg"), File("/b.jpg"), preset});
  ASSERT_TRUE(r.ok()) << r.error->Text();
  EXPECT_EQ(r.value.added, 2);
  EXPECT_EQ(r.value.duplicates, 2);  // one already queued, one earlier in the list
  EXPECT_EQ(st->Saves(), saves + 1);
  EXPECT_EQ(st->Revision(), 3);  // one per item added, as with Add
  EXPECT_EQ(st->Added(), 3);

  auto items = st->List();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1].path, "/b.jpg");
  EXPECT_EQ(items[1].status, Status::Queued);
  EXPECT_EQ(items[1].added_at, clock_.Now());
  ASSERT_EQ(items[1].events.size(), 1u);
  EXPECT_EQ(items[1].events[0].kind, "added");
  EXPECT_EQ(items[2].id, "preset");
  EXPECT_EQ(items[2].status, Status::Done);
  EXPECT_EQ(items[2].events[0].kind, "imported");

  Peek peek(dbPath());
  EXPECT_EQ(peek.Rows("SELECT path, seq FROM queue_item ORDER BY seq"),
            (std::vector<std::vector<std::optional<std::string>>>{{"/a.jpg", "1"}, {"/b.jpg", "2"}, {"/c.jpg", "3"}}));
  EXPECT_EQ(NoError(st->AddBatch({File("/b.jpg")})).added, 0);
  EXPECT_EQ(st->Saves(), saves + 1);  // nothing new: no transaction
}

TEST_F(StoreBatchTest, FailedWriteAddsItemByItemUpToTheFailure) {
  auto st = Queue();
  ASSERT_TRUE(NoError(st->Add(File("/a.jpg"))));
  Peek peek(dbPath());
  peek.Exec(
      "CREATE TRIGGER no_e BEFORE INSERT ON queue_item WHEN new.path = '/e.jpg' "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");

  // As four calls of Add: /a.jpg is a duplicate, /d.jpg is written, the
  // write of /e.jpg fails and stops there, /f.jpg is never reached.
  auto r = st->AddBatch({File("/d.jpg"), File("/a.jpg"), File("/e.jpg"), File("/f.jpg")});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error->Text().find("disk full"), std::string::npos) << r.error->Text();
  EXPECT_EQ(r.value.added, 2);
  EXPECT_EQ(r.value.duplicates, 1);
  EXPECT_EQ(st->Revision(), 3);
  EXPECT_EQ(st->Added(), 3);
  std::vector<std::string> paths;
  for (const auto& it : st->List()) paths.push_back(it.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/a.jpg", "/d.jpg", "/e.jpg"}));
  EXPECT_EQ(peek.One("SELECT count(*) FROM queue_item"), "2");  // /e.jpg waits, dirty

  peek.Exec("DROP TRIGGER no_e");
  ASSERT_TRUE(st->Flush().has_value());
  ASSERT_TRUE(NoError(st->Add(File("/g.jpg"))));
  // The failed transaction handed out no seq numbers that stay used.
  EXPECT_EQ(peek.Rows("SELECT path, seq FROM queue_item ORDER BY seq"),
            (std::vector<std::vector<std::optional<std::string>>>{
                {"/a.jpg", "1"}, {"/d.jpg", "2"}, {"/e.jpg", "3"}, {"/g.jpg", "4"}}));
}

// Rows of the current form, and rows of other forms, loaded and written back:
// a row comes back with the bytes that the Json form of its item gives (for
// a row of the current form, its own bytes).
TEST_F(StoreBatchTest, LoadAndSaveKeepTheRowsBytes) {
  const std::string now = clock_.Now().Format();  // the updated_at a save writes
  auto canonical = [&](const std::string& data) {
    Item it = ItemFromJson(Json::parse(data)).value();
    return DumpCompact(ItemToJson(it));
  };
  const std::string rows[] = {
      // as written today
      R"({"id":"a1","path":"/Fotky/Čeština/日本 😀.jpg","name":"日本 😀.jpg","size":9223372036854775807,)"
      R"("mod_time":"2024-05-01T10:00:00.123456789+02:00","kind":"photo","content_type":"image/jpeg",)"
      R"("status":"uploading","hash_part":{"state":"c2hh","done":64,"extra":null},"held":true,)"
      R"("dest":{"project_id":"p","label":"Zakázka \"A\"","supplier":true},)"
      R"("meta":{"zz":1,"aa":{"ü":"é"},"n":null,"big":18446744073709551615,"f":1.5,"g":-1e-300},)"
      R"("announce":{"at":"2024-05-01T10:00:01Z","sha_sent":true},"transfer_id":3,"upload_id":"u",)"
      R"("tus_url":"https://x/tus/1?a=b\\c","expires_at":"0001-01-01T00:00:00Z","chunk_size":5,)"
      R"("offset":-9223372036854775808,"creates":1,"note":"tab\tnew\nline","error":"\u0001",)"
      R"("added_at":"2024-05-01T10:00:00+02:00","updated_at":")" +
          now +
          R"(","events":[{"at":"2024-05-01T10:00:00+02:00","kind":"added"},{"at":"2024-05-01T10:00:02Z","kind":"x","bytes":-5,"note":"ň"}]})",
      R"({"id":"a2","path":"/p","name":"p","size":0,"mod_time":"0001-01-01T00:00:00Z","kind":"","content_type":"",)"
      R"("status":"archived","dest":{},"expires_at":"0001-01-01T00:00:00Z","offset":0,)"
      R"("added_at":"0001-01-01T00:00:00Z","updated_at":")" +
          now + R"("})",
      // of other forms: unknown keys, nulls, numbers written as floats, another key order
      R"({"later":[1,{"x":null}],"id":"a3","path":"/q","status":null,"sha256":null,"size":1e3,"dest":null,)"
      R"("events":null,"updated_at":")" +
          now + R"("})",
  };
  for (const auto& data : rows) {
    std::string id = Json::parse(data)["id"];
    Peek(dbPath()).Exec(
        "INSERT INTO queue_item (id, instance_id, seq, status, path, size, updated_at, data) VALUES ('" + id +
        "', '', 1, '', '', 0, '', '" + data + "')");
  }
  auto st = Queue();
  ASSERT_EQ(st->Len(), std::size(rows));
  for (const auto& it : st->List()) ASSERT_TRUE(st->Touch(it.id, [](Item&) {}).has_value());
  ASSERT_TRUE(st->Flush().has_value());
  Peek peek(dbPath());
  for (size_t i = 0; i < std::size(rows); ++i) {
    std::string id = Json::parse(rows[i])["id"];
    const std::string stored = peek.One("SELECT data FROM queue_item WHERE id = '" + id + "'");
    EXPECT_EQ(stored, canonical(rows[i])) << id;
    if (i < 2) {
      EXPECT_EQ(stored, rows[i]) << id;
    }
  }
}

// A queue large enough to be parsed in slices by several threads: the
// items come in seq order, and the first bad row in that order is the one
// reported.
TEST_F(StoreBatchTest, LargeQueueLoadsInOrderAndReportsTheFirstBadRow) {
  constexpr int kRows = 5000;
  auto insert = [&](Peek& peek, int seq, const std::string& data) {
    peek.Exec("INSERT INTO queue_item (id, instance_id, seq, status, path, size, updated_at, data) VALUES ('r" +
              std::to_string(seq) + "', 'big', " + std::to_string(seq) + ", '', '', 0, '', '" + data + "')");
  };
  {
    Peek peek(dbPath());
    peek.Exec("BEGIN");
    // Inserted backwards, so that the table's own order is not seq order.
    for (int seq = kRows; seq >= 1; --seq)
      insert(peek, seq, R"({"id":"r)" + std::to_string(seq) + R"(","path":"/p/)" + std::to_string(seq) + R"("})");
    peek.Exec("COMMIT");
  }
  auto st = Queue("big");
  ASSERT_TRUE(st);
  auto items = st->List();
  ASSERT_EQ(items.size(), static_cast<size_t>(kRows));
  for (int i = 0; i < kRows; ++i) ASSERT_EQ(items[i].path, "/p/" + std::to_string(i + 1)) << i;
  ASSERT_TRUE(NoError(st->Add(File("/new.jpg"))));
  EXPECT_EQ(Peek(dbPath()).One("SELECT seq FROM queue_item WHERE path = '/new.jpg'"), std::to_string(kRows + 1));

  Peek peek(dbPath());
  peek.Exec(R"(UPDATE queue_item SET data = '{"id":5}' WHERE seq = 4100)");
  peek.Exec(R"(UPDATE queue_item SET data = '{"id":' WHERE seq = 4900)");
  auto bad = db_->Queue("big");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "položka fronty je poškozená: pole \"id\" musí být text");
}

}  // namespace
}  // namespace kms::state
