// Intake in batches: when the batches go to the store, and what a crash in
// the middle of an intake leaves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../state/testutil.h"
#include "syncer/intake.h"

namespace kms::syncer {
namespace {

namespace fs = std::filesystem;

class IntakeBatchTest : public state::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    st_ = Queue("inst");
    root_ = dir_.file("drop");
  }

  // n photos in folders of 20, in walk order.
  std::vector<std::string> tree(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      char rel[64];
      std::snprintf(rel, sizeof rel, "d%02d/IMG_%03d.jpg", i / 20, i);
      std::string p = root_ + "/" + rel;
      fs::create_directories(fs::path(p).parent_path());
      std::ofstream(p, std::ios::binary) << "photo " << i;
      out.push_back(p);
    }
    return out;
  }

  std::vector<std::string> paths(state::Store& st) {
    std::vector<std::string> out;
    for (const auto& it : st.List()) out.push_back(it.path);
    return out;
  }

  std::unique_ptr<state::Store> st_;
  std::string root_;
  const state::Dest dest_{"proj", "coll", "Zakázka", false};
};

TEST_F(IntakeBatchTest, FullBatchesAndTheRestGoInOneTransactionEach) {
  auto files = tree(5);
  const int64_t saves = st_->Saves();
  auto r = AddPathsTo(*st_, {root_}, dest_, IntakeOptions{.batch_items = 2});
  ASSERT_TRUE(r.ok()) << r.error->Text();
  EXPECT_EQ(r.value, (AddResult{5, 0, 0}));
  EXPECT_EQ(st_->Saves(), saves + 3);  // 2 + 2 + 1
  EXPECT_EQ(paths(*st_), files);

  // A file named twice in one intake is a duplicate within its batch.
  r = AddPathsTo(*st_, {root_, files[0]}, dest_, IntakeOptions{.batch_items = 100});
  ASSERT_TRUE(r.ok()) << r.error->Text();
  EXPECT_EQ(r.value, (AddResult{0, 6, 0}));
  EXPECT_EQ(st_->Saves(), saves + 3);  // nothing new, nothing written
}

// A clock that moves on by `step` each time it is read.
class SteppingClock : public Clock {
 public:
  explicit SteppingClock(Duration step) : step_(step) {}
  Time Now() const override { return start_.Add(step_ * n_.fetch_add(1)); }

 private:
  Time start_ = Time::Unix(1700000000);
  Duration step_;
  mutable std::atomic<int> n_{0};
};

TEST_F(IntakeBatchTest, ABatchThatWaitedTheBatchTimeIsWritten) {
  tree(6);
  SteppingClock slow(std::chrono::milliseconds(60));
  const int64_t saves = st_->Saves();
  // Files met at 0, 60, 120 ms: the third one has waited 120 ms since the
  // first, so the three are written; likewise the next three.
  auto r = AddPathsTo(*st_, {root_}, dest_,
                      IntakeOptions{.batch_items = 1000, .batch_time = std::chrono::milliseconds(100), .clock = &slow});
  ASSERT_TRUE(r.ok()) << r.error->Text();
  EXPECT_EQ(r.value.added, 6);
  EXPECT_EQ(st_->Saves(), saves + 2);
}

// The child's connection dies in the middle of the commit of this batch.
constexpr int kKilledCommit = 3;
int commitHook(void*) {
  static int commits = 0;
  if (++commits == kKilledCommit) ::raise(SIGKILL);
  return 0;
}

// A process killed while it commits its third batch: the table holds the
// first two batches whole, no reader of its store ever saw an item that was
// not in the table, and a new intake of the same folder queues the rest.
TEST_F(IntakeBatchTest, KillInTheMiddleLeavesWholeBatchesAndNothingSeenThatIsLost) {
  constexpr int kFiles = 200, kBatch = 50;
  auto files = tree(kFiles);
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
    {
      auto conn = (*db)->Acquire();
      if (!conn) ::_exit(2);
      ::sqlite3_commit_hook(conn->handle(), commitHook, nullptr);
    }
    // What the window would show: the store's length, read over and over.
    std::thread reader([&] {
      for (;;) {
        const size_t n = (*st)->Len();
        if (::write(fds[1], &n, sizeof n) != sizeof n) return;
      }
    });
    reader.detach();
    (void)AddPathsTo(**st, {root_}, dest_, IntakeOptions{.batch_items = kBatch, .batch_time = std::chrono::hours(1)});
    ::_exit(3);  // only when no kill came
  }
  ::close(fds[1]);
  size_t seen = 0, n = 0;
  while (::read(fds[0], &n, sizeof n) == sizeof n) seen = std::max(seen, n);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;

  const size_t committed = (kKilledCommit - 1) * kBatch;
  st_.reset();
  Reopen();
  auto st = Queue("inst");
  ASSERT_TRUE(st);
  EXPECT_EQ(paths(*st), std::vector<std::string>(files.begin(), files.begin() + committed));
  EXPECT_LE(seen, committed);

  auto r = AddPathsTo(*st, {root_}, dest_, IntakeOptions{.batch_items = kBatch});
  ASSERT_TRUE(r.ok()) << r.error->Text();
  EXPECT_EQ(r.value, (AddResult{kFiles - static_cast<int>(committed), static_cast<int>(committed), 0}));
  Reopen();
  EXPECT_EQ(paths(*Queue("inst")), files);
}

}  // namespace
}  // namespace kms::syncer
