/*
 * Collects chunk records in memory and writes them to transfer_chunk in batches, so that a caller
 * of Push does not wait for the database. Push fills the queue and wakes the thread in run, which
 * acquires the connection and calls WriteLocked to take the queue, insert it in one transaction
 * and count it, or put it back on failure. The queue, the set of open ids, the counter and the
 * kept error share mu_, which is never held while a row is inserted. Stop ends the thread without
 * writing what is still queued.
 */
#include "state/chunk_writer.h"

#include "state/sqlite_util.h"

namespace kms::state {

namespace {

// The numbers follow the column list and the Bind calls in InsertChunk; all three must change
// together. "offset" is quoted because it is an SQL keyword.
constexpr const char* kInsertChunk =
    "INSERT INTO transfer_chunk (transfer_id, kind, upload_id, \"offset\", bytes, sent, new_offset, started_at, "
    "duration_us, status, proto, concurrent, error) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";

}  // namespace

kms::Status InsertChunk(DB::Conn& conn, const Chunk& c) {
  sql::Stmt ins(TRY(conn.Prepare(kInsertChunk)));
  ins.Bind(1, c.transfer_id)
      .Bind(2, c.kind)
      .Bind(3, c.upload_id)
      .Bind(4, c.offset)
      .Bind(5, c.bytes)
      .Bind(6, c.sent)
      .Bind(7, c.new_offset)
      .Bind(8, sql::ColumnTime(c.started_at))
      .Bind(9, c.duration_us)
      .Bind(10, c.status)
      .Bind(11, c.proto)
      .Bind(12, c.concurrent)
      .Bind(13, c.error);
  return ins.Run();
}

void ChunkWriter::Start() {
  std::lock_guard lk(mu_);
  // A second Start does nothing, and after Stop the thread cannot be started again.
  if (thread_.joinable() || stopping_) return;
  thread_ = std::jthread([this] { run(); });
}

void ChunkWriter::Stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  // The lock is released before the join, since run needs it to wake up and see stopping_; joining
  // under it would deadlock.
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ChunkWriter::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
    // Records that come in the next moment join the same transaction.
    cv_.wait_for(lk, kWriteEvery, [&] { return stopping_ || queue_.size() >= kBatch; });
    if (stopping_) return;
    // WriteLocked locks mu_ itself, so it must be free here; Push can also go on queueing during
    // the write.
    lk.unlock();
    auto conn = db_.Acquire();
    // A failed write keeps the records queued for the next round; a closed
    // database ends the thread (Close writes the rest itself).
    if (conn) (void)WriteLocked(*conn);
    lk.lock();
    if (!conn) return;
  }
}

void ChunkWriter::Open(int64_t id) {
  std::lock_guard lk(mu_);
  open_.insert(id);
}

void ChunkWriter::Finished(int64_t id) {
  std::lock_guard lk(mu_);
  open_.erase(id);
}

bool ChunkWriter::IsOpen(int64_t id) const {
  std::lock_guard lk(mu_);
  return open_.contains(id);
}

kms::Status ChunkWriter::Push(Chunk c) {
  bool wake = false;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return Fail(Error("databáze je zavřená"));
    // A full queue drops the record but still returns OK; the loss shows only through TakeError.
    if (queue_.size() >= kMaxQueued) {
      keepErrorLocked(Error("statistiky požadavků nejde zapsat: fronta záznamů je plná"));
      return OK();
    }
    queue_.push_back(std::move(c));
    // Size 1 ends the first wait in run and kBatch cuts the timed one short; sizes between them
    // need no wake-up.
    wake = queue_.size() == 1 || queue_.size() == kBatch;
  }
  if (wake) cv_.notify_all();
  return OK();
}

bool ChunkWriter::Queued() const {
  std::lock_guard lk(mu_);
  return !queue_.empty();
}

std::vector<Chunk> ChunkWriter::Take() {
  std::lock_guard lk(mu_);
  std::vector<Chunk> out(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  return out;
}

void ChunkWriter::GiveBack(std::vector<Chunk> chunks) {
  if (chunks.empty()) return;
  std::lock_guard lk(mu_);
  // Returned records go in front of those pushed meanwhile, which keeps the order. kMaxQueued is
  // not applied here, so nothing is lost.
  queue_.insert(queue_.begin(), std::make_move_iterator(chunks.begin()), std::make_move_iterator(chunks.end()));
}

// Expects an open transaction, since autocommit being on is taken as a sign of a rollback. If the
// second of three rows is refused, the other two stay, its error is kept and the result is OK.
kms::Status ChunkWriter::Insert(DB::Conn& conn, const std::vector<Chunk>& chunks) {
  for (const Chunk& c : chunks) {
    auto r = InsertChunk(conn, c);
    if (r) continue;
    // A refused row (a constraint) undoes only its statement; an error that
    // rolled the whole transaction back (disk full, I/O) ends the batch.
    if (sqlite3_get_autocommit(conn.handle()) != 0) return r;
    std::lock_guard lk(mu_);
    keepErrorLocked(r.error());
  }
  return OK();
}

kms::Status ChunkWriter::WriteLocked(DB::Conn& conn) {
  std::vector<Chunk> chunks = Take();
  if (chunks.empty()) return OK();
  // The lambda confines the early returns of TRY and ends the life of tx before the records are
  // given back.
  auto written = [&]() -> kms::Status {
    sql::Tx tx(conn);
    TRY(tx.Begin());
    TRY(Insert(conn, chunks));
    return tx.Commit();
  }();
  if (!written) {
    GiveBack(std::move(chunks));
    return written;
  }
  // Refused rows count too, so a WaitWritten for the number of records taken does not hang on
  // them.
  Committed(chunks.size());
  return OK();
}

void ChunkWriter::Committed(size_t n) {
  if (n == 0) return;
  {
    std::lock_guard lk(mu_);
    written_n_ += static_cast<int64_t>(n);
  }
  written_.notify_all();
}

std::optional<Error> ChunkWriter::TakeError() {
  std::lock_guard lk(mu_);
  std::optional<Error> e = std::move(err_);
  // A moved-from optional still holds a value, so without the reset keepErrorLocked would never
  // store another error.
  err_.reset();
  return e;
}

int64_t ChunkWriter::Written() const {
  std::lock_guard lk(mu_);
  return written_n_;
}

void ChunkWriter::WaitWritten(int64_t n) const {
  std::unique_lock lk(mu_);
  written_.wait(lk, [&] { return written_n_ >= n; });
}

// Called with mu_ held. The first error stays until TakeError collects it; later ones are dropped.
void ChunkWriter::keepErrorLocked(Error e) {
  if (!err_) err_ = std::move(e);
}

}  // namespace kms::state
