// Transfer and request statistics of uploads (tables transfer and transfer_chunk).
//
// These methods run outside the store's mutex; they take it only through
// Get and Touch to read or change the item. The single connection serialises
// their statements with the queue writes. Request records of open transfers
// are written behind by the database's ChunkWriter; the finish and the reads
// of the records write the queued ones first.
#include "state/chunk_writer.h"
#include "state/sqlite_util.h"
#include "state/store.h"

namespace kms::state {

namespace {

// The status guard makes this a test as well as an update: zero changed rows tells BeginTransfer
// that the row is finished or gone. Without it a new attempt would overwrite the figures of a
// finished transfer.
constexpr const char* kRefreshTransfer =
    "UPDATE transfer SET target = ?1, upload_id = ?2, upload_creates = ?3, chunk_size = ?4, sha256 = ?5, "
    "updated_at = ?6 WHERE id = ?7 AND status = 'running'";

// ?18 is used twice, so a new row starts with created_at equal to updated_at. The row enters as
// 'running', which keeps it out of kUnsyncedTransfers until it is finished.
constexpr const char* kInsertTransfer =
    "INSERT INTO transfer (instance_id, item_id, status, file_path, file_name, file_size, sha256, kind, "
    "content_type, project_id, collection_id, supplier, target, upload_id, upload_creates, chunk_size, "
    "queued_at, run, created_at, updated_at) "
    "VALUES (?1, ?2, 'running', ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?18)";

// The test for request records is part of the DELETE itself, so no record can slip in between
// check and delete. The instance and item must match too, so a wrong id from a caller deletes
// nothing.
constexpr const char* kDropTransfer =
    "DELETE FROM transfer WHERE id = ?1 AND instance_id = ?2 AND item_id = ?3 AND status IN ('running', 'removed') "
    "AND NOT EXISTS (SELECT 1 FROM transfer_chunk WHERE transfer_id = ?1)";

// Without GROUP BY this yields exactly one row even when the transfer has no records; COALESCE
// then turns the NULL sums into 0. The two-argument MAX is SQLite's scalar one: a patch whose
// new_offset lies below its offset counts 0, not a negative amount. The factor 1000000.0 forces
// floating-point division: 5,000,000 bytes in 2,000,000 us give 2,500,000 bytes per second.
// FinishTransfer reads the columns by position.
constexpr const char* kAggregateChunks =
    "SELECT "
    "COUNT(*) FILTER (WHERE kind = 'patch'), "
    "COUNT(*) FILTER (WHERE kind = 'patch' AND error <> ''), "
    "COUNT(*) FILTER (WHERE kind = 'head'), "
    "COALESCE(SUM(sent) FILTER (WHERE kind = 'patch'), 0), "
    "COALESCE(SUM(MAX(new_offset - \"offset\", 0)) FILTER (WHERE kind = 'patch' AND error = ''), 0), "
    "COALESCE(SUM(duration_us) FILTER (WHERE kind = 'patch'), 0), "
    "COALESCE(MAX(sent * 1000000.0 / duration_us) FILTER (WHERE kind = 'patch' AND error = '' AND "
    "duration_us > 0), 0), "
    "COALESCE(MAX(concurrent), 0), "
    "COALESCE(AVG(concurrent) FILTER (WHERE kind = 'patch'), 0) "
    "FROM transfer_chunk WHERE transfer_id = ?1";

// Records without a protocol are passed over, so a last request that failed before one was known
// does not hide the protocol of those before it.
constexpr const char* kLastProto =
    "SELECT proto FROM transfer_chunk WHERE transfer_id = ?1 AND proto <> '' ORDER BY id DESC LIMIT 1";

// Unlike the refresh, this has no status guard: it relies on FinishTransfer having just got the id
// from BeginTransfer. The run map and queued_at keep the values of the insert.
constexpr const char* kFinishTransfer =
    "UPDATE transfer SET status = ?1, error = ?2, sha256 = ?3, target = ?4, upload_id = ?5, upload_creates = ?6, "
    "chunk_size = ?7, hash_started_at = ?8, hash_ended_at = ?9, hash_ms = ?10, upload_started_at = ?11, "
    "upload_ended_at = ?12, upload_ms = ?13, wall_ms = ?14, stops = ?15, expirations = ?16, patches = ?17, "
    "patch_errors = ?18, heads = ?19, bytes_sent = ?20, bytes_confirmed = ?21, send_us = ?22, avg_bps = ?23, "
    "peak_bps = ?24, concurrent_max = ?25, concurrent_avg = ?26, http_proto = ?27, events = ?28, "
    "updated_at = ?29 WHERE id = ?30";

// The order here is the order in which scanTransfer reads. A column added, moved or removed must
// change at the same place in both, or the fields after it receive the wrong values.
#define KMS_TRANSFER_COLUMNS                                                                                    \
  "id, item_id, status, file_name, file_path, file_size, sha256, kind, content_type, project_id, "              \
  "collection_id, supplier, target, upload_id, upload_creates, chunk_size, error, queued_at, hash_started_at, " \
  "hash_ended_at, hash_ms, upload_started_at, upload_ended_at, upload_ms, wall_ms, stops, expirations, "        \
  "patches, patch_errors, heads, bytes_sent, bytes_confirmed, send_us, avg_bps, peak_bps, concurrent_max, "     \
  "concurrent_avg, http_proto, run, events, created_at, updated_at, synced_at"

constexpr const char* kItemTransfers =
    "SELECT " KMS_TRANSFER_COLUMNS " FROM transfer WHERE instance_id = ?1 AND item_id = ?2 ORDER BY id DESC";

// Oldest first, so a backlog is worked off in order over several calls with a small limit. Running
// rows are left out because their totals are written only at the finish.
constexpr const char* kUnsyncedTransfers =
    "SELECT " KMS_TRANSFER_COLUMNS
    " FROM transfer WHERE instance_id = ?1 AND synced_at IS NULL AND status <> 'running' ORDER BY id ASC LIMIT ?2";

#undef KMS_TRANSFER_COLUMNS

constexpr const char* kMarkSynced = "UPDATE transfer SET synced_at = ?1 WHERE id = ?2 AND instance_id = ?3";

// "offset" is quoted because it is also an SQL keyword. Ordering by id gives the order in which
// the records were inserted.
constexpr const char* kChunks =
    "SELECT id, transfer_id, kind, upload_id, \"offset\", bytes, sent, new_offset, started_at, duration_us, "
    "status, proto, concurrent, error FROM transfer_chunk WHERE transfer_id = ?1 ORDER BY id ASC";

Error notQueued(std::string_view id) { return Errorf("{}: {}", ErrNotQueued, id); }

// A missing run map is stored as an empty object, which scanTransfer accepts as an object and
// to_json then leaves out.
std::string runText(const Json& run) { return run.is_null() ? std::string("{}") : DumpCompact(run); }

// Reads the current row by a running index instead of fixed numbers, so each column of
// KMS_TRANSFER_COLUMNS must be consumed exactly once and in its order, even one whose value is not
// used.
Transfer scanTransfer(const sql::Stmt& q) {
  Transfer t;
  int c = 0;
  t.id = q.Int(c++);
  t.item_id = q.Text(c++);
  t.status = q.Text(c++);
  t.file_name = q.Text(c++);
  t.file_path = q.Text(c++);
  t.file_size = q.Int(c++);
  t.sha256 = q.Text(c++);
  t.kind = q.Text(c++);
  t.content_type = q.Text(c++);
  t.project_id = q.Text(c++);
  t.collection_id = q.Text(c++);
  t.supplier = q.Int(c++) != 0;
  t.target = q.Text(c++);
  t.upload_id = q.Text(c++);
  t.upload_creates = static_cast<int>(q.Int(c++));
  t.chunk_size = q.Int(c++);
  t.error = q.Text(c++);
  t.queued_at = q.TimeAt(c++);
  t.hash_started_at = q.TimeAt(c++);
  t.hash_ended_at = q.TimeAt(c++);
  t.hash_ms = q.Int(c++);
  t.upload_started_at = q.TimeAt(c++);
  t.upload_ended_at = q.TimeAt(c++);
  t.upload_ms = q.Int(c++);
  t.wall_ms = q.Int(c++);
  t.stops = static_cast<int>(q.Int(c++));
  t.expirations = static_cast<int>(q.Int(c++));
  t.patches = static_cast<int>(q.Int(c++));
  t.patch_errors = static_cast<int>(q.Int(c++));
  t.heads = static_cast<int>(q.Int(c++));
  t.bytes_sent = q.Int(c++);
  t.bytes_confirmed = q.Int(c++);
  t.send_us = q.Int(c++);
  t.avg_bps = q.Double(c++);
  t.peak_bps = q.Double(c++);
  t.concurrent_max = static_cast<int>(q.Int(c++));
  t.concurrent_avg = q.Double(c++);
  t.http_proto = q.Text(c++);
  // A run map or event list that does not parse is left empty: these are
  // informational copies and must not hide the rest of the row.
  if (auto run = ParseJson(q.Text(c++)); run && run->is_object()) t.run = std::move(*run);
  // The list is taken whole or not at all: events are collected aside, and one element that does
  // not convert discards them. A shortened timeline would otherwise look like a complete one.
  if (auto ev = ParseJson(q.Text(c++)); ev && ev->is_array()) {
    std::vector<Event> events;
    bool ok = true;
    for (const Json& e : *ev) {
      try {
        events.push_back(e.get<Event>());
      } catch (const Json::exception&) {
        ok = false;
        break;
      }
    }
    if (ok) t.events = std::move(events);
  }
  // The index was advanced in both conditions above whether or not the text parsed, so these times
  // still come from their own columns.
  t.created_at = q.TimeAt(c++);
  t.updated_at = q.TimeAt(c++);
  t.synced_at = q.TimeAt(c++);
  return t;
}

// Every row of a bound query over the transfer columns.
Result<std::vector<Transfer>> scanTransfers(const DB::Conn& conn, sql::Stmt& q) {
  std::vector<Transfer> out;
  // SQLITE_DONE is the only regular end. Any other code than a row fails the whole call, and the
  // rows read so far are dropped instead of being returned as a short list.
  for (int rc; (rc = q.Step()) != SQLITE_DONE;) {
    if (rc != SQLITE_ROW) return Fail(conn.LastError(""));
    out.push_back(scanTransfer(q));
  }
  return out;
}

}  // namespace

// ---- timeline summary ----

TimelineSummary summarize(const std::vector<Event>& events, Time now) {
  // Two durations come out of one pass: upload_ms adds up only the segments in which the upload
  // was running, wall_ms spans from the first start to the end, pauses included. With upload_start
  // at 0 s, upload_stop at 10 s, upload_start at 15 s and done at 25 s, upload_ms is 10,000 +
  // 10,000 = 20,000, wall_ms is 25,000 and stops is 1.
  TimelineSummary s;
  std::optional<Time> segment;  // start of the open upload segment
  // Does nothing when no segment is open, so a "completing" followed by "done" adds the upload
  // time once, up to "completing".
  auto closeSegment = [&](const Time& at) {
    if (segment) {
      s.upload_ms += ToMillis(at.Sub(*segment));
      segment.reset();
    }
  };
  for (const Event& e : events) {
    const std::string& k = e.kind;
    // A repeated hash_start begins the measurement anew. The old end is cleared so that it is not
    // paired with the new start, which would give a negative duration.
    if (k == "hash_start") {
      s.hash_started_at = e.at;
      s.hash_ended_at = Time();
    } else if (k == "hash_done") {
      s.hash_ended_at = e.at;
    } else if (k == "upload_start") {
      // The first start is kept for wall_ms, while the segment restarts at every upload_start.
      if (s.upload_started_at.IsZero()) s.upload_started_at = e.at;
      segment = e.at;
    } else if (k == "upload_stop" || k == "expired" || k == "completing" || k == "done" || k == "failed" ||
               k == "skipped") {
      closeSegment(e.at);
      if (k == "upload_stop") ++s.stops;
      if (k == "expired") ++s.expirations;
      // An item skipped or failed before any upload gets no end time. Of several closing events
      // the last one counts, so after "completing" and "done" the end is that of "done".
      if (!s.upload_started_at.IsZero() && k != "upload_stop" && k != "expired") s.upload_ended_at = e.at;
    }
  }
  // An upload still running is counted up to now; after a closing event this call changes nothing.
  closeSegment(now);
  // A hash without both ends, still running or never begun, leaves hash_ms at its initial value.
  if (!s.hash_started_at.IsZero() && !s.hash_ended_at.IsZero())
    s.hash_ms = ToMillis(s.hash_ended_at.Sub(s.hash_started_at));
  // Without a closing event the wall time also runs to now, but upload_ended_at stays zero in the
  // result.
  if (!s.upload_started_at.IsZero()) {
    const Time& end = s.upload_ended_at.IsZero() ? now : s.upload_ended_at;
    s.wall_ms = ToMillis(end.Sub(s.upload_started_at));
  }
  return s;
}

// ---- store methods ----

Outcome<int64_t> Store::BeginTransfer(std::string_view item_id, const Json& run) {
  // The result carries an id and an error side by side: with an unknown item the id is 0, while a
  // non-zero id with an error means that a row exists but a later step failed. Callers must look
  // at both.
  auto item = Get(item_id);
  if (!item) return {0, notQueued(item_id)};
  const std::string now = sql::ColumnTime(now_->Now());

  // An item that already has a transfer resumes it: the row is brought up to date and reused, so
  // one upload interrupted several times stays one transfer.
  if (item->transfer_id != 0) {
    // Whether the open row was refreshed; a failure comes with its id.
    auto refreshed = [&]() -> Result<bool> {
      // TRY in here leaves only the lambda, so the failure can be returned below together with the
      // row's id. The connection, too, is held no longer than the lambda runs.
      auto conn = TRY(db_->Acquire());
      sql::Stmt up(TRY(conn.Prepare(kRefreshTransfer)));
      up.Bind(1, item->target)
          .Bind(2, item->upload_id)
          .Bind(3, item->creates)
          .Bind(4, item->chunk_size)
          .Bind(5, item->sha256)
          .Bind(6, now)
          .Bind(7, item->transfer_id);
      TRY(up.Run());
      // The count belongs to the last statement on this connection, so it has to be read while the
      // connection is still held.
      return sqlite3_changes(conn.handle()) > 0;
    }();
    if (!refreshed) return {item->transfer_id, refreshed.error()};
    if (*refreshed) {
      // AddChunk asks the writer whether a transfer is open. Without this call the records of a
      // resumed transfer would be inserted one by one instead of queued.
      db_->chunks().Open(item->transfer_id);
      return item->transfer_id;
    }
    // The item points at a row that is no longer running (finished, with the
    // cleared transfer_id lost in a crash before the next flush) or gone:
    // this attempt gets a row of its own instead of writing into that one.
  }

  // The id is declared outside the block because the connection ends with it, before Touch is
  // called.
  int64_t id = 0;
  {
    auto conn = TRY(db_->Acquire());
    sql::Stmt ins(TRY(conn.Prepare(kInsertTransfer)));
    ins.Bind(1, instance_)
        .Bind(2, item->id)
        .Bind(3, item->path)
        .Bind(4, item->name)
        .Bind(5, item->size)
        .Bind(6, item->sha256)
        .Bind(7, item->kind)
        .Bind(8, item->content_type)
        .Bind(9, item->dest.project_id)
        .Bind(10, item->dest.collection_id)
        .Bind(11, item->dest.supplier)
        .Bind(12, item->target)
        .Bind(13, item->upload_id)
        .Bind(14, item->creates)
        .Bind(15, item->chunk_size)
        .Bind(16, item->added_at)
        .Bind(17, runText(run))
        .Bind(18, now);
    TRY(ins.Run());
    // Like the change count, the last row id is kept per connection: another insert on it would
    // replace the value, so it is read before conn goes.
    id = sqlite3_last_insert_rowid(conn.handle());
  }
  db_->chunks().Open(id);
  // The row exists even when the item could not be pointed at it.
  auto touched = Touch(item_id, [id](Item& it) { it.transfer_id = id; });
  return {id, ErrorOf(touched)};
}

// Records one request. Id 0 means that there is no transfer to record for, and the record is
// dropped without an error. The transfer_id inside `c` is ignored and replaced by the argument.
// Records of an open transfer are queued and reach the table later; others are inserted at once.
kms::Status Store::AddChunk(int64_t transfer_id, const Chunk& c) {
  if (transfer_id == 0) return OK();
  Chunk row = c;
  row.transfer_id = transfer_id;
  ChunkWriter& writer = db_->chunks();
  if (writer.IsOpen(transfer_id)) return writer.Push(std::move(row));
  auto conn = TRY(db_->Acquire());
  return InsertChunk(conn, row);
}

// Closes the item's transfer in three steps: BeginTransfer supplies a running row, one transaction
// writes the outstanding records, the totals and the final status, and Touch then detaches the
// item from the row.
Outcome<int64_t> Store::FinishTransfer(std::string_view item_id, std::string_view status, std::string_view error,
                                       const Json& run) {
  // An item that ends before any upload began, for example a skipped one, has no row yet; this
  // creates it, so that such an end is recorded too.
  auto begun = BeginTransfer(item_id, run);
  if (!begun.ok()) return begun;
  const int64_t id = begun.value;
  // The item is read again after BeginTransfer, and it may have left the queue in the meantime.
  auto item = Get(item_id);
  if (!item) return {0, notQueued(item_id)};
  const Time now = now_->Now();
  // The same `now` closes an open segment and becomes updated_at, so the row's times agree with
  // each other.
  const TimelineSummary sum = summarize(item->events.vec(), now);
  Json events = Json::array();
  for (const Event& e : item->events) events.push_back(e);

  {
    auto conn = TRY(db_->Acquire());
    sql::Tx tx(conn);
    TRY(tx.Begin());
    // The queued request records go first, in this transaction, so that the
    // totals cover every request; they go back to the queue unless it commits.
    ChunkWriter& writer = db_->chunks();
    // A guard for the many early returns below: each TRY that fails destroys it, and the rows
    // return to the writer. It is declared after conn and tx and therefore destroyed before them,
    // so the rows are given back while the connection is still held.
    struct queued {
      ChunkWriter& w;
      std::vector<Chunk> rows;
      bool committed = false;
      ~queued() {
        if (!committed) w.GiveBack(std::move(rows));
      }
    } pending{writer, writer.Take()};
    // This must come before the aggregate, which counts only what is in the table.
    TRY(writer.Insert(conn, pending.rows));

    int patches = 0, patchErrors = 0, heads = 0, concurrentMax = 0;
    int64_t bytesSent = 0, bytesConfirmed = 0, sendUS = 0;
    double peakBps = 0, concurrentAvg = 0;
    {
      sql::Stmt agg(TRY(conn.Prepare(kAggregateChunks)));
      agg.Bind(1, id);
      int rc = agg.Step();
      // The aggregate yields a row even for a transfer without requests, so here SQLITE_DONE is an
      // error as well.
      if (rc != SQLITE_ROW) return Fail(conn.LastError(""));
      patches = static_cast<int>(agg.Int(0));
      patchErrors = static_cast<int>(agg.Int(1));
      heads = static_cast<int>(agg.Int(2));
      bytesSent = agg.Int(3);
      bytesConfirmed = agg.Int(4);
      sendUS = agg.Int(5);
      peakBps = agg.Double(6);
      concurrentMax = static_cast<int>(agg.Int(7));
      concurrentAvg = agg.Double(8);
    }
    std::string proto;
    {
      sql::Stmt q(TRY(conn.Prepare(kLastProto)));
      q.Bind(1, id);
      int rc = q.Step();
      // No row is a regular outcome here: no request has recorded a protocol, and the column gets
      // an empty text.
      if (rc == SQLITE_ROW) {
        proto = q.Text(0);
      } else if (rc != SQLITE_DONE) {
        return Fail(conn.LastError(""));
      }
    }
    // Bytes per second, not bits: 30,000,000 confirmed bytes in 4,000,000 us give 7,500,000. The
    // divisor sums the durations of all patches, failed ones included, so patches that overlap in
    // time count separately and the result can be lower than the rate over the wall time. Without
    // any send time it is 0, which avoids a division by zero.
    const double avgBps =
        sendUS > 0 ? static_cast<double>(bytesConfirmed) * 1000000.0 / static_cast<double>(sendUS) : 0;

    {
      sql::Stmt up(TRY(conn.Prepare(kFinishTransfer)));
      up.Bind(1, status)
          .Bind(2, error)
          .Bind(3, item->sha256)
          .Bind(4, item->target)
          .Bind(5, item->upload_id)
          .Bind(6, item->creates)
          .Bind(7, item->chunk_size)
          .Bind(8, sum.hash_started_at)
          .Bind(9, sum.hash_ended_at)
          .Bind(10, sum.hash_ms)
          .Bind(11, sum.upload_started_at)
          .Bind(12, sum.upload_ended_at)
          .Bind(13, sum.upload_ms)
          .Bind(14, sum.wall_ms)
          .Bind(15, sum.stops)
          .Bind(16, sum.expirations)
          .Bind(17, patches)
          .Bind(18, patchErrors)
          .Bind(19, heads)
          .Bind(20, bytesSent)
          .Bind(21, bytesConfirmed)
          .Bind(22, sendUS)
          .Bind(23, avgBps)
          .Bind(24, peakBps)
          .Bind(25, concurrentMax)
          .Bind(26, concurrentAvg)
          .Bind(27, proto)
          .Bind(28, DumpCompact(events))
          .Bind(29, sql::ColumnTime(now))
          .Bind(30, id);
      TRY(up.Run());
    }
    // The flag may be set only after the commit has succeeded. Set earlier, a failed commit would
    // lose the records: rolled back from the table and not given back to the queue.
    TRY(tx.Commit());
    pending.committed = true;
    writer.Committed(pending.rows.size());
    writer.Finished(id);
  }
  // The row is finished even when the item keeps pointing at it; the next
  // BeginTransfer then finds it no longer running and opens a new one.
  auto touched = Touch(item_id, [](Item& it) { it.transfer_id = 0; });
  // A failed Touch is reported with the id, so the caller can tell a finished row with a stale
  // item from a finish that did not happen.
  return {id, ErrorOf(touched)};
}

// Removes a transfer that was opened but never made a request. Success does not mean that a row
// was deleted: a row with records, of another item or in another status is left as it is, and so
// is the item's pointer to it.
kms::Status Store::DropTransfer(std::string_view item_id, int64_t transfer_id) {
  if (transfer_id == 0) return OK();
  {
    auto conn = TRY(db_->Acquire());
    TRY(db_->chunks().WriteLocked(conn));  // queued records count as records
    sql::Stmt del(TRY(conn.Prepare(kDropTransfer)));
    del.Bind(1, transfer_id).Bind(2, instance_).Bind(3, item_id);
    TRY(del.Run());
    // A row with request records is a transfer that was made: it stays.
    if (sqlite3_changes(conn.handle()) == 0) return OK();
  }
  db_->chunks().Finished(transfer_id);
  // The id is compared again because the item may have been given a newer transfer since the call;
  // that one must not be detached.
  auto touched = Touch(item_id, [transfer_id](Item& it) {
    if (it.transfer_id == transfer_id) it.transfer_id = 0;
  });
  // An item no longer in the queue has no pointer left to clear, so that is not a failure.
  if (!touched && !Is(touched.error(), ErrNotQueued)) return Fail(touched.error());
  return OK();
}

// Reads only the transfer table, so the queued request records need not be written first, and the
// rows of an item can be read after it has left the queue.
Result<std::vector<Transfer>> Store::Transfers(std::string_view item_id) {
  auto conn = TRY(db_->Acquire());
  sql::Stmt q(TRY(conn.Prepare(kItemTransfers)));
  q.Bind(1, instance_).Bind(2, item_id);
  return scanTransfers(conn, q);
}

// The same rows come back on each call until MarkSynced is called with their ids.
Result<std::vector<Transfer>> Store::UnsyncedTransfers(int n) {
  auto conn = TRY(db_->Acquire());
  sql::Stmt q(TRY(conn.Prepare(kUnsyncedTransfers)));
  q.Bind(1, instance_).Bind(2, n);
  return scanTransfers(conn, q);
}

// No transaction is opened here: when one id fails, those before it stay marked. Passing the whole
// list again is harmless, since it only renews their synced_at. An id of another instance matches
// no row and is passed over without an error.
kms::Status Store::MarkSynced(const std::vector<int64_t>& ids) {
  if (ids.empty()) return OK();
  const std::string now = sql::ColumnTime(now_->Now());
  auto conn = TRY(db_->Acquire());
  sql::Stmt up(TRY(conn.Prepare(kMarkSynced)));
  for (int64_t id : ids) {
    // SQLite refuses to bind values to a statement that has been stepped and not reset, so each
    // round starts with a reset.
    up.Reset();
    TRY(up.Bind(1, now).Bind(2, id).Bind(3, instance_).Run());
  }
  return OK();
}

Result<std::vector<Chunk>> Store::Chunks(int64_t transfer_id) {
  auto conn = TRY(db_->Acquire());
  // Writes the queued records first on the same connection; without it the latest requests of a
  // running transfer would be absent from the list.
  TRY(db_->chunks().WriteLocked(conn));
  sql::Stmt q(TRY(conn.Prepare(kChunks)));
  q.Bind(1, transfer_id);
  std::vector<Chunk> out;
  for (int rc; (rc = q.Step()) != SQLITE_DONE;) {
    if (rc != SQLITE_ROW) return Fail(conn.LastError(""));
    Chunk c;
    // The numbers are the column positions in kChunks and must change together with it.
    c.id = q.Int(0);
    c.transfer_id = q.Int(1);
    c.kind = q.Text(2);
    c.upload_id = q.Text(3);
    c.offset = q.Int(4);
    c.bytes = q.Int(5);
    c.sent = q.Int(6);
    c.new_offset = q.Int(7);
    c.started_at = q.TimeAt(8);
    c.duration_us = q.Int(9);
    c.status = static_cast<int>(q.Int(10));
    c.proto = q.Text(11);
    c.concurrent = static_cast<int>(q.Int(12));
    c.error = q.Text(13);
    out.push_back(std::move(c));
  }
  return out;
}

// ---- JSON ----

void to_json(Json& j, const Transfer& t) {
  // Counters and times are written even when zero, so a reader finds these keys in each transfer,
  // while optional values go through PutOmit.
  j = Json::object();
  j["id"] = t.id;
  j["item_id"] = t.item_id;
  j["status"] = t.status;
  j["file_name"] = t.file_name;
  j["file_path"] = t.file_path;
  j["file_size"] = t.file_size;
  PutOmit(j, "sha256", t.sha256);
  PutOmit(j, "kind", t.kind);
  PutOmit(j, "content_type", t.content_type);
  PutOmit(j, "project_id", t.project_id);
  PutOmit(j, "collection_id", t.collection_id);
  PutOmit(j, "supplier", t.supplier);
  PutOmit(j, "target", t.target);
  PutOmit(j, "upload_id", t.upload_id);
  j["upload_creates"] = t.upload_creates;
  PutOmit(j, "chunk_size", t.chunk_size);
  PutOmit(j, "error", t.error);
  j["queued_at"] = TimeJson(t.queued_at);
  j["hash_started_at"] = TimeJson(t.hash_started_at);
  j["hash_ended_at"] = TimeJson(t.hash_ended_at);
  j["hash_ms"] = t.hash_ms;
  j["upload_started_at"] = TimeJson(t.upload_started_at);
  j["upload_ended_at"] = TimeJson(t.upload_ended_at);
  j["upload_ms"] = t.upload_ms;
  j["wall_ms"] = t.wall_ms;
  j["stops"] = t.stops;
  j["expirations"] = t.expirations;
  j["patches"] = t.patches;
  j["patch_errors"] = t.patch_errors;
  j["heads"] = t.heads;
  j["bytes_sent"] = t.bytes_sent;
  j["bytes_confirmed"] = t.bytes_confirmed;
  j["send_us"] = t.send_us;
  j["avg_bps"] = JsonNumber(t.avg_bps);
  j["peak_bps"] = JsonNumber(t.peak_bps);
  j["concurrent_max"] = t.concurrent_max;
  j["concurrent_avg"] = JsonNumber(t.concurrent_avg);
  PutOmit(j, "http_proto", t.http_proto);
  // Drops both a run map that was never given, stored as "{}", and one that scanTransfer could not
  // parse.
  if (t.run.is_object() && !t.run.empty()) j["run"] = t.run;
  if (!t.events.empty()) j["events"] = t.events;
  j["created_at"] = TimeJson(t.created_at);
  j["updated_at"] = TimeJson(t.updated_at);
  j["synced_at"] = TimeJson(t.synced_at);
}

// The record's id and transfer_id are not written, so the output does not tell which transfer it
// belongs to; the caller has to supply that.
void to_json(Json& j, const Chunk& c) {
  j = Json::object();
  j["kind"] = c.kind;
  PutOmit(j, "upload_id", c.upload_id);
  // Written even when 0, since 0 is a real position: the start of the file.
  j["offset"] = c.offset;
  PutOmit(j, "bytes", c.bytes);
  PutOmit(j, "sent", c.sent);
  PutOmit(j, "new_offset", c.new_offset);
  j["started_at"] = TimeJson(c.started_at);
  j["duration_us"] = c.duration_us;
  j["status"] = c.status;
  PutOmit(j, "proto", c.proto);
  j["concurrent"] = c.concurrent;
  PutOmit(j, "error", c.error);
}

}  // namespace kms::state
