// The request records written behind the upload path (ChunkWriter): what the
// writer does by itself, what reads and closes write first, what a refused
// record costs, and what survives a process killed outright.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "state/chunk_writer.h"
#include "testutil.h"

extern char** environ;

namespace kms::state {
namespace {

using testing::DBTest;
using testing::NoError;
using testing::Peek;

Item fileItem(const std::string& path, int64_t size) {
  Item it;
  it.path = path;
  it.name = path.substr(path.rfind('/') + 1);
  it.size = size;
  it.mod_time = Time::Unix(1600000000);
  it.kind = "photo";
  return it;
}

Chunk patch(int64_t off, int64_t n) {
  return Chunk{.kind = "patch",
               .upload_id = "u",
               .offset = off,
               .bytes = n,
               .sent = n,
               .new_offset = off + n,
               .started_at = Time::Unix(1700000000),
               .duration_us = 100,
               .status = 204,
               .proto = "HTTP/1.1",
               .concurrent = 1};
}

class ChunkWriterTest : public DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    st_ = Queue("inst");
  }
  std::string add(const std::string& path) {
    EXPECT_TRUE(NoError(st_->Add(File(path))));
    return st_->List().back().id;
  }
  int64_t rows(int64_t tid) {
    return std::stoll(
        Peek(dbPath()).One("SELECT count(*) FROM transfer_chunk WHERE transfer_id = " + std::to_string(tid)));
  }
  std::unique_ptr<Store> st_;
};

TEST_F(ChunkWriterTest, TheWriterCommitsQueuedRecordsByItself) {
  auto tid = NoError(st_->BeginTransfer(add("/a.jpg")));
  const int64_t before = db_->chunks().Written();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(st_->AddChunk(tid, patch(i * 10, 10)).has_value());
  // No flush, read or close: the writer thread alone puts them in the table,
  // where another connection sees them.
  db_->chunks().WaitWritten(before + 3);
  EXPECT_EQ(rows(tid), 3);
  auto chunks = st_->Chunks(tid);
  ASSERT_TRUE(chunks.has_value());
  ASSERT_EQ(chunks->size(), 3u);
  EXPECT_EQ((*chunks)[2].offset, 20);  // in the order reported
}

TEST_F(ChunkWriterTest, ReadsFlushAndCloseWriteWhatIsQueued) {
  struct Case {
    const char* name;
    std::function<void(Store&, DB&, int64_t tid)> write;
  };
  const Case cases[] = {
      {"Chunks", [](Store& st, DB&, int64_t tid) { EXPECT_EQ(st.Chunks(tid).value().size(), 2u); }},
      {"Store::Flush", [](Store& st, DB&, int64_t) { EXPECT_TRUE(st.Flush().has_value()); }},
      {"DB::FlushStats", [](Store&, DB& db, int64_t) { EXPECT_TRUE(db.FlushStats().has_value()); }},
      {"DB::Close", [](Store&, DB& db, int64_t) { EXPECT_TRUE(db.Close().has_value()); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tid = NoError(st_->BeginTransfer(add("/f" + std::to_string(n++) + ".jpg")));
    {
      // With the connection held here the writer cannot take the records
      // first: the call under test finds them queued.
      auto conn = db_->Acquire();
      ASSERT_TRUE(conn.has_value());
      ASSERT_TRUE(st_->AddChunk(tid, patch(0, 5)).has_value());
      ASSERT_TRUE(st_->AddChunk(tid, patch(5, 5)).has_value());
      EXPECT_TRUE(db_->chunks().Queued());
    }
    c.write(*st_, *db_, tid);
    EXPECT_EQ(rows(tid), 2);
  }
  // After Close nothing more is taken.
  EXPECT_FALSE(st_->AddChunk(1, patch(0, 1)).has_value());
}

TEST_F(ChunkWriterTest, ARefusedRecordIsDroppedAndReportedTheOthersLand) {
  auto gone = NoError(st_->BeginTransfer(add("/gone.jpg")));
  auto kept = NoError(st_->BeginTransfer(add("/kept.jpg")));
  {
    auto conn = db_->Acquire();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(st_->AddChunk(gone, patch(0, 1)).has_value());
    ASSERT_TRUE(st_->AddChunk(kept, patch(0, 1)).has_value());
    // The first record's transfer disappears before the records are written.
    ASSERT_TRUE(conn->Exec(("DELETE FROM transfer WHERE id = " + std::to_string(gone)).c_str()).has_value());
  }
  auto flushed = db_->FlushStats();
  ASSERT_FALSE(flushed.has_value());
  EXPECT_NE(flushed.error().Text().find("FOREIGN KEY"), std::string::npos) << flushed.error().Text();
  EXPECT_TRUE(db_->FlushStats().has_value());  // reported once
  EXPECT_EQ(rows(gone), 0);
  EXPECT_EQ(rows(kept), 1);
  EXPECT_FALSE(db_->chunks().Queued());
}

TEST_F(ChunkWriterTest, TheFinishTotalsQueuedRecordsAndAFailedFinishKeepsThem) {
  auto id = add("/a.jpg");
  auto tid = NoError(st_->BeginTransfer(id));
  Peek peek(dbPath());
  peek.Exec("CREATE TRIGGER no_finish BEFORE UPDATE OF patches ON transfer BEGIN SELECT RAISE(ABORT, 'x'); END");
  {
    auto conn = db_->Acquire();
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(st_->AddChunk(tid, patch(0, 100)).has_value());
    ASSERT_TRUE(st_->AddChunk(tid, patch(100, 50)).has_value());
  }
  // The failed finish took the queued records into its transaction and
  // rolled them back with it: they go back to the queue, not lost, and the
  // next finish counts them.
  EXPECT_FALSE(st_->FinishTransfer(id, "done", "").ok());
  EXPECT_EQ(peek.One("SELECT status FROM transfer WHERE id = " + std::to_string(tid)), "running");
  peek.Exec("DROP TRIGGER no_finish");
  EXPECT_EQ(NoError(st_->FinishTransfer(id, "done", "")), tid);
  EXPECT_EQ(
      peek.One("SELECT status || ',' || patches || ',' || bytes_sent FROM transfer WHERE id = " + std::to_string(tid)),
      "done,2,150");
  EXPECT_EQ(rows(tid), 2);
}

// ---- a process killed outright ----

// What the child reports on fd 3: "flushed N" once the running transfer's
// first N records are committed, then "done I" after item I is finished and
// written, for I = 0, 1, ...
constexpr int kReportFD = 3;
constexpr int kFlushed = 5;
constexpr int kDoneBeforeKill = 20;
constexpr int kChunkBytes = 10;

void report(const std::string& line) {
  std::string l = line + "\n";
  if (::write(kReportFD, l.data(), l.size()) != static_cast<ssize_t>(l.size())) std::_Exit(3);
}

// The child's part of KilledProcessLosesOnlyTheLastRecords; does nothing in
// an ordinary run.
TEST(ChunkWriterKillChild, Run) {
  const char* path = std::getenv("KMS_CHUNK_KILL_DB");
  if (!path) GTEST_SKIP() << "the child of ChunkWriterKill.KilledProcessLosesOnlyTheLastRecords";
  auto db = OpenDB(path);
  ASSERT_TRUE(db.has_value());
  auto queue = (*db)->Queue("inst");
  ASSERT_TRUE(queue.has_value());
  auto& st = *queue;
  ASSERT_TRUE(NoError(st->Add(fileItem("/running.mp4", 1 << 30))));
  const std::string rid = st->List().back().id;
  const int64_t rt = NoError(st->BeginTransfer(rid));
  ASSERT_TRUE(st->Flush().has_value());  // the item points at its transfer on disk
  int64_t off = 0;
  for (int i = 0; i < kFlushed; ++i, off += kChunkBytes)
    ASSERT_TRUE(st->AddChunk(rt, patch(off, kChunkBytes)).has_value());
  ASSERT_TRUE((*db)->FlushStats().has_value());
  report("flushed " + std::to_string(kFlushed));
  // Small files go up one after another while the big one keeps sending;
  // the parent kills this process somewhere in this loop.
  for (int i = 0; i < 100000; ++i) {
    ASSERT_TRUE(NoError(st->Add(fileItem("/small-" + std::to_string(i) + ".jpg", 2 * kChunkBytes))));
    const std::string id = st->List().back().id;
    const int64_t t = NoError(st->BeginTransfer(id));
    ASSERT_TRUE(st->AddChunk(t, patch(0, kChunkBytes)).has_value());
    ASSERT_TRUE(st->AddChunk(t, patch(kChunkBytes, kChunkBytes)).has_value());
    ASSERT_TRUE(st->AddChunk(rt, patch(off, kChunkBytes)).has_value());
    off += kChunkBytes;
    ASSERT_TRUE(st->FinishTransfer(id, "done", "").ok());
    ASSERT_TRUE(st->Update(id, [](Item& it) { it.status = Status::Done; }).ok());
    report("done " + std::to_string(i));
  }
}

TEST(ChunkWriterKill, KilledProcessLosesOnlyTheLastRecords) {
  kms::testing::TempDir dir;
  const std::string path = dir.file("kamvio-sync.db");
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], kReportFD);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string filter = "--gtest_filter=ChunkWriterKillChild.Run";
  std::string self = "state_test";
  char* argv[] = {self.data(), filter.data(), nullptr};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("KMS_CHUNK_KILL_DB=" + path);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);

  // Read the child's reports up to the kill.
  FILE* in = ::fdopen(fds[0], "r");
  ASSERT_NE(in, nullptr);
  bool flushed = false;
  int done = -1;
  char line[128];
  while (done + 1 < kDoneBeforeKill && std::fgets(line, sizeof line, in)) {
    int n = 0;
    if (std::sscanf(line, "flushed %d", &n) == 1) flushed = n == kFlushed;
    if (std::sscanf(line, "done %d", &n) == 1) done = n;
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::fclose(in);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended by itself: " << status;
  ASSERT_TRUE(flushed);
  ASSERT_EQ(done + 1, kDoneBeforeKill);

  Peek peek(path);
  EXPECT_EQ(peek.One("PRAGMA integrity_check"), "ok");
  auto db = OpenDB(path);
  ASSERT_TRUE(db.has_value()) << db.error().Text();
  auto queue = (*db)->Queue("inst");
  ASSERT_TRUE(queue.has_value());
  auto& st = *queue;
  std::map<std::string, Item> byPath;
  for (auto& it : st->List()) byPath[it.path] = it;

  // Every item reported done is done on disk, and so is its transfer, with
  // the totals of both of its requests.
  for (int i = 0; i < kDoneBeforeKill; ++i) {
    SCOPED_TRACE(i);
    auto f = byPath.find("/small-" + std::to_string(i) + ".jpg");
    ASSERT_NE(f, byPath.end());
    EXPECT_EQ(f->second.status, Status::Done);
    auto ts = st->Transfers(f->second.id).value();
    ASSERT_EQ(ts.size(), 1u);
    EXPECT_EQ(ts[0].status, "done");
    EXPECT_EQ(ts[0].patches, 2);
    EXPECT_EQ(ts[0].bytes_sent, 2 * kChunkBytes);
  }
  // Whatever the kill interrupted: no finished transfer misses a request.
  EXPECT_EQ(peek.One("SELECT count(*) FROM transfer t WHERE status = 'done' AND patches <> "
                     "(SELECT count(*) FROM transfer_chunk c WHERE c.transfer_id = t.id)"),
            "0");

  // The big file's transfer is still open; of its records only a tail may
  // be missing: the committed ones are there, and no gap.
  const Item& big = byPath.at("/running.mp4");
  ASSERT_NE(big.transfer_id, 0);
  EXPECT_EQ(st->Transfers(big.id).value().at(0).status, "running");
  auto chunks = st->Chunks(big.transfer_id).value();
  ASSERT_GE(chunks.size(), static_cast<size_t>(kFlushed));
  for (size_t k = 0; k < chunks.size(); ++k) EXPECT_EQ(chunks[k].offset, static_cast<int64_t>(k) * kChunkBytes) << k;
}

}  // namespace
}  // namespace kms::state
