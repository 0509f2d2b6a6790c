// Checkpoints of the write-ahead log on their own thread and connection.
#include <gtest/gtest.h>

#include <filesystem>

#include "state/checkpointer.h"
#include "testutil.h"

namespace kms::state {
namespace {

using testing::DBTest;

using CheckpointTest = DBTest;

// A commit past kPages pages hands the checkpoint to the thread, which
// copies the log into the file; closing still folds the log in and removes it.
TEST_F(CheckpointTest, TheThreadCopiesTheLogAndCloseRemovesIt) {
  Checkpointer* ckpt = db_->checkpointer();
  ASSERT_NE(ckpt, nullptr);
  namespace fs = std::filesystem;
  const auto before = fs::file_size(dbPath());
  {
    auto conn = db_->Acquire();
    ASSERT_TRUE(conn.has_value());
    // About 1,500 pages of 4 KiB in one transaction.
    ASSERT_TRUE(conn->Exec("CREATE TABLE filler (x BLOB)").has_value());
    ASSERT_TRUE(conn->Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
                           "INSERT INTO filler SELECT randomblob(3500) FROM n")
                    .has_value());
  }
  ckpt->WaitDone(1);
  // The pages are in the database file now, not only in the log.
  EXPECT_GT(fs::file_size(dbPath()), before + (4u << 20));
  EXPECT_TRUE(fs::exists(dbPath() + "-wal"));
  ASSERT_TRUE(db_->Close().has_value());
  EXPECT_FALSE(fs::exists(dbPath() + "-wal"));
}

}  // namespace
}  // namespace kms::state
