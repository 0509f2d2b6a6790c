/*
 * Drives the item store against a real SQLite file and reads the result twice: from the store's
 * memory (List, Get, the counters) and from the rows, through Peek, which opens the file by its
 * path. The gap between the two is much of what is tested: Touch changes memory alone, while
 * Update, Add and Flush also write. Failures are provoked with SQL triggers that abort a write,
 * and must leave the change in memory for a later Flush. Restarts are played by Reopen followed by
 * a new Queue for the same instance name, which loads the items from their rows. The remaining
 * tests cover the schema step, the duplicate rule, transfers and use from several threads.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "state/sqlite_util.h"
#include "state/store.h"
#include "testutil.h"

namespace kms::state {
namespace {

using testing::DBTest;
using testing::NoError;
using testing::Peek;

// Gives the permission bits alone; the mask drops the file type that st_mode also carries. A path
// that cannot be read gives 0, which matches neither mode expected below, so a missing file fails
// the comparison.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

using StoreTest = DBTest;

TEST_F(StoreTest, NewDatabaseHasSchemaAndSettings) {
  EXPECT_EQ(modeOf(dbPath()), 0600u);
  EXPECT_EQ(modeOf(dir_.file("data")), 0700u);
  Peek peek(dbPath());
  EXPECT_EQ(peek.One("PRAGMA user_version"), "1");
  EXPECT_EQ(peek.One("PRAGMA journal_mode"), "wal");
  // The name filter leaves out SQLite's own objects, such as the automatic indexes behind primary
  // keys. What remains has to match the sorted list exactly, so a table or index added to the
  // schema must be added here too, in name order.
  auto names = peek.Rows(
      "SELECT name FROM sqlite_master WHERE type IN ('table','index') AND name NOT LIKE 'sqlite_%' "
      "ORDER BY name");
  std::vector<std::string> got;
  for (auto& r : names) got.push_back(*r[0]);
  EXPECT_EQ(got, (std::vector<std::string>{"queue_item", "queue_item_instance", "transfer", "transfer_chunk",
                                           "transfer_chunk_transfer", "transfer_item", "transfer_unsynced"}));
  // Reopening runs no step again (a second CREATE TABLE would fail) and keeps the rows.
  auto st = Queue();
  ASSERT_TRUE(NoError(st->Add(File("/a.jpg"))));
  // The old store goes first, so the count after Reopen can only come from the row in the file and
  // not from items still in memory.
  st.reset();
  Reopen();
  ASSERT_TRUE(db_);
  EXPECT_EQ(Queue()->Len(), 1u);
}

// Three cases: a version above the known one opens and is left as it is, a schema step that fails
// is undone as a whole, and a path below something that is a file, not a directory, gives an
// error.
TEST_F(StoreTest, OpenFailures) {
  // A newer schema version is used without change.
  {
    Peek peek(dbPath());
    peek.Exec("PRAGMA user_version = 7");
  }
  Reopen();
  ASSERT_TRUE(db_);
  EXPECT_EQ(Peek(dbPath()).One("PRAGMA user_version"), "7");

  // A failing schema step names the database and the step, and leaves the version at 0.
  const std::string other = dir_.file("broken/x.db");
  // Opening a neighbouring database creates the directory "broken", so that Peek can then make
  // x.db in it by hand.
  ASSERT_TRUE(OpenDB(dir_.file("broken/warmup.db")).has_value());
  {
    Peek peek(other);
    // Takes a table name that schema step 1 needs while user_version is still 0. The step
    // therefore runs and fails on its CREATE TABLE.
    peek.Exec("CREATE TABLE transfer (x)");
  }
  auto bad = OpenDB(other);
  ASSERT_FALSE(bad.has_value());
  // rfind with position 0 tests for a prefix: the text after "schéma 1: " is SQLite's own and is
  // not pinned down.
  EXPECT_EQ(bad.error().Text().rfind("databáze " + other + ": schéma 1: ", 0), 0u) << bad.error().Text();
  EXPECT_EQ(Peek(other).One("PRAGMA user_version"), "0");
  // No queue_item table may remain from the failed step. If one did, the next open would start
  // step 1 again at version 0 and fail on that table as well.
  EXPECT_EQ(Peek(other).One("SELECT count(*) FROM sqlite_master WHERE name = 'queue_item'"), "0");

  // A path whose directory cannot be made.
  ASSERT_FALSE(OpenDB(dbPath() + "/sub/x.db").has_value());
}

TEST_F(StoreTest, FailedVersionReadIsReportedNotTakenForANewDatabase) {
  // Another process holds the existing database locked: reading its version
  // fails, and that failure must come back instead of schema step 1 running
  // on it ("table queue_item already exists").
  db_->Close();
  {
    // In WAL mode BEGIN EXCLUSIVE alone still lets others read. The exclusive locking mode, set
    // before the transaction, is what shuts out readers too, and it can be had only because the
    // store's own database was closed first.
    Peek holder(dbPath());
    holder.Exec("PRAGMA locking_mode = EXCLUSIVE");
    holder.Exec("BEGIN EXCLUSIVE");

    sqlite3* raw = nullptr;
    // A bare connection has no busy time-out, so the locked read fails at once instead of waiting
    // for the holder.
    ASSERT_EQ(sqlite3_open_v2(dbPath().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    auto r = sql::Migrate(raw);
    // Closed before the checks, because a failing ASSERT returns from the test and would leave the
    // handle open.
    sqlite3_close(raw);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), "database is locked");
  }
  // The holder went out of scope with the block above and gave up its lock; only then can the
  // database be opened again.
  Reopen();
  ASSERT_TRUE(db_);
  EXPECT_EQ(Peek(dbPath()).One("PRAGMA user_version"), "1");
}

TEST_F(StoreTest, ConnectionRunsWithItsSettings) {
  // Foreign keys, synchronous and the busy time-out hold only for the
  // connection that set them: read them on the store's own connection.
  {
    auto conn = db_->Acquire();
    ASSERT_TRUE(conn.has_value());
    for (auto [pragma, want] : {std::pair{"PRAGMA foreign_keys", "1"}, std::pair{"PRAGMA synchronous", "1"},
                                std::pair{"PRAGMA busy_timeout", "5000"}, std::pair{"PRAGMA journal_mode", "wal"}}) {
      auto prepared = conn->Prepare(pragma);
      ASSERT_TRUE(prepared.has_value()) << pragma;
      sql::Stmt q(*prepared);
      ASSERT_EQ(q.Step(), SQLITE_ROW) << pragma;
      EXPECT_EQ(q.Text(0), want) << pragma;
    }
  }
  // And they act: a request of an unknown transfer is refused, a deleted
  // transfer takes its requests with it.
  auto st = Queue();
  ASSERT_TRUE(NoError(st->Add(File("/a.jpg"))));
  // No transfer has the id 424242, so the foreign key from transfer_chunk to transfer refuses the
  // row. Without the foreign_keys setting SQLite would accept it.
  EXPECT_FALSE(st->AddChunk(424242, Chunk{.kind = "patch"}).has_value());
  auto tid = NoError(st->BeginTransfer(st->List()[0].id));
  ASSERT_TRUE(st->AddChunk(tid, Chunk{.kind = "patch"}).has_value());
  {
    auto conn = db_->Acquire();
    // Only transfer is deleted from; the count of 0 below comes from the cascade to
    // transfer_chunk, which also needs foreign_keys on.
    ASSERT_TRUE(conn->Exec("DELETE FROM transfer").has_value());
  }
  EXPECT_EQ(Peek(dbPath()).One("SELECT count(*) FROM transfer_chunk"), "0");
}

// After the first Close, a second one succeeds as well, while a write through a store that still
// exists and the making of a new store both return errors.
TEST_F(StoreTest, CloseIsIdempotentAndLaterStatementsFail) {
  auto st = Queue();
  EXPECT_TRUE(db_->Close().has_value());
  EXPECT_TRUE(db_->Close().has_value());
  EXPECT_FALSE(st->Add(File("/a.jpg")).ok());
  EXPECT_FALSE(db_->Queue("").has_value());
  EXPECT_TRUE(st->Close().has_value());  // a store made by Queue does not own the database
}

// A file counts as already queued when path, size and modification time all match an item that has
// not failed. A refused Add is no error: it returns ok with false and moves neither the length nor
// the two counters.
TEST_F(StoreTest, DuplicateRule) {
  struct Case {
    const char* name;
    Item second;
    Status firstStatus;
    bool added;
  };
  // Times are compared as instants at nanosecond precision: the same instant at offset 3600 is a
  // duplicate, one nanosecond later is not.
  const Time mt = Time::Unix(1600000000);
  const Case cases[] = {
      {"same file", File("/a.jpg", 100, mt), Status::Queued, false},
      {"same instant, other offset", File("/a.jpg", 100, mt.WithOffset(3600)), Status::Done, false},
      {"other size", File("/a.jpg", 101, mt), Status::Queued, true},
      {"other time", File("/a.jpg", 100, mt.Add(1ns)), Status::Queued, true},
      {"other path bytes", File("/A.jpg", 100, mt), Status::Queued, true},
      {"first failed", File("/a.jpg", 100, mt), Status::Failed, true},
      {"first paused", File("/a.jpg", 100, mt), Status::Paused, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets an instance of its own in the one database. The rule looks only within an
    // instance; otherwise the first Add of the second case would already be refused by the /a.jpg
    // of the case before.
    auto st = Queue("dup-" + std::string(c.name));
    auto first = File("/a.jpg", 100, mt);
    first.status = c.firstStatus;
    ASSERT_TRUE(NoError(st->Add(first)));
    auto r = st->Add(c.second);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value, c.added);
    EXPECT_EQ(st->Len(), c.added ? 2u : 1u);
    EXPECT_EQ(st->Added(), c.added ? 2 : 1);
    EXPECT_EQ(st->Revision(), c.added ? 2 : 1);
  }
}

// The rule has to follow the present status of the items, not the one they were added with.
// Failing the first item frees the file, the second item takes it again, and removing the second
// frees it once more, since the failed first item that remains does not block.
TEST_F(StoreTest, DuplicateRuleFollowsStatusChanges) {
  auto st = Queue();
  ASSERT_TRUE(NoError(st->Add(File("/a.jpg"))));
  const std::string id = st->List()[0].id;
  ASSERT_TRUE(st->Touch(id, [](Item& it) { it.status = Status::Failed; }).has_value());
  EXPECT_TRUE(NoError(st->Add(File("/a.jpg"))));
  EXPECT_FALSE(NoError(st->Add(File("/a.jpg"))));  // now the second one blocks
  // Dropping the blocking item lets the file in again.
  ASSERT_EQ(st->Remove([&](const Item& it) { return it.id != id; }).value(), 1);
  EXPECT_TRUE(NoError(st->Add(File("/a.jpg"))));
}

// Add fills in only what is missing: id, status and events given by the caller stay, and the
// "added" event is logged only for an item that has no events. The two times are the exception: 5
// and 6 are replaced by the clock's time.
TEST_F(StoreTest, AddKeepsPresetFieldsButSetsTimes) {
  auto st = Queue("i1");
  Item it = File("/x.jpg");
  it.id = "preset";
  it.status = Status::Ready;
  it.added_at = Time::Unix(5);
  it.updated_at = Time::Unix(6);
  it.Log(Time::Unix(7), "custom");
  ASSERT_TRUE(NoError(st->Add(it)));
  auto got = st->Get("preset");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, Status::Ready);
  ASSERT_EQ(got->events.size(), 1u);
  EXPECT_EQ(got->events[0].kind, "custom");
  EXPECT_EQ(got->added_at, clock_.Now());
  EXPECT_EQ(got->updated_at, clock_.Now());

  ASSERT_TRUE(NoError(st->Add(File("/y.jpg"))));
  Item fresh = st->List()[1];
  // A generated id is 16 lower-case hex digits, that is 64 bits.
  EXPECT_EQ(fresh.id.size(), 16u);
  EXPECT_EQ(fresh.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(fresh.status, Status::Queued);
  ASSERT_EQ(fresh.events.size(), 1u);
  EXPECT_EQ(fresh.events[0], (Event{clock_.Now(), "added", 0, {}}));
}

TEST_F(StoreTest, RowsHoldColumnsAndUTCTimes) {
  auto st = Queue("inst");
  ASSERT_TRUE(NoError(st->Add(File("/p/a.jpg", 77))));
  const std::string id = st->List()[0].id;
  Peek peek(dbPath());
  auto rows = peek.Rows("SELECT id, instance_id, seq, status, path, size, sha256, updated_at, data FROM queue_item");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(*rows[0][0], id);
  EXPECT_EQ(*rows[0][1], "inst");
  EXPECT_EQ(*rows[0][2], "1");
  EXPECT_EQ(*rows[0][3], "queued");
  EXPECT_EQ(*rows[0][4], "/p/a.jpg");
  EXPECT_EQ(*rows[0][5], "77");
  EXPECT_EQ(*rows[0][6], "");
  // Column and JSON hold the same instant in two forms: 22:13:20Z is 00:13:20 of the next day at
  // +02:00. With one offset throughout, the column's texts can be compared across rows whatever
  // offset the clock uses.
  EXPECT_EQ(*rows[0][7], "2023-11-14T22:13:20Z");  // column: UTC with Z
  Json data = Json::parse(*rows[0][8]);
  EXPECT_EQ(data["added_at"], "2023-11-15T00:13:20+02:00");  // JSON: the clock's own offset
  EXPECT_EQ(data["id"], id);

  // Later writes change status, sha256, updated_at and data; path and size keep the first insert.
  clock_.Advance(1500ms);
  // path and size are changed here only to show that the update leaves their columns behind:
  // afterwards the column says /p/a.jpg while the JSON says /moved.jpg. The JSON is the one to
  // read for the current value.
  ASSERT_TRUE(st->Update(id, [](Item& it) {
                  it.status = Status::Ready;
                  it.sha256 = "ff";
                  it.path = "/moved.jpg";
                  it.size = 5;
                }).ok());
  rows = peek.Rows("SELECT status, sha256, updated_at, path, size, json_extract(data, '$.path') FROM queue_item");
  EXPECT_EQ(*rows[0][0], "ready");
  EXPECT_EQ(*rows[0][1], "ff");
  // 1500 ms after 22:13:20 is 22:13:21.5; the fraction is written without trailing zeros.
  EXPECT_EQ(*rows[0][2], "2023-11-14T22:13:21.5Z");
  EXPECT_EQ(*rows[0][3], "/p/a.jpg");
  EXPECT_EQ(*rows[0][4], "77");
  EXPECT_EQ(*rows[0][5], "/moved.jpg");
}

// Queue order is the seq column, not the path or the time of the last write: /c.jpg stays first
// although it is updated last.
TEST_F(StoreTest, OrderAndSeqSurviveRestart) {
  {
    auto st = Queue("i");
    for (const char* p : {"/c.jpg", "/a.jpg", "/b.jpg"}) ASSERT_TRUE(NoError(st->Add(File(p))));
    auto other = Queue("j");
    ASSERT_TRUE(NoError(other->Add(File("/z.jpg"))));
    const std::string first = st->List()[0].id;
    ASSERT_TRUE(st->Update(first, [](Item& it) { it.note = "later"; }).ok());
  }
  Reopen();
  auto st = Queue("i");
  auto items = st->List();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].path, "/c.jpg");
  EXPECT_EQ(items[0].note, "later");
  EXPECT_EQ(items[1].path, "/a.jpg");
  EXPECT_EQ(items[2].path, "/b.jpg");
  EXPECT_EQ(Peek(dbPath()).One("SELECT seq FROM queue_item WHERE path = '/c.jpg'"), "1");
  // New items continue after the highest loaded seq.
  ASSERT_TRUE(NoError(st->Add(File("/d.jpg"))));
  // Three items were loaded with seq 1 to 3, so the next is 4. Were numbering to restart at 1
  // after a load, new items would mix with the old ones in the order.
  EXPECT_EQ(Peek(dbPath()).One("SELECT seq FROM queue_item WHERE path = '/d.jpg'"), "4");
  EXPECT_EQ(Queue("j")->Len(), 1u);
  // Counters start at 0 for every loaded store.
  auto again = Queue("i");
  EXPECT_EQ(again->Added(), 0);
  EXPECT_EQ(again->Saves(), 0);
  EXPECT_EQ(again->Revision(), 0);
}

// Saves counts write transactions, which makes it visible when the store goes to disk: 1 after the
// first Add, still 1 after Touch, 2 after Flush, 3 after the second Add, which also writes the
// touched item.
TEST_F(StoreTest, TouchFlushAndSaves) {
  auto st = Queue();
  ASSERT_TRUE(NoError(st->Add(File("/a.jpg"))));
  const std::string id = st->List()[0].id;
  EXPECT_EQ(st->Saves(), 1);
  Peek peek(dbPath());
  // Reads the note from the row, not from the store. An empty note has no key in the JSON, so
  // json_extract gives NULL until the first note is written.
  auto note = [&] { return peek.One("SELECT json_extract(data, '$.note') FROM queue_item"); };

  auto touched = st->Touch(id, [](Item& it) { it.note = "50 %"; });
  ASSERT_TRUE(touched.has_value());
  EXPECT_EQ(touched->note, "50 %");
  EXPECT_EQ(st->Get(id)->note, "50 %");
  EXPECT_EQ(note(), "NULL");
  EXPECT_EQ(st->Saves(), 1);

  ASSERT_TRUE(st->Flush().has_value());
  EXPECT_EQ(note(), "50 %");
  EXPECT_EQ(st->Saves(), 2);
  ASSERT_TRUE(st->Flush().has_value());
  EXPECT_EQ(st->Saves(), 2);  // nothing dirty: no transaction

  // A write of another item carries the dirty ones along.
  ASSERT_TRUE(st->Touch(id, [](Item& it) { it.note = "60 %"; }).has_value());
  ASSERT_TRUE(NoError(st->Add(File("/b.jpg"))));
  EXPECT_EQ(peek.One("SELECT json_extract(data, '$.note') FROM queue_item WHERE path = '/a.jpg'"), "60 %");
  EXPECT_EQ(st->Saves(), 3);
  ASSERT_TRUE(st->Flush().has_value());
  EXPECT_EQ(st->Saves(), 3);
  // Two items were added, hence 2.
  EXPECT_EQ(st->Revision(), 2);  // Update and Touch leave the revision alone
}

// Callers are to test for this error with Is and not by its text: it is still found after
// wrapping, while a new Error with the very same text does not match. Update and Touch behave
// alike here, and an unknown id causes no save.
TEST_F(StoreTest, NotQueuedIsRecognisableThroughWrapping) {
  auto st = Queue();
  for (bool write : {true, false}) {
    auto r = write ? st->Update("nope", [](Item&) {}) : st->Touch("nope", [](Item&) {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->Text(), "položka ve frontě není: nope");
    EXPECT_TRUE(r.value.id.empty());
    Error wrapped = Errorf("příkaz selhal: {}", *r.error);
    EXPECT_TRUE(Is(wrapped, ErrNotQueued));
  }
  EXPECT_FALSE(Is(Error("položka ve frontě není: nope"), ErrNotQueued));
  EXPECT_FALSE(st->Get("nope").has_value());
  EXPECT_EQ(st->Saves(), 0);
}

// Memory is ahead of the disk after a failed write, and the item stays marked for writing. A
// caller that gets the error must not take the change as undone: Get already returns it, and the
// next successful Flush stores it.
TEST_F(StoreTest, FailedWriteKeepsChangeForNextFlush) {
  auto st = Queue();
  ASSERT_TRUE(NoError(st->Add(File("/a.jpg"))));
  const std::string id = st->List()[0].id;
  Peek peek(dbPath());
  peek.Exec("CREATE TRIGGER no_writes BEFORE UPDATE ON queue_item BEGIN SELECT RAISE(ABORT, 'disk full'); END");

  auto r = st->Update(id, [](Item& it) { it.status = Status::Done; });
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error->Text().find("disk full"), std::string::npos) << r.error->Text();
  EXPECT_EQ(r.value.id, id);  // the changed item comes with the error
  EXPECT_EQ(r.value.status, Status::Done);
  EXPECT_EQ(st->Get(id)->status, Status::Done);
  ASSERT_TRUE(st->Touch(id, [](Item& it) { it.note = "x"; }).has_value());
  EXPECT_FALSE(st->Flush().has_value());
  // Taken after the failures, so the test says only that the successful flush adds one, with the
  // status and the note going out together.
  const int64_t saves = st->Saves();
  EXPECT_EQ(peek.One("SELECT status FROM queue_item"), "queued");

  peek.Exec("DROP TRIGGER no_writes");
  ASSERT_TRUE(st->Flush().has_value());
  EXPECT_EQ(st->Saves(), saves + 1);
  EXPECT_EQ(peek.One("SELECT status FROM queue_item"), "done");

  // A failed Add keeps the item in memory and writes it with the next flush.
  peek.Exec("CREATE TRIGGER no_inserts BEFORE INSERT ON queue_item BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  const int64_t added = st->Added(), rev = st->Revision();
  auto a = st->Add(File("/b.jpg"));
  ASSERT_FALSE(a.ok());
  // Value and error come together here: true says the item is in the queue, the error says its row
  // is not yet written. Adding the file again would meet the duplicate rule.
  EXPECT_TRUE(a.value) << "queued in memory, so added";
  EXPECT_EQ(st->Added(), added + 1);
  EXPECT_EQ(st->Revision(), rev + 1);
  EXPECT_EQ(st->Len(), 2u);
  peek.Exec("DROP TRIGGER no_inserts");
  ASSERT_TRUE(st->Flush().has_value());
  EXPECT_EQ(peek.One("SELECT count(*) FROM queue_item"), "2");
}

// A flush is one transaction. The count of 0 shows that no row of the failed flush stayed, and the
// 3 after the trigger is gone shows that all three items were still marked as dirty, not only the
// one that failed.
TEST_F(StoreTest, FailedFlushLeavesNoHalfWrittenRows) {
  auto st = Queue();
  for (const char* p : {"/a.jpg", "/b.jpg", "/c.jpg"}) ASSERT_TRUE(NoError(st->Add(File(p))));
  auto items = st->List();
  for (auto& it : items) ASSERT_TRUE(st->Touch(it.id, [](Item& x) { x.note = "new"; }).has_value());
  Peek peek(dbPath());
  // Only the last row's write fails; the whole flush must roll back.
  peek.Exec(
      "CREATE TRIGGER no_c BEFORE UPDATE ON queue_item WHEN old.path = '/c.jpg' "
      "BEGIN SELECT RAISE(ABORT, 'nope'); END");
  EXPECT_FALSE(st->Flush().has_value());
  EXPECT_EQ(peek.One("SELECT count(*) FROM queue_item WHERE json_extract(data, '$.note') = 'new'"), "0");
  peek.Exec("DROP TRIGGER no_c");
  ASSERT_TRUE(st->Flush().has_value());
  EXPECT_EQ(peek.One("SELECT count(*) FROM queue_item WHERE json_extract(data, '$.note') = 'new'"), "3");
}

// One unreadable row fails the load of its whole instance, instead of being left out and quietly
// shortening the queue.
TEST_F(StoreTest, CorruptRowFailsTheLoad) {
  {
    auto st = Queue("i");
    ASSERT_TRUE(NoError(st->Add(File("/a.jpg"))));
    ASSERT_TRUE(NoError(st->Add(File("/b.jpg"))));
  }
  Peek peek(dbPath());
  peek.Exec("UPDATE queue_item SET data = '{\"id\": ' WHERE path = '/b.jpg'");
  auto st = db_->Queue("i");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text().rfind("položka fronty je poškozená: ", 0), 0u) << st.error().Text();
  EXPECT_TRUE(db_->Queue("other").has_value());  // other instances still load
}

TEST_F(StoreTest, RowsWithUnknownOrMissingStatusLoadAndKeepIt) {
  {
    auto st = Queue("i");
    for (const char* p : {"/a.jpg", "/b.jpg", "/c.jpg"}) ASSERT_TRUE(NoError(st->Add(File(p))));
  }
  // Rows written by another version: a status this one does not know, and none.
  Peek peek(dbPath());
  // The status is set in both places, as a save would do it. For /b.jpg below only the JSON
  // changes: its column still says "queued", yet the item loads with an empty status, so the load
  // takes the status from the JSON.
  peek.Exec(
      "UPDATE queue_item SET status = 'archived', data = json_set(data, '$.status', 'archived') "
      "WHERE path = '/a.jpg'");
  peek.Exec("UPDATE queue_item SET data = json_remove(data, '$.status') WHERE path = '/b.jpg'");

  auto st = Queue("i");
  ASSERT_TRUE(st);
  auto items = st->List();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].status.Text(), "archived");
  EXPECT_TRUE(items[1].status.Empty());
  EXPECT_EQ(items[2].status, Status::Queued);

  // A later write keeps the texts, in the row's JSON and in its status column.
  ASSERT_TRUE(st->Update(items[0].id, [](Item& it) { it.note = "x"; }).ok());
  ASSERT_TRUE(st->Update(items[1].id, [](Item& it) { it.note = "y"; }).ok());
  auto rows = peek.Rows(
      "SELECT status, json_extract(data, '$.status'), json_extract(data, '$.note') FROM queue_item ORDER BY seq");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (std::vector<std::optional<std::string>>{"archived", "archived", "x"}));
  // Saving writes the empty status as an empty text in the JSON, where the key was absent before,
  // and the column follows it.
  EXPECT_EQ(rows[1], (std::vector<std::optional<std::string>>{"", "", "y"}));

  // The file of an item with an unknown status is not queued a second time;
  // an item added without a status is queued.
  EXPECT_FALSE(NoError(st->Add(File("/a.jpg"))));
  Item bare = File("/d.jpg");
  // An empty status means something else on Add than on load: a new item becomes Queued, a loaded
  // one stays empty.
  bare.status = Status();
  ASSERT_TRUE(NoError(st->Add(bare)));
  EXPECT_EQ(st->List().back().status, Status::Queued);
}

TEST_F(StoreTest, RemoveDeletesRowsAndMarksRunningTransfers) {
  auto st = Queue("i");
  for (const char* p : {"/a.jpg", "/b.jpg", "/c.jpg"}) ASSERT_TRUE(NoError(st->Add(File(p))));
  auto items = st->List();
  const std::string a = items[0].id, b = items[1].id;
  // a: one finished transfer and one running; b: a running one.
  ASSERT_TRUE(st->FinishTransfer(a, "failed", "x").ok());
  auto runA = st->BeginTransfer(a);
  auto runB = st->BeginTransfer(b);
  ASSERT_TRUE(runA && runB);
  ASSERT_TRUE(st->Touch(a, [](Item& it) { it.note = "dirty"; }).has_value());

  clock_.Advance(10s);
  // Matches a and b. The revision goes from 3, one for each Add, to 4: a removal counts once
  // however many items it takes, and not at all when it takes none, as the last lines show.
  auto n = st->Remove([](const Item& it) { return it.path != "/c.jpg"; });
  ASSERT_TRUE(n.has_value()) << n.error().Text();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(st->Revision(), 4);
  ASSERT_EQ(st->Len(), 1u);
  EXPECT_FALSE(st->Get(a).has_value());
  EXPECT_EQ(st->Get(items[2].id)->path, "/c.jpg");

  Peek peek(dbPath());
  EXPECT_EQ(peek.One("SELECT group_concat(path) FROM queue_item"), "/c.jpg");
  auto rows = peek.Rows("SELECT item_id, status, updated_at FROM transfer ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(*rows[0][1], "failed");
  // Only running transfers turn into "removed", with the time of the removal, ten seconds after
  // the start. The finished one keeps "failed", and the transfer rows outlive their item.
  EXPECT_EQ(*rows[1][1], "removed");
  EXPECT_EQ(*rows[1][2], "2023-11-14T22:13:30Z");
  EXPECT_EQ(*rows[2][1], "removed");

  // The dirty id was dropped: a flush writes nothing back.
  ASSERT_TRUE(st->Flush().has_value());
  EXPECT_EQ(peek.One("SELECT count(*) FROM queue_item"), "1");
  EXPECT_EQ(st->Remove([](const Item&) { return false; }).value(), 0);
  EXPECT_EQ(st->Revision(), 4);
}

// The predicate accepts everything, so only the limit to the store's own instance keeps the item
// of j and its running transfer in place.
TEST_F(StoreTest, RemoveLeavesOtherInstancesAlone) {
  auto i = Queue("i");
  auto j = Queue("j");
  Item shared = File("/a.jpg");
  ASSERT_TRUE(NoError(j->Add(shared)));
  ASSERT_TRUE(j->BeginTransfer(j->List()[0].id).ok());
  ASSERT_TRUE(NoError(i->Add(File("/b.jpg"))));
  ASSERT_EQ(i->Remove([](const Item&) { return true; }).value(), 1);
  Peek peek(dbPath());
  EXPECT_EQ(peek.One("SELECT instance_id FROM queue_item"), "j");
  EXPECT_EQ(peek.One("SELECT status FROM transfer"), "running");
}

TEST_F(StoreTest, ReadsAreCopies) {
  auto st = Queue();
  ASSERT_TRUE(NoError(st->Add(File("/a.jpg"))));
  const std::string id = st->List()[0].id;
  std::vector<Item> copy = st->List();  // a copy of its own, to change
  copy[0].note = "local";
  copy[0].Log(Time::Unix(1), "local");
  auto again = st->Get(id);
  EXPECT_TRUE(again->note.empty());
  EXPECT_EQ(again->events.size(), 1u);
  // A stored change does not reach an earlier copy.
  ASSERT_TRUE(st->Touch(id, [](Item& it) { it.Log(Time::Unix(2), "stored"); }).has_value());
  EXPECT_EQ(again->events.size(), 1u);
  EXPECT_EQ(st->Get(id)->events.size(), 2u);
}

// A walk in slices: each slice in queue order, cut at the end; a removal
// between two slices moves the rest back, so the walk passes one item over
// but sees none twice.
TEST_F(StoreTest, VisitSliceWalksTheQueueInPieces) {
  auto st = Queue();
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(NoError(st->Add(File("/s" + std::to_string(i) + ".jpg"))));
    ids.push_back(st->List().back().id);
  }
  auto slice = [&](size_t from, size_t most) {
    std::vector<std::string> got;
    // The callback gets a span into the queue, so the ids are copied out. The return value is the
    // length of the whole queue, not of the slice, even when the start lies past the end.
    size_t total = st->VisitSlice(from, most, [&](std::span<const Item> items) {
      for (const Item& it : items) got.push_back(it.id);
    });
    EXPECT_EQ(total, st->Len());
    return got;
  };
  EXPECT_EQ(slice(0, 2), (std::vector<std::string>{ids[0], ids[1]}));
  EXPECT_EQ(slice(4, 2), (std::vector<std::string>{ids[4]}));
  EXPECT_TRUE(slice(5, 2).empty());
  EXPECT_TRUE(slice(99, 2).empty());

  ASSERT_EQ(st->Remove([&](const Item& it) { return it.id == ids[0]; }).value(), 1);
  // After the removal the queue is ids[1] to ids[4], so position 2 is now ids[3], and ids[2] has
  // moved to position 1, which the walk had already passed.
  EXPECT_EQ(slice(2, 2), (std::vector<std::string>{ids[3], ids[4]}));  // ids[2] passed over, none twice
}

TEST_F(StoreTest, ConcurrentUseFromManyThreads) {
  auto st = Queue();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(NoError(st->Add(File("/f" + std::to_string(i) + ".jpg"))));
  auto items = st->List();
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 50; ++k) {
        // The threads start five items apart but run over the same 20: thread 0 at k = 5 and
        // thread 1 at k = 0 both take item 5. Changes, flushes and transfers therefore meet on the
        // same items. The list itself is only read.
        const Item& it = items[(t * 5 + k) % items.size()];
        // Failures are counted and checked after the join, which leaves the test's assertions to
        // the main thread.
        if (!st->Touch(it.id, [&](Item& x) { x.offset += 1; })) ++failures;
        if (k % 10 == 0 && !st->Flush()) ++failures;
        auto tid = st->BeginTransfer(it.id);
        if (!tid) {
          ++failures;
          continue;
        }
        Chunk c{.kind = "patch",
                .offset = k,
                .sent = 1,
                .new_offset = k + 1,
                .started_at = Time::Unix(1),
                .duration_us = 10};
        if (!st->AddChunk(tid.value, c)) ++failures;
        (void)st->List();
      }
    });
  }
  // Destroying a jthread joins it, so all the work is done before the counter is read. It has to
  // happen here: failures is declared after threads and would be destroyed before them at the end
  // of the test.
  threads.clear();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(st->Flush().has_value());
  int64_t total = 0;
  for (auto& it : st->List()) total += it.offset;
  // 4 threads times 50 rounds, each adding 1. A smaller sum would mean that two Touch calls read
  // the same old offset and one addition was lost. The rows must give the same sum after the last
  // Flush, along with one chunk for each round.
  EXPECT_EQ(total, 200);
  Peek peek(dbPath());
  EXPECT_EQ(peek.One("SELECT sum(json_extract(data, '$.offset')) FROM queue_item"), "200");
  EXPECT_EQ(peek.One("SELECT count(*) FROM transfer_chunk"), "200");
}

}  // namespace
}  // namespace kms::state
