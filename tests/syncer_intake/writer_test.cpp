// Intake with the writes on a thread of their own while the walk goes on:
// whatever the walk has reached when a batch is written or fails, the rows,
// their order, the counts and the error are those of adding the files one by
// one in walk order, stopping at the first error.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "../state/testutil.h"
#include "syncer/intake.h"

namespace kms::syncer {
namespace {

namespace fs = std::filesystem;

// The walk's clock: counts its reads (one per supported file met) and
// always gives the same instant, so that batches are cut by size alone.
class CountingClock : public Clock {
 public:
  Time Now() const override {
    {
      std::lock_guard lock(mu_);
      ++reads_;
    }
    cv_.notify_all();
    return Time::Unix(1700000000);
  }

  // Waits until the walk has met `n` supported files; false if it does not
  // get there (a walk that waits for the write in progress never does).
  bool WaitFor(int n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return reads_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int reads_ = 0;
};

// intake_gate(): called by the trigger that fails a write; holds the write
// until the walk has met `until` supported files.
struct Gate {
  const CountingClock* clock = nullptr;
  int until = 0;
  bool walkWasAhead = true;
  int calls = 0;
};

void gateFunction(sqlite3_context* ctx, int, sqlite3_value**) {
  auto* g = static_cast<Gate*>(sqlite3_user_data(ctx));
  if (g->calls++ == 0) g->walkWasAhead = g->clock->WaitFor(g->until);
  sqlite3_result_null(ctx);
}

constexpr int kFiles = 600;    // in walk order, every 7th unsupported
constexpr size_t kBatch = 30;  // supported files a batch holds

class IntakeWriterTest : public state::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    st_ = Queue("inst");
    root_ = dir_.file("drop");
    for (int i = 0; i < kFiles; ++i) {
      char rel[64];
      std::snprintf(rel, sizeof rel, "d%02d/f%04d.%s", i / 100, i, i % 7 == 3 ? "txt" : "jpg");
      const std::string p = root_ + "/" + rel;
      if (i % 100 == 0) fs::create_directories(fs::path(p).parent_path());
      std::ofstream(p, std::ios::binary) << "file " << i;
      files_.push_back(p);
    }
    // A reference database: the same files added one call per file.
    auto ref = state::OpenDB(dir_.file("ref/kamvio-sync.db"));
    ASSERT_TRUE(ref);
    refDB_ = *ref;
    refDB_->SetClock(clock_);
    auto rs = refDB_->Queue("inst");
    ASSERT_TRUE(rs);
    ref_ = std::move(*rs);
  }

  static bool supported(const std::string& p) { return p.ends_with(".jpg"); }

  // Queues some files in both stores beforehand: they come back as duplicates.
  void preAdd(int every) {
    for (int i = 0; i < kFiles; i += every) {
      if (!supported(files_[i])) continue;
      ASSERT_TRUE(AddPathsTo(*st_, {files_[i]}, dest_).ok());
      ASSERT_TRUE(AddPathsTo(*ref_, {files_[i]}, dest_).ok());
    }
  }

  // The one-by-one reference: each of the first `n` files of the walk added
  // with a call of its own.
  AddResult addOneByOne(size_t n) {
    AddResult sum;
    for (size_t i = 0; i < n; ++i) {
      auto r = AddPathsTo(*ref_, {files_[i]}, dest_);
      EXPECT_TRUE(r.ok()) << r.error->Text();
      sum.added += r.value.added;
      sum.duplicates += r.value.duplicates;
      sum.unsupported += r.value.unsupported;
    }
    return sum;
  }

  // The walk position (an index into files_) of the file that ends the
  // batch holding files_[at], and of the last file: batches hold kBatch
  // supported files, duplicates included.
  size_t batchEnd(size_t at) const {
    int inBatch = 0;
    size_t last = 0;
    for (size_t i = 0; i < files_.size(); ++i) {
      if (!supported(files_[i])) continue;
      last = i;
      if (++inBatch == static_cast<int>(kBatch)) {
        if (i >= at) return i;
        inBatch = 0;
      }
    }
    return last;
  }

  // The supported files among the first n.
  int supportedBefore(size_t n) const {
    return static_cast<int>(std::count_if(files_.begin(), files_.begin() + static_cast<long>(n), supported));
  }

  // The rows of a database without the item ids (new ones are random).
  static std::vector<std::vector<std::optional<std::string>>> rows(const std::string& path) {
    state::testing::Peek peek(path);
    return peek.Rows(
        "SELECT seq, path, size, status, sha256, updated_at, replace(data, id, '') FROM queue_item ORDER BY seq");
  }

  static std::vector<std::string> paths(state::Store& st) {
    std::vector<std::string> out;
    for (const auto& it : st.List()) out.push_back(it.path);
    return out;
  }

  // Makes the write of `path`'s row fail with "disk full", after holding
  // that write until the walk has met `walkedUntil` supported files.
  void failWriteOf(const std::string& path, int walkedUntil) {
    gate_.clock = &walkClock_;
    gate_.until = walkedUntil;
    {
      auto conn = db_->Acquire();
      ASSERT_TRUE(conn);
      ASSERT_EQ(sqlite3_create_function(conn->handle(), "intake_gate", 0, SQLITE_UTF8, &gate_, gateFunction, nullptr,
                                        nullptr),
                SQLITE_OK);
    }
    state::testing::Peek peek(dbPath());
    peek.Exec("CREATE TRIGGER fail_one BEFORE INSERT ON queue_item WHEN NEW.path = '" + path +
              "' BEGIN SELECT intake_gate(); SELECT RAISE(ABORT, 'disk full'); END");
  }

  IntakeOptions options() const {
    return IntakeOptions{.batch_items = kBatch, .batch_time = std::chrono::hours(1), .clock = &walkClock_};
  }

  std::unique_ptr<state::Store> st_;
  std::shared_ptr<state::DB> refDB_;
  std::unique_ptr<state::Store> ref_;
  std::string root_;
  std::vector<std::string> files_;
  CountingClock walkClock_;
  Gate gate_;
  const state::Dest dest_{"proj", "coll", "Zakázka", false};
};

TEST_F(IntakeWriterTest, RowsOrderAndCountsAreThoseOfAddingOneByOne) {
  preAdd(11);
  const int64_t saves = st_->Saves();
  auto r = AddPathsTo(*st_, {root_}, dest_, options());
  ASSERT_TRUE(r.ok()) << r.error->Text();
  const AddResult want = addOneByOne(files_.size());
  EXPECT_EQ(r.value, want);
  EXPECT_GT(want.duplicates, 0);
  EXPECT_GT(want.unsupported, 0);
  // One transaction per batch of kBatch supported files (the last one short).
  const int batches = (supportedBefore(files_.size()) + static_cast<int>(kBatch) - 1) / static_cast<int>(kBatch);
  EXPECT_EQ(st_->Saves(), saves + batches);
  EXPECT_EQ(paths(*st_), paths(*ref_));
  EXPECT_EQ(rows(dbPath()), rows(refDB_->Path()));
}

// A write that fails while the walk is ahead of it: the files up to the one
// whose row failed are queued (that one in memory only), nothing after it,
// and only the unsupported files met before its batch was cut count.
struct FailCase {
  const char* name;
  size_t failAt;          // the first new supported file from here on cannot be written
  bool startOfBatch;      // rather the first new one of the next batch
  bool missingPathAfter;  // a path that cannot be read follows the folder
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class IntakeWriteFailureTest : public IntakeWriterTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(IntakeWriteFailureTest, StopsTheIntakeWhereTheSerialIntakeStops) {
  const FailCase& c = GetParam();
  constexpr int kEvery = 13;
  preAdd(kEvery);
  auto fresh = [&](size_t i) {
    while (!supported(files_[i]) || i % kEvery == 0) ++i;
    return i;
  };
  size_t failAt = fresh(c.failAt);
  if (c.startOfBatch) failAt = fresh(batchEnd(failAt) + 1);

  // The write is held until the walk has cut the batch after the failing
  // one and met every file of the batch after that (or reached the end of
  // the tree): it cannot get further before the failed write stops it.
  const size_t end = batchEnd(batchEnd(batchEnd(failAt) + 1) + 1);
  failWriteOf(files_[failAt], supportedBefore(end + 1));

  std::vector<std::string> args{root_};
  if (c.missingPathAfter) args.push_back(root_ + "/missing.jpg");
  auto r = AddPathsTo(*st_, args, dest_, options());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error->Text().find("disk full"), std::string::npos) << r.error->Text();
  EXPECT_TRUE(gate_.walkWasAhead) << "the walk waited for the write in progress";

  AddResult want = addOneByOne(failAt + 1);
  // The serial intake stopped when the failing batch was cut.
  const size_t cut = batchEnd(failAt);
  want.unsupported = static_cast<int>(cut + 1) - supportedBefore(cut + 1);
  EXPECT_EQ(r.value, want);
  // The file whose row failed is queued in memory and its row comes with
  // the next flush; nothing after it is queued.
  EXPECT_EQ(paths(*st_), paths(*ref_));
  EXPECT_EQ(st_->List().back().path, files_[failAt]);
  auto ref = rows(refDB_->Path());
  ASSERT_FALSE(ref.empty());
  const auto all = ref;
  ref.pop_back();
  EXPECT_EQ(rows(dbPath()), ref);
  state::testing::Peek(dbPath()).Exec("DROP TRIGGER fail_one");
  ASSERT_TRUE(st_->Flush());
  EXPECT_EQ(rows(dbPath()), all);
}

// kFiles = 600 with every 7th unsupported: 514 supported files in 18
// batches of 30, the last one short; file 575 is in the one before the
// last, so the walk meets the missing path while that one is written.
INSTANTIATE_TEST_SUITE_P(Cases, IntakeWriteFailureTest,
                         ::testing::Values(FailCase{"FirstBatch", 10, false, false},
                                           FailCase{"MiddleOfALargeTree", 300, false, false},
                                           FailCase{"FirstFileOfABatch", 200, true, false},
                                           FailCase{"LastBatch", kFiles - 2, false, false},
                                           FailCase{"BeforeAWalkErrorMetLater", 575, false, true}),
                         [](const ::testing::TestParamInfo<FailCase>& i) { return std::string(i.param.name); });

// A path that cannot be read after a folder of many batches: every file of
// the folder is queued, and the walk's error is reported.
TEST_F(IntakeWriterTest, AWalkErrorAfterSomeBatchesKeepsEveryFileBeforeIt) {
  preAdd(17);
  const std::string extra = root_ + "/d00/f0001.jpg";  // met again after the error: never
  auto r = AddPathsTo(*st_, {root_, root_ + "/missing.jpg", extra}, dest_, options());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Text(), "stat " + root_ + "/missing.jpg: no such file or directory");
  EXPECT_EQ(r.value, addOneByOne(files_.size()));
  EXPECT_EQ(paths(*st_), paths(*ref_));
  EXPECT_EQ(rows(dbPath()), rows(refDB_->Path()));
}

// The walk's clock, which throws at its `at`-th read (counting from 1).
class ThrowingClock : public Clock {
 public:
  explicit ThrowingClock(int at) : at_(at) {}
  Time Now() const override {
    if (++reads_ == at_) throw std::runtime_error("clock gone");
    return Time::Unix(1700000000);
  }

 private:
  int at_;
  mutable std::atomic<int> reads_{0};
};

// An exception in the middle of the walk leaves the intake with the batches
// cut before it written, as the serial intake had written them, whether
// they were being written or still waiting when it came, and the writer
// thread ended.
TEST_F(IntakeWriterTest, AnExceptionInTheWalkLeavesTheBatchesCutBeforeIt) {
  for (const int batches : {0, 1, 2, 5}) {
    SCOPED_TRACE(batches);
    auto st = Queue("throw" + std::to_string(batches));
    ASSERT_TRUE(st);
    // The read of the file after the last one of `batches` full batches.
    ThrowingClock clock(batches * static_cast<int>(kBatch) + 1);
    const IntakeOptions opt{.batch_items = kBatch, .batch_time = std::chrono::hours(1), .clock = &clock};
    EXPECT_THROW((void)AddPathsTo(*st, {root_}, dest_, opt), std::runtime_error);
    std::vector<std::string> want;
    for (const auto& f : files_)
      if (supported(f) && want.size() < static_cast<size_t>(batches) * kBatch) want.push_back(f);
    EXPECT_EQ(paths(*st), want);
  }
}

// Makes every later clone and clone3 of this process fail with EAGAIN, as
// at the process's thread limit; false when the kernel refuses the filter.
bool forbidNewThreads() {
  struct sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
  };
  struct sock_fprog prog = {static_cast<unsigned short>(std::size(code)), code};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// A process that cannot start the writer thread: the batches are written on
// the caller's thread, with the rows, counts and order of the serial intake,
// instead of the intake ending in an exception.
TEST_F(IntakeWriterTest, WithoutAThreadTheBatchesAreWrittenOnTheCallersThread) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the thread filter is written for x86-64";
#endif
  preAdd(11);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    auto db = state::OpenDB(dbPath());
    if (!db) ::_exit(2);
    auto st = (*db)->Queue("inst");
    if (!st) ::_exit(2);
    if (!forbidNewThreads()) ::_exit(4);
    int out[4] = {-1, -1, -1, -1};
    try {
      auto r = AddPathsTo(**st, {root_}, dest_, options());
      out[0] = r.ok() ? 1 : 0;
      out[1] = r.value.added;
      out[2] = r.value.duplicates;
      out[3] = r.value.unsupported;
    } catch (const std::system_error&) {
      out[0] = 5;
    }
    if (::write(fds[1], out, sizeof out) != sizeof out) ::_exit(2);
    ::_exit(0);
  }
  ::close(fds[1]);
  int got[4] = {-1, -1, -1, -1};
  const ssize_t n = ::read(fds[0], got, sizeof got);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child status " << status;
  if (WEXITSTATUS(status) == 4) GTEST_SKIP() << "no seccomp filter here";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof got));
  ASSERT_NE(got[0], 5) << "the intake threw when no thread could be started";
  EXPECT_EQ(got[0], 1) << "the intake failed";
  const AddResult want = addOneByOne(files_.size());
  EXPECT_EQ((AddResult{got[1], got[2], got[3]}), want);
  st_.reset();
  Reopen();
  auto st = Queue("inst");
  ASSERT_TRUE(st);
  EXPECT_EQ(paths(*st), paths(*ref_));
}

}  // namespace
}  // namespace kms::syncer
