#include "state/checkpointer.h"

#include "state/sqlite_util.h"

namespace kms::state {

Result<std::unique_ptr<Checkpointer>> Checkpointer::Start(const std::string& path, sqlite3* main) {
  sqlite3* own = nullptr;
  if (sqlite3_open_v2(path.c_str(), &own, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    Error err = sql::LastError(own, "");
    sqlite3_close(own);
    return Fail(err);
  }
  // A connection finds the log only once it reads the database; until then
  // a checkpoint through it does nothing.
  if (sqlite3_exec(own, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK) {
    Error err = sql::LastError(own, "");
    sqlite3_close(own);
    return Fail(err);
  }
  std::unique_ptr<Checkpointer> c(new Checkpointer(own, main));
  sqlite3_wal_hook(main, &Checkpointer::onCommit, c.get());
  c->thread_ = std::jthread([p = c.get()] { p->run(); });
  return c;
}

int Checkpointer::onCommit(void* self, sqlite3*, const char*, int pages) {
  if (pages < kPages) return SQLITE_OK;
  auto* c = static_cast<Checkpointer*>(self);
  {
    std::lock_guard lk(c->mu_);
    c->due_ = true;
  }
  c->cv_.notify_all();
  return SQLITE_OK;
}

void Checkpointer::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stopping_ || due_; });
    if (stopping_) return;
    due_ = false;
    lk.unlock();
    // A checkpoint that cannot finish now (a reader still needs old pages)
    // is asked for again by the next commit, the log being no shorter.
    (void)sqlite3_wal_checkpoint_v2(own_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    lk.lock();
    ++done_;
    cv_.notify_all();
  }
}

void Checkpointer::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  sqlite3_wal_hook(main_, nullptr, nullptr);
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  sqlite3_close(own_);
  own_ = nullptr;
}

int64_t Checkpointer::Done() const {
  std::lock_guard lk(mu_);
  return done_;
}

void Checkpointer::WaitDone(int64_t n) const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return done_ >= n || stopping_; });
}

}  // namespace kms::state
