// A queue store in a fresh database under a temporary folder.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "state/store.h"

namespace kms::syncer::testing {

struct TempStore {
  std::filesystem::path dir;
  std::shared_ptr<state::DB> db;
  std::unique_ptr<state::Store> store;

  TempStore() {
    dir = std::filesystem::temp_directory_path() / ("kms-manager-" + NewID());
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
    auto s = db->Queue("");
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
};

}  // namespace kms::syncer::testing
