// Shared fixtures of the state tests: a temporary directory, a database in
// it with a fake clock, and a second SQLite connection for looking at rows.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/outcome.h"
#include "base/time.h"
#include "state/store.h"
#include "support/testing.h"

namespace kms::state::testing {

using kms::testing::TempDir;

// The value of an outcome that must come without an error.
template <class T>
T NoError(Outcome<T> o) {
  EXPECT_TRUE(o.ok()) << o.error->Text();
  return std::move(o.value);
}

// A raw connection to the same file, for reading and tampering with rows.
class Peek {
 public:
  explicit Peek(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open");
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Peek() { sqlite3_close(db_); }

  void Exec(const std::string& sql) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
    std::string m = msg ? msg : "";
    sqlite3_free(msg);
    ASSERT_EQ(rc, SQLITE_OK) << sql << ": " << m;
  }

  // Every row of a query, each column as text (NULL as nullopt).
  std::vector<std::vector<std::optional<std::string>>> Rows(const std::string& sql) {
    std::vector<std::vector<std::optional<std::string>>> out;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(s) == SQLITE_ROW) {
      std::vector<std::optional<std::string>> row;
      for (int i = 0; i < sqlite3_column_count(s); ++i) {
        if (sqlite3_column_type(s, i) == SQLITE_NULL) {
          row.emplace_back(std::nullopt);
        } else {
          row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, i)));
        }
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(s);
    return out;
  }

  // The single text value of a one-row, one-column query ("" when no row, "NULL" for NULL).
  std::string One(const std::string& sql) {
    auto rows = Rows(sql);
    if (rows.empty() || rows[0].empty()) return "";
    return rows[0][0].value_or("NULL");
  }

 private:
  sqlite3* db_ = nullptr;
};

// A database in a temporary directory whose clock is a FakeClock.
class DBTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = Open(); }

  std::shared_ptr<DB> Open() {
    auto db = OpenDB(dbPath());
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().Text());
    if (!db) return nullptr;
    (*db)->SetClock(clock_);
    return *db;
  }

  std::unique_ptr<Store> Queue(const std::string& instance = "") {
    auto st = db_->Queue(instance);
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Text());
    return st ? std::move(*st) : nullptr;
  }

  // Drops the database and opens it again (a restart).
  void Reopen() {
    db_->Close();
    db_.reset();
    db_ = Open();
  }

  std::string dbPath() const { return dir_.file("data/kamvio-sync.db"); }

  static Item File(const std::string& path, int64_t size = 100, Time mtime = Time::Unix(1600000000)) {
    Item it;
    it.path = path;
    it.name = std::filesystem::path(path).filename().string();
    it.size = size;
    it.mod_time = mtime;
    it.kind = "photo";
    it.content_type = "image/jpeg";
    return it;
  }

  TempDir dir_;
  FakeClock clock_{Time::Unix(1700000000, 0, 2 * 3600)};
  std::shared_ptr<DB> db_;
};

}  // namespace kms::state::testing
