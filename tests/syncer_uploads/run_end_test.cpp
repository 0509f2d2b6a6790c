// When a run ends: held items do not keep it alive, an item released while
// workers are still at work is uploaded in the same run, and one released
// after the work ran out leaves the run free to end (the item waits, ready,
// for the next run).
#include <thread>

#include "fakes.h"
#include "peer.h"
#include "syncer/intake.h"

namespace kms::syncer {
namespace {

using state::Status;
using namespace testing;
using namespace std::chrono_literals;

// A generous bound for a run that has nothing left to do; a run that is
// still going after it counts as one that never ends.
constexpr auto kRunEnds = 10s;

class RunEnd : public UploadTest {
 protected:
  // Runs the manager on its own thread. Returns whether Run returned within
  // kRunEnds; a run that did not is cancelled (and joined) so the test ends.
  bool runEnds(Manager& m, const std::function<void()>& whileRunning = nullptr) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    Signal returned;
    std::jthread t([&, ctx = ctx] {
      EXPECT_TRUE(m.Run(ctx));
      returned.Fire();
    });
    if (whileRunning) whileRunning();
    bool ended = returned.WaitFor(kRunEnds);
    if (!ended) {
      if (unblock_) unblock_();
      cancel();
    }
    return ended;
  }
  // Waits (bounded) until the item has the status; false on time-out.
  bool waitStatus(const std::string& id, Status want) {
    for (auto until = std::chrono::steady_clock::now() + kRunEnds; std::chrono::steady_clock::now() < until;) {
      if (auto it = store().Get(id); it && it->status == want) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // A fresh queue and a server that holds nothing, for the next case.
  void freshCase() {
    ts_.Reset();
    std::lock_guard lk(srv_.mu);
    srv_.bytes.clear();
    srv_.stored.clear();
    srv_.creates.clear();
    srv_.completes.clear();
    srv_.announces.clear();
    srv_.updates.clear();
    srv_.tusCalls.clear();
  }
  int createsOf(const std::string& name) {
    std::lock_guard lk(srv_.mu);
    int n = 0;
    for (const auto& c : srv_.creates) n += c.Name == name;
    return n;
  }
  void hold(const std::string& id) { ASSERT_EQ(Hold(store(), {id}, clock_).value, 1); }
  void release(const std::string& id) { ASSERT_EQ(Release(store(), {id}, clock_).value, 1); }

  std::function<void()> unblock_;  // lets go of whatever a test blocked, on failure
};

// One file held, one to upload: the uploaded one ends "done", the held one
// is left as it was, and the run ends on its own, announcer or not.
TEST_F(RunEnd, HeldItemDoesNotKeepTheRunAlive) {
  struct Case {
    const char* name;
    bool announce;
    bool heldHashed;  // the held item is "ready" (else "queued")
  };
  const Case cases[] = {
      {"announcer, held ready", true, true},
      {"announcer, held queued", true, false},
      {"no announcer, held ready", false, true},
      {"no announcer, held queued", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshCase();
    auto up = addReady("up.mp4", 3000);
    auto held = c.heldHashed ? addReady("held.mp4", 2000) : add(writeFile("held.mp4", 2000));
    hold(held);
    auto m = manager(c.announce ? announcing() : plain(), opts(c.announce));
    ASSERT_TRUE(runEnds(*m)) << "the run did not end with only a held item left";

    EXPECT_EQ(get(up).status, Status::Done);
    EXPECT_EQ(createsOf("up.mp4"), 1);
    auto h = get(held);
    EXPECT_TRUE(h.held);
    EXPECT_EQ(h.status, c.heldHashed ? Status::Ready : Status::Queued);
    EXPECT_EQ(createsOf("held.mp4"), 0);
  }
}

// An item released while another one is still uploading goes through this
// run: hashed if it needs it, then uploaded exactly once.
TEST_F(RunEnd, ItemResumedDuringTheRunIsUploaded) {
  for (bool heldHashed : {true, false}) {
    SCOPED_TRACE(heldHashed ? "held ready" : "held queued");
    freshCase();
    auto up = addReady("up.mp4", 3000);
    auto held = heldHashed ? addReady("held.mp4", 2000) : add(writeFile("held.mp4", 2000));
    hold(held);
    std::unique_ptr<Manager> m;
    std::atomic<bool> resumed{false};
    // The resume comes while the first upload is on the wire, as the user
    // would do it from the page.
    srv_.onTus = [&](const Context&, const tus::Target& t, int64_t) -> std::optional<tus::UploadResult> {
      if (!resumed.exchange(true)) {
        EXPECT_NE(t.url.find("ann"), std::string::npos) << "uploads take over their announce";
        release(held);
        m->Requeue({held});
      }
      return std::nullopt;
    };
    m = manager(announcing(), opts(true));
    ASSERT_TRUE(runEnds(*m));
    srv_.onTus = nullptr;

    EXPECT_TRUE(resumed.load());
    EXPECT_EQ(get(up).status, Status::Done);
    auto h = get(held);
    EXPECT_FALSE(h.held);
    EXPECT_EQ(h.status, Status::Done);
    EXPECT_EQ(createsOf("up.mp4"), 1);
    EXPECT_EQ(createsOf("held.mp4"), 1);
    EXPECT_EQ(srv_.completes.size(), 2u);
  }
}

// Held during its hash or upload and released again before the worker has
// let go of it: the interrupted work has already put the item back ("queued"
// or "paused", which the release turns into "ready"), but the worker still
// holds its claim when the requeue comes. The item must still go through
// this run, and only once.
TEST_F(RunEnd, ItemReleasedWhileItsWorkWindsDownIsTakenUpAgain) {
  struct Case {
    const char* name;
    bool hashed;         // interrupted while uploading (else while hashing)
    Status interrupted;  // the status the interrupted work leaves
  };
  const Case cases[] = {
      {"upload", true, Status::Paused},
      {"hash", false, Status::Queued},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshCase();
    auto id = c.hashed ? addReady("slow.mp4", 4000) : add(writeFile("slow.mp4", 4000));
    std::unique_ptr<Manager> m;
    std::atomic<bool> interrupted{false}, resumed{false};
    auto interrupt = [&] {
      if (interrupted.exchange(true)) return;
      hold(id);
      m->Interrupt({id});
    };
    // The worker tells of the item's new status before it returns to the
    // pipe: the release and requeue happen right then, while the claim holds.
    auto notify = [&] {
      if (!interrupted.load() || resumed.load()) return;
      auto it = store().Get(id);
      if (!it || !it->held || it->status != c.interrupted) return;
      resumed = true;
      release(id);
      m->Requeue({id});
    };
    auto o = opts();
    if (c.hashed) {
      srv_.onTus = [&](const Context&, const tus::Target&, int64_t) -> std::optional<tus::UploadResult> {
        interrupt();
        return std::nullopt;  // the fake sees the cancelled context and stops
      };
    } else {
      o.BeforeHash = [&](const std::string&) { interrupt(); };
    }
    m = manager(plain(), o, notify);
    ASSERT_TRUE(runEnds(*m));
    srv_.onTus = nullptr;

    ASSERT_TRUE(resumed.load()) << "the interrupted work did not leave the item " << static_cast<int>(c.interrupted);
    auto it = get(id);
    EXPECT_FALSE(it.held);
    EXPECT_EQ(it.status, Status::Done) << "the released item was lost from the run";
    EXPECT_EQ(createsOf("slow.mp4"), 1) << "an interrupted upload is resumed, not made anew";
    EXPECT_EQ(srv_.completes.size(), 1u);
  }
}

// A hold that comes right after a worker claimed the item, before the item's
// work context exists, still stops that work: a queued item is not hashed,
// and a ready item whose worker would wait for its announce (which never
// comes for a held item) lets the run end. The item stays as it was, held.
TEST_F(RunEnd, HoldRightAfterTheClaimIsNotLost) {
  struct Case {
    const char* name;
    const char* stage;  // the worker that claims the held item
    bool hashed;        // the held item is "ready" (else "queued")
  };
  const Case cases[] = {
      {"hash", "hash", false},
      {"upload waiting for its announce", "upload", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshCase();
    // Announced one at a time, this file first: the announcer is busy with
    // its metadata while the other item is claimed and held.
    auto first = add(writeFile("first.mp4", 1000));
    auto id = c.hashed ? addReady("held.mp4", 2000) : add(writeFile("held.mp4", 2000));
    Signal metaEntered, metaGo;
    unblock_ = [&] { metaGo.Fire(); };
    auto o = opts(true);
    o.AnnounceBatch = 1;
    auto plainMeta = o.MetaReader;
    o.MetaReader = [&](const std::string& path, std::string_view kind) {
      if (path.ends_with("first.mp4")) {
        metaEntered.Fire();
        metaGo.WaitFor(kRunEnds);
      }
      return plainMeta(path, kind);
    };
    auto m = manager(announcing(), o);
    std::atomic<bool> heldNow{false};
    ManagerTestPeer::afterClaim(*m, [&](std::string_view stage, const std::string& claimed) {
      if (stage != c.stage || claimed != id || heldNow.exchange(true)) return;
      EXPECT_TRUE(metaEntered.WaitFor(kRunEnds));
      hold(id);
      m->Interrupt({id});
      metaGo.Fire();
    });
    ASSERT_TRUE(runEnds(*m)) << "the run did not end with the held item left";

    ASSERT_TRUE(heldNow.load());
    auto it = get(id);
    EXPECT_TRUE(it.held);
    EXPECT_EQ(it.status, c.hashed ? Status::Ready : Status::Queued);
    EXPECT_EQ(kinds(it), (std::vector<std::string>{"added", "held"})) << "the held item was worked on";
    EXPECT_EQ(createsOf("held.mp4"), 0);
    EXPECT_EQ(get(first).status, Status::Done);
  }
}

// A release that comes while the stopped work has not yet written its
// outcome ("uploading" or "hashing" at the release), or whose requeue comes
// only after the worker has let go of the item, still sends the item
// through this run, once.
TEST_F(RunEnd, ReleaseBeforeTheStopIsWrittenIsNotLost) {
  struct Case {
    const char* name;
    bool hashed;             // interrupted while uploading (else while hashing)
    bool requeueAfterLetGo;  // the requeue comes once the worker has let go of the item
  };
  const Case cases[] = {
      {"release while uploading", true, false},
      {"release while hashing", false, false},
      {"requeue after the worker let go", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshCase();
    auto id = c.hashed ? addReady("slow.mp4", 4000) : add(writeFile("slow.mp4", 4000));
    auto other = addReady("other.mp4", 1000);
    std::unique_ptr<Manager> m;
    std::atomic<bool> interrupted{false}, requeued{false};
    // Held, stopped and released at once, before the stop is written.
    auto holdAndRelease = [&] {
      if (interrupted.exchange(true)) return;
      hold(id);
      m->Interrupt({id});
      release(id);
      if (!c.requeueAfterLetGo) {
        m->Requeue({id});
        requeued = true;
      }
    };
    auto o = opts();
    o.Parallel = 1;
    o.Order = "fifo";  // the slow item first, then the other one
    if (c.hashed) {
      srv_.onTus = [&](const Context&, const tus::Target& t, int64_t) -> std::optional<tus::UploadResult> {
        if (t.url.ends_with(get(id).upload_id)) holdAndRelease();
        return std::nullopt;  // the fake sees the cancelled context and stops
      };
    } else {
      o.BeforeHash = [&](const std::string& path) {
        if (path.ends_with("slow.mp4")) holdAndRelease();
      };
    }
    // The other item is completed only after the worker has let go of the
    // slow one (a worker's items end in order), and the run still goes.
    srv_.onComplete = [&](const std::string& upID, const std::string&) -> std::optional<Result<kamvio::CompleteResult>> {
      if (upID == get(other).upload_id && interrupted.load() && !requeued.exchange(true)) m->Requeue({id});
      return std::nullopt;
    };
    m = manager(plain(), o);
    ASSERT_TRUE(runEnds(*m));
    srv_.onTus = nullptr;
    srv_.onComplete = nullptr;

    ASSERT_TRUE(interrupted.load());
    ASSERT_TRUE(requeued.load());
    auto it = get(id);
    EXPECT_FALSE(it.held);
    EXPECT_EQ(it.status, Status::Done) << "the released item was lost from the run";
    EXPECT_EQ(createsOf("slow.mp4"), 1) << "an interrupted upload is resumed, not made anew";
    EXPECT_EQ(get(other).status, Status::Done);
  }
}

// The work runs out while the announcer is still busy (here: reading a
// file's metadata). A release that comes after the workers have ended must
// not keep the run alive: the run ends and the item stays "ready" for the
// next run, neither lost nor uploaded twice.
TEST_F(RunEnd, ResumeAfterTheWorkRanOutLetsTheRunEnd) {
  auto up = addReady("up.mp4", 3000);
  auto held = addReady("held.mp4", 2000);
  hold(held);
  Signal metaGo;
  unblock_ = [&] { metaGo.Fire(); };
  auto o = opts(true);
  auto plainMeta = o.MetaReader;
  o.MetaReader = [&](const std::string& path, std::string_view kind) {
    if (path.ends_with("up.mp4")) metaGo.WaitFor(kRunEnds);
    return plainMeta(path, kind);
  };
  // Without announce support uploads do not wait for the announcer.
  auto m = manager(plain(), o);
  bool ended = runEnds(*m, [&] {
    ASSERT_TRUE(waitStatus(up, Status::Done));
    std::this_thread::sleep_for(300ms);  // the workers find nothing more and end
    release(held);
    m->Requeue({held});
    metaGo.Fire();
  });
  ASSERT_TRUE(ended) << "a requeue after the work ran out kept the run alive";

  EXPECT_EQ(createsOf("up.mp4"), 1);
  auto h = get(held);
  EXPECT_FALSE(h.held);
  // The pipeline had already ended, so the item waits for the next run.
  EXPECT_EQ(h.status, Status::Ready);
  EXPECT_EQ(createsOf("held.mp4"), 0);

  // The next run uploads it, once.
  auto next = manager(plain(), opts(true));
  ASSERT_TRUE(runEnds(*next));
  EXPECT_EQ(get(held).status, Status::Done);
  EXPECT_EQ(createsOf("held.mp4"), 1);
  EXPECT_EQ(createsOf("up.mp4"), 1);
}

}  // namespace
}  // namespace kms::syncer
