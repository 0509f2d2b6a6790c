// Announcing files before their bytes: batches, metadata, the SHA-256
// follow-up, back-off and the coordination with upload workers.
#include <thread>

#include "fakes.h"
#include "peer.h"

namespace kms::syncer {
namespace {

using state::Status;
using namespace testing;

// Fixture for tests that watch a manager working on other threads; it adds polling to UploadTest.
class Announce : public UploadTest {
 protected:
  // Polls in real time, up to 1000 rounds of 5 ms, so it gives up after 5 s or a little more
  // whatever clock_ says. The predicate runs on the calling thread, without any lock held for it.
  template <class Pred>
  bool waitFor(Pred pred) {
    for (int i = 0; i < 1000; i++) {
      if (pred()) return true;
      std::this_thread::sleep_for(5ms);
    }
    // One last look after the final sleep, so a condition met during that sleep still counts.
    return pred();
  }
};

// A fixed answer for direct calls of the announce procedures.
struct Canned : Announcer {
  // Returned as it is by both calls, whatever was asked, so a test can answer for items that were
  // not sent or leave one out.
  std::vector<kamvio::AnnounceResult> answer;
  // Holds the latest request only; a second call overwrites it.
  std::vector<kamvio::AnnounceFile> sent;
  std::vector<kamvio::AnnounceUpdate> updated;
  Outcome<std::vector<kamvio::AnnounceResult>> Announce(const Context&,
                                                        const std::vector<kamvio::AnnounceFile>& f) override {
    sent = f;
    return answer;
  }
  Outcome<std::vector<kamvio::AnnounceResult>> UpdateAnnounced(const Context&,
                                                               const std::vector<kamvio::AnnounceUpdate>& u) override {
    updated = u;
    return answer;
  }
};

// 250 files go out as 100, 100 and 50 with at most 4 metadata readers at a
// time; every upload takes over the upload its announce reserved, also when
// the worker had to wait for the batch in flight.
TEST_F(Announce, BatchesAndUploadsTakeOverTheAnnounce) {
  std::vector<std::string> ids;
  // Unique names, because the creates are matched to their items by name further down.
  for (int i = 0; i < 250; i++) ids.push_back(addReady("f" + std::to_string(i) + ".mp4", 50 + i));
  std::atomic<int> readers{0}, most{0};
  auto o = opts(true);
  o.MetaReader = [&](const std::string&, std::string_view kind) {
    int n = ++readers;
    // Raises most to n without a lock. A failed exchange reloads m, so the loop ends as soon as
    // another reader has stored a value at least as high.
    for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
    }
    // Keeps each reader busy long enough for others to overlap with it; the lower bound of 2
    // checked below needs that.
    std::this_thread::sleep_for(2ms);
    --readers;
    media::Meta meta;
    meta.reader = std::string(kind) == "video" ? "mp4" : "exiv2";
    meta.make = "Canon";
    return meta;
  };
  std::map<std::string, std::string> announcedFor;  // ref -> upload id
  srv_.onAnnounce = [&](const std::vector<kamvio::AnnounceFile>& files) {
    std::this_thread::sleep_for(30ms);  // workers arrive while the batch is in flight
    std::vector<kamvio::AnnounceResult> out;
    // Taken only after the sleep, so nothing else that needs srv_.mu is held up for those 30 ms.
    std::lock_guard lk(srv_.mu);
    for (const auto& f : files) {
      std::string id = "ann" + f.Ref;
      // The bare access creates an empty entry, so the reserved upload id exists before any bytes
      // arrive for it.
      srv_.bytes[id];
      announcedFor[f.Ref] = id;
      out.push_back({f.Ref, id, "announced", "", ""});
    }
    return Result<std::vector<kamvio::AnnounceResult>>(out);
  };
  auto m = manager(announcing(), o);
  // The checks below start after Run has returned, which is why they read the fake's lists without
  // its lock.
  ASSERT_TRUE(m->Run(Context::Background()));

  std::vector<size_t> sizes;
  for (const auto& b : srv_.announces) sizes.push_back(b.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 50}));
  EXPECT_LE(most.load(), 4);
  // Without a lower bound, metadata read strictly one file at a time would pass the limit of 4 as
  // well.
  EXPECT_GE(most.load(), 2);
  const auto& f0 = srv_.announces[0][0];
  // 64 is the length of a SHA-256 in hex. The items were ready beforehand, so the digest travels
  // with the announce and no follow-up is expected at the end.
  EXPECT_EQ(f0.SHA256.size(), 64u);
  EXPECT_EQ(f0.MediaType, "video");
  EXPECT_EQ(f0.ModifiedAt.Offset(), 0) << "sent in UTC";
  EXPECT_EQ(f0.Metadata["make"], "Canon");

  ASSERT_EQ(srv_.creates.size(), 250u);
  for (const auto& c : srv_.creates) {
    // Looked up by name, so the check does not depend on the order in which the workers sent their
    // creates.
    auto it = std::find_if(ids.begin(), ids.end(), [&](const std::string& id) { return get(id).name == c.Name; });
    ASSERT_NE(it, ids.end());
    EXPECT_EQ(c.AnnouncedUploadID, announcedFor[*it]) << c.Name;
  }
  // Built from the same fields the fake reader returns for a video, so the expected note follows
  // any change in the wording of Summary.
  media::Meta canon;
  canon.reader = "mp4";
  canon.make = "Canon";
  const std::string summary = media::Summary(canon);
  for (const auto& id : ids) {
    auto it = get(id);
    ASSERT_EQ(it.status, Status::Done);
    ASSERT_TRUE(lastEvent(it, "meta"));
    EXPECT_EQ(lastEvent(it, "meta")->note, summary);
    EXPECT_EQ(lastEvent(it, "announced")->note, "server zná soubor s metadaty, čeká na data");
    EXPECT_TRUE(it.announce.sha_sent);
  }
  EXPECT_TRUE(srv_.updates.empty()) << "every digest went with the announce";
}

// A file announced while still hashing gets its SHA-256 in a follow-up once
// it is ready; while other files are still being hashed the follow-up waits
// up to AnnounceWait for more.
TEST_F(Announce, FollowUpWaitsForTheBatchTime) {
  auto aPath = writeFile("a.mp4", 1000);
  auto a = add(aPath);
  auto bPath = writeFile("b.mp4", 2000);
  auto b = add(bPath);
  Signal releaseB;
  std::atomic<bool> bReleased{false};
  auto o = opts(true);
  o.Mode = "sequential";  // uploads wait until hashing ends
  o.Order = "fifo";
  o.BeforeHash = [&](const std::string& path) {
    // Keeps b hashing until the test fires releaseB, which is what gives the follow-up for a
    // something to wait for. The 10 s limit lets the run end even if the test gives up early.
    if (path == bPath) releaseB.WaitFor(10s);
    // a is hashed only once its announce (without a digest) was answered.
    if (path == aPath) waitFor([&] { return store().Get(a) && !store().Get(a)->announce.upload_id.empty(); });
  };
  // Written in the update handler and read only after run.join(), so these two need no lock. Only
  // the first follow-up is recorded; a later one for b must not overwrite it.
  std::optional<Time> updateAt;
  bool bHashingAtUpdate = false;
  srv_.onUpdate = [&](const std::vector<kamvio::AnnounceUpdate>& ups) {
    if (!updateAt) {
      updateAt = clock_.Now();
      bHashingAtUpdate = !bReleased.load();
    }
    std::vector<kamvio::AnnounceResult> out;
    // The Ref stays empty here: a follow-up is tied to its item by the upload id, not by Ref.
    for (const auto& u : ups) out.push_back({"", u.UploadID, "announced", "", ""});
    return Result<std::vector<kamvio::AnnounceResult>>(out);
  };
  auto m = manager(announcing(), o);
  // Read before the run starts, so the check on updateAt covers the whole wait.
  Time t0 = clock_.Now();
  // Run blocks, so it gets its own thread while the test moves the clock. It is declared after
  // everything the handlers capture: when an ASSERT returns early, the jthread is joined before
  // those variables are destroyed.
  std::jthread run([&] { EXPECT_TRUE(m->Run(Context::Background())); });

  // Wait for both halves of the state in which a follow-up is due: a is hashed, and its announce
  // has been answered with an upload id.
  ASSERT_TRUE(waitFor([&] {
    auto it = store().Get(a);
    return it && it->status == Status::Ready && !it->announce.upload_id.empty();
  }));
  EXPECT_TRUE(srv_.announces.at(0).at(0).SHA256.empty()) << "announced before it was hashed";
  // Only real time passes here; clock_ is not advanced until after the check, so a follow-up sent
  // now would be too early.
  std::this_thread::sleep_for(300ms);  // the announcer looks at it a few times
  {
    std::lock_guard lk(srv_.mu);
    EXPECT_TRUE(srv_.updates.empty()) << "the follow-up did not wait";
  }
  // Makes the follow-up due although b is still hashing.
  clock_.Advance(2s);
  EXPECT_TRUE(waitFor([&] {
    std::lock_guard lk(srv_.mu);
    return !srv_.updates.empty();
  }));
  // The flag goes up before the signal. The other way round, a follow-up sent just after b was
  // released could still be recorded as sent while b was hashing.
  bReleased = true;
  releaseB.Fire();
  run.join();

  ASSERT_TRUE(updateAt);
  EXPECT_GE(updateAt->Sub(t0), 2s);
  EXPECT_TRUE(bHashingAtUpdate);
  // The first follow-up carries a alone, as b had no digest yet.
  ASSERT_EQ(srv_.updates[0].size(), 1u);
  auto ia = get(a);
  EXPECT_EQ(srv_.updates[0][0].UploadID, ia.announce.upload_id);
  EXPECT_EQ(srv_.updates[0][0].SHA256, ia.sha256);
  EXPECT_TRUE(ia.announce.sha_sent);
  EXPECT_EQ(lastEvent(ia, "announce_sha")->note, "SHA-256 doplněno k ohlášení");
  EXPECT_EQ(ia.status, Status::Done);
  EXPECT_EQ(get(b).status, Status::Done);
}

// A failed announce pauses announcing for that destination kind (6 h when
// the server does not support it, 30 s otherwise); uploads go on without
// waiting, and the other kind is not affected.
TEST_F(Announce, FailuresBackOffPerDestinationKind) {
  struct Case {
    const char* name;
    Error err;
    Duration pause;
  };
  std::vector<Case> cases = {
      {"unsupported", Errorf("{} (Kamvio HTTP 404)", kamvio::ErrAnnounceUnsupported), 6h},
      {"server error", apiErr(503, "unavailable"), 30s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty store and new fakes, so the call counts begin at zero and no
    // pause carries over from the case before.
    ts_.Reset();
    FakeServer s;
    FakeServer sup;
    // The handler reads this at call time. It is switched off before the second run, so from then
    // on only the pause can hold an announce back, not another failure.
    bool failing = true;
    s.onAnnounce = [&](const std::vector<kamvio::AnnounceFile>&) -> Result<std::vector<kamvio::AnnounceResult>> {
      if (failing) return Fail(c.err);
      return std::vector<kamvio::AnnounceResult>{};
    };
    auto o = opts(true);
    o.SupplierAPI = std::make_shared<AnnouncingAPI>(sup);
    // Supplier uploads go through the ordinary fake's tus endpoint.
    sup.onCreate = [&](const kamvio::CreateRequest& r) { return s.Create(r); };
    // Completion has to go to the same fake as the create, since the upload was made in s.
    sup.onComplete = [&](const std::string& id,
                         const std::string& sha) -> std::optional<Result<kamvio::CompleteResult>> {
      return s.Complete(id, sha);
    };
    auto m = Manager::New(store(), std::make_shared<AnnouncingAPI>(s), std::make_shared<FakeTus>(s), nullptr, o);

    auto first = addReady(std::string("1-") + c.name, 100);
    ASSERT_TRUE(m->Run(Context::Background()));
    EXPECT_EQ(s.announces.size(), 1u);
    EXPECT_EQ(get(first).status, Status::Done);
    // The create names no reserved upload: with announcing paused, the file goes up as a plain
    // upload in the same run.
    EXPECT_TRUE(s.creates.at(0).AnnouncedUploadID.empty());
    EXPECT_TRUE(get(first).announce.Empty()) << "left unannounced";

    // Just before the pause ends: no announce for ordinary items, but the
    // supplier kind announces as usual.
    failing = false;
    // Stops 1 s short of the end: 29 s into the 30 s pause, or 5 h 59 min 59 s into the 6 h one.
    clock_.Advance(c.pause - 1s);
    auto second = addReady(std::string("2-") + c.name, 200);
    auto supItem = addReady(std::string("3-") + c.name, 300, state::Dest{"p", "", "", true});
    ASSERT_TRUE(m->Run(Context::Background()));
    // Still the single call from the first run, although the server would now accept an announce.
    EXPECT_EQ(s.announces.size(), 1u);
    EXPECT_EQ(sup.announces.size(), 1u);
    EXPECT_EQ(get(second).status, Status::Done);
    EXPECT_EQ(get(supItem).status, Status::Done);

    // With 1 s left, 2 s more lands 1 s past the end; for the short pause that is 29 + 2 = 31 s.
    clock_.Advance(2s);
    auto third = addReady(std::string("4-") + c.name, 400);
    ASSERT_TRUE(m->Run(Context::Background()));
    EXPECT_EQ(s.announces.size(), 2u) << "announcing resumed after the pause";
  }
}

// Unlike the failures above, this one starts no pause: Run gives up and returns the error. The
// item must be neither Done nor Failed, since nothing was wrong with the file itself.
TEST_F(Announce, UnauthorizedEndsTheRun) {
  auto id = addReady("x.mp4", 100);
  srv_.onAnnounce = [](const std::vector<kamvio::AnnounceFile>&) -> Result<std::vector<kamvio::AnnounceResult>> {
    return Fail(Errorf("{} (Kamvio HTTP 401)", kamvio::ErrUnauthorized));
  };
  auto m = manager(announcing(), opts(true));
  auto r = m->Run(Context::Background());
  ASSERT_FALSE(r);
  // The error has more text around ErrUnauthorized, so it is recognised with Is and not by
  // comparing messages.
  EXPECT_TRUE(Is(r.error(), kamvio::ErrUnauthorized));
  EXPECT_NE(get(id).status, Status::Done);
  EXPECT_NE(get(id).status, Status::Failed);
}

// What each answer of an announce does to an item.
TEST_F(Announce, AnswersOfAnAnnounce) {
  struct Case {
    const char* name;
    std::optional<kamvio::AnnounceResult> answer{};  // nullopt: the item is missing from the answer
    bool hashed = true;                              // the item is "ready" with the digest that was sent
    bool uploading = false;                          // an upload worker holds it
    // The stored digest is replaced after the item was copied for sending, so the answer speaks of
    // content that is no longer current. The upload id is still kept, but sha_sent has to stay
    // false, and "exists" must not skip the item.
    bool digestChanged = false;
    // expected
    Status status = Status::Ready;
    std::string uploadID{};
    bool shaSent = false;
    // Whether the time of the answer is stored. It stays zero for refusals and for a missing
    // answer, which set error instead.
    bool at = false;
    // The text is taken from the first of these that is filled: message, code, status, then a
    // fixed phrase. With both "too_large" and "moc velký" present, the message "moc velký" wins.
    std::string error{};
    // Empty means the last event is not checked, not that none was logged.
    std::string event{};
  };
  std::vector<Case> cases = {
      {.name = "announced",
       .answer = kamvio::AnnounceResult{"", "u1", "announced", "", ""},
       .uploadID = "u1",
       .shaSent = true,
       .at = true,
       .event = "announced"},
      {.name = "announced before hashing",
       .answer = kamvio::AnnounceResult{"", "u1", "announced", "", ""},
       .hashed = false,
       .status = Status::Queued,
       .uploadID = "u1",
       .at = true,
       .event = "announced"},
      {.name = "announced, digest changed meanwhile",
       .answer = kamvio::AnnounceResult{"", "u1", "announced", "", ""},
       .digestChanged = true,
       .uploadID = "u1",
       .at = true,
       .event = "announced"},
      {.name = "exists",
       .answer = kamvio::AnnounceResult{"", "", "exists", "", ""},
       .status = Status::Skipped,
       .at = true,
       .event = "skipped"},
      {.name = "exists while uploading",
       .answer = kamvio::AnnounceResult{"", "", "exists", "", ""},
       .uploading = true,
       .at = true},
      {.name = "exists before hashing",
       .answer = kamvio::AnnounceResult{"", "", "exists", "", ""},
       .hashed = false,
       .status = Status::Queued,
       .at = true},
      {.name = "exists, digest changed",
       .answer = kamvio::AnnounceResult{"", "", "exists", "", ""},
       .digestChanged = true,
       .at = true},
      {.name = "missing", .answer = std::nullopt, .error = "server o souboru v odpovědi nic neuvedl"},
      {.name = "message",
       .answer = kamvio::AnnounceResult{"", "", "rejected", "too_large", "moc velký"},
       .error = "moc velký"},
      {.name = "code", .answer = kamvio::AnnounceResult{"", "", "rejected", "too_large", ""}, .error = "too_large"},
      {.name = "status", .answer = kamvio::AnnounceResult{"", "", "rejected", "", ""}, .error = "ohlášení: rejected"},
      {.name = "nothing", .answer = kamvio::AnnounceResult{"", "", "", "", ""}, .error = "ohlášení odmítnuto"},
      {.name = "announced without id",
       .answer = kamvio::AnnounceResult{"", "", "announced", "", ""},
       .error = "ohlášení: announced"},
  };
  auto m = manager(announcing(), opts(true));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = addReady(std::string(c.name) + ".mp4", 100);
    // A copy, like the one the announcer holds while a request is under way; the changes below
    // reach the store but not this copy.
    auto sent = get(id);
    if (!c.hashed) {
      ASSERT_TRUE(store().Update(id, [](state::Item& it) {
        it.sha256.clear();
        it.status = Status::Queued;
      }));
      sent = get(id);
    }
    if (c.digestChanged) {
      ASSERT_TRUE(store().Update(id, [](state::Item& it) { it.sha256 = std::string(64, 'c'); }));
    }
    // An item held by an upload worker must not be switched to Skipped under its hands; the answer
    // only sets the time.
    if (c.uploading) ManagerTestPeer::markUploading(*m, id);
    Canned a;
    if (c.answer) {
      a.answer.push_back(*c.answer);
      // The Ref is filled in here because the item's id is not known until addReady has run.
      a.answer.back().Ref = id;
    }
    // An answer for a Ref that was not sent must not be taken for this item's. In the "missing"
    // case it is the only answer, so matching by position instead of by Ref would wrongly store
    // "u9".
    a.answer.push_back({"someone-else", "u9", "announced", "", ""});
    ASSERT_TRUE(ManagerTestPeer::sendAnnounce(*m, a, {sent}));
    ASSERT_EQ(a.sent.size(), 1u);
    EXPECT_EQ(a.sent[0].Ref, id);
    // The digest sent is the one in the copy, even if the store has a newer one by now.
    EXPECT_EQ(a.sent[0].SHA256, c.hashed ? sent.sha256 : "");

    auto it = get(id);
    EXPECT_EQ(it.status, c.status);
    EXPECT_EQ(it.announce.upload_id, c.uploadID);
    EXPECT_EQ(it.announce.sha_sent, c.shaSent);
    EXPECT_EQ(!it.announce.at.IsZero(), c.at);
    if (c.at) {
      EXPECT_TRUE(it.announce.at.Equal(clock_.Now()));
    }
    EXPECT_EQ(it.announce.error, c.error);
    if (!c.event.empty()) {
      EXPECT_EQ(it.events.back().kind, c.event);
    }
    if (c.status == Status::Skipped) {
      EXPECT_EQ(it.note, "na serveru už je (ohlášení)");
      EXPECT_EQ(it.events.back().note, "ohlášení: server soubor už má");
      // Skipping also leaves a transfer record, so the file shows up in the history although no
      // bytes were sent.
      auto tr = store().Transfers(id);
      ASSERT_TRUE(tr);
      ASSERT_EQ(tr->size(), 1u);
      EXPECT_EQ((*tr)[0].status, "skipped");
    }
  }
  // The answers are written at once.
  ts_.Open();
  // The front item belongs to the first case, "announced"; its upload id must still be there after
  // Open().
  EXPECT_EQ(store().List().front().announce.upload_id, "u1");
}

// What each answer of the SHA-256 follow-up does.
TEST_F(Announce, AnswersOfTheFollowUp) {
  struct Case {
    const char* name;
    std::string status{};  // "" : missing from the answer
    bool uploading = false;
    bool reannounced = false;  // the stored item has another announce by now
    // expected
    Status after = Status::Ready;
    // True for a missing answer as well: the digest was delivered, so it is not sent again. Only
    // "unknown" leaves it false.
    bool shaSent = true;
    bool cleared = false;
    std::string event{};
  };
  // A missing answer counts as accepted here, while after an announce it is an error. "unknown"
  // drops the announce, but only if the stored upload id is still the one asked about: in "stale"
  // the store already says "newer", and that must survive.
  std::vector<Case> cases = {
      {.name = "accepted", .status = "announced", .event = "announce_sha"},
      {.name = "missing", .status = "", .event = "announce_sha"},
      {.name = "exists", .status = "exists", .after = Status::Skipped, .event = "skipped"},
      {.name = "exists while uploading", .status = "exists", .uploading = true},
      {.name = "unknown", .status = "unknown", .shaSent = false, .cleared = true},
      {.name = "stale", .status = "unknown", .reannounced = true, .shaSent = false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = addReady(std::string(c.name) + ".mp4", 100);
    ASSERT_TRUE(store().Update(id, [&](state::Item& it) {
      it.meta = std::make_shared<const Json>(Json::object());
      // An upload id with sha_sent false is the state in which a follow-up is due.
      it.announce = state::Announce{"ann-" + id, clock_.Now(), false, ""};
    }));
    // Copied before the upload id may change below, so the request still names the old announce.
    auto sent = get(id);
    if (c.reannounced) {
      ASSERT_TRUE(store().Update(id, [](state::Item& it) { it.announce.upload_id = "newer"; }));
    }
    Canned a;
    if (!c.status.empty()) a.answer.push_back({"", "ann-" + id, c.status, "", ""});
    FakeServer s;
    // Sends only UpdateAnnounced to the canned answer and leaves the other calls to AnnouncingAPI.
    // It keeps a reference to a, which is declared before fm and therefore outlives it.
    struct Forward : AnnouncingAPI {
      Canned& c;
      Forward(FakeServer& srv, Canned& canned) : AnnouncingAPI(srv), c(canned) {}
      Outcome<std::vector<kamvio::AnnounceResult>> UpdateAnnounced(
          const Context& ctx, const std::vector<kamvio::AnnounceUpdate>& u) override {
        return c.UpdateAnnounced(ctx, u);
      }
    };
    // A manager of its own for each case, so an upload marked in one does not affect the next.
    auto fm = Manager::New(store(), std::make_shared<Forward>(s, a), std::make_shared<FakeTus>(s), nullptr, opts(true));
    if (c.uploading) ManagerTestPeer::markUploading(*fm, id);
    ASSERT_TRUE(ManagerTestPeer::announceSHA(*fm, {sent}));
    ASSERT_EQ(a.updated.size(), 1u);
    EXPECT_EQ(a.updated[0].UploadID, "ann-" + id);
    EXPECT_EQ(a.updated[0].SHA256, sent.sha256);
    EXPECT_TRUE(a.updated[0].Metadata.is_null()) << "metadata is not sent again";

    auto it = get(id);
    EXPECT_EQ(it.status, c.after);
    EXPECT_EQ(it.announce.sha_sent, c.shaSent);
    EXPECT_EQ(it.announce.Empty(), c.cleared);
    if (!c.event.empty()) {
      EXPECT_EQ(it.events.back().kind, c.event);
    }
    if (c.after == Status::Skipped) {
      EXPECT_EQ(it.note, "na serveru už je (ohlášení)");
      EXPECT_EQ(it.events.back().note, "doplnění SHA-256: server soubor už má");
    }
    if (c.cleared) {
      // Announced afresh by the next pass.
      auto cand = ManagerTestPeer::newCandidates(*fm, 100);
      EXPECT_TRUE(std::any_of(cand.begin(), cand.end(), [&](const state::Item& x) { return x.id == id; }));
    }
    ASSERT_TRUE(store().Update(id, [](state::Item& it) { it.held = true; }));  // out of later cases
  }
}

// The next batch: items an upload waits for first, then queue order; an item
// with metadata only while it can be announced; nothing already answered.
TEST_F(Announce, CandidatesPutWantedItemsFirst) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; i++) ids.push_back(addReady("c" + std::to_string(i) + ".mp4", 10 + i));
  // An error stored from an earlier answer counts as answered, so this item is not offered again.
  ASSERT_TRUE(store().Update(ids[1], [](state::Item& it) { it.announce.error = "odmítnuto"; }));
  ASSERT_TRUE(store().Update(ids[2], [](state::Item& it) { it.held = true; }));
  auto m = manager(announcing(), opts(true));
  ManagerTestPeer::want(*m, ids[4]);
  ManagerTestPeer::markUploading(*m, ids[3]);
  auto names = [&](size_t most) {
    std::vector<std::string> out;
    for (const auto& it : ManagerTestPeer::newCandidates(*m, most)) out.push_back(it.id);
    return out;
  };
  // With room for one, the wanted item displaces ids[0], which stands earlier in the queue.
  EXPECT_EQ(names(1), (std::vector<std::string>{ids[4]}));
  // Room for five still gives two: ids[1] was refused, ids[2] is held and ids[3] is with an upload
  // worker.
  EXPECT_EQ(names(5), (std::vector<std::string>{ids[4], ids[0]}));

  // Without announce support, only items still lacking metadata are taken.
  auto p = manager(plain(), opts(true));
  // With metadata present, ids[0] has nothing left to do when it cannot be announced, so it drops
  // out.
  ASSERT_TRUE(store().Update(ids[0], [](state::Item& it) { it.meta = std::make_shared<const Json>(Json::object()); }));
  std::vector<std::string> got;
  for (const auto& it : ManagerTestPeer::newCandidates(*p, 10)) got.push_back(it.id);
  // ids[3] is back and ids[4] has lost its lead, because the upload mark and the wish were set on
  // m, not on p.
  EXPECT_EQ(got, (std::vector<std::string>{ids[3], ids[4]}));
}

// The choice reads the queue in slices: an item far down a long queue is
// found, a full batch ends the walk only when no wanted item can still come,
// and an announced upload id is taken once however far apart its items are.
TEST_F(Announce, CandidatesFromAQueueOfManySlices) {
  constexpr int kItems = 1500;
  std::vector<std::string> ids;
  for (int i = 0; i < kItems; i++) {
    state::Item it;
    it.path = "/q/f" + std::to_string(i) + ".mp4";
    it.name = "f" + std::to_string(i) + ".mp4";
    it.size = 10 + i;
    it.kind = "video";
    it.status = state::Status::Ready;
    it.sha256 = std::string(64, 'a');
    it.meta = std::make_shared<const Json>(Json::object());
    // The first 1490 items are fully announced, digest included, so only the last ten, 1490 to
    // 1499, are left for a new announce, far down the queue.
    if (i < kItems - 10) it.announce = state::Announce{"ann" + std::to_string(i), clock_.Now(), true, ""};
    auto added = store().Add(it);
    ASSERT_TRUE(added.ok() && added.value);
    ids.push_back(store().List().back().id);
  }
  // Two follow-ups far apart, and a third item sharing the second's upload.
  for (int i : {700, 1300, 1301}) {
    // Reopens the follow-up for three items. 1301 gets the upload id of 1300, so two items now
    // compete for one upload.
    ASSERT_TRUE(store().Update(ids[i], [&](state::Item& it) {
      it.announce.sha_sent = false;
      it.announce.upload_id = i == 1301 ? "ann1300" : "ann" + std::to_string(i);
    }));
  }
  auto m = manager(announcing(), opts(true));
  auto names = [&](size_t most) {
    std::vector<std::string> out;
    for (const auto& it : ManagerTestPeer::newCandidates(*m, most)) out.push_back(it.id);
    return out;
  };
  const std::vector<std::string> tail(ids.end() - 10, ids.end());
  EXPECT_EQ(names(3), (std::vector<std::string>(tail.begin(), tail.begin() + 3)));
  EXPECT_EQ(names(100), tail);
  ManagerTestPeer::want(*m, ids[kItems - 1]);
  // Two places could be filled by 1490 and 1491, but the walk has to go on to the wanted item
  // 1499, which then comes first and leaves one place for 1490.
  EXPECT_EQ(names(2), (std::vector<std::string>{ids[kItems - 1], ids[kItems - 10]}));

  std::vector<std::string> sha;
  for (const auto& it : ManagerTestPeer::shaCandidates(*m)) sha.push_back(it.id);
  // 1301 is absent because 1300, earlier in the queue, already took their common upload id.
  EXPECT_EQ(sha, (std::vector<std::string>{ids[700], ids[1300]}));
}

// No announce comes for an item that is held or no longer "ready", so a
// worker about to wait for one goes on at once.
TEST_F(Announce, NoWaitForTheAnnounceOfAHeldOrSettledItem) {
  struct Case {
    const char* name;
    std::function<void(state::Item&)> change;
  };
  const Case cases[] = {
      {"held", [](state::Item& it) { it.held = true; }},
      {"skipped", [](state::Item& it) { it.status = Status::Skipped; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ts_.Reset();
    auto id = addReady("a.mp4", 100);
    ASSERT_TRUE(store().Touch(id, c.change));
    auto m = manager(announcing(), opts(true));
    // Run is not called here, so the flag is set by hand. Otherwise the worker might go on merely
    // because no announcer is running, and the item's state would not be tested.
    ManagerTestPeer::setAnnouncerRunning(*m, true);
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Set by the worker and read only after join(); it stays empty if waitAnnounced never
    // returned.
    std::optional<std::function<void()>> goOn;
    Signal returned;
    std::jthread worker([&, ctx = ctx] {
      goOn = ManagerTestPeer::waitAnnounced(*m, ctx, id);
      returned.Fire();
    });
    bool ended = returned.WaitFor(10s);
    // On a timeout the context is cancelled first, so the worker can leave its wait and join()
    // does not hang; the failure is reported after that.
    if (!ended) cancel();
    worker.join();
    ASSERT_TRUE(ended) << "the worker waits for an announce that never comes";
    ASSERT_TRUE(goOn);
    (*goOn)();
  }
}

}  // namespace
}  // namespace kms::syncer
