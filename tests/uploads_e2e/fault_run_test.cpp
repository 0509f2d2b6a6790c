// A queue uploaded to the stand-in server while it injects every kind of
// fault: nothing is lost, nothing is uploaded twice, and every file that ends
// "done" is on the server with its exact SHA-256.
#include <sys/time.h>

#include <map>
#include <set>

#include "e2e.h"
#include "syncer/intake.h"

namespace kms::syncer::e2e {
namespace {

using devserver::Fault;
using devserver::FaultKind;
using state::Status;

// Runs the engine twice over one queue of ten files while the server answers chosen requests with
// faults, then compares the store, the server's records and the bytes on disk. fault() builds a
// one-time fault, and the FaultRun fixture owns the directory, database, queue and server. Its
// run() makes a new manager each time, so progress passes between runs through the store and the
// server. The first run must end with a rejected token; the test then changes one waiting file,
// retries the failed one and expects the second run to finish the rest.
Fault fault(std::string method, std::string prefix, FaultKind kind, int status = 0, int64_t after = 0,
            std::chrono::milliseconds duration = std::chrono::milliseconds(0), std::string body = "") {
  Fault f;
  f.method = std::move(method);
  f.path_prefix = std::move(prefix);
  f.kind = kind;
  f.status = status;
  f.after_bytes = after;
  f.duration = duration;
  // One request uses the fault up, which lets the test ask at the end that Faults() is empty.
  f.times = 1;
  if (!body.empty()) {
    f.body = std::move(body);
    f.content_type = "application/json";
  }
  return f;
}

// The pointer leads into it.events, so the item must outlive it: pass a named item, not a
// temporary. Null when no event has this kind.
const state::Event* firstEvent(const state::Item& it, const std::string& kind) {
  for (const auto& e : it.events)
    if (e.kind == kind) return &e;
  return nullptr;
}

class FaultRun : public ::testing::Test {
 protected:
  std::filesystem::path dir_;
  std::shared_ptr<state::DB> db_;
  std::unique_ptr<state::Store> store_;
  devserver::Server srv_{[] {
    devserver::Options o;
    // Must stay equal to `chunk` in the test, whose file sizes are worked out from it.
    o.chunk_size = 256 << 10;
    return o;
  }()};

  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kms-faultrun-" + NewID());
    std::filesystem::create_directories(dir_ / "files");
    auto d = state::OpenDB((dir_ / "kamvio-sync.db").string());
    ASSERT_TRUE(d) << d.error().Text();
    db_ = *d;
    auto s = db_->Queue("");
    ASSERT_TRUE(s);
    store_ = std::move(*s);
    auto st = srv_.Start();
    ASSERT_TRUE(st) << st.error();
    srv_.AddAccount(kToken, account());
  }
  // Takes things down from user to used: the server first, then the queue handle before its
  // database, and the directory last. db_ is still null when SetUp stopped early.
  void TearDown() override {
    srv_.Stop();
    store_.reset();
    if (db_) (void)db_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string write(const std::string& name, const std::string& data) {
    auto path = (dir_ / "files" / name).string();
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before its path is handed out.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    return path;
  }
  state::Item get(const std::string& id) {
    auto it = store_->Get(id);
    EXPECT_TRUE(it) << id;
    return it ? *it : state::Item{};
  }
  std::string add(const std::string& path) {
    auto r = store_->Add(itemFor(path, state::Dest{"proj-1", "", "", false}));
    EXPECT_TRUE(r && r.value);
    // Relies on List() putting the newest item last.
    return store_->List().back().id;
  }
  kms::Status run(Clients& c) {
    auto api = std::make_shared<ClientAPI>(*c.api);
    Options o;
    o.Parallel = 2;
    o.GapThreshold = 0;
    o.SaveEvery = 100ms;
    o.CheckWait = 200ms;
    o.AnnounceWait = 200ms;
    auto m = Manager::New(*store_, api, std::make_shared<TusUploader>(c.tus), nullptr, o);
    return m->Run(Context::Background());
  }
};

TEST_F(FaultRun, NothingLostNothingTwice) {
  // Files of several chunks each; every last chunk is big enough for the
  // body faults to fire in it.
  std::map<std::string, std::string> content;  // id -> bytes
  const int64_t chunk = 256 << 10;
  for (int i = 0; i < 8; i++) {
    std::string name = "clip" + std::to_string(i) + ".mp4";
    // For i = 3 this is 262144 * 4 + 200003 = 1248579 bytes: four full chunks and a last one of
    // 200003, above the 100000 and 60000 bytes given to the body faults. Adding i keeps the sizes
    // apart.
    std::string data = bytesOf(name, chunk * (1 + i % 4) + 200000 + i);
    content[add(write(name, data))] = data;
  }
  // A file the server already holds: the duplicate check skips it.
  std::string known = bytesOf("known", 300000);
  srv_.StoreFile("known.mp4", known);
  // Kept out of `content`, because this file must end skipped, not done.
  auto knownID = add(write("known.mp4", known));

  // A file with a server upload that expires within the margin: a new one
  // is made at once.
  std::string expData = bytesOf("exp", chunk * 2 + 150000);
  auto expID = add(write("exp.mp4", expData));
  content[expID] = expData;
  Clients setup = Clients::Make(srv_.BaseURL());
  auto old = setup.api->CreateUpload(
      Context::Background(), kamvio::CreateRequest{"exp.mp4", static_cast<int64_t>(expData.size()), Sha256Hex(expData),
                                                   "video", "video/mp4", "", "", ""});
  ASSERT_TRUE(old) << old.error().Text();
  // Makes the item look as if an earlier run had hashed it and created its upload. The 60 s stand
  // in the store alone; the server keeps its own expiry time for the upload.
  ASSERT_TRUE(store_->Update(expID, [&](state::Item& it) {
    it.sha256 = Sha256Hex(expData);
    it.status = Status::Ready;
    it.upload_id = old->ID;
    it.target = old->Target;
    it.tus_url = old->TusURL;
    it.expires_at = Time::NowLocal().Add(60s);
    it.creates = 1;
  }));

  srv_.AddFault(fault("POST", "/api/v1/uploads/announce", FaultKind::Status, 404));
  srv_.AddFault(fault("PATCH", "/files/", FaultKind::Status, 503));
  srv_.AddFault(fault("PATCH", "/files/", FaultKind::DropRequest, 0, 100000));
  srv_.AddFault(fault("PATCH", "/files/", FaultKind::Status, 502));
  // 1500 ms is five times the clients' stall limit of 300 ms, so the client breaks off before the
  // server goes on.
  srv_.AddFault(fault("PATCH", "/files/", FaultKind::StallRequest, 0, 60000, 1500ms));
  srv_.AddFault(fault("PATCH", "/files/", FaultKind::Status, 409, 0, 0ms, R"({"error":"offset_mismatch"})"));
  srv_.AddFault(fault("PATCH", "/files/", FaultKind::Status, 410, 0, 0ms, R"({"error":"upload_gone"})"));
  // Server upload ids start with "up", so this prefix matches complete calls but not check,
  // announce or the bare create path.
  srv_.AddFault(fault("POST", "/api/v1/uploads/up", FaultKind::Status, 409, 0, 0ms,
                      R"({"error":"hash_mismatch","message":"SHA-256 nesouhlasí"})"));
  srv_.AddFault(fault("POST", "/api/v1/uploads/up", FaultKind::Status, 401, 0, 0ms, R"({"error":"unauthorized"})"));

  // Run 1 ends with the rejected access code; what it was doing is paused.
  Clients c1 = Clients::Make(srv_.BaseURL());
  auto r1 = run(c1);
  ASSERT_FALSE(r1);
  EXPECT_TRUE(Is(r1.error(), kamvio::ErrUnauthorized)) << r1.error().Text();
  EXPECT_EQ(srv_.Requests("POST", "/api/v1/uploads/announce"), 1) << "announcing backed off after the 404";

  std::string mismatchID;
  std::vector<std::string> unfinished;
  for (const auto& it : store_->List()) {
    if (it.status == Status::Failed) {
      EXPECT_EQ(it.error, "server nahlásil jiný SHA-256 — soubor se nahraje znovu od začátku");
      EXPECT_TRUE(it.upload_id.empty());
      EXPECT_FALSE(it.sha256.empty());
      EXPECT_TRUE(mismatchID.empty()) << "only the mismatch fails";
      mismatchID = it.id;
    } else if (it.status != Status::Done && it.status != Status::Skipped) {
      EXPECT_TRUE(it.status == Status::Paused || it.status == Status::Ready || it.status == Status::Queued)
          << it.name << " " << state::StatusText(it.status);
      // Items without a hash are left out, since the next step needs a file that was hashed before
      // it changes.
      if (!it.sha256.empty()) unfinished.push_back(it.id);
    }
  }
  ASSERT_FALSE(mismatchID.empty());
  EXPECT_EQ(get(knownID).status, Status::Skipped);
  EXPECT_EQ(get(knownID).note, "na serveru už je (gap analýza)");

  // A hashed file that waits changes on disk before the next run.
  ASSERT_FALSE(unfinished.empty()) << "the 401 ended the run before everything was done";
  // Takes another file than exp.mp4 when there is one, so that the two cases do not meet in one
  // item.
  std::string changedID = unfinished.front() == expID && unfinished.size() > 1 ? unfinished[1] : unfinished.front();
  {
    auto it = get(changedID);
    // Keeps the old size, so size alone cannot show the change; the modification time set below
    // does differ.
    std::string fresh = bytesOf("changed", it.size);
    write(it.name, fresh);
    struct timeval tv[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(::utimes(it.path.c_str(), tv), 0);
    content[changedID] = fresh;
  }

  ASSERT_TRUE(Retry(*store_, mismatchID).ok());
  Clients c2 = Clients::Make(srv_.BaseURL());
  auto r2 = run(c2);
  ASSERT_TRUE(r2) << r2.error().Text();
  EXPECT_TRUE(srv_.Faults().empty()) << "every injected fault was met";

  // Every file is done, on the server once, with its exact bytes.
  std::map<std::string, devserver::StoredFile> stored;
  for (const auto& f : srv_.StoredFiles()) stored[f.sha256] = f;
  std::map<std::string, int> completedPerName;
  // The first upload of exp.mp4 is left unfinished on the server, so counting completed ones still
  // gives 1 for that name.
  for (const auto& u : srv_.Uploads())
    if (u.state == "completed") completedPerName[u.name]++;
  for (const auto& [id, data] : content) {
    auto it = get(id);
    SCOPED_TRACE(it.name);
    ASSERT_EQ(it.status, Status::Done) << it.error;
    EXPECT_EQ(it.sha256, Sha256Hex(data));
    auto f = stored.find(it.sha256);
    ASSERT_NE(f, stored.end());
    EXPECT_EQ(f->second.size, static_cast<int64_t>(data.size()));
    EXPECT_EQ(Sha256Hex(readFile(f->second.path)), it.sha256);
    EXPECT_EQ(completedPerName[it.name], 1) << "completed exactly once";
    EXPECT_EQ(it.note, "nahráno, zařadí se do zakázky");
    auto tr = store_->Transfers(id);
    ASSERT_TRUE(tr);
    ASSERT_FALSE(tr->empty());
    EXPECT_EQ(tr->front().status, "done");
  }
  // Nine files in `content` and known.mp4 make ten. The old bytes of the changed file would show
  // up here as an eleventh.
  EXPECT_EQ(stored.size(), content.size() + 1);  // and the one it knew

  auto changed = get(changedID);
  EXPECT_TRUE(firstEvent(changed, "changed"));
  auto exp = get(expID);
  EXPECT_EQ(firstEvent(exp, "upload_start")->note, "od začátku");
  EXPECT_NE(exp.upload_id, old->ID);

  // The faults left their marks: a new upload after "gone", failed requests
  // among the recorded chunks.
  int expiredEvents = 0, chunkErrors = 0, heads = 0;
  for (const auto& [id, data] : content) {
    auto it = get(id);
    for (const auto& e : it.events) expiredEvents += e.kind == "expired";
    auto tr = store_->Transfers(id);
    for (const auto& t : *tr) {
      auto chunks = store_->Chunks(t.id);
      ASSERT_TRUE(chunks);
      for (const auto& c : *chunks) {
        chunkErrors += !c.error.empty();
        heads += c.kind == "head";
      }
    }
  }
  // Belongs to the injected 410. Replacing the upload of exp.mp4 because its time was nearly up
  // must not add a second such event.
  EXPECT_EQ(expiredEvents, 1);
  // Six faults hit PATCH requests: 503, drop, 502, stall, 409 and 410. At least five must be among
  // the recorded chunks.
  EXPECT_GE(chunkErrors, 5);
  EXPECT_GE(heads, 5);
}

}  // namespace
}  // namespace kms::syncer::e2e
