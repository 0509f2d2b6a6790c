// Private helpers of package state over the SQLite C API: statement use with
// automatic reset, binding and reading of column values, column timestamps.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "state/store.h"
#include "state/text.h"

namespace kms::state::sql {

// The error of the last failed call on `db`, e.g. "no such table: x".
inline Error LastError(sqlite3* db, std::string_view op) {
  std::string msg = db ? sqlite3_errmsg(db) : "databáze je zavřená";
  if (op.empty()) return Error(std::move(msg));
  return Error(fmt::format("{}: {}", op, msg));
}

// Applies the schema steps this program knows to the database on `db`,
// after reading its version (PRAGMA user_version). A failed read, a failed
// step ("schéma <n>: <cause>") or a failed version write is returned.
kms::Status Migrate(sqlite3* db);

// A column timestamp: UTC RFC 3339 with "Z"; the zero time is NULL.
inline std::string ColumnTime(const Time& t) { return t.FormatUTC(); }

// One use of a prepared statement: binds by position (from 1), steps, reads
// columns (from 0), and resets the statement and its bindings when done, so a
// cached statement never keeps a read open.
class Stmt {
 public:
  explicit Stmt(sqlite3_stmt* s) : s_(s) {}
  ~Stmt() {
    if (s_) Reset();
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  void Reset() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }

  Stmt& Bind(int i, std::string_view v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Bind(int i, const std::string& v) { return Bind(i, std::string_view(v)); }
  Stmt& Bind(int i, const Text& v) { return Bind(i, v.view()); }
  Stmt& Bind(int i, const char* v) { return Bind(i, std::string_view(v)); }
  Stmt& Bind(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  Stmt& Bind(int i, int v) { return Bind(i, static_cast<int64_t>(v)); }
  Stmt& Bind(int i, bool v) { return Bind(i, static_cast<int64_t>(v ? 1 : 0)); }
  Stmt& Bind(int i, double v) {
    sqlite3_bind_double(s_, i, v);
    return *this;
  }
  // A column timestamp: NULL for the zero time.
  Stmt& Bind(int i, const Time& t) {
    if (t.IsZero()) {
      sqlite3_bind_null(s_, i);
      return *this;
    }
    return Bind(i, ColumnTime(t));
  }

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return sqlite3_step(s_); }
  // Runs a statement that returns no rows.
  kms::Status Run() {
    int rc = Step();
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return Fail(LastError(sqlite3_db_handle(s_), ""));
    return OK();
  }

  int64_t Int(int col) const { return sqlite3_column_int64(s_, col); }
  double Double(int col) const { return sqlite3_column_double(s_, col); }
  bool IsNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  std::string_view Text(int col) const {
    const unsigned char* p = sqlite3_column_text(s_, col);
    if (!p) return {};
    return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s_, col)));
  }
  // A column timestamp; NULL (or text that does not parse) reads as the zero time.
  Time TimeAt(int col) const {
    if (IsNull(col)) return Time();
    auto t = Time::Parse(Text(col));
    return t ? *t : Time();
  }

  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_;
};

// A transaction on a held connection: rolled back unless committed.
class Tx {
 public:
  explicit Tx(DB::Conn& c) : c_(c) {}
  ~Tx() {
    if (open_) sqlite3_exec(c_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  kms::Status Begin() {
    TRY(c_.Exec("BEGIN"));
    open_ = true;
    return OK();
  }
  kms::Status Commit() {
    auto r = c_.Exec("COMMIT");
    if (r) open_ = false;
    return r;
  }

 private:
  DB::Conn& c_;
  bool open_ = false;
};

}  // namespace kms::state::sql
