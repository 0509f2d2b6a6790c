// An upload worker completes a sent file while it already sends the next:
// the completion still ends as it would alone when the item is held,
// removed or the access code is rejected meanwhile, and a file with the
// content of the one being completed is not sent a second time.
#include <algorithm>
#include <thread>

#include "fakes.h"
#include "syncer/intake.h"

namespace kms::syncer {
namespace {

using state::Status;
using namespace testing;

class Behind : public UploadTest {
 protected:
  Options oneWorker() {
    auto o = opts();
    o.Parallel = 1;
    o.Order = "fifo";
    return o;
  }
};

// While the first item's completion is held at the server, the worker sends
// the second file; then the first item is held, removed or refused.
TEST_F(Behind, CompletionInFlightWhileTheNextFileIsSent) {
  enum class What { Nothing, Hold, Remove, Unauthorized, Requeue };
  struct Case {
    const char* name;
    What what;
    Status first;   // the first item afterwards (Done for Nothing; unused for Remove)
    Status second;  // the second item afterwards
    bool runOK;
  };
  const Case cases[] = {
      {"nothing", What::Nothing, Status::Done, Status::Done, true},
      {"hold", What::Hold, Status::Paused, Status::Done, true},
      {"remove", What::Remove, Status::Done, Status::Done, true},
      {"unauthorized", What::Unauthorized, Status::Paused, Status::Paused, false},
      // Released and offered again while the stopped completion still has
      // the item: it is filed when let go and completed in the same run.
      {"hold, release and requeue", What::Requeue, Status::Done, Status::Done, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ts_.Reset();
    FakeServer s;
    auto a = addReady("a.mp4", 3000);
    auto b = addReady("b.mp4", 5000);
    std::unique_ptr<Manager> m;
    Signal secondSending, firstAnswered;
    std::atomic<bool> overlapped{false}, requeued{false};
    s.onComplete = [&](const std::string& upID, const std::string&) -> std::optional<Result<kamvio::CompleteResult>> {
      if (upID != "up1") return std::nullopt;
      // Answer only once the worker is sending the next file.
      overlapped = secondSending.WaitFor(10s);
      switch (c.what) {
        case What::Nothing:
          break;
        case What::Hold:
          EXPECT_TRUE(Hold(store(), {a}, clock_).ok());
          m->Interrupt({a});
          break;
        case What::Remove:
          EXPECT_TRUE(store().Remove([&](const state::Item& it) { return it.id == a; }));
          m->Interrupt({a});
          break;
        case What::Requeue:
          if (requeued.exchange(true)) break;  // the second completion goes through
          EXPECT_TRUE(Hold(store(), {a}, clock_).ok());
          m->Interrupt({a});
          EXPECT_TRUE(Release(store(), {a}, clock_).ok());
          m->Requeue({a});
          break;
        case What::Unauthorized:
          firstAnswered.Fire();
          return Fail(Errorf("{} (Kamvio HTTP 401)", kamvio::ErrUnauthorized));
      }
      firstAnswered.Fire();
      return std::nullopt;
    };
    s.onTus = [&](const Context& ctx, const tus::Target& t, int64_t) -> std::optional<tus::UploadResult> {
      if (t.url.ends_with("/up1")) return std::nullopt;
      secondSending.Fire();
      if (c.what != What::Unauthorized) return std::nullopt;
      // The rejected completion ends the run while this file is on its way.
      EXPECT_TRUE(firstAnswered.WaitFor(10s));
      EXPECT_TRUE(ctx.Done().WaitFor(10s));
      return tus::UploadResult{0, tusErr(tus::Kind::Transient, 0)};
    };
    m = Manager::New(store(), std::make_shared<PlainAPI>(s), std::make_shared<FakeTus>(s), nullptr, oneWorker());
    auto r = m->Run(Context::Background());
    EXPECT_TRUE(overlapped.load()) << "the second file was not sent while the first was completed";
    EXPECT_EQ(static_cast<bool>(r), c.runOK);
    if (!c.runOK) {
      EXPECT_TRUE(Is(r.error(), kamvio::ErrUnauthorized));
    }

    if (c.what == What::Remove) {
      EXPECT_FALSE(store().Get(a)) << "a removed item stays removed";
    } else {
      auto it = get(a);
      EXPECT_EQ(it.status, c.first);
      if (c.first == Status::Paused) {
        EXPECT_EQ(kinds(it).back(), "upload_stop");
        EXPECT_EQ(it.upload_id, "up1") << "the server upload is kept for the next run";
      } else if (c.what == What::Requeue) {
        auto k = kinds(it);
        EXPECT_NE(std::find(k.begin(), k.end(), "upload_stop"), k.end());
        EXPECT_EQ(k.back(), "done") << "the released item was lost from the run";
        EXPECT_EQ(it.upload_id, "up1") << "the stopped upload is resumed, not made anew";
      } else {
        EXPECT_EQ(kinds(it), (std::vector<std::string>{"added", "upload_start", "completing", "done"}));
      }
    }
    auto second = get(b);
    EXPECT_EQ(second.status, c.second);
    if (c.second == Status::Done) {
      EXPECT_EQ(kinds(second), (std::vector<std::string>{"added", "upload_start", "completing", "done"}));
    }
    std::lock_guard lk(s.mu);
    EXPECT_EQ(s.creates.size(), 2u);
  }
}

// While the first item's bytes go out, the second item's server upload is
// created, and its bytes wait until the first has sent its own. A hold of
// the second item while it waits pauses it with its server upload kept and
// no transfer record (it sent nothing), and the next run resumes that
// upload in one record.
TEST_F(Behind, NextUploadIsCreatedWhileTheFileBeforeIsSent) {
  for (bool hold : {false, true}) {
    SCOPED_TRACE(hold ? "hold while waiting" : "no hold");
    ts_.Reset();
    FakeServer s;
    auto a = addReady("a.mp4", 3000);
    auto b = addReady("b.mp4", 5000);
    std::unique_ptr<Manager> m;
    bool createdAhead = false, sentAlone = false;
    s.onTus = [&](const Context&, const tus::Target& t, int64_t) -> std::optional<tus::UploadResult> {
      if (!t.url.ends_with("/up1")) return std::nullopt;
      // The first file's bytes are on their way: the second's server upload
      // is made meanwhile, and stored before its bytes wait for their turn.
      for (int i = 0; i < 1000 && !createdAhead; i++) {
        createdAhead = !store().Get(b)->upload_id.empty();
        if (!createdAhead) std::this_thread::sleep_for(10ms);
      }
      std::this_thread::sleep_for(20ms);
      sentAlone = s.tusCallCount() == 1;
      if (hold) {
        // Its record may open before its turn comes; the hold comes after.
        for (int i = 0; i < 100 && store().Get(b)->transfer_id == 0; i++) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(Hold(store(), {b}, clock_).ok());
        m->Interrupt({b});
      }
      return std::nullopt;
    };
    auto o = oneWorker();
    m = Manager::New(store(), std::make_shared<PlainAPI>(s), std::make_shared<FakeTus>(s), nullptr, o);
    ASSERT_TRUE(m->Run(Context::Background()));
    EXPECT_TRUE(createdAhead) << "the second upload was not created while the first file was sent";
    EXPECT_TRUE(sentAlone) << "the second file's bytes did not wait for the first file's";
    EXPECT_EQ(get(a).status, Status::Done);
    auto it = get(b);
    auto records = [&](const char* want) {
      auto tr = store().Transfers(b);
      ASSERT_TRUE(tr.has_value());
      std::string got;
      for (const auto& t : *tr) got += (got.empty() ? "" : ",") + t.status;
      EXPECT_EQ(got, want);
    };
    if (!hold) {
      EXPECT_EQ(it.status, Status::Done);
      EXPECT_EQ(kinds(it), (std::vector<std::string>{"added", "upload_start", "completing", "done"}));
      records("done");
      continue;
    }
    EXPECT_EQ(it.status, Status::Paused);
    EXPECT_EQ(kinds(it), (std::vector<std::string>{"added", "held", "upload_stop"}));
    EXPECT_EQ(it.upload_id, "up2");
    EXPECT_EQ(s.tusCallCount(), 1u);
    records("");
    EXPECT_EQ(it.transfer_id, 0) << "the item points at a record of a transfer that sent nothing";

    ASSERT_TRUE(Release(store(), {b}, clock_).ok());
    auto m2 = Manager::New(store(), std::make_shared<PlainAPI>(s), std::make_shared<FakeTus>(s), nullptr, o);
    ASSERT_TRUE(m2->Run(Context::Background()));
    EXPECT_EQ(get(b).status, Status::Done);
    records("done");
    std::lock_guard lk(s.mu);
    EXPECT_EQ(s.creates.size(), 2u) << "the upload made ahead is resumed, not made again";
    EXPECT_EQ(s.tusCalls.back().start, -1);
  }
}

// Two files with the same content behind one worker: the second waits for
// the first one's completion, so its create finds the file on the server.
TEST_F(Behind, SameContentWaitsForTheCompletion) {
  auto path = writeFile("x.mp4", 4000);
  auto first = add(path);
  auto copy = ts_.dir / "x-copy.mp4";
  std::filesystem::copy_file(path, copy);
  auto second = add(copy.string());
  std::string sha = Sha256Hex(UploadTest::content("x.mp4", 4000));
  for (const auto& id : {first, second})
    ASSERT_TRUE(store().Update(id, [&](state::Item& it) {
      it.sha256 = sha;
      it.status = Status::Ready;
    }));
  srv_.onComplete = [&](const std::string&, const std::string&) -> std::optional<Result<kamvio::CompleteResult>> {
    // A create of the copy would come now if the worker did not wait.
    for (int i = 0; i < 30; i++) {
      {
        std::lock_guard lk(srv_.mu);
        if (srv_.creates.size() > 1) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  };
  auto o = opts();
  o.Parallel = 1;
  o.Order = "fifo";
  auto m = manager(plain(), o);
  ASSERT_TRUE(m->Run(Context::Background()));
  EXPECT_EQ(get(first).status, Status::Done);
  EXPECT_EQ(get(second).status, Status::Skipped);
  EXPECT_EQ(srv_.tusCallCount(), 1u) << "the content is sent once";
}

// The second item is held while it waits for its turn to send: it ends, and
// the worker takes the third, whose bytes must still wait until the first
// file has sent its own (a worker sends one file at a time).
TEST_F(Behind, AnItemStoppedWhileWaitingItsTurnKeepsTheOrderOfSends) {
  FakeServer s;
  auto a = addReady("a.mp4", 3000);
  auto b = addReady("b.mp4", 5000);
  auto c = addReady("c.mp4", 4000);
  std::unique_ptr<Manager> m;
  std::atomic<bool> firstSending{false}, beside{false};
  Signal thirdSending;
  auto createdAhead = [&](const std::string& id) {
    for (int i = 0; i < 1000; i++) {
      if (!store().Get(id)->upload_id.empty()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  s.onTus = [&](const Context&, const tus::Target& t, int64_t) -> std::optional<tus::UploadResult> {
    if (!t.url.ends_with("/up1")) {
      if (firstSending.load()) beside = true;
      if (t.url.ends_with("/up3")) thirdSending.Fire();
      return std::nullopt;
    }
    firstSending = true;
    EXPECT_TRUE(createdAhead(b));
    EXPECT_TRUE(Hold(store(), {b}, clock_).ok());
    m->Interrupt({b});
    // The third item is taken once the second has ended, and made ahead.
    EXPECT_TRUE(createdAhead(c));
    // A send of it would come now; give it the time to show.
    thirdSending.WaitFor(300ms);
    firstSending = false;
    return std::nullopt;
  };
  m = Manager::New(store(), std::make_shared<PlainAPI>(s), std::make_shared<FakeTus>(s), nullptr, oneWorker());
  ASSERT_TRUE(m->Run(Context::Background()));
  EXPECT_FALSE(beside.load()) << "a file was sent beside the one before it";
  EXPECT_EQ(get(a).status, Status::Done);
  EXPECT_EQ(get(b).status, Status::Paused);
  EXPECT_EQ(get(b).upload_id, "up2");
  EXPECT_EQ(get(c).status, Status::Done);
  EXPECT_EQ(s.tusCallCount(), 2u);
}

// A file with the content of an item two places before it (another file in
// between) waits for that item's completion too: it is skipped, not sent.
TEST_F(Behind, SameContentFurtherBackWaitsForTheCompletion) {
  auto path = writeFile("x.mp4", 4000);
  auto first = add(path);
  auto between = addReady("y.mp4", 3000);
  auto copy = ts_.dir / "x-copy.mp4";
  std::filesystem::copy_file(path, copy);
  auto second = add(copy.string());
  std::string sha = Sha256Hex(UploadTest::content("x.mp4", 4000));
  for (const auto& id : {first, second})
    ASSERT_TRUE(store().Update(id, [&](state::Item& it) {
      it.sha256 = sha;
      it.status = Status::Ready;
    }));
  srv_.onComplete = [&](const std::string&, const std::string& got) -> std::optional<Result<kamvio::CompleteResult>> {
    if (got != sha) return std::nullopt;
    // A create of the copy would come now if the worker did not wait.
    for (int i = 0; i < 30; i++) {
      {
        std::lock_guard lk(srv_.mu);
        if (srv_.creates.size() > 2) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  };
  auto m = manager(plain(), oneWorker());
  ASSERT_TRUE(m->Run(Context::Background()));
  EXPECT_EQ(get(first).status, Status::Done);
  EXPECT_EQ(get(between).status, Status::Done);
  EXPECT_EQ(get(second).status, Status::Skipped);
  EXPECT_EQ(srv_.tusCallCount(), 2u) << "the content is sent once";
}

// The first item's completion is refused (rejected access code) after the
// second file has been sent in full: the run ends and the second item is
// paused with its upload kept; no request with the refused code follows.
TEST_F(Behind, RefusedCompletionSendsNothingMore) {
  FakeServer s;
  auto a = addReady("a.mp4", 3000);
  auto b = addReady("b.mp4", 5000);
  s.onComplete = [&](const std::string& upID, const std::string&) -> std::optional<Result<kamvio::CompleteResult>> {
    if (upID != "up1") return std::nullopt;
    for (int i = 0; i < 1000; i++) {
      {
        std::lock_guard lk(s.mu);
        if (s.bytes["up2"].size() == 5000) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(20ms);  // the second item waits for this completion
    return Fail(Errorf("{} (Kamvio HTTP 401)", kamvio::ErrUnauthorized));
  };
  auto m = Manager::New(store(), std::make_shared<PlainAPI>(s), std::make_shared<FakeTus>(s), nullptr, oneWorker());
  auto r = m->Run(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kamvio::ErrUnauthorized));
  EXPECT_EQ(get(a).status, Status::Paused);
  auto it = get(b);
  EXPECT_EQ(it.status, Status::Paused);
  EXPECT_EQ(it.upload_id, "up2") << "the sent upload is kept for the next run";
  std::lock_guard lk(s.mu);
  EXPECT_EQ(s.bytes["up2"].size(), 5000u);
  ASSERT_EQ(s.completes.size(), 1u) << "a completion was asked with the refused access code";
}

}  // namespace
}  // namespace kms::syncer
