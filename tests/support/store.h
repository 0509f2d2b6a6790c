// A queue store in a fresh database under a temporary folder, optionally on a
// given clock and for a given instance.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "base/time.h"
#include "state/store.h"

namespace kms::testing {

struct TempStore {
  std::filesystem::path dir;
  std::shared_ptr<state::DB> db;
  std::unique_ptr<state::Store> store;

  explicit TempStore(std::string instance = "", const Clock* clock = nullptr)
      : instance_(std::move(instance)), clock_(clock) {
    dir = std::filesystem::temp_directory_path() / ("kms-store-" + NewID());
    std::filesystem::create_directories(dir);
    Open();
  }
  ~TempStore() {
    store.reset();
    if (db) (void)db->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  TempStore(const TempStore&) = delete;
  TempStore& operator=(const TempStore&) = delete;

  // Opens (or reopens) the database and loads the queue from it.
  void Open() {
    store.reset();
    if (db) (void)db->Close();
    auto d = state::OpenDB((dir / "kamvio-sync.db").string());
    ASSERT_TRUE(d) << d.error().Text();
    db = *d;
    if (clock_) db->SetClock(*clock_);
    auto s = db->Queue(instance_);
    ASSERT_TRUE(s) << s.error().Text();
    store = std::move(*s);
  }
  // A new, empty database.
  void Reset() {
    store.reset();
    if (db) (void)db->Close();
    db.reset();
    std::filesystem::remove(dir / "kamvio-sync.db");
    std::filesystem::remove(dir / "kamvio-sync.db-wal");
    std::filesystem::remove(dir / "kamvio-sync.db-shm");
    Open();
  }

 private:
  std::string instance_;
  const Clock* clock_;
};

}  // namespace kms::testing
