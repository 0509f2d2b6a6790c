// Uploading and completing one file: server uploads created or resumed,
// expiry, completion notes, failures and the transfer records.
#include <sys/stat.h>
#include <sys/time.h>

#include <thread>

#include "fakes.h"
#include "syncer/intake.h"

namespace kms::syncer {
namespace {

using state::Status;
using namespace testing;

class Upload : public UploadTest {};

// A new file goes up from byte 0 in chunks, is completed with its digest and
// ends "done"; every request lands in the transfer record.
TEST_F(Upload, NewFileIsSentCompletedAndRecorded) {
  state::Dest dest{"proj1", "col1", "Zakázka", false};
  // The size is 5243003 bytes, so with 2 MiB chunks the patches start at 0, 2097152 and 4194304,
  // and the last one carries the remaining 1048699 bytes. That is where the three chunk records
  // below come from.
  auto id = addReady("a.mp4", (5 << 20) + 123, dest);
  srv_.chunkSize = 2 << 20;
  // The item already carries an announced upload. The create request has to name it, and the chunk
  // records show that the bytes then go to this same id and not to a second upload.
  ASSERT_TRUE(store().Update(id, [](state::Item& it) { it.announce.upload_id = "ann9"; }));
  // Indexing inserts an empty entry, so the server knows "ann9" and holds no bytes for it yet.
  srv_.bytes["ann9"];
  srv_.photoID = "p1";
  auto m = manager(plain(), opts());
  ASSERT_TRUE(m->Run(Context::Background()));

  auto it = get(id);
  EXPECT_EQ(it.status, Status::Done);
  EXPECT_EQ(it.note, "nahráno a zařazeno do kolekce");
  // Completion drops the upload address, while the offset and the count of creates stay on the
  // item as a record of what happened.
  EXPECT_TRUE(it.tus_url.empty());
  EXPECT_EQ(it.offset, it.size);
  EXPECT_EQ(it.creates, 1);
  EXPECT_EQ(kinds(it), (std::vector<std::string>{"added", "upload_start", "completing", "done"}));
  EXPECT_EQ(lastEvent(it, "upload_start")->note, "od začátku");
  EXPECT_EQ(lastEvent(it, "done")->bytes, it.size);
  ASSERT_TRUE(srv_.stored.contains(it.sha256)) << "the server holds exactly the hashed bytes";

  ASSERT_EQ(srv_.creates.size(), 1u);
  const auto& req = srv_.creates[0];
  EXPECT_EQ(req.Name, "a.mp4");
  EXPECT_EQ(req.Size, it.size);
  EXPECT_EQ(req.SHA256, it.sha256);
  EXPECT_EQ(req.MediaType, "video");
  EXPECT_EQ(req.ContentType, "video/mp4");
  EXPECT_EQ(req.ProjectID, "proj1");
  EXPECT_EQ(req.CollectionID, "col1");
  EXPECT_EQ(req.AnnouncedUploadID, "ann9");
  ASSERT_EQ(srv_.tusCalls.size(), 1u);
  EXPECT_EQ(srv_.tusCalls[0].start, 0);
  // The size the server gave at creation is used here, not the 50 MiB that applies when the server
  // gives none.
  EXPECT_EQ(srv_.tusCalls[0].chunk, 2 << 20);
  EXPECT_EQ(srv_.tusCalls[0].auth, "Bearer secret");

  auto tr = store().Transfers(id);
  ASSERT_TRUE(tr);
  ASSERT_EQ(tr->size(), 1u);
  EXPECT_EQ((*tr)[0].status, "done");
  EXPECT_EQ((*tr)[0].run["parallel"], 2);
  auto chunks = store().Chunks((*tr)[0].id);
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 3u);
  for (size_t i = 0; i < chunks->size(); i++) {
    const auto& c = (*chunks)[i];
    EXPECT_EQ(c.kind, "patch");
    EXPECT_EQ(c.upload_id, "ann9");
    // A record's offset is where its chunk began and new_offset is where it ended, so the last
    // new_offset must equal the file size.
    EXPECT_EQ(c.offset, static_cast<int64_t>(i) * (2 << 20));
    EXPECT_EQ(c.duration_us, 1500);
    EXPECT_EQ(c.status, 204);
    EXPECT_EQ(c.concurrent, 1);
  }
  EXPECT_EQ(chunks->back().new_offset, it.size);
}

TEST_F(Upload, CompletionNotes) {
  struct Case {
    std::string status;
    std::string photo;
    std::string project;
    std::string note;
  };
  // The note is built from three inputs. A photo id means the file is already filed and wins over
  // the project: "p7" with "proj" gives the collection text. With a project alone the filing is
  // still to come, and with neither nothing is added. "processing" only inserts its own phrase
  // before that ending.
  std::vector<Case> cases = {
      {"done", "", "", "nahráno"},
      {"done", "", "proj", "nahráno, zařadí se do zakázky"},
      {"done", "p7", "proj", "nahráno a zařazeno do kolekce"},
      {"processing", "", "proj", "nahráno, server zpracovává, zařadí se do zakázky"},
      {"processing", "", "", "nahráno, server zpracovává"},
      {"processing", "p7", "", "nahráno, server zpracovává a zařazeno do kolekce"},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.note);
    srv_.completeStatus = c.status;
    srv_.photoID = c.photo;
    state::Dest d;
    d.project_id = c.project;
    // The store is not reset between cases, so each one gets its own name and size (n0.mp4 with
    // 1000 bytes, n1.mp4 with 1001). Items of earlier cases are already done and leave the new one
    // as the only work.
    auto id = addReady("n" + std::to_string(i) + ".mp4", 1000 + static_cast<int64_t>(i), d);
    auto m = manager(plain(), opts());
    ASSERT_TRUE(m->Run(Context::Background()));
    auto it = get(id);
    EXPECT_EQ(it.status, Status::Done);
    EXPECT_EQ(it.note, c.note);
    EXPECT_EQ(lastEvent(it, "done")->note, c.note);
  }
}

// A stored server upload is resumed (the tus client asks the server for its
// offset) unless it expires within the margin; the server's chunk size is
// used, 0 meaning the configured one.
TEST_F(Upload, ResumeOrCreateByExpiryAndChunkSize) {
  struct Case {
    const char* name;
    // Because 0s stands for "nothing stored", an expiry exactly at the current time cannot be
    // expressed in this table; the past is covered by -1s.
    Duration expiresIn;  // 0: no expiry stored
    int64_t itemChunk;
    bool resumed;
    int64_t chunk;
  };
  // 119 seconds falls inside the margin and an hour outside it. The third case stores 8 MiB but
  // expects 50 MiB: a replaced upload takes its chunk size from the new create, and nothing
  // carries over from the expired one.
  std::vector<Case> cases = {
      {"no expiry", 0s, 0, true, 50 << 20},
      {"expires in an hour", 1h, 8 << 20, true, 8 << 20},
      {"expires within the margin", 119s, 8 << 20, false, 50 << 20},
      {"already expired", -1s, 0, false, 50 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ts_.Reset();
    srv_.tusCalls.clear();
    srv_.creates.clear();
    auto id = addReady(std::string(c.name) + ".mp4", 3000);
    std::string half = UploadTest::content(std::string(c.name) + ".mp4", 1200);
    // The server holds 1200 bytes while the item records 1000, so the two disagree on purpose and
    // a resume that trusted the item would start at the wrong byte.
    srv_.bytes["old"] = half;
    ASSERT_TRUE(store().Update(id, [&](state::Item& it) {
      it.upload_id = "old";
      it.target = "tus";
      it.tus_url = "http://fake/files/old";
      it.chunk_size = c.itemChunk;
      it.offset = 1000;  // the server's offset wins
      if (c.expiresIn != 0s) it.expires_at = clock_.Now().Add(c.expiresIn);
      it.creates = 1;
    }));
    auto m = manager(plain(), opts());
    ASSERT_TRUE(m->Run(Context::Background()));
    auto it = get(id);
    EXPECT_EQ(it.status, Status::Done);
    ASSERT_EQ(srv_.tusCalls.size(), 1u);
    // A start of -1 leaves the offset to be asked from the server; a fresh upload is known to be
    // empty and starts at 0 without asking.
    EXPECT_EQ(srv_.tusCalls[0].start, c.resumed ? -1 : 0);
    EXPECT_EQ(srv_.tusCalls[0].chunk, c.chunk);
    EXPECT_EQ(srv_.creates.size(), c.resumed ? 0u : 1u);
    EXPECT_EQ(it.creates, c.resumed ? 1 : 2);
    EXPECT_EQ(lastEvent(it, "upload_start")->note, c.resumed ? "navazuje na rozpracovaný upload" : "od začátku");
    // The event reports the offset stored in the item, 1000, and not the server's 1200.
    EXPECT_EQ(lastEvent(it, "upload_start")->bytes, c.resumed ? 1000 : 0);
  }
}

// "gone" makes a new server upload; an attempt creates at most MaxCreates,
// so a resumed upload may see one "gone" more than a new one.
TEST_F(Upload, RepeatedGoneEndsAfterMaxCreates) {
  for (bool resuming : {false, true}) {
    SCOPED_TRACE(resuming ? "resuming" : "new");
    ts_.Reset();
    srv_.creates.clear();
    srv_.tusCalls.clear();
    auto id = addReady("g.mp4", 4000);
    if (resuming) {
      ASSERT_TRUE(store().Update(id, [](state::Item& it) {
        it.upload_id = "old";
        it.target = "tus";
        it.tus_url = "http://fake/files/old";
      }));
    }
    // Each attempt is answered "gone", so only the limit on creates can end the loop.
    srv_.onTus = [](const Context&, const tus::Target&, int64_t) -> std::optional<tus::UploadResult> {
      return tus::UploadResult{0, tusErr(tus::Kind::Gone, 410)};
    };
    auto m = manager(plain(), opts());
    ASSERT_TRUE(m->Run(Context::Background()));
    auto it = get(id);
    EXPECT_EQ(it.status, Status::Failed);
    EXPECT_EQ(it.error, "upload opakovaně vypršel — zkus to znovu později");
    // A new item runs create, gone, three times over: 3 creates, 3 tus calls, 3 "expired" events.
    // A resumed one first loses "old" without having created anything, then goes through the same
    // three rounds, which makes 4 calls and 4 events but still 3 creates.
    EXPECT_EQ(srv_.creates.size(), 3u);
    EXPECT_EQ(srv_.tusCalls.size(), resuming ? 4u : 3u);
    EXPECT_EQ(countEvents(it, "expired"), resuming ? 4 : 3);
    EXPECT_EQ(lastEvent(it, "expired")->note, "upload na serveru vypršel, zakládám nový");
    // The note of the last expiry stays on the item beside the final error, although no further
    // upload is made.
    EXPECT_EQ(it.note, "upload vypršel, zakládám nový");
    // The id of a gone upload is cleared, so a later run cannot try to resume it.
    EXPECT_TRUE(it.upload_id.empty());
  }
}

// One "gone" in the middle: the bytes go to a new upload from byte 0 and the
// file ends done.
TEST_F(Upload, GoneOnceStartsANewUploadFromZero) {
  auto id = addReady("g1.mp4", 5000);
  int calls = 0;
  srv_.onTus = [&](const Context&, const tus::Target&, int64_t) -> std::optional<tus::UploadResult> {
    // The 2000 bytes reported with the error belong to the lost upload and must not become the
    // starting offset of the next one. The status is 404 here and 410 in the test above; the error
    // kind is "gone" in both.
    if (calls++ == 0) return tus::UploadResult{2000, tusErr(tus::Kind::Gone, 404)};
    return std::nullopt;
  };
  auto m = manager(plain(), opts());
  ASSERT_TRUE(m->Run(Context::Background()));
  auto it = get(id);
  EXPECT_EQ(it.status, Status::Done);
  EXPECT_EQ(it.creates, 2);
  ASSERT_EQ(srv_.tusCalls.size(), 2u);
  EXPECT_NE(srv_.tusCalls[0].url, srv_.tusCalls[1].url);
  EXPECT_EQ(srv_.tusCalls[1].start, 0);
  EXPECT_TRUE(srv_.stored.contains(it.sha256));
  EXPECT_EQ(kinds(it),
            (std::vector<std::string>{"added", "upload_start", "expired", "upload_start", "completing", "done"}));
}

// What the service or the tus client refuses ends the item with the text of
// the refusal; a file the server already holds is skipped.
TEST_F(Upload, RefusalsEndTheItem) {
  struct Case {
    const char* name;
    std::function<void(FakeServer&)> setup;
    Status status;
    std::string text;  // error (failed) or note (skipped)
    // An upload is kept when the server made one and it may still be usable. It is absent when the
    // create itself was refused, and dropped after a hash mismatch, since the bytes it holds are
    // not the ones that were hashed.
    bool uploadKept;
  };
  std::vector<Case> cases = {
      {"already on the server",
       [](FakeServer& s) { s.onCreate = [](const kamvio::CreateRequest&) { return Fail(kamvio::ErrAlreadyExists); }; },
       Status::Skipped, "na serveru už je", false},
      {"create refused",
       [](FakeServer& s) {
         s.onCreate = [](const kamvio::CreateRequest&) { return Fail(apiErr(413, "too_large", "moc velké")); };
       },
       Status::Failed, "Kamvio HTTP 413 too_large: moc velké", false},
      {"tus refused",
       [](FakeServer& s) {
         s.onTus = [](const Context&, const tus::Target&, int64_t) -> std::optional<tus::UploadResult> {
           return tus::UploadResult{0, tusErr(tus::Kind::Rejected, 400)};
         };
       },
       Status::Failed, "tus rejected (HTTP 400)", true},
      {"unknown target",
       [](FakeServer& s) {
         s.onCreate = [](const kamvio::CreateRequest&) -> Result<kamvio::Upload> {
           // The create succeeds but names a target other than "tus". The failure comes after the
           // upload was stored on the item, so its id is kept.
           return kamvio::Upload{"u1", "ftp", "http://fake/files/u1", {}, 0};
         };
       },
       Status::Failed, "neznámý cíl", true},
      {"hash mismatch",
       [](FakeServer& s) {
         s.onComplete = [](const std::string&, const std::string&) -> std::optional<Result<kamvio::CompleteResult>> {
           return Fail(Errorf("{}", kamvio::ErrHashMismatch));
         };
       },
       Status::Failed, "server nahlásil jiný SHA-256 — soubor se nahraje znovu od začátku", false},
      {"completion refused",
       [](FakeServer& s) {
         s.onComplete = [](const std::string&, const std::string&) -> std::optional<Result<kamvio::CompleteResult>> {
           return Fail(apiErr(409, "incomplete", "chybí data"));
         };
       },
       Status::Failed, "dokončení selhalo: Kamvio HTTP 409 incomplete: chybí data", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ts_.Reset();
    // Each case gets its own server, so a handler set by one case cannot answer in the next. The
    // manager is therefore built directly on this server instead of on the fixture's shared one.
    FakeServer s;
    c.setup(s);
    auto id = addReady("r.mp4", 3000);
    std::string sha = get(id).sha256;
    auto m = Manager::New(store(), std::make_shared<PlainAPI>(s), std::make_shared<FakeTus>(s), nullptr, opts());
    ASSERT_TRUE(m->Run(Context::Background()));
    auto it = get(id);
    EXPECT_EQ(it.status, c.status);
    if (c.status == Status::Skipped) {
      EXPECT_EQ(it.note, c.text);
      EXPECT_EQ(lastEvent(it, "skipped")->note, "server soubor už má");
    } else {
      EXPECT_EQ(it.error, c.text);
      EXPECT_EQ(lastEvent(it, "failed")->note, c.text);
    }
    EXPECT_EQ(!it.upload_id.empty(), c.uploadKept);
    EXPECT_EQ(it.sha256, sha) << "the digest stays";
    auto tr = store().Transfers(id);
    ASSERT_TRUE(tr);
    ASSERT_EQ(tr->size(), 1u);
    EXPECT_EQ((*tr)[0].status, c.status == Status::Skipped ? "skipped" : "failed");
    // The transfer record keeps only the reason, while the item's error also tells the user that
    // the file will be sent again from the start.
    if (std::string(c.name) == "hash mismatch") {
      EXPECT_EQ((*tr)[0].error, "server nahlásil jiný SHA-256");
    }
  }
}

// A rejected access code at create or completion pauses the item and ends
// the run with that error; the next run finishes the item.
TEST_F(Upload, UnauthorizedPausesAndEndsTheRun) {
  for (bool atComplete : {false, true}) {
    SCOPED_TRACE(atComplete ? "complete" : "create");
    ts_.Reset();
    FakeServer s;
    bool once = true;
    // The error is wrapped in further text, so it has to be recognised with Is and not by
    // comparing messages.
    auto unauthorized = Errorf("{} (Kamvio HTTP 401)", kamvio::ErrUnauthorized);
    if (atComplete) {
      s.onComplete = [&](const std::string&, const std::string&) -> std::optional<Result<kamvio::CompleteResult>> {
        // exchange returns the old value: the first call sees true and is refused, later calls see
        // false and complete normally. The handler thus disarms itself and can stay in place for
        // the second run, unlike the create handler, which refuses each time and is removed below.
        if (!std::exchange(once, false)) return std::nullopt;
        return Fail(unauthorized);
      };
    } else {
      s.onCreate = [&](const kamvio::CreateRequest&) -> Result<kamvio::Upload> { return Fail(unauthorized); };
    }
    auto id = addReady("u.mp4", 3000);
    auto o = opts();
    o.Parallel = 1;
    auto m = Manager::New(store(), std::make_shared<PlainAPI>(s), std::make_shared<FakeTus>(s), nullptr, o);
    auto r = m->Run(Context::Background());
    // Unlike a refusal of one file, which leaves Run successful, a rejected access code is
    // returned by Run itself.
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), kamvio::ErrUnauthorized));
    auto it = get(id);
    EXPECT_EQ(it.status, Status::Paused);
    // The fault does not lie with the file, so no error is put on the item, and being paused
    // rather than failed it is taken up by the next run.
    EXPECT_TRUE(it.error.empty());
    EXPECT_TRUE(lastEvent(it, "upload_stop"));
    EXPECT_EQ(!it.upload_id.empty(), atComplete) << "a created upload is kept for resuming";

    s.onCreate = nullptr;
    auto m2 = Manager::New(store(), std::make_shared<PlainAPI>(s), std::make_shared<FakeTus>(s), nullptr, o);
    ASSERT_TRUE(m2->Run(Context::Background()));
    EXPECT_EQ(get(id).status, Status::Done);
    EXPECT_TRUE(s.stored.contains(it.sha256));
  }
}

// A file touched after hashing is hashed again before anything is sent, and
// the new digest is what the server gets.
TEST_F(Upload, ChangedFileIsHashedAgain) {
  auto path = writeFile("c.mp4", 4000);
  auto id = add(path);
  // The item is made ready by hand with a made-up digest and a leftover upload. If the change went
  // unnoticed, the run would resume "stale" and finish with the wrong digest.
  ASSERT_TRUE(store().Update(id, [&](state::Item& it) {
    it.status = Status::Ready;
    it.sha256 = std::string(64, 'a');
    it.upload_id = "stale";
    it.tus_url = "http://fake/files/stale";
  }));
  // New content of the same size and a new modification time.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << UploadTest::content("other", 4000);
  // The size is unchanged, so the modification time has to give the change away. A fixed time in
  // the past differs from the one seen when the item was added, even if both writes happen within
  // one tick of the clock.
  struct timeval tv[2] = {{1600000000, 0}, {1600000000, 0}};
  // The temporary stream above is closed at the end of its statement, so no late flush can replace
  // the time set here.
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);

  auto m = manager(plain(), opts());
  ASSERT_TRUE(m->Run(Context::Background()));
  auto it = get(id);
  EXPECT_EQ(it.status, Status::Done);
  EXPECT_EQ(it.sha256, Sha256Hex(UploadTest::content("other", 4000)));
  auto k = kinds(it);
  EXPECT_EQ(k, (std::vector<std::string>{"added", "changed", "hash_start", "hash_done", "upload_start", "completing",
                                         "done"}));
  EXPECT_EQ(lastEvent(it, "changed")->note, "soubor se po spočítání SHA změnil");
  ASSERT_EQ(srv_.creates.size(), 1u) << "the stale server upload is not resumed";
  EXPECT_EQ(srv_.creates[0].SHA256, it.sha256);
}

// Holding an uploading item pauses it at the offset reached; its server
// upload stays, and releasing it resumes the same upload.
TEST_F(Upload, HoldPausesAndTheNextRunResumes) {
  auto id = addReady("h.mp4", 6000);
  // The handler captures this pointer by reference before the manager exists; it is assigned
  // before Run, and so before the handler can be called.
  std::unique_ptr<Manager> m;
  srv_.chunkSize = 1000;
  std::atomic<int> patches{0};
  srv_.onTus = [&](const Context& ctx, const tus::Target&, int64_t) -> std::optional<tus::UploadResult> {
    // The count includes the current call, so the first attempt sees 1 and stalls, and the attempt
    // of the second run falls through to the fake's normal behaviour.
    if (srv_.tusCallCount() > 1) return std::nullopt;
    // Deliver 2000 bytes, then stall until the hold cancels the attempt.
    {
      // The lock covers this write alone. Holding it while waiting for the cancellation below
      // would block whatever else needs the server's state.
      std::lock_guard lk(srv_.mu);
      srv_.bytes["up1"] = UploadTest::content("h.mp4", 2000);
    }
    (void)store().Touch(id, [](state::Item& it) { it.offset = 2000; });
    (void)Hold(store(), {id}, clock_);
    // The hold is stored before the work is interrupted, so the stopped work finds the item
    // already held when it settles its status.
    m->Interrupt({id});
    ctx.Done().Wait();
    patches++;
    // A transient error would normally invite another try. Because the attempt was cancelled by
    // the hold, the item ends paused instead, and the single count below shows that nothing was
    // retried.
    return tus::UploadResult{2000, tusErr(tus::Kind::Transient, 0)};
  };
  m = manager(plain(), opts());
  ASSERT_TRUE(m->Run(Context::Background()));
  auto it = get(id);
  EXPECT_EQ(it.status, Status::Paused);
  EXPECT_TRUE(it.held);
  EXPECT_EQ(it.upload_id, "up1");
  ASSERT_TRUE(lastEvent(it, "upload_stop"));
  EXPECT_EQ(lastEvent(it, "upload_stop")->bytes, 2000);
  EXPECT_EQ(patches.load(), 1);

  ASSERT_TRUE(Release(store(), {id}, clock_).ok());
  auto m2 = manager(plain(), opts());
  ASSERT_TRUE(m2->Run(Context::Background()));
  it = get(id);
  EXPECT_EQ(it.status, Status::Done);
  EXPECT_EQ(srv_.creates.size(), 1u);
  // The second run asks the server for the offset, finds 2000 and sends the remaining 4000 bytes.
  // The digest check that follows proves that both parts join into the original file.
  EXPECT_EQ(srv_.tusCalls.back().start, -1);
  EXPECT_TRUE(srv_.stored.contains(it.sha256));
}

TEST_F(Upload, MissingFileOrKeyFailsTheItem) {
  auto gone = addReady("gone.mp4", 100);
  // The file disappears after it was hashed, so the item is still "ready" and the loss shows only
  // when the upload looks at the file.
  std::filesystem::remove(get(gone).path.view());
  auto supplier = addReady("s.mp4", 100, state::Dest{"p", "", "", true});
  auto m = manager(plain(), opts());  // no supplier key
  // Both items fail on their own account, before any create request, and the run as a whole still
  // succeeds.
  ASSERT_TRUE(m->Run(Context::Background()));
  // Only the beginning is compared, as the rest of the text depends on the path and the system's
  // message.
  EXPECT_TRUE(get(gone).error.starts_with("soubor nejde otevřít: stat ")) << get(gone).error;
  EXPECT_EQ(get(supplier).error, kErrNoSupplierKeyText);
  EXPECT_TRUE(srv_.creates.empty());
}

// Items of supplier grants use the supplier's API, the others the main one.
TEST_F(Upload, SupplierItemsUseTheSupplierAPI) {
  FakeServer supplierSrv;
  auto own = addReady("own.mp4", 500);
  auto sup = addReady("sup.mp4", 600, state::Dest{"p", "", "", true});
  auto o = opts();
  o.SupplierAPI = std::make_shared<PlainAPI>(supplierSrv);
  // Both APIs share the tus fake of srv_, so the supplier's uploads must be
  // visible there too: route the supplier creates into srv_.
  supplierSrv.onCreate = [&](const kamvio::CreateRequest& r) { return srv_.Create(r); };
  // Completion has to be routed as well: the bytes arrived in srv_, and the supplier's own fake
  // has none to check against the digest.
  supplierSrv.onComplete = [&](const std::string& upID,
                               const std::string& sha) -> std::optional<Result<kamvio::CompleteResult>> {
    return srv_.Complete(upID, sha);
  };
  auto m = manager(plain(), o);
  ASSERT_TRUE(m->Run(Context::Background()));
  EXPECT_EQ(get(own).status, Status::Done);
  EXPECT_EQ(get(sup).status, Status::Done);
  // A fake records a create even when its handler gives the answer, so the routed request counts
  // on both servers: one here and two on srv_.
  ASSERT_EQ(supplierSrv.creates.size(), 1u);
  EXPECT_EQ(supplierSrv.creates[0].Name, "sup.mp4");
  EXPECT_EQ(srv_.creates.size(), 2u);  // own directly, the supplier's routed through
}

}  // namespace
}  // namespace kms::syncer
