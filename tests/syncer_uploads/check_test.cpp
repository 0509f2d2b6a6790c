// The duplicate check: batches, their timing and what the answers do.
#include <thread>

#include "fakes.h"
#include "peer.h"

namespace kms::syncer {
namespace {

using state::Status;
using namespace testing;

class Check : public UploadTest {
 protected:
  // Hashed items that need no file (they are skipped before any is opened).
  std::vector<std::string> addHashed(int n, const std::string& sha) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; i++) {
      state::Item it;
      it.path = (ts_.dir / ("f" + std::to_string(i))).string();
      it.name = "f" + std::to_string(i);
      it.size = 10;
      EXPECT_TRUE(store().Add(it));
      ids.push_back(store().List().back().id);
      EXPECT_TRUE(store().Touch(ids.back(), [&](state::Item& x) {
        x.status = Status::Ready;
        x.sha256 = sha.empty() ? Sha256Hex(x.name) : sha;
      }));
    }
    EXPECT_TRUE(store().Flush());
    return ids;
  }
};

TEST_F(Check, ManyHashedItemsGoInBatchesOfAtMost500) {
  auto ids = addHashed(1200, "");
  srv_.onCheck = [](const std::vector<kamvio::FileRef>& files) {
    std::set<std::string> all;
    for (const auto& f : files) all.insert(f.SHA256);
    return Result<std::set<std::string>>(all);
  };
  auto o = opts();
  o.GapThreshold = 0;
  auto m = manager(plain(), o);
  ASSERT_TRUE(m->Run(Context::Background()));
  std::vector<size_t> sizes;
  for (const auto& b : srv_.checks) sizes.push_back(b.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{500, 500, 200}));
  EXPECT_TRUE(m->GapAnalysisRan());
  for (const auto& id : ids) ASSERT_EQ(get(id).status, Status::Skipped);
  EXPECT_TRUE(srv_.creates.empty());
}

// Two items with one digest are both skipped; a digest the answer leaves out
// is a file the server does not hold, and it is uploaded.
TEST_F(Check, AnswersSkipOrPassItems) {
  std::string dupContent = "kopie";
  std::string dupSha = Sha256Hex(dupContent);
  srv_.stored[dupSha] = dupContent;
  auto dups = addHashed(2, dupSha);
  auto fresh = addReady("fresh.mp4", 777);
  auto o = opts();
  o.GapThreshold = 0;
  auto m = manager(plain(), o);
  ASSERT_TRUE(m->Run(Context::Background()));
  ASSERT_EQ(srv_.checks.size(), 1u);
  EXPECT_EQ(srv_.checks[0].size(), 3u);
  for (const auto& id : dups) {
    auto it = get(id);
    EXPECT_EQ(it.status, Status::Skipped);
    EXPECT_EQ(it.note, "na serveru už je (gap analýza)");
    auto tr = store().Transfers(id);
    ASSERT_TRUE(tr);
    ASSERT_EQ(tr->size(), 1u);
    EXPECT_EQ((*tr)[0].status, "skipped");
  }
  auto f = get(fresh);
  EXPECT_EQ(f.status, Status::Done);
  EXPECT_EQ(kinds(f), (std::vector<std::string>{"added", "checked", "upload_start", "completing", "done"}));
}

// A supplier item without a supplier key is not checked; it goes on to the
// upload, which tells the user what is missing.
TEST_F(Check, SupplierItemWithoutKeyIsNotChecked) {
  auto own = addReady("own.mp4", 100);
  auto sup = addReady("sup.mp4", 200, state::Dest{"p", "", "", true});
  auto o = opts();
  o.GapThreshold = 0;
  auto m = manager(plain(), o);
  ASSERT_TRUE(m->Run(Context::Background()));
  ASSERT_EQ(srv_.checks.size(), 1u);
  ASSERT_EQ(srv_.checks[0].size(), 1u);
  EXPECT_EQ(srv_.checks[0][0].SHA256, get(own).sha256);
  EXPECT_EQ(get(sup).status, Status::Failed);
  EXPECT_EQ(get(sup).error, kErrNoSupplierKeyText);
  EXPECT_FALSE(lastEvent(get(sup), "checked"));
}

// A partial batch waits while hashing goes on: it goes out once CheckWait has
// passed since its first item arrived, or at once when hashing ends.
TEST_F(Check, PartialBatchWaitsForTimeOrTheEndOfHashing) {
  struct Case {
    const char* name;
    Duration wait;
    bool endHashing;  // hashing ends while the batch waits
  };
  for (auto c : {Case{"time limit", 300ms, false}, Case{"hashing ends", 1h, true}}) {
    SCOPED_TRACE(c.name);
    ts_.Reset();
    srv_.checks.clear();
    auto ids = addHashed(3, "");
    auto o = opts();
    o.CheckWait = c.wait;
    auto m = manager(plain(), o);

    pipe p(pipeConfig{});
    pipe::clock::time_point since;
    {
      std::lock_guard lk(p.mu_);
      p.gapOn_ = true;
      for (const auto& id : ids) p.enqueueLocked(*store().Get(id));
      p.hashBusy_ = 1;  // another file is still being hashed
      since = p.checkSince_;
    }
    int busyAtCheck = -1;
    pipe::clock::time_point checkedAt;
    srv_.onCheck = [&](const std::vector<kamvio::FileRef>&) {
      std::lock_guard lk(p.mu_);
      busyAtCheck = p.hashBusy_;
      checkedAt = pipe::clock::now();
      return Result<std::set<std::string>>(std::set<std::string>{});
    };
    std::jthread checker([&] { EXPECT_TRUE(ManagerTestPeer::checker(*m, Context::Background(), p)); });
    std::jthread ticker([&](std::stop_token st) {
      while (!st.stop_requested()) {
        std::this_thread::sleep_for(20ms);
        p.wakeAll();
      }
    });
    if (c.endHashing) {
      std::this_thread::sleep_for(50ms);
      {
        std::lock_guard lk(p.mu_);
        p.hashBusy_ = 0;
      }
      p.wakeAll();
    }
    for (int i = 0; i < 500; i++) {
      {
        std::lock_guard lk(p.mu_);
        if (!p.upQ_.empty() && p.checkBusy_ == 0) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    p.stop();
    checker.join();
    ASSERT_EQ(srv_.checks.size(), 1u);
    EXPECT_EQ(srv_.checks[0].size(), 3u);
    if (c.endHashing) {
      EXPECT_EQ(busyAtCheck, 0) << "sent only once hashing ended";
    } else {
      EXPECT_EQ(busyAtCheck, 1);
      EXPECT_GE(checkedAt - since, c.wait) << "sent before the batch's time was up";
    }
    std::lock_guard lk(p.mu_);
    EXPECT_EQ(p.upQ_.size(), 3u) << "checked items go on to upload";
  }
}

}  // namespace
}  // namespace kms::syncer
