/*
 * Checks how a Store keeps the history of uploads. BeginTransfer opens a row for a queued item,
 * AddChunk records the requests made under it, and FinishTransfer closes it with totals from those
 * requests and times from the item's events. The item's transfer_id ties the two together: it
 * names the open row and goes back to 0 once the row is closed or dropped. Most checks go through
 * the Store, while a second SQLite connection reads the stored rows and plants triggers that make
 * chosen writes fail. Later tests cover restarts, failed writes, dropping unused rows, marking
 * rows as synced and the JSON form.
 */
#include <gtest/gtest.h>

#include "state/store.h"
#include "testutil.h"

namespace kms::state {
namespace {

using testing::DBTest;
using testing::NoError;
using testing::Peek;

// Starts each test with one queued item of 1000 bytes in the instance "inst". Its id is kept in
// id_, and its path differs from those the tests add later.
class TransferTest : public DBTest {
 protected:
  // The base SetUp has to run first, because Queue works on the db_ it opens.
  void SetUp() override {
    DBTest::SetUp();
    st_ = Queue("inst");
    Item it = File("/p/a.jpg", 1000);
    // These values come back in the transfer row: "proj" as project_id, "coll" as collection_id
    // and true as supplier.
    it.dest = Dest{"proj", "coll", "Label", true};
    ASSERT_TRUE(NoError(st_->Add(it)));
    // File sets no id, so it is read back from the list, where this item is the only one.
    id_ = st_->List()[0].id;
  }

  // Builds an upload request that started at off, sent a number of bytes and left the server at
  // newOff. The offsets are given separately from the byte count, so a test can describe a server
  // that went backwards.
  Chunk patch(int64_t off, int64_t sent, int64_t newOff, int64_t us, int conc = 1, std::string err = {},
              std::string proto = "HTTP/1.1") {
    // Designated initializers run in order, so status looks at err before the last line moves it
    // away. An error text gives status 0, none gives 204.
    return Chunk{.kind = "patch",
                 .upload_id = "u",
                 .offset = off,
                 .bytes = sent,
                 .sent = sent,
                 .new_offset = newOff,
                 .started_at = clock_.Now(),
                 .duration_us = us,
                 .status = err.empty() ? 204 : 0,
                 .proto = std::move(proto),
                 .concurrent = conc,
                 .error = std::move(err)};
  }
  // Builds an offset query. It carries no bytes but does last 50 microseconds, which shows that
  // heads stay out of send_us.
  Chunk head(int64_t newOff, int conc, std::string proto = "HTTP/1.1") {
    return Chunk{.kind = "head",
                 .offset = 0,
                 .new_offset = newOff,
                 .started_at = clock_.Now(),
                 .duration_us = 50,
                 .status = 200,
                 .proto = std::move(proto),
                 .concurrent = conc};
  }

  // Returns the one transfer of the fixture's item. With an empty list the count check has already
  // failed, and the blank Transfer avoids calling front() on an empty vector.
  Transfer only() {
    auto ts = st_->Transfers(id_);
    EXPECT_TRUE(ts.has_value());
    EXPECT_EQ(ts->size(), 1u);
    return ts->empty() ? Transfer{} : ts->front();
  }

  std::unique_ptr<Store> st_;
  std::string id_;
};

// A second BeginTransfer on a running row returns the same id and copies the item's current fields
// into it. The Touch between the two calls changes those fields, so the values read afterwards can
// only come from the refresh.
TEST_F(TransferTest, BeginOpensOnceAndRefreshesWhileRunning) {
  auto t1 = st_->BeginTransfer(id_, Json{{"workers", 2}});
  ASSERT_TRUE(t1.ok());
  EXPECT_EQ(st_->Get(id_)->transfer_id, t1.value);
  ASSERT_TRUE(st_->Touch(id_,
                         [](Item& it) {
                           it.upload_id = "u2";
                           it.creates = 2;
                           it.chunk_size = 4096;
                           it.sha256 = "abc";
                           it.target = "tg";
                         })
                  .has_value());
  auto t2 = st_->BeginTransfer(id_, Json{{"workers", 9}});
  ASSERT_TRUE(t2.ok());
  EXPECT_EQ(t2.value, t1.value);

  Transfer t = only();
  EXPECT_EQ(t.status, "running");
  EXPECT_EQ(t.file_path, "/p/a.jpg");
  EXPECT_EQ(t.file_name, "a.jpg");
  EXPECT_EQ(t.file_size, 1000);
  EXPECT_EQ(t.kind, "photo");
  EXPECT_EQ(t.project_id, "proj");
  EXPECT_EQ(t.collection_id, "coll");
  EXPECT_TRUE(t.supplier);
  EXPECT_EQ(t.upload_id, "u2");
  // The item's creates counter appears in the row under another name, upload_creates.
  EXPECT_EQ(t.upload_creates, 2);
  EXPECT_EQ(t.chunk_size, 4096);
  EXPECT_EQ(t.sha256, "abc");
  EXPECT_EQ(t.target, "tg");
  EXPECT_EQ(t.run, (Json{{"workers", 2}}));  // the run of the first start stays
  EXPECT_TRUE(t.queued_at.Equal(st_->Get(id_)->added_at));
  EXPECT_TRUE(t.synced_at.IsZero());

  Peek peek(dbPath());
  // The fake clock carries an offset of two hours, yet the column holds the UTC text of
  // 1700000000, so stored times do not depend on the zone.
  EXPECT_EQ(peek.One("SELECT queued_at FROM transfer"), "2023-11-14T22:13:20Z");
  // No hash_start event was logged, and a time that is not set is stored as NULL, not as a zero
  // date.
  EXPECT_EQ(peek.One("SELECT hash_started_at FROM transfer"), "NULL");

  EXPECT_TRUE(Is((*st_->BeginTransfer("missing").error), ErrNotQueued));
  // Without a run map the row holds an empty object.
  ASSERT_TRUE(NoError(st_->Add(File("/b.jpg"))));
  // The new item is second in the list, behind the fixture's. Its row has the highest id, which is
  // why the query below sorts downwards.
  ASSERT_TRUE(st_->BeginTransfer(st_->List()[1].id).ok());
  EXPECT_EQ(peek.One("SELECT run FROM transfer ORDER BY id DESC LIMIT 1"), "{}");
}

// Transfer id 0 means that no row is open: AddChunk accepts it without an error and stores
// nothing. With a real id, Chunks returns the requests in the order they were added.
TEST_F(TransferTest, AddChunkWithoutTransferRecordsNothing) {
  EXPECT_TRUE(st_->AddChunk(0, patch(0, 10, 10, 100)).has_value());
  EXPECT_EQ(Peek(dbPath()).One("SELECT count(*) FROM transfer_chunk"), "0");
  auto tid = NoError(st_->BeginTransfer(id_));
  ASSERT_TRUE(st_->AddChunk(tid, patch(0, 10, 10, 100)).has_value());
  ASSERT_TRUE(st_->AddChunk(tid, head(10, 2)).has_value());
  auto chunks = st_->Chunks(tid);
  ASSERT_TRUE(chunks.has_value());
  ASSERT_EQ(chunks->size(), 2u);
  EXPECT_EQ((*chunks)[0].kind, "patch");
  EXPECT_EQ((*chunks)[0].new_offset, 10);
  // Times read back are in UTC, so the expected value is converted first.
  EXPECT_EQ((*chunks)[0].started_at, clock_.Now().UTC());
  EXPECT_EQ((*chunks)[1].kind, "head");
  EXPECT_EQ((*chunks)[1].concurrent, 2);
}

// FinishTransfer derives the totals from the chunk rows. Each case uses an item and a transfer of
// its own, so no request leaks into the next case.
TEST_F(TransferTest, AggregatesOverChunkRows) {
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    // Failed patches are counted in patches as well as in patchErrors.
    int patches, patchErrors, heads;
    // Sent counts the bytes of failed patches too. Confirmed adds only the forward movement of the
    // offset in patches without an error: the failed one from 100 to 600 adds nothing, although it
    // sent 500.
    int64_t sent, confirmed, sendUS;
    // Bytes per second. The average is confirmed bytes over the send time of all patches: 400
    // bytes in 2000 us give 200000. The peak is the fastest single good patch by bytes sent: 300
    // bytes in 1000 us give 300000.
    double avg, peak;
    // The highest value over patches and heads alike; in the last case the head's 6 beats the
    // patch's 4.
    int cmax;
    // The mean over patches only: 1 and 3 give 2, and heads alone give 0.
    double cavg;
    // A later HTTP/2.0 replaces HTTP/1.1, while a request with an empty protocol leaves the
    // earlier one in place.
    const char* proto;
  };
  // In the backwards case the first patch moves from 500 to 200 and confirms 0, not -300; the
  // second moves from 200 to 250 and confirms 50. The average is then 50 bytes in 2000 us, or
  // 25000, while the peak still comes from the 100 bytes the first one sent in 1000 us.
  const Case cases[] = {
      {"no chunks", {}, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, ""},
      {"heads only", {head(0, 3, "HTTP/2.0"), head(0, 1, "")}, 0, 0, 2, 0, 0, 0, 0, 0, 3, 0, "HTTP/2.0"},
      {"two good patches",
       {patch(0, 100, 100, 1000, 1), patch(100, 300, 400, 1000, 3, {}, "HTTP/2.0")},
       2,
       0,
       0,
       400,
       400,
       2000,
       200000,
       300000,
       3,
       2,
       "HTTP/2.0"},
      {"failed patch counts as sent, not confirmed",
       {patch(0, 100, 100, 1000, 2), patch(100, 500, 600, 500, 2, "reset", "")},
       2,
       1,
       0,
       600,
       100,
       1500,
       100000.0 * 1000 / 1500,
       100000,
       2,
       2,
       "HTTP/1.1"},
      {"offset went backwards",
       {patch(500, 100, 200, 1000, 1), patch(200, 50, 250, 1000, 1)},
       2,
       0,
       0,
       150,
       50,
       2000,
       25000,
       100000,
       1,
       1,
       "HTTP/1.1"},
      {"zero duration is left out of the peak",
       {patch(0, 100, 100, 0, 4), head(100, 6)},
       1,
       0,
       1,
       100,
       100,
       0,
       0,
       0,
       6,
       4,
       "HTTP/1.1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter keeps the paths apart, so every Add makes a new item, which is then the last in
    // the list.
    Item it = File("/agg" + std::to_string(n++) + ".jpg");
    ASSERT_TRUE(NoError(st_->Add(it)));
    const std::string id = st_->List().back().id;
    auto tid = st_->BeginTransfer(id);
    ASSERT_TRUE(tid.ok());
    for (const auto& ch : c.chunks) ASSERT_TRUE(st_->AddChunk(tid.value, ch).has_value());
    auto fin = st_->FinishTransfer(id, "done", "");
    ASSERT_TRUE(fin.ok()) << fin.error->Text();
    EXPECT_EQ(fin.value, tid.value);
    auto ts = st_->Transfers(id).value();
    ASSERT_EQ(ts.size(), 1u);
    const Transfer& t = ts[0];
    EXPECT_EQ(t.patches, c.patches);
    EXPECT_EQ(t.patch_errors, c.patchErrors);
    EXPECT_EQ(t.heads, c.heads);
    EXPECT_EQ(t.bytes_sent, c.sent);
    EXPECT_EQ(t.bytes_confirmed, c.confirmed);
    EXPECT_EQ(t.send_us, c.sendUS);
    // Compared with a tolerance, since 100000.0 * 1000 / 1500 has no exact binary form.
    EXPECT_DOUBLE_EQ(t.avg_bps, c.avg);
    EXPECT_DOUBLE_EQ(t.peak_bps, c.peak);
    EXPECT_EQ(t.concurrent_max, c.cmax);
    EXPECT_DOUBLE_EQ(t.concurrent_avg, c.cavg);
    EXPECT_EQ(t.http_proto, c.proto);
    EXPECT_EQ(t.status, "done");
  }
}

// Feeds event lists straight to summarize, which needs neither the database nor the clock: the
// current time is an argument.
TEST_F(TransferTest, TimelineSummary) {
  const Time t0 = Time::Unix(1700000000, 0, 3600);
  auto at = [&](double s) { return t0.Add(Seconds(s)); };
  struct Case {
    const char* name;
    std::vector<Event> events;
    double now;
    // Upload time is the sum of the segments between a start and the event that ends it. Wall time
    // runs from the first upload start to the final event, or to now when there is none, so pauses
    // count in it.
    int64_t hashMS, uploadMS, wallMS;
    int stops, expirations;
    // A stop or an expiry ends a segment but not the upload; done and failed end it. A skip
    // without any upload start sets neither time.
    bool uploadStarted, uploadEnded;
  };
  // Each segment is cut to whole milliseconds before adding: two of 1.9 ms give 1 + 1 = 2, where
  // cutting the sum would give 3. A second start without a stop discards the running segment, so
  // starts at 0 and 4 with a failure at 5 leave 1000 ms of upload but 5000 ms of wall time. A new
  // hash_start likewise discards the earlier hash time, and a hash still running counts as 0.
  const Case cases[] = {
      {"skipped before any upload",
       {{at(0), "added"}, {at(1), "hash_start"}, {at(3.5), "hash_done"}, {at(4), "skipped"}},
       10,
       2500,
       0,
       0,
       0,
       0,
       false,
       false},
      {"two pauses",
       {{at(0), "upload_start"},
        {at(1.0005), "upload_stop"},
        {at(5), "upload_start"},
        {at(7), "upload_stop"},
        {at(9), "upload_start"},
        {at(10), "completing"},
        {at(11), "done"}},
       20,
       0,
       1000 + 2000 + 1000,
       11000,
       2,
       0,
       true,
       true},
      {"open upload runs to now",
       {{at(0), "upload_start"}, {at(2), "expired"}, {at(3), "upload_start"}},
       8,
       0,
       2000 + 5000,
       8000,
       0,
       1,
       true,
       false},
      {"restarted segment drops its time so far",
       {{at(0), "upload_start"}, {at(4), "upload_start"}, {at(5), "failed"}},
       9,
       0,
       1000,
       5000,
       0,
       0,
       true,
       true},
      {"rehash restarts the hash time",
       {{at(0), "hash_start"}, {at(2), "hash_stopped"}, {at(5), "hash_start"}},
       9,
       0,
       0,
       0,
       0,
       0,
       false,
       false},
      {"truncated milliseconds per segment",
       {{at(0), "upload_start"}, {at(0.0019), "upload_stop"}, {at(1), "upload_start"}, {at(1.0019), "done"}},
       2,
       0,
       2,
       1001,
       1,
       0,
       true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = summarize(c.events, at(c.now));
    EXPECT_EQ(s.hash_ms, c.hashMS);
    EXPECT_EQ(s.upload_ms, c.uploadMS);
    EXPECT_EQ(s.wall_ms, c.wallMS);
    EXPECT_EQ(s.stops, c.stops);
    EXPECT_EQ(s.expirations, c.expirations);
    EXPECT_EQ(!s.upload_started_at.IsZero(), c.uploadStarted);
    EXPECT_EQ(!s.upload_ended_at.IsZero(), c.uploadEnded);
  }
}

// Follows one item from its events and a request to the closed row, then checks that its next
// upload gets a row of its own.
TEST_F(TransferTest, FinishWritesSummaryAndClosesTheItemsTransfer) {
  const Time t0 = clock_.Now();
  ASSERT_TRUE(st_->Touch(id_,
                         [&](Item& it) {
                           it.Log(t0.Add(1s), "hash_start");
                           it.Log(t0.Add(3s), "hash_done");
                           it.Log(t0.Add(4s), "upload_start");
                           it.Log(t0.Add(6s), "upload_stop");
                           it.sha256 = "beef";
                         })
                  .has_value());
  auto tid = NoError(st_->BeginTransfer(id_));
  ASSERT_TRUE(st_->AddChunk(tid, patch(0, 1000, 1000, 2000)).has_value());
  // The events above carry explicit times, so only this moves the present. Upload began at 4 s and
  // now is 10 s, which gives the 6000 ms of wall time below.
  clock_.Advance(10s);
  auto fin = st_->FinishTransfer(id_, "failed", "soubor se změnil", Json{{"late", true}});
  ASSERT_TRUE(fin.ok());
  EXPECT_EQ(fin.value, tid);
  EXPECT_EQ(st_->Get(id_)->transfer_id, 0);

  Transfer t = only();
  EXPECT_EQ(t.status, "failed");
  EXPECT_EQ(t.error, "soubor se změnil");
  EXPECT_EQ(t.sha256, "beef");
  EXPECT_EQ(t.hash_ms, 2000);
  EXPECT_EQ(t.upload_ms, 2000);
  EXPECT_EQ(t.stops, 1);
  EXPECT_EQ(t.wall_ms, 6000);  // no end event: runs to now
  EXPECT_EQ(t.hash_started_at, t0.Add(1s).UTC());
  // The four events logged here follow the "added" one that the item got when it was queued.
  ASSERT_EQ(t.events.size(), 5u);
  EXPECT_EQ(t.events[0].kind, "added");
  EXPECT_EQ(t.updated_at, clock_.Now().UTC());
  // 1000 confirmed bytes in 2000 us.
  EXPECT_DOUBLE_EQ(t.avg_bps, 500000);

  // The next upload of the same item opens a new row.
  auto next = st_->BeginTransfer(id_);
  ASSERT_TRUE(next.ok());
  EXPECT_GT(next.value, tid);
  auto all = st_->Transfers(id_).value();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, next.value);  // newest first
  EXPECT_EQ(all[0].status, "running");

  EXPECT_TRUE(Is((*st_->FinishTransfer("missing", "done", "").error), ErrNotQueued));
}

TEST_F(TransferTest, ItemPointingAtAFinishedRowAfterACrashGetsANewOne) {
  // The finish cleared transfer_id only in memory; the process ended before
  // the next flush, so the stored item still names the finished row.
  auto tid = NoError(st_->BeginTransfer(id_));
  // Writes the item while it still names the open row. This is the state that the restart below
  // brings back.
  ASSERT_TRUE(st_->Flush().has_value());
  ASSERT_TRUE(st_->AddChunk(tid, patch(0, 400, 400, 1000)).has_value());
  ASSERT_EQ(NoError(st_->FinishTransfer(id_, "failed", "přerušeno")), tid);
  // The store is let go before its database is closed, and a new one is taken from the reopened
  // database.
  st_.reset();
  Reopen();
  st_ = Queue("inst");
  // Confirms the starting point: the finished row is named again, although the finish had cleared
  // it in memory.
  ASSERT_EQ(st_->Get(id_)->transfer_id, tid);

  struct Case {
    const char* name;
    bool finishOnly;  // the next attempt ends at once (FinishTransfer without BeginTransfer)
  };
  for (const Case& c : {Case{"next upload", false}, Case{"next finish", true}}) {
    SCOPED_TRACE(c.name);
    // Each round ends with transfer_id at 0, so the stale id has to be put back for the next one.
    ASSERT_TRUE(st_->Touch(id_, [&](Item& it) { it.transfer_id = tid; }).has_value());
    int64_t next = 0;
    if (c.finishOnly) {
      // With no open row to close, FinishTransfer makes a new one and finishes it in the same
      // call.
      next = NoError(st_->FinishTransfer(id_, "skipped", ""));
    } else {
      next = NoError(st_->BeginTransfer(id_));
      EXPECT_EQ(st_->Get(id_)->transfer_id, next);
      ASSERT_TRUE(st_->AddChunk(next, patch(400, 600, 1000, 1000)).has_value());
      ASSERT_EQ(NoError(st_->FinishTransfer(id_, "done", "")), next);
    }
    EXPECT_NE(next, tid);
    EXPECT_EQ(st_->Get(id_)->transfer_id, 0);
  }
  // The finished row keeps its outcome and its one request.
  Peek peek(dbPath());
  EXPECT_EQ(peek.One("SELECT status || ',' || error || ',' || patches || ',' || bytes_sent FROM transfer WHERE id = " +
                     std::to_string(tid)),
            "failed,přerušeno,1,400");
  EXPECT_EQ(st_->Chunks(tid).value().size(), 1u);
  // The inner query sorts by id so that the statuses are joined in the order the rows were made.
  EXPECT_EQ(peek.One("SELECT group_concat(status) FROM (SELECT status FROM transfer ORDER BY id)"),
            "failed,done,skipped");

  // A transfer_id naming no row at all opens a new one too.
  ASSERT_TRUE(st_->Touch(id_, [](Item& it) { it.transfer_id = 999; }).has_value());
  auto fresh = NoError(st_->BeginTransfer(id_));
  EXPECT_NE(fresh, 999);
  EXPECT_EQ(peek.One("SELECT status FROM transfer WHERE id = " + std::to_string(fresh)), "running");
}

// An item skipped after hashing never calls BeginTransfer. The finish alone gives it a row with
// the hash time, and upload and wall time stay 0 because no upload started.
TEST_F(TransferTest, SkippedItemGetsOneFinishedRow) {
  const Time t0 = clock_.Now();
  ASSERT_TRUE(st_->Touch(id_,
                         [&](Item& it) {
                           it.Log(t0, "hash_start");
                           it.Log(t0.Add(1500ms), "hash_done");
                           it.Log(t0.Add(2s), "skipped");
                         })
                  .has_value());
  ASSERT_TRUE(st_->FinishTransfer(id_, "skipped", "").ok());
  Transfer t = only();
  EXPECT_EQ(t.status, "skipped");
  EXPECT_EQ(t.hash_ms, 1500);
  EXPECT_EQ(t.upload_ms, 0);
  EXPECT_EQ(t.wall_ms, 0);
  EXPECT_EQ(t.patches + t.heads, 0);
  EXPECT_TRUE(t.upload_started_at.IsZero());
  EXPECT_TRUE(st_->Chunks(t.id).value().empty());
}

// Status and totals must be written together or not at all, and the item must keep its transfer_id
// so that the finish can be repeated.
TEST_F(TransferTest, FailedFinishWritesNothing) {
  auto tid = NoError(st_->BeginTransfer(id_));
  ASSERT_TRUE(st_->AddChunk(tid, patch(0, 10, 10, 10)).has_value());
  Peek peek(dbPath());
  // The trigger fires only for updates that name the patches column, as the one that writes the
  // totals does.
  peek.Exec("CREATE TRIGGER no_finish BEFORE UPDATE OF patches ON transfer BEGIN SELECT RAISE(ABORT, 'x'); END");
  EXPECT_FALSE(st_->FinishTransfer(id_, "done", "").ok());
  EXPECT_EQ(peek.One("SELECT status || ',' || patches FROM transfer"), "running,0");
  EXPECT_EQ(st_->Get(id_)->transfer_id, tid);  // still open: the next finish can close it
  peek.Exec("DROP TRIGGER no_finish");
  EXPECT_EQ(NoError(st_->FinishTransfer(id_, "done", "")), tid);
  // The repeated finish still counts the request recorded before the failure.
  EXPECT_EQ(peek.One("SELECT status || ',' || patches FROM transfer"), "done,1");
}

// An outcome can hold a value beside its error. The value tells the caller which transfer, if any,
// the item still has.
TEST_F(TransferTest, ErrorsComeWithTheTransferReached) {
  Peek peek(dbPath());
  // No row can be made: 0 with the error, and the item points at none.
  peek.Exec("CREATE TRIGGER no_insert BEFORE INSERT ON transfer BEGIN SELECT RAISE(ABORT, 'plno'); END");
  auto none = st_->BeginTransfer(id_);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.value, 0);
  EXPECT_EQ(st_->Get(id_)->transfer_id, 0);
  peek.Exec("DROP TRIGGER no_insert");

  // The open row cannot be refreshed: its id comes with the error, and so
  // from the finish, which then writes nothing.
  auto tid = NoError(st_->BeginTransfer(id_));
  // Refreshing an open row writes the target column, so this blocks the refresh without touching
  // inserts.
  peek.Exec("CREATE TRIGGER no_refresh BEFORE UPDATE OF target ON transfer BEGIN SELECT RAISE(ABORT, 'plno'); END");
  auto again = st_->BeginTransfer(id_);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.value, tid);
  // The trigger's own message has to survive into the error text.
  EXPECT_NE(again.error->Text().find("plno"), std::string::npos) << again.error->Text();
  auto fin = st_->FinishTransfer(id_, "done", "");
  ASSERT_FALSE(fin.ok());
  EXPECT_EQ(fin.value, tid);
  EXPECT_EQ(peek.One("SELECT status FROM transfer WHERE id = " + std::to_string(tid)), "running");
  EXPECT_EQ(st_->Get(id_)->transfer_id, tid);
}

// DropTransfer undoes a BeginTransfer that led to no request. Once a request exists, the call
// still succeeds but leaves the row and the item as they are.
TEST_F(TransferTest, DropTakesBackOnlyATransferWithoutRequests) {
  Peek peek(dbPath());
  auto rows = [&] { return peek.One("SELECT count(*) FROM transfer"); };

  // Opened, nothing sent: the row goes and the item points at none.
  auto tid = NoError(st_->BeginTransfer(id_));
  ASSERT_TRUE(st_->DropTransfer(id_, tid).has_value());
  EXPECT_EQ(rows(), "0");
  EXPECT_EQ(st_->Get(id_)->transfer_id, 0);
  // Id 0 names no transfer, so there is nothing to drop and no error.
  EXPECT_TRUE(st_->DropTransfer(id_, 0).has_value());

  // One request made (still queued for writing): the transfer stays open.
  tid = NoError(st_->BeginTransfer(id_));
  ASSERT_TRUE(st_->AddChunk(tid, patch(0, 10, 10, 10)).has_value());
  ASSERT_TRUE(st_->DropTransfer(id_, tid).has_value());
  EXPECT_EQ(peek.One("SELECT status FROM transfer WHERE id = " + std::to_string(tid)), "running");
  EXPECT_EQ(st_->Get(id_)->transfer_id, tid);
  EXPECT_EQ(st_->Chunks(tid).value().size(), 1u);
  ASSERT_EQ(NoError(st_->FinishTransfer(id_, "done", "")), tid);

  // The item was removed meanwhile (its row marked so): the row goes all
  // the same, and the missing item is no error; a finished row stays.
  auto open = NoError(st_->BeginTransfer(id_));
  // The predicate matches every item, so the fixture's item goes while its transfer is still open.
  ASSERT_TRUE(st_->Remove([](const Item&) { return true; }).has_value());
  ASSERT_EQ(peek.One("SELECT status FROM transfer WHERE id = " + std::to_string(open)), "removed");
  EXPECT_TRUE(st_->DropTransfer(id_, open).has_value());
  EXPECT_TRUE(st_->DropTransfer(id_, tid).has_value());
  // Only the finished row is left, so the joined text has a single entry.
  EXPECT_EQ(peek.One("SELECT group_concat(id || ':' || status) FROM transfer"), std::to_string(tid) + ":done");
}

// Lists finished transfers that are not yet marked, lowest id first, up to the given limit and for
// one instance only.
TEST_F(TransferTest, UnsyncedAndMarkSynced) {
  auto other = Queue("other");
  ASSERT_TRUE(NoError(other->Add(File("/o.jpg"))));
  // Finishing without a BeginTransfer is a short way to get a finished row.
  ASSERT_TRUE(other->FinishTransfer(other->List()[0].id, "done", "").ok());

  std::vector<int64_t> finished;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(NoError(st_->Add(File("/u" + std::to_string(i) + ".jpg"))));
    finished.push_back(NoError(st_->FinishTransfer(st_->List().back().id, "done", "")));
  }
  ASSERT_TRUE(st_->BeginTransfer(id_).ok());  // running: never listed

  auto un = st_->UnsyncedTransfers(10).value();
  ASSERT_EQ(un.size(), 3u);
  EXPECT_EQ(un[0].id, finished[0]);
  EXPECT_EQ(un[2].id, finished[2]);
  EXPECT_EQ(st_->UnsyncedTransfers(2).value().size(), 2u);

  // Moves the clock so that synced_at can be told apart from the time of the finish.
  clock_.Advance(1min);
  // The other instance's transfer id is ignored.
  auto otherID = other->UnsyncedTransfers(1).value().at(0).id;
  ASSERT_TRUE(st_->MarkSynced({finished[0], finished[1], otherID}).has_value());
  un = st_->UnsyncedTransfers(10).value();
  ASSERT_EQ(un.size(), 1u);
  EXPECT_EQ(un[0].id, finished[2]);
  // The other store still lists its transfer, so the foreign id passed above changed nothing.
  EXPECT_EQ(other->UnsyncedTransfers(10).value().size(), 1u);
  // Index 0 is the fixture's item, so index 1 is the first one added in the loop, whose transfer
  // is finished[0].
  EXPECT_EQ(st_->Transfers(st_->List()[1].id).value().at(0).synced_at, clock_.Now().UTC());
}

// Fixes which keys appear in the JSON. Empty texts and some unset values are left out, while
// counters and rates stay even at 0, and an unset time is written as the first day of year 1.
TEST_F(TransferTest, JsonOmitsEmptyKeys) {
  Transfer t;
  t.id = 3;
  t.item_id = "i";
  t.status = "done";
  t.avg_bps = 1.5;
  Json j = t;
  for (const char* key : {"sha256", "kind", "supplier", "chunk_size", "error", "http_proto", "run", "events"})
    EXPECT_FALSE(j.contains(key)) << key;
  EXPECT_EQ(j["synced_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(j["upload_creates"], 0);
  EXPECT_EQ(j["avg_bps"], 1.5);
  EXPECT_EQ(j["peak_bps"], 0);

  // Leaves upload_id, sent and new_offset unset, and their keys are missing below, while offset,
  // status and concurrent appear with 0. Comparing the whole text also fixes the order of the
  // keys.
  Chunk c{.kind = "head", .offset = 0, .started_at = Time::Unix(0), .duration_us = 5};
  EXPECT_EQ(
      DumpCompact(Json(c)),
      R"({"kind":"head","offset":0,"started_at":"1970-01-01T00:00:00Z","duration_us":5,"status":0,"concurrent":0})");
}

}  // namespace
}  // namespace kms::state
