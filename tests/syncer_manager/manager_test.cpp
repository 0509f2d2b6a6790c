// The upload manager's run loop, hashing stage, clean-up and commands.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "hashing/hasher.h"
#include "hashing/partial.h"
#include "kamvio/client.h"
#include "state/store.h"
#include "support/store.h"
#include "support/testing.h"
#include "syncer/manager.h"

namespace kms::syncer {

// Sits outside the unnamed namespace below, so that a friend declaration elsewhere can name it; a
// struct of the same name inside that namespace would be a different type.
struct ManagerTestPeer {
  static void progress(Manager& m, const std::string& id, int64_t pos) { m.progress(id, pos); }
  static void resetProgress(Manager& m, const std::string& id) { m.resetProgress(id); }
  static void clearLive(Manager& m, const std::string& id) { m.clearLive(id); }
  // Whether the current run's pipe has been stopped (false without a run).
  static bool pipeStopped(Manager& m) {
    // The pointer is copied under the manager's lock, which is released before the pipe's lock is
    // taken, so the two are never held together here. The copy also keeps the pipe alive if the
    // run drops its own pointer in between.
    std::shared_ptr<pipe> p;
    {
      std::lock_guard lk(m.mu_);
      p = m.pipe_;
    }
    if (!p) return false;
    std::lock_guard lk(p->mu_);
    return p->stopped_;
  }
};

namespace {

using state::Status;

// A fake service: Check answers from a set of known digests (or fails); the
// other calls are not reached by these tests.
struct FakeAPI : API {
  // Guards the answer and the record of requests inside Check and refsSent. The tests fill in
  // known, checkErr and the hook before Run starts, without the lock.
  std::mutex mu;
  std::set<std::string> known;
  std::optional<Error> checkErr;
  // Called before mu is taken, so a hook that blocks does not hold up refsSent.
  std::function<void()> beforeCheckAnswer;
  std::vector<std::vector<kamvio::FileRef>> batches;

  // The request is recorded before the failure is returned, so refsSent counts references of
  // failed checks too. A successful answer is the whole known set, not cut down to the files asked
  // about.
  Result<std::set<std::string>> Check(const Context&, const std::vector<kamvio::FileRef>& files) override {
    if (beforeCheckAnswer) beforeCheckAnswer();
    std::lock_guard lk(mu);
    batches.push_back(files);
    if (checkErr) return Fail(*checkErr);
    return known;
  }
  Result<kamvio::CompleteResult> Complete(const Context&, std::string_view, std::string_view) override {
    return Fail(Error("neočekávané volání"));
  }
  Result<kamvio::Upload> CreateUpload(const Context&, const kamvio::CreateRequest&) override {
    return Fail(Error("neočekávané volání"));
  }
  Result<net::Header> TusHeader(const kamvio::Upload&) override { return Fail(Error("neočekávané volání")); }
  // Counts file references, not requests: two files give 2 whether they came in one batch or in
  // two.
  size_t refsSent() {
    std::lock_guard lk(mu);
    size_t n = 0;
    for (auto& b : batches) n += b.size();
    return n;
  }
};

// The kinds in the order the item holds its events, so comparing with a full list also catches an
// extra, missing or misplaced event.
std::vector<std::string> kinds(const state::Item& it) {
  std::vector<std::string> k;
  for (const auto& e : it.events) k.push_back(e.kind);
  return k;
}

// The scan goes on after a match so that the latest event wins; null when there is none. The
// pointer leads into it.events, so the item must be kept in a variable for as long as the result
// is used.
const state::Event* lastEvent(const state::Item& it, const std::string& kind) {
  const state::Event* found = nullptr;
  for (const auto& e : it.events)
    if (e.kind == kind) found = &e;
  return found;
}

class ManagerTest : public ::testing::Test {
 protected:
  kms::testing::TempStore ts_;
  FakeClock clock_;
  // Looks ts_.store up on each call. A manager keeps working on the store it was built with, so
  // after ts_.Open() or ts_.Reset() a test builds a new manager before it runs anything again.
  state::Store& store() { return *ts_.store; }

  // Writes a file of `size` pseudo-random bytes and returns its path.
  std::string writeFile(const std::string& name, int64_t size) {
    auto path = (ts_.dir / name).string();
    std::ofstream f(path, std::ios::binary);
    // The seed comes from the name, so a file written again under the same name gets the same
    // bytes. The lowest bit is forced on because a xorshift generator started at zero gives only
    // zeros.
    uint64_t x = std::hash<std::string>{}(name) | 1;
    std::string buf(1 << 16, '\0');
    // Writes 64 KiB pieces and cuts the last one: (9 << 20) + 17 bytes are 144 full buffers and
    // then 17 bytes. For size 0 the loop does not run, but opening the stream has already created
    // the empty file.
    for (int64_t left = size; left > 0;) {
      for (auto& c : buf) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = static_cast<char>(x);
      }
      auto n = static_cast<std::streamsize>(std::min<int64_t>(left, buf.size()));
      f.write(buf.data(), n);
      left -= n;
    }
    // The stream's destructor flushes and closes the file on return, so the caller can take its
    // size or digest at once.
    return path;
  }
  // The reference digest: the whole file is read into memory and hashed in one piece,
  // independently of the manager's hashing and its checkpoints.
  static std::string sha256Of(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return kms::testing::Sha256Hex(std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>()));
  }
  // Queues a file (or any path) as intake would, with its size and time.
  std::string add(const std::string& path, bool supplier = false) {
    state::Item it;
    it.path = path;
    it.name = std::filesystem::path(path).filename().string();
    struct stat st {};
    // A path that does not exist is queued all the same, with the item's default size and time;
    // some tests use such paths for items that the run must leave alone.
    if (::stat(path.c_str(), &st) == 0) {
      it.size = st.st_size;
      it.mod_time = Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    }
    it.kind = "video";
    it.dest.supplier = supplier;
    if (supplier) it.dest.project_id = "p1";
    auto r = store().Add(it);
    EXPECT_TRUE(r && r.value);
    // The item was given no id here, so it is read from the end of the list. That is the new item
    // only while nothing else adds to the store, which holds because the tests add their files
    // before a run.
    return store().List().back().id;
  }
  state::Item get(const std::string& id) {
    auto it = store().Get(id);
    EXPECT_TRUE(it) << id;
    // An unknown id is reported as a failure and gives an empty item, so the checks that follow
    // fail instead of reading an empty optional.
    return it ? *it : state::Item{};
  }
  Options opts() {
    Options o;
    o.AnnounceOff = true;
    // The options keep a pointer to the fixture's clock, which outlives the managers, as these are
    // locals of the test bodies. Fields not set here are left for fill.
    o.Now = &clock_;
    return o;
  }
};

TEST_F(ManagerTest, FillAppliesDefaults) {
  struct Case {
    Options in;
    std::function<void(const Options&)> check;
  };
  Options zero;
  Options big;
  // Values out of range: a batch of 500 comes out as 100, and a negative Parallel gives the
  // default of 2, just as an unset one does.
  big.AnnounceBatch = 500;
  big.Parallel = -1;
  Options kept;
  kept.AnnounceBatch = 50;
  kept.Parallel = 3;
  kept.Mode = "sequential";
  kept.SaveEvery = 5ms;
  auto o = fill(zero);
  EXPECT_EQ(o.Parallel, 2);
  EXPECT_EQ(o.HashParallel, 4);
  EXPECT_EQ(o.Mode, "pipeline");
  EXPECT_EQ(o.Order, "ends");
  EXPECT_EQ(o.ChunkSize, 52428800);
  EXPECT_EQ(o.MaxCreates, 3);
  EXPECT_EQ(o.ExpiryMargin, 120s);
  EXPECT_EQ(o.Now, &SystemClock());
  EXPECT_EQ(o.SaveEvery, 1s);
  EXPECT_EQ(o.CheckBatch, 500);
  EXPECT_EQ(o.CheckWait, 2s);
  EXPECT_EQ(o.AnnounceBatch, 100);
  EXPECT_EQ(o.AnnounceWait, 2s);
  EXPECT_EQ(o.MetaParallel, 4);
  EXPECT_EQ(o.AnnounceRetry, 30s);
  EXPECT_EQ(o.AnnounceUnsupported, 6h);
  // Zero is a usable value for these two and is not replaced. The duplicate check tests depend on
  // it: with a gap threshold of 0, a single file of 3000 bytes is enough to ask the server.
  EXPECT_EQ(o.HashCheckpoint, 0);
  EXPECT_EQ(o.GapThreshold, 0);
  o = fill(big);
  EXPECT_EQ(o.AnnounceBatch, 100);
  EXPECT_EQ(o.Parallel, 2);
  o = fill(kept);
  EXPECT_EQ(o.AnnounceBatch, 50);
  EXPECT_EQ(o.Parallel, 3);
  EXPECT_EQ(o.Mode, "sequential");
  EXPECT_EQ(o.SaveEvery, 5ms);
}

TEST_F(ManagerTest, RunInfoTakesTheRunEntriesLast) {
  Options o;
  o.Order = "fifo";
  // "mode" is also an entry of the manager's own, which would be "pipeline" here, so the result
  // shows which side wins; "client" comes from Run alone. The other numbers are defaults, although
  // only Order was set, so New has filled in the options.
  o.Run = [] { return Json{{"client", "kamvio-uploader"}, {"mode", "přepsáno"}}; };
  auto m = Manager::New(store(), nullptr, nullptr, nullptr, o);
  Json want = {{"parallel", 2},   {"hash_parallel", 4},     {"mode", "přepsáno"},
               {"order", "fifo"}, {"chunk_size", 52428800}, {"client", "kamvio-uploader"}};
  EXPECT_EQ(m->runInfo(), want);
}

// Bytes sent count each forward byte once: the first report only sets the
// base, going back lowers it without counting.
TEST_F(ManagerTest, ProgressCountsForwardBytesOnce) {
  auto m = Manager::New(store(), nullptr, nullptr, nullptr, opts());
  struct Step {
    int64_t pos;
    int64_t sentAfter;
  };
  ManagerTestPeer::progress(*m, "a", 100);
  EXPECT_EQ(m->sentBytes(), 0);
  // From the base of 100: 300 adds 200; 150 only moves the base back; 400 adds 250 and makes 450;
  // the repeated 400 adds nothing. The live position follows every report, also backwards.
  for (auto s : {Step{300, 200}, Step{150, 200}, Step{400, 450}, Step{400, 450}}) {
    ManagerTestPeer::progress(*m, "a", s.pos);
    EXPECT_EQ(m->sentBytes(), s.sentAfter) << "position " << s.pos;
    EXPECT_EQ(m->liveCopy().at("a"), s.pos);
  }
  ManagerTestPeer::resetProgress(*m, "a");  // a new server upload starts at 0
  // After the reset the base is 0 rather than unknown, so these 50 bytes count and the sum goes
  // from 450 to 500.
  ManagerTestPeer::progress(*m, "a", 50);
  EXPECT_EQ(m->sentBytes(), 500);
  // Unlike a reset, this drops the entry altogether, so the next report, 80, sets a base again and
  // the sum stays at 500.
  ManagerTestPeer::clearLive(*m, "a");
  EXPECT_FALSE(m->liveCopy().contains("a"));
  ManagerTestPeer::progress(*m, "a", 80);  // base unknown again
  EXPECT_EQ(m->sentBytes(), 500);
}

TEST_F(ManagerTest, NothingToDoEndsAtOnce) {
  auto m = Manager::New(store(), nullptr, nullptr, nullptr, opts());
  EXPECT_TRUE(m->Run(Context::Background()));
  add((ts_.dir / "none.mp4").string());
  ASSERT_TRUE(store().Update(store().List()[0].id, [](state::Item& it) { it.status = Status::Done; }));
  // The second run of the same manager: ending a run does not use it up.
  EXPECT_TRUE(m->Run(Context::Background()));
}

// Files are hashed to their SHA-256 and, without a sign-in, end at the
// upload with the texts that tell the user why.
TEST_F(ManagerTest, RunHashesFilesThenNeedsSignIn) {
  std::vector<std::pair<std::string, std::string>> files;  // id, expected digest
  // The sizes cover a file without any data, round sizes and a length that leaves an odd tail of
  // 17 bytes.
  for (auto [name, size] : std::vector<std::pair<std::string, int64_t>>{
           {"empty.mp4", 0}, {"a.mp4", 5 << 20}, {"b.mp4", (9 << 20) + 17}, {"c.mp4", 1000}}) {
    auto path = writeFile(name, size);
    files.emplace_back(add(path), sha256Of(path));
  }
  auto supplierPath = writeFile("s.mp4", 4096);
  auto supplier = add(supplierPath, /*supplier=*/true);

  // Declared ahead of the options because the notification captures it by reference. It is null
  // until New returns, so the callback can use it only from Run on.
  std::unique_ptr<Manager> m;
  // Atomic because notifications may come from the run's worker threads.
  std::atomic<int> notified{0};
  auto o = opts();
  o.HashParallel = 2;
  // The notification runs without engine locks: it may take a snapshot.
  m = Manager::New(
      store(), nullptr, nullptr,
      [&] {
        (void)m->Snapshot();
        ++notified;
      },
      o);
  // The run succeeds although each of its items ends as Failed: a problem of one item is recorded
  // on that item and is not an error of the run.
  ASSERT_TRUE(m->Run(Context::Background()));
  EXPECT_GT(notified.load(), 0);

  for (const auto& [id, digest] : files) {
    auto it = get(id);
    EXPECT_EQ(it.sha256, digest) << it.name;
    EXPECT_EQ(kinds(it), (std::vector<std::string>{"added", "hash_start", "hash_done", "failed"})) << it.name;
    EXPECT_EQ(it.status, Status::Failed);
    EXPECT_EQ(it.error, kErrNoKeyText);
    // The checkpoint is gone once the full digest is stored.
    EXPECT_FALSE(it.hash_part);
  }
  auto s = get(supplier);
  EXPECT_EQ(s.sha256, sha256Of(supplierPath));
  EXPECT_EQ(s.error, kErrNoSupplierKeyText);

  // Everything reached the database.
  ts_.Open();
  for (const auto& [id, digest] : files) EXPECT_EQ(get(id).sha256, digest);
}

TEST_F(ManagerTest, FileProblemsFailOnlyTheirItem) {
  auto missing = (ts_.dir / "vanished.mp4").string();
  // The file exists while it is queued, so the item has a real size, and is removed before the
  // run. The manager's own stat then fails, which is why no hash_start event comes before the
  // failure.
  auto missingID = add(writeFile("vanished.mp4", 100));
  std::filesystem::remove(missing);
  std::filesystem::create_directory(ts_.dir / "folder.mp4");
  auto dirID = add((ts_.dir / "folder.mp4").string());
  auto goodPath = writeFile("good.mp4", 3000);
  auto goodID = add(goodPath);

  auto m = Manager::New(store(), nullptr, nullptr, nullptr, opts());
  ASSERT_TRUE(m->Run(Context::Background()));

  auto v = get(missingID);
  EXPECT_EQ(v.status, Status::Failed);
  EXPECT_EQ(v.error, "soubor nejde otevřít: stat " + missing + ": no such file or directory");
  EXPECT_EQ(kinds(v), (std::vector<std::string>{"added", "failed"}));
  // A folder passes the stat and fails only when it is read, so its history does contain
  // hash_start.
  auto d = get(dirID);
  EXPECT_EQ(d.status, Status::Failed);
  EXPECT_TRUE(d.error.starts_with("čtení souboru selhalo: ")) << d.error;
  EXPECT_EQ(kinds(d), (std::vector<std::string>{"added", "hash_start", "failed"}));
  EXPECT_EQ(get(goodID).sha256, sha256Of(goodPath));
}

// A pause in the middle of a file keeps a checkpoint in the database; the
// next run resumes from it and gives the digest of an uninterrupted hash.
TEST_F(ManagerTest, PauseMidHashResumesWithTheSameDigest) {
  // Large enough for progress to be reported before the end of the file; the checkpoint checked
  // below must lie strictly between 0 and the size.
  auto path = writeFile("big.mp4", (13 << 20) + 5);
  auto id = add(path);

  auto [ctx, cancel] = WithCancel(Context::Background());
  auto o = opts();
  o.HashParallel = 1;
  // The first report cancels the context, so the pause comes after some bytes have been hashed.
  o.HashProgress = [&, cancel = cancel](const std::string&, int64_t) { cancel(); };
  auto m = Manager::New(store(), nullptr, nullptr, nullptr, o);
  ASSERT_TRUE(m->Run(ctx));  // a pause is not an error

  ts_.Open();  // what the database holds
  auto it = get(id);
  EXPECT_EQ(it.status, Status::Queued);
  ASSERT_TRUE(it.hash_part);
  auto part = hashing::PartialFromJson(*it.hash_part);
  ASSERT_TRUE(part);
  EXPECT_GT(part->Done, 0);
  EXPECT_LT(part->Done, it.size);
  auto stopped = lastEvent(it, "hash_stopped");
  ASSERT_TRUE(stopped);
  // The event and the checkpoint must name the same position, as the history would otherwise
  // disagree with the place where the next run resumes.
  EXPECT_EQ(stopped->bytes, part->Done);

  std::vector<int64_t> seen;
  auto o2 = opts();
  o2.HashProgress = [&](const std::string&, int64_t b) { seen.push_back(b); };
  auto m2 = Manager::New(store(), nullptr, nullptr, nullptr, o2);
  ASSERT_TRUE(m2->Run(Context::Background()));
  it = get(id);
  EXPECT_EQ(it.sha256, sha256Of(path));
  ASSERT_FALSE(seen.empty());
  EXPECT_GT(seen.front(), part->Done) << "the second run read the file from the start";
  auto start = lastEvent(it, "hash_start");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->bytes, part->Done);
  EXPECT_EQ(start->note, "pokračuje od uloženého stavu");
}

// What an abrupt end left behind is turned back into work; an orderly pause
// comes back without the "interrupted" event.
TEST_F(ManagerTest, ResetInterruptedRepairsAnAbruptEnd) {
  struct Case {
    Status before;
    bool hashed;
    Status after;
    bool interrupted;
  };
  // Uploading and Paused go back to Ready when the digest is known and to Queued when it is not;
  // Completing is tried with a digest only. Hashing goes to Queued even with a digest present.
  // Ready, Failed and Done stay as they are.
  std::vector<Case> cases = {
      {Status::Hashing, false, Status::Queued, true},  {Status::Hashing, true, Status::Queued, true},
      {Status::Uploading, true, Status::Ready, true},  {Status::Uploading, false, Status::Queued, true},
      {Status::Completing, true, Status::Ready, true}, {Status::Paused, true, Status::Ready, false},
      {Status::Paused, false, Status::Queued, false},  {Status::Ready, true, Status::Ready, false},
      {Status::Failed, true, Status::Failed, false},   {Status::Done, true, Status::Done, false},
  };
  std::vector<std::string> ids;
  for (size_t i = 0; i < cases.size(); i++) {
    auto id = add((ts_.dir / ("f" + std::to_string(i))).string());
    ASSERT_TRUE(store().Update(id, [&](state::Item& it) {
      it.status = cases[i].before;
      it.sha256 = cases[i].hashed ? std::string(64, 'b') : "";
      // An arbitrary position that must come back as the byte count of the "interrupted" event.
      it.offset = 1234;
      it.held = true;  // keeps the run from working on them
    }));
    ids.push_back(id);
  }
  auto m = Manager::New(store(), nullptr, nullptr, nullptr, opts());
  ASSERT_TRUE(m->Run(Context::Background()));
  // Reading from the reopened store shows that the repairs were written, not just made in memory.
  ts_.Open();
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(std::string(state::StatusText(cases[i].before)) + (cases[i].hashed ? " hashed" : ""));
    auto it = get(ids[i]);
    EXPECT_EQ(it.status, cases[i].after);
    auto ev = lastEvent(it, "interrupted");
    EXPECT_EQ(ev != nullptr, cases[i].interrupted);
    if (ev) {
      EXPECT_EQ(ev->bytes, 1234);
      EXPECT_EQ(ev->note, "předchozí běh skončil bez pauzy");
      // Exact equality works because the manager takes the time from clock_, which this test does
      // not advance.
      EXPECT_TRUE(ev->at.Equal(clock_.Now()));
    }
  }
}

TEST_F(ManagerTest, StoreFailureEndsTheRun) {
  auto id = add(writeFile("x.mp4", 100));
  // Gives the clean-up something to repair, so that its write is the first one to meet the closed
  // database.
  ASSERT_TRUE(store().Update(id, [](state::Item& it) { it.status = Status::Hashing; }));
  ASSERT_TRUE(ts_.db->Close());
  auto m = Manager::New(store(), nullptr, nullptr, nullptr, opts());
  auto r = m->Run(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_FALSE(Is(r.error(), state::ErrNotQueued));
  // The clean-up failed to write, so no work started.
  EXPECT_EQ(get(id).status, Status::Queued);
  // With the database closed these values come from memory: the repair was made there although its
  // write failed. A hash_start in the list would mean that work began after the failure.
  EXPECT_EQ(kinds(get(id)), (std::vector<std::string>{"added", "interrupted"}));
}

// A removed item is not an error of the run.
TEST_F(ManagerTest, RemovingAnItemWhileHashingKeepsTheRunGoing) {
  auto goneID = add(writeFile("gone.mp4", 9 << 20));
  auto keepPath = writeFile("keep.mp4", 2000);
  auto keepID = add(keepPath);
  auto o = opts();
  // One worker in queue order takes gone.mp4 first and keep.mp4 after it, so the digest of
  // keep.mp4 shows that the worker went on after its item had disappeared.
  o.HashParallel = 1;
  o.Order = "fifo";
  o.HashProgress = [&](const std::string& path, int64_t) {
    if (path.ends_with("gone.mp4")) (void)store().Remove([&](const state::Item& it) { return it.id == goneID; });
  };
  auto m = Manager::New(store(), nullptr, nullptr, nullptr, o);
  ASSERT_TRUE(m->Run(Context::Background()));
  EXPECT_FALSE(store().Get(goneID));
  EXPECT_EQ(get(keepID).sha256, sha256Of(keepPath));
}

TEST_F(ManagerTest, InterruptStopsTheHashOfThatItemOnly) {
  auto aPath = writeFile("a.mp4", 9 << 20);
  auto a = add(aPath);
  auto bPath = writeFile("b.mp4", 3 << 20);
  auto b = add(bPath);
  std::unique_ptr<Manager> m;
  auto o = opts();
  o.HashParallel = 1;
  o.Order = "fifo";
  o.HashProgress = [&](const std::string& path, int64_t) {
    // The unknown id is passed along to show that Interrupt ignores ids it cannot find.
    if (path == aPath) m->Interrupt({a, "unknown-id"});
  };
  m = Manager::New(store(), nullptr, nullptr, nullptr, o);
  ASSERT_TRUE(m->Run(Context::Background()));
  auto ia = get(a);
  // Interrupt does not file the item again: it stays Queued with its checkpoint while the same run
  // goes on to finish b.
  EXPECT_EQ(ia.status, Status::Queued);
  EXPECT_TRUE(ia.sha256.empty());
  EXPECT_TRUE(ia.hash_part);
  EXPECT_TRUE(lastEvent(ia, "hash_stopped"));
  EXPECT_EQ(get(b).sha256, sha256Of(bPath));
}

// A held item stays out of the run; released and requeued during the run it
// is hashed in the same run, released alone it waits for the next one.
TEST_F(ManagerTest, RequeueFilesAReleasedItem) {
  for (bool requeue : {true, false}) {
    SCOPED_TRACE(requeue ? "requeued" : "released only");
    // Each pass needs a fresh store, as the items of the pass before would otherwise take part in
    // the run.
    ts_.Reset();
    auto heldPath = writeFile("held.mp4", 1000);
    auto held = add(heldPath);
    ASSERT_TRUE(store().Update(held, [](state::Item& it) { it.held = true; }));
    auto other = add(writeFile("other.mp4", 2000));
    std::unique_ptr<Manager> m;
    auto o = opts();
    o.HashParallel = 1;
    // The hook fires when other.mp4 is about to be hashed, so the release and the requeue surely
    // happen while the run is active.
    o.BeforeHash = [&](const std::string& path) {
      if (!path.ends_with("other.mp4")) return;
      ASSERT_TRUE(store().Touch(held, [](state::Item& it) { it.held = false; }));
      if (requeue) m->Requeue({held, "unknown-id"});
    };
    m = Manager::New(store(), nullptr, nullptr, nullptr, o);
    ASSERT_TRUE(m->Run(Context::Background()));
    EXPECT_FALSE(get(other).sha256.empty());
    EXPECT_EQ(get(held).sha256, requeue ? sha256Of(heldPath) : "");
  }
  // Without a run, Requeue does nothing.
  auto m = Manager::New(store(), nullptr, nullptr, nullptr, opts());
  // Nothing is checked afterwards; the call only has to return when there is no pipe to file into.
  m->Requeue({store().List()[0].id});
}

// Above the gap threshold the server is asked which files it holds; those
// are skipped, the others go on to upload.
TEST_F(ManagerTest, DuplicateCheckSkipsFilesTheServerHolds) {
  auto dupPath = writeFile("dup.mp4", 3000);
  auto dup = add(dupPath);
  auto fresh = add(writeFile("fresh.mp4", 4000));
  int64_t total = get(dup).size + get(fresh).size;

  struct Case {
    int64_t threshold;
    bool checked;
  };
  // The files are 3000 and 4000 bytes, so total is 7000. A threshold of 7000 is not exceeded and
  // no question is asked; at 6999 it is, and both files are sent for checking.
  for (auto c : {Case{total, false}, Case{total - 1, true}}) {
    SCOPED_TRACE(c.threshold);
    for (auto& id : {dup, fresh})
      ASSERT_TRUE(store().Update(id, [](state::Item& it) {
        // The pass before has already hashed both items, so they are put back to the start; each
        // pass also gets its own fake service, so that refsSent counts that pass alone.
        it.status = Status::Queued;
        it.sha256.clear();
      }));
    auto api = std::make_shared<FakeAPI>();
    api->known = {sha256Of(dupPath)};
    auto o = opts();
    o.GapThreshold = c.threshold;
    auto m = Manager::New(store(), api, nullptr, nullptr, o);
    ASSERT_TRUE(m->Run(Context::Background()));
    EXPECT_EQ(m->GapAnalysisRan(), c.checked);
    EXPECT_EQ(api->refsSent(), c.checked ? 2u : 0u);
    auto d = get(dup);
    if (c.checked) {
      EXPECT_EQ(d.status, Status::Skipped);
      EXPECT_EQ(d.note, "na serveru už je (gap analýza)");
      auto ev = lastEvent(d, "skipped");
      ASSERT_TRUE(ev);
      EXPECT_EQ(ev->note, "kontrola duplicit: server soubor už má");
      auto f = get(fresh);
      EXPECT_NE(f.status, Status::Skipped);
      ASSERT_TRUE(lastEvent(f, "checked"));
      EXPECT_EQ(lastEvent(f, "checked")->note, "kontrola duplicit: server soubor nemá");
    } else {
      EXPECT_NE(d.status, Status::Skipped);
    }
  }
}

TEST_F(ManagerTest, FailedCheckLetsItemsGoOn) {
  auto a = add(writeFile("a.mp4", 3000));
  auto api = std::make_shared<FakeAPI>();
  api->checkErr = Error("Kamvio HTTP 503");
  auto o = opts();
  o.GapThreshold = 0;
  auto m = Manager::New(store(), api, nullptr, nullptr, o);
  ASSERT_TRUE(m->Run(Context::Background()));
  EXPECT_EQ(api->refsSent(), 1u);
  // One reference was sent, but without an answer the analysis does not count as done, and the
  // item gets no "checked" event.
  EXPECT_FALSE(m->GapAnalysisRan());
  auto it = get(a);
  EXPECT_NE(it.status, Status::Skipped);
  EXPECT_FALSE(lastEvent(it, "checked"));
}

// A rejected access code ends the run with that error; work in progress on
// other items stops as on a pause.
TEST_F(ManagerTest, UnauthorizedEndsTheRunAndStopsOtherWork) {
  auto smallPath = writeFile("small.mp4", 1000);
  auto small = add(smallPath);
  auto bigPath = writeFile("big.mp4", 13 << 20);
  auto big = add(bigPath);

  auto api = std::make_shared<FakeAPI>();
  // The known error is wrapped, so the run has to recognize it with Is and not by comparing
  // directly.
  api->checkErr = Errorf("{}", kamvio::ErrUnauthorized);
  std::atomic<bool> bigStarted{false};
  // Holds the answer until the big file is being hashed, so that the rejection meets work in
  // progress. This needs the check to run on another thread than the only hash worker, or the wait
  // would not end.
  api->beforeCheckAnswer = [&] {
    while (!bigStarted.load()) std::this_thread::sleep_for(1ms);
  };
  std::unique_ptr<Manager> m;
  auto o = opts();
  o.HashParallel = 1;
  // The small file is hashed first, so its check is pending while the single worker moves on to
  // the big one.
  o.Order = "small";
  o.GapThreshold = 0;
  o.CheckBatch = 1;  // the first hashed item is checked at once
  o.HashProgress = [&](const std::string& path, int64_t) {
    // exchange lets only the first report of the big file through, which also releases the waiting
    // check. The wait that follows is limited to 5000 sleeps of 1 ms, so a run that is not stopped
    // shows up as failed expectations rather than a hang.
    if (path != bigPath || bigStarted.exchange(true)) return;
    // Hold the big file's hash until the failed check has stopped the run.
    for (int i = 0; i < 5000 && !ManagerTestPeer::pipeStopped(*m); i++) std::this_thread::sleep_for(1ms);
  };
  m = Manager::New(store(), api, nullptr, nullptr, o);
  auto r = m->Run(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kamvio::ErrUnauthorized));
  EXPECT_EQ(get(small).status, Status::Ready);  // nothing of the batch changed
  auto b = get(big);
  EXPECT_EQ(b.status, Status::Queued);
  EXPECT_TRUE(lastEvent(b, "hash_stopped"));
}

}  // namespace
}  // namespace kms::syncer
