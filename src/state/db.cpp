#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/file.h"
#include "state/checkpointer.h"
#include "state/chunk_writer.h"
#include "state/sqlite_util.h"
#include "state/store.h"

namespace kms::state {

namespace {

// Schema step 1: the queue, the transfers and their requests.
constexpr const char* kSchemaStep1 = R"sql(
CREATE TABLE queue_item (
  id          TEXT PRIMARY KEY,
  instance_id TEXT NOT NULL,
  seq         INTEGER NOT NULL,
  status      TEXT NOT NULL,
  path        TEXT NOT NULL,
  size        INTEGER NOT NULL,
  sha256      TEXT NOT NULL DEFAULT '',
  updated_at  TEXT NOT NULL,
  data        TEXT NOT NULL
);
CREATE INDEX queue_item_instance ON queue_item (instance_id, seq);

CREATE TABLE transfer (
  id                INTEGER PRIMARY KEY AUTOINCREMENT,
  instance_id       TEXT NOT NULL,
  item_id           TEXT NOT NULL,
  status            TEXT NOT NULL,
  file_path         TEXT NOT NULL,
  file_name         TEXT NOT NULL,
  file_size         INTEGER NOT NULL,
  sha256            TEXT NOT NULL DEFAULT '',
  kind              TEXT NOT NULL DEFAULT '',
  content_type      TEXT NOT NULL DEFAULT '',
  project_id        TEXT NOT NULL DEFAULT '',
  collection_id     TEXT NOT NULL DEFAULT '',
  supplier          INTEGER NOT NULL DEFAULT 0,
  target            TEXT NOT NULL DEFAULT '',
  upload_id         TEXT NOT NULL DEFAULT '',
  upload_creates    INTEGER NOT NULL DEFAULT 0,
  chunk_size        INTEGER NOT NULL DEFAULT 0,
  error             TEXT NOT NULL DEFAULT '',
  queued_at         TEXT,
  hash_started_at   TEXT,
  hash_ended_at     TEXT,
  hash_ms           INTEGER NOT NULL DEFAULT 0,
  upload_started_at TEXT,
  upload_ended_at   TEXT,
  upload_ms         INTEGER NOT NULL DEFAULT 0,
  wall_ms           INTEGER NOT NULL DEFAULT 0,
  stops             INTEGER NOT NULL DEFAULT 0,
  expirations       INTEGER NOT NULL DEFAULT 0,
  patches           INTEGER NOT NULL DEFAULT 0,
  patch_errors      INTEGER NOT NULL DEFAULT 0,
  heads             INTEGER NOT NULL DEFAULT 0,
  bytes_sent        INTEGER NOT NULL DEFAULT 0,
  bytes_confirmed   INTEGER NOT NULL DEFAULT 0,
  send_us           INTEGER NOT NULL DEFAULT 0,
  avg_bps           REAL NOT NULL DEFAULT 0,
  peak_bps          REAL NOT NULL DEFAULT 0,
  concurrent_max    INTEGER NOT NULL DEFAULT 0,
  concurrent_avg    REAL NOT NULL DEFAULT 0,
  http_proto        TEXT NOT NULL DEFAULT '',
  run               TEXT NOT NULL DEFAULT '{}',
  events            TEXT NOT NULL DEFAULT '[]',
  created_at        TEXT NOT NULL,
  updated_at        TEXT NOT NULL,
  synced_at         TEXT
);
CREATE INDEX transfer_item ON transfer (item_id);
CREATE INDEX transfer_unsynced ON transfer (instance_id, synced_at, status);

CREATE TABLE transfer_chunk (
  id          INTEGER PRIMARY KEY AUTOINCREMENT,
  transfer_id INTEGER NOT NULL REFERENCES transfer (id) ON DELETE CASCADE,
  kind        TEXT NOT NULL,
  upload_id   TEXT NOT NULL DEFAULT '',
  "offset"    INTEGER NOT NULL,
  bytes       INTEGER NOT NULL DEFAULT 0,
  sent        INTEGER NOT NULL DEFAULT 0,
  new_offset  INTEGER NOT NULL DEFAULT 0,
  started_at  TEXT NOT NULL,
  duration_us INTEGER NOT NULL,
  status      INTEGER NOT NULL DEFAULT 0,
  proto       TEXT NOT NULL DEFAULT '',
  concurrent  INTEGER NOT NULL DEFAULT 0,
  error       TEXT NOT NULL DEFAULT ''
);
CREATE INDEX transfer_chunk_transfer ON transfer_chunk (transfer_id, id);
)sql";

constexpr const char* kSchemaSteps[] = {kSchemaStep1};
static_assert(std::size(kSchemaSteps) == kSchemaVersion);

// The settings every connection runs with.
constexpr const char* kPragmas[] = {
    "PRAGMA busy_timeout = 5000",
    "PRAGMA journal_mode = WAL",
    "PRAGMA synchronous = NORMAL",
    "PRAGMA foreign_keys = 1",
    // 8 MiB of page cache instead of SQLite's 2 MiB: a write of 2000 new
    // items changes about 4 MB of pages (the rows, and the leaves of the
    // index of random ids all over), which spilled into the log before the
    // commit and were read back from it. An intake of 100,000 files makes a
    // sixth fewer page writes and half the page reads (pwrite 167k -> 140k,
    // pread 88k -> 46k) and takes 10-13 % less time (bench/queue); the
    // loaded queue's peak memory went from 78 to 85 MB.
    "PRAGMA cache_size = -8192",
};

kms::Status execRaw(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return OK();
  std::string text = msg ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  return Fail(Error(std::move(text)));
}

}  // namespace

// ---- DB::Conn ----

Result<sqlite3_stmt*> DB::Conn::Prepare(const char* sql) {
  auto& cache = db_->stmts_;
  if (auto it = cache.find(sql); it != cache.end()) {
    sqlite3_reset(it->second);
    sqlite3_clear_bindings(it->second);
    return it->second;
  }
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v3(db_->sql_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    return Fail(sql::LastError(db_->sql_, ""));
  }
  cache.emplace(sql, s);
  return s;
}

kms::Status DB::Conn::Exec(const char* sql) { return execRaw(db_->sql_, sql); }

Error DB::Conn::LastError(std::string_view op) const { return sql::LastError(db_->sql_, op); }

Result<DB::Conn> DB::Acquire() {
  Conn c(this);
  if (closed_ || !sql_) return Fail(Error("databáze je zavřená"));
  return c;
}

// ---- opening and closing ----

Result<std::shared_ptr<DB>> OpenDB(const std::string& path) {
  std::filesystem::path p(path);
  if (p.has_parent_path()) TRY(MkdirAll(p.parent_path().string(), 0700));
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(PathError("open", path, errno));
  ::close(fd);

  std::shared_ptr<DB> db(new DB());
  db->path_ = path;
  db->chunks_ = std::make_unique<ChunkWriter>(*db);
  // One connection serves the whole process; DB::Conn serialises its use, so
  // SQLite's own per-connection mutex is not needed.
  int rc = sqlite3_open_v2(path.c_str(), &db->sql_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error err = sql::LastError(db->sql_, "");
    sqlite3_close(db->sql_);
    db->sql_ = nullptr;
    return Fail(err);
  }
  for (const char* pragma : kPragmas) {
    auto r = execRaw(db->sql_, pragma);
    if (!r) {
      db->Close();
      return Fail(r.error());
    }
  }
  if (auto r = db->migrate(); !r) {
    db->Close();
    return Fail(Errorf("databáze {}: {}", path, r.error()));
  }
  // Without a connection of its own for checkpoints, SQLite checkpoints
  // inside the commits as it always does.
  if (auto ckpt = Checkpointer::Start(path, db->sql_)) db->ckpt_ = std::move(*ckpt);
  db->chunks_->Start();
  return db;
}

kms::Status DB::migrate() { return sql::Migrate(sql_); }

kms::Status sql::Migrate(sqlite3* db) {
  int64_t version = 0;
  {
    // A failed read must not pass for version 0: step 1 would then run on an
    // existing database and report "table queue_item already exists"
    // instead of the cause (a lock held elsewhere, a damaged file).
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &s, nullptr) != SQLITE_OK) {
      Error err = sql::LastError(db, "");
      sqlite3_finalize(s);
      return Fail(err);
    }
    const int rc = sqlite3_step(s);
    if (rc != SQLITE_ROW) {
      Error err = sql::LastError(db, "");
      sqlite3_finalize(s);
      return Fail(err);
    }
    version = sqlite3_column_int64(s, 0);
    sqlite3_finalize(s);
  }
  while (version < kSchemaVersion) {
    TRY(execRaw(db, "BEGIN"));
    if (auto r = execRaw(db, kSchemaSteps[version]); !r) {
      execRaw(db, "ROLLBACK");
      return Fail(Errorf("schéma {}: {}", version + 1, r.error()));
    }
    std::string setVersion = fmt::format("PRAGMA user_version = {}", version + 1);
    if (auto r = execRaw(db, setVersion.c_str()); !r) {
      execRaw(db, "ROLLBACK");
      return r;
    }
    if (auto r = execRaw(db, "COMMIT"); !r) {
      execRaw(db, "ROLLBACK");
      return r;
    }
    ++version;
  }
  return OK();
}

kms::Status DB::FlushStats() {
  auto conn = TRY(Acquire());
  TRY(chunks_->WriteLocked(conn));
  if (auto e = chunks_->TakeError()) return Fail(*e);
  return OK();
}

kms::Status DB::Close() {
  std::lock_guard closing(mu_);
  if (closed_) return OK();
  // The writer stops taking records; what it has not written yet is written
  // here, before the handle goes.
  chunks_->Stop();
  kms::Status pending = OK();
  if (sql_) pending = FlushStats();
  std::lock_guard conn(conn_mu_);
  closed_ = true;
  // Before the handle goes: no commit can call the hook any more, and the
  // checkpoint connection closes first, so that the last one to close (this
  // one) folds the log into the file as before.
  if (ckpt_) ckpt_->Stop();
  for (auto& [sql, s] : stmts_) sqlite3_finalize(s);
  stmts_.clear();
  if (!sql_) return OK();
  int rc = sqlite3_close(sql_);
  Error err = rc == SQLITE_OK ? Error("") : sql::LastError(sql_, "");
  if (rc != SQLITE_OK) {
    // A statement outside the cache is still open; let SQLite finish closing
    // once it is finalised instead of leaking the handle.
    sqlite3_close_v2(sql_);
  }
  sql_ = nullptr;
  if (rc != SQLITE_OK) return Fail(err);
  return pending;
}

DB::~DB() { Close(); }

}  // namespace kms::state
