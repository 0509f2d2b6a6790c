// Checkpointer copies the write-ahead log into the database file on a thread
// and a connection of its own.
//
// SQLite's automatic checkpoint runs inside the commit that takes the log
// past 1000 pages, on the committing connection: it copies about 4 MB and
// waits for the disk (fsync). All statements of the process share one
// connection (DB::Conn), so everything waiting for it waited for the disk
// too: uploads of small files stood still for 0.3 to 0.7 s at a time, about
// a quarter of the run of bench/upload with SCALE=8 on a busy disk. Here a
// commit only reports the log's size (sqlite3_wal_hook, which replaces the
// automatic checkpoint); past kPages the thread runs a PASSIVE checkpoint,
// which blocks neither the readers nor the writers of the main connection.
// What a crash or a kill can lose does not change: commits never waited for
// the disk (synchronous = NORMAL), and the log is checkpointed the same way.
//
// Locks: mu_ guards the request flag and the counter; the hook takes it
// inside the main connection's commit (DB::Conn held), the thread alone.
// No SQLite call runs under it.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"

namespace kms::state {

class Checkpointer {
 public:
  // The log size, in pages, that asks for a checkpoint (SQLite's own).
  static constexpr int kPages = 1000;

  // Opens the checkpoint connection to the database at `path`, hooks the
  // commits of `main` and starts the thread.
  static Result<std::unique_ptr<Checkpointer>> Start(const std::string& path, sqlite3* main);
  ~Checkpointer() { Stop(); }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Unhooks `main` (to be called with its connection held, as no commit may
  // run meanwhile), ends the thread and closes the checkpoint connection.
  // Idempotent.
  void Stop();

  // Checkpoints run so far; WaitDone blocks until at least n have.
  int64_t Done() const;
  void WaitDone(int64_t n) const;

 private:
  Checkpointer(sqlite3* own, sqlite3* main) : own_(own), main_(main) {}
  static int onCommit(void* self, sqlite3* db, const char* name, int pages);
  void run();

  sqlite3* own_;
  sqlite3* main_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool due_ = false;
  bool stopping_ = false;
  int64_t done_ = 0;
  std::jthread thread_;
};

}  // namespace kms::state
