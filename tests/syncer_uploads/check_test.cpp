// The duplicate check: batches, their timing and what the answers do.
#include <thread>

#include "fakes.h"
#include "peer.h"
#include "syncer/intake.h"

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

// Resumes of an item that waits for the check, or whose check is out, do
// not file it for the check again: the server is asked once for its digest
// and the item gets one "checked" event. (The server here learns of the file
// after the first check, so a second check would skip the item while it is
// being uploaded.)
TEST_F(Check, RepeatedResumesCheckAnItemOnce) {
  auto hashing = add(writeFile("hashing.mp4", 500));  // holds the batch back while it is hashed
  auto id = addReady("ready.mp4", 700);
  const std::string sha = get(id).sha256;
  std::unique_ptr<Manager> m;
  auto o = opts();
  o.GapThreshold = 0;
  o.CheckWait = 1h;
  o.CheckBatch = 1;
  o.BeforeHash = [&](const std::string&) {
    for (int i = 0; i < 3; i++) m->Requeue({id});
  };
  std::atomic<int> asked{0};
  srv_.onCheck = [&](const std::vector<kamvio::FileRef>& files) {
    std::set<std::string> has;
    for (const auto& f : files) {
      if (f.SHA256 != sha) continue;
      if (asked.fetch_add(1) == 0) {
        m->Requeue({id});  // while its check is out
      } else {
        has.insert(sha);
      }
    }
    return Result<std::set<std::string>>(has);
  };
  m = manager(plain(), o);
  ManagerTestPeer::afterClaim(*m, [&](std::string_view stage, const std::string& claimed) {
    if (stage == "upload" && claimed == id) m->Requeue({id});  // once it has passed the check
  });
  ASSERT_TRUE(m->Run(Context::Background()));

  EXPECT_EQ(asked.load(), 1) << "the item was checked more than once";
  auto it = get(id);
  EXPECT_EQ(it.status, Status::Done);
  EXPECT_EQ(countEvents(it, "checked"), 1);
  EXPECT_EQ(countEvents(it, "skipped"), 0);
  EXPECT_EQ(srv_.creates.size(), 2u);  // this item and the one hashed meanwhile
  EXPECT_EQ(get(hashing).status, Status::Done);
}

// The server says it holds the file, but by then the item has changed: held
// meanwhile, it stays "ready" and held; skipped meanwhile by its announce, it
// is not skipped a second time. The check closes no transfer for either.
TEST_F(Check, SkipRechecksTheItemWhenItWrites) {
  struct Case {
    const char* name;
    std::function<void(const std::string& id)> meanwhile;
    Status want;
    bool held;
    int skippedEvents;
  };
  const Case cases[] = {
      {"held", [&](const std::string& id) { ASSERT_EQ(Hold(store(), {id}, clock_).value, 1); }, Status::Ready, true, 0},
      {"skipped by its announce",
       [&](const std::string& id) {
         ASSERT_TRUE(store().Touch(id, [&](state::Item& it) {
           it.status = Status::Skipped;
           it.note = "na serveru už je (ohlášení)";
           it.Log(clock_.Now(), "skipped", 0, "ohlášení: server soubor už má");
         }));
       },
       Status::Skipped, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ts_.Reset();
    auto id = addHashed(1, "").front();
    srv_.onCheck = [&](const std::vector<kamvio::FileRef>& files) {
      c.meanwhile(id);
      return Result<std::set<std::string>>(std::set<std::string>{files.front().SHA256});
    };
    auto o = opts();
    o.GapThreshold = 0;
    auto m = manager(plain(), o);
    pipe p(pipeConfig{});
    {
      std::lock_guard lk(p.mu_);
      p.gapOn_ = true;
      p.enqueueLocked(get(id));
    }
    ASSERT_TRUE(ManagerTestPeer::checker(*m, Context::Background(), p));

    auto it = get(id);
    EXPECT_EQ(it.status, c.want);
    EXPECT_EQ(it.held, c.held);
    EXPECT_EQ(countEvents(it, "skipped"), c.skippedEvents);
    if (c.want == Status::Skipped) {
      EXPECT_EQ(it.note, "na serveru už je (ohlášení)");
    }
    auto tr = store().Transfers(id);
    ASSERT_TRUE(tr);
    EXPECT_TRUE(tr->empty()) << "the check closed a transfer of an item it did not skip";
    std::lock_guard lk(p.mu_);
    EXPECT_TRUE(p.upQ_.empty());
  }
}

// An item held when its batch went out and released while the batch is out
// is checked in a later batch; neither it nor the other item is lost.
TEST_F(Check, ItemReleasedWhileItsBatchIsOutIsCheckedLater) {
  auto ids = addHashed(2, "");
  const std::string late = ids[0], other = ids[1];
  auto o = opts();
  o.GapThreshold = 0;
  auto m = manager(plain(), o);
  pipe p(pipeConfig{});
  {
    std::lock_guard lk(p.mu_);
    p.gapOn_ = true;
    for (const auto& id : ids) p.enqueueLocked(get(id));
  }
  ASSERT_EQ(Hold(store(), {late}, clock_).value, 1);
  srv_.onCheck = [&](const std::vector<kamvio::FileRef>&) {
    if (srv_.checks.size() == 1) {
      EXPECT_EQ(Release(store(), {late}, clock_).value, 1);
      std::lock_guard lk(p.mu_);
      p.offerLocked(store(), get(late));
    }
    return Result<std::set<std::string>>(std::set<std::string>{});
  };
  std::jthread checker([&] { EXPECT_TRUE(ManagerTestPeer::checker(*m, Context::Background(), p)); });
  {
    // Nobody takes the upload queue here: once both items wait there and no
    // batch is out, the checker has nothing left to do.
    std::unique_lock lk(p.mu_);
    EXPECT_TRUE(p.cond_.wait_for(lk, 10s, [&] { return p.upQ_.size() == 2 && p.checkQ_.empty() && !p.checkBusy_; }));
  }
  p.stop();
  checker.join();

  ASSERT_EQ(srv_.checks.size(), 2u);
  ASSERT_EQ(srv_.checks[0].size(), 1u);
  EXPECT_EQ(srv_.checks[0][0].SHA256, get(other).sha256);
  ASSERT_EQ(srv_.checks[1].size(), 1u);
  EXPECT_EQ(srv_.checks[1][0].SHA256, get(late).sha256);
  std::lock_guard lk(p.mu_);
  EXPECT_EQ(p.upQ_.size(), 2u);
}

}  // namespace
}  // namespace kms::syncer
