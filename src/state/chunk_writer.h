// ChunkWriter writes the request records of uploads (table transfer_chunk)
// behind the upload path. An upload reports every tus request; with a
// commit per request on the upload's thread, every upload waited for the
// database (and for any other statement holding the connection). Now
// Store::AddChunk only queues the record, and one writer thread commits what
// is queued in one transaction, at the latest kWriteEvery after the first
// record came (sooner once kBatch records wait).
//
// What reads or totals the records writes the queue first: a transfer's
// finish (in its own transaction, so the totals cover every request made),
// Store::Chunks, Store::Flush, DB::FlushStats and DB::Close. A process
// killed outright loses at most the records of the last kWriteEvery; item
// rows and finished transfer rows are written as before and never wait here.
//
// Records of a transfer that was not opened through this database (there is
// none in the engine) are not queued; Store::AddChunk writes them at once, so
// that a request of an unknown transfer is still refused to its caller.
//
// Locks: mu_ guards the queue, the set of open transfers, the kept error and
// the counters. It is taken alone or inside the connection's lock
// (DB::Conn), never the other way round, and no statement runs under it. The
// writer thread takes the connection through DB::Acquire like any writer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "state/store.h"

namespace kms::state {

class ChunkWriter {
 public:
  static constexpr std::chrono::milliseconds kWriteEvery{100};
  static constexpr size_t kBatch = 512;
  // Beyond this many unwritten records (the database refuses every write)
  // new ones are dropped, with an error kept for FlushStats.
  static constexpr size_t kMaxQueued = 100000;

  explicit ChunkWriter(DB& db) : db_(db) {}
  ~ChunkWriter() { Stop(); }
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;

  // Starts the writer thread.
  void Start();
  // Ends the writer thread (it writes nothing more) and refuses new records;
  // what is queued stays for WriteLocked. Idempotent.
  void Stop();

  // Transfers whose records are queued: opened or refreshed through this
  // database and not yet finished.
  void Open(int64_t transfer_id);
  void Finished(int64_t transfer_id);
  bool IsOpen(int64_t transfer_id) const;

  // Queues one record (c.transfer_id set). Fails once stopped.
  kms::Status Push(Chunk c);
  // Whether records wait to be written.
  bool Queued() const;

  // Takes the queued records for writing in a transaction of the caller on
  // the held connection; GiveBack returns them to the head of the queue when
  // that transaction did not commit.
  std::vector<Chunk> Take();
  void GiveBack(std::vector<Chunk> chunks);
  // Inserts the records in the transaction open on `conn`. A record that
  // cannot be written (its transfer row is gone) is dropped and its error
  // kept; the error of a failure that ended the transaction is returned.
  kms::Status Insert(DB::Conn& conn, const std::vector<Chunk>& chunks);
  // Writes every queued record in one transaction on the held connection;
  // on failure they stay queued.
  kms::Status WriteLocked(DB::Conn& conn);

  // Counts records that a caller's own transaction committed (after Take).
  void Committed(size_t n);

  // The first error of a dropped record since the last call.
  std::optional<Error> TakeError();

  // Records taken care of so far (written, or dropped as refused);
  // WaitWritten blocks until at least n are.
  int64_t Written() const;
  void WaitWritten(int64_t n) const;

 private:
  void run();
  void keepErrorLocked(Error e);

  DB& db_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;       // the writer: records came, or stop
  mutable std::condition_variable written_;  // WaitWritten: records were committed
  std::deque<Chunk> queue_;
  std::unordered_set<int64_t> open_;
  std::optional<Error> err_;
  int64_t written_n_ = 0;
  bool stopping_ = false;
  std::jthread thread_;
};

// Inserts one request record on the held connection (chunk.transfer_id is
// its transfer).
kms::Status InsertChunk(DB::Conn& conn, const Chunk& chunk);

}  // namespace kms::state
