// A fake service for the upload stages: the API (with or without announce
// support) and the resumable-upload client share one in-memory server, so a
// completion sees exactly the bytes the uploads delivered.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hashing/hasher.h"
#include "kamvio/client.h"
#include "state/store.h"
#include "support/store.h"
#include "support/testing.h"
#include "syncer/manager.h"
#include "tus/client.h"

namespace kms::syncer::testing {

using kms::testing::TempStore;

using kms::testing::Sha256Hex;

// The last field of APIError stays empty. FakeServer uses this for refusals that have no
// ready-made kamvio error, such as 404 "upload_not_found" in Complete.
inline Error apiErr(int status, std::string code, std::string message = "") {
  return kamvio::MakeAPIError(kamvio::APIError{status, std::move(code), std::move(message), ""});
}

// Status 0 stands for a failure without an HTTP answer, as when Upload stops on a finished
// context. The remaining fields of tus::Error stay zero or empty.
inline Error tusErr(tus::Kind k, int status) { return tus::Error{k, status, 0, "", std::nullopt}.ToError(); }

// Holds the uploads, the completed files and a record of the calls. A call is recorded under mu,
// the lock is released, and then the hook runs. Hooks may therefore block for seconds or lock mu
// themselves, which would deadlock on this non-recursive mutex if it were still held. The hooks
// themselves are read without the lock, so set them before the manager runs.
struct FakeServer {
  std::mutex mu;
  // ---- state ----
  std::map<std::string, std::string> bytes;   // upload id -> received bytes
  // Filled by a successful Complete, or directly by a test that wants the server to hold a file
  // from the start. The default answers of Create and Check look for duplicates here.
  std::map<std::string, std::string> stored;  // sha256 -> file bytes (completed)
  // Shared by Create and Announce, so the numbers run across both: an announce that gives "ann1"
  // is followed by a plain create that gives "up2".
  int nextID = 0;

  // ---- records ----
  std::vector<kamvio::CreateRequest> creates;
  // Written before the hook and the hash comparison, so refused completions are counted too.
  std::vector<std::pair<std::string, std::string>> completes;  // upload id, sha
  std::vector<std::vector<kamvio::FileRef>> checks;
  std::vector<std::vector<kamvio::AnnounceFile>> announces;
  std::vector<std::vector<kamvio::AnnounceUpdate>> updates;
  struct TusCall {
    std::string url;
    int64_t chunk = 0;
    // A negative value means the caller does not know the offset and takes the one the server has.
    int64_t start = 0;
    std::string auth;
  };
  std::vector<TusCall> tusCalls;

  // ---- behaviour (each may be left empty for the default) ----
  std::function<Result<kamvio::Upload>(const kamvio::CreateRequest&)> onCreate;
  // An empty optional lets the default completion go on after the hook, so a hook can merely delay
  // it. onCreate has no such way back: its result is the answer.
  std::function<std::optional<Result<kamvio::CompleteResult>>(const std::string& id, const std::string& sha)>
      onComplete;
  std::function<Result<std::set<std::string>>(const std::vector<kamvio::FileRef>&)> onCheck;
  std::function<Result<std::vector<kamvio::AnnounceResult>>(const std::vector<kamvio::AnnounceFile>&)> onAnnounce;
  std::function<Result<std::vector<kamvio::AnnounceResult>>(const std::vector<kamvio::AnnounceUpdate>&)> onUpdate;
  // Called before the bytes are sent; a result ends the call with it.
  std::function<std::optional<tus::UploadResult>(const Context&, const tus::Target&, int64_t start)> onTus;
  Time expiresAt{};
  int64_t chunkSize = 0;
  std::string completeStatus = "done";
  std::string photoID;

  Result<kamvio::Upload> Create(const kamvio::CreateRequest& req) {
    {
      std::lock_guard lk(mu);
      creates.push_back(req);
    }
    if (onCreate) return onCreate(req);
    std::lock_guard lk(mu);
    // Refused before a number is taken from nextID, so a duplicate leaves no gap in the upload
    // ids.
    if (stored.contains(req.SHA256)) return Fail(kamvio::ErrAlreadyExists);
    kamvio::Upload up;
    up.ID = req.AnnouncedUploadID.empty() ? "up" + std::to_string(++nextID) : req.AnnouncedUploadID;
    up.Target = "tus";
    // Upload cuts the id back out of this URL after the last slash, so the id must stay the last
    // path segment.
    up.TusURL = "http://fake/files/" + up.ID;
    up.ExpiresAt = expiresAt;
    up.ChunkSize = chunkSize;
    // This makes the id known to Upload and Complete, which answer 404 for an id without an entry.
    // For an announced id it also drops bytes received earlier.
    bytes[up.ID].clear();
    return up;
  }

  Result<kamvio::CompleteResult> Complete(std::string_view id, std::string_view sha) {
    {
      std::lock_guard lk(mu);
      completes.emplace_back(std::string(id), std::string(sha));
    }
    if (onComplete)
      if (auto r = onComplete(std::string(id), std::string(sha))) return *r;
    std::lock_guard lk(mu);
    auto f = bytes.find(std::string(id));
    if (f == bytes.end()) return Fail(apiErr(404, "upload_not_found"));
    // The digest is taken over the bytes that really arrived, so an incomplete upload ends here as
    // a hash mismatch.
    if (Sha256Hex(f->second) != sha) return Fail(kamvio::ErrHashMismatch);
    // The received bytes also stay under their upload id, so completing the same upload again
    // succeeds as well.
    stored[std::string(sha)] = f->second;
    return kamvio::CompleteResult{completeStatus, "m1", photoID};
  }

  // Settles the starting offset, then reads the file chunk by chunk and appends to the bytes kept
  // for the id. The returned offset is how far it got, also when it ends with an error; what was
  // appended stays, so a later call with a negative start continues from there.
  tus::UploadResult Upload(const Context& ctx, const tus::Target& t, tus::ReaderAt& file, int64_t size, int64_t chunk,
                           int64_t start, const tus::ProgressFunc& progress, const tus::OffsetFunc& onOffset) {
    std::string id = t.url.substr(t.url.rfind('/') + 1);
    {
      std::lock_guard lk(mu);
      tusCalls.push_back({t.url, chunk, start, t.header.Get("Authorization")});
    }
    // The call is already in tusCalls here, so a hook that asks for tusCallCount() counts itself.
    if (onTus)
      if (auto r = onTus(ctx, t, start)) return *r;
    int64_t off;
    {
      std::lock_guard lk(mu);
      auto f = bytes.find(id);
      if (f == bytes.end()) return {0, tusErr(tus::Kind::Gone, 404)};
      off = start < 0 ? static_cast<int64_t>(f->second.size()) : start;
      // With a given start the server's copy is cut to it: if 3000 bytes are held and start is
      // 1000, the last 2000 are dropped and sent again. A start beyond the held bytes would pad
      // the gap with zero bytes.
      f->second.resize(static_cast<size_t>(off));
    }
    // A HEAD request is reported just when the offset had to be asked for; a given start needs
    // none.
    if (start < 0 && t.observe) {
      tus::ChunkStat hs;
      hs.kind = "head";
      hs.offset = off;
      hs.status = 200;
      hs.proto = "HTTP/1.1";
      t.observe(hs);
    }
    while (off < size) {
      // Looked at between chunks, so a cancelled upload keeps whole chunks and reports the offset
      // after the last one.
      if (ctx.IsDone()) return {off, tusErr(tus::Kind::Transient, 0)};
      // The last chunk is shorter: 5000 bytes in chunks of 2000 go out as 2000, 2000 and 1000.
      int64_t n = std::min(chunk, size - off);
      std::string buf(static_cast<size_t>(n), '\0');
      auto got = file.ReadAt(off, std::span<char>(buf.data(), buf.size()));
      if (!got) return {off, got.error()};
      buf.resize(*got);
      {
        std::lock_guard lk(mu);
        bytes[id] += buf;
      }
      // Progress and onOffset both get the position in the whole file, not the bytes of this call.
      // Progress comes before the chunk is observed, onOffset after it.
      if (progress) progress(off + static_cast<int64_t>(buf.size()));
      if (t.observe) {
        tus::ChunkStat cs;
        cs.kind = "patch";
        cs.offset = off;
        // The length asked for; sent holds what the read delivered, which is less after a short
        // read.
        cs.bytes = n;
        cs.sent = static_cast<int64_t>(buf.size());
        cs.new_offset = off + static_cast<int64_t>(buf.size());
        cs.duration = std::chrono::microseconds(1500);
        cs.status = 204;
        cs.proto = "HTTP/1.1";
        t.observe(cs);
      }
      off += static_cast<int64_t>(buf.size());
      if (onOffset) onOffset(off);
      // An empty read does not move the offset, so without this the loop would not end. The call
      // then returns without an error, with an offset below size.
      if (*got == 0) break;
    }
    return {off, std::nullopt};
  }

  // Takes mu, so it must not be called by a thread that already holds it.
  size_t tusCallCount() {
    std::lock_guard lk(mu);
    return tusCalls.size();
  }
};

// The API without announce support.
struct PlainAPI : API {
  // A reference, so the server must outlive the API object and the manager that uses it.
  FakeServer& s;
  explicit PlainAPI(FakeServer& srv) : s(srv) {}
  Result<std::set<std::string>> Check(const Context&, const std::vector<kamvio::FileRef>& files) override {
    {
      std::lock_guard lk(s.mu);
      s.checks.push_back(files);
    }
    if (s.onCheck) return s.onCheck(files);
    std::set<std::string> known;
    std::lock_guard lk(s.mu);
    for (const auto& f : files)
      if (s.stored.contains(f.SHA256)) known.insert(f.SHA256);
    return known;
  }
  Result<kamvio::CompleteResult> Complete(const Context&, std::string_view id, std::string_view sha) override {
    return s.Complete(id, sha);
  }
  Result<kamvio::Upload> CreateUpload(const Context&, const kamvio::CreateRequest& req) override {
    return s.Create(req);
  }
  Result<net::Header> TusHeader(const kamvio::Upload& up) override {
    // The default Create gives "tus", so this is reached by an upload from an onCreate hook with
    // another target.
    if (up.Target != "tus") return Fail(Error("neznámý cíl"));
    net::Header h;
    h.Set("Authorization", "Bearer secret");
    return h;
  }
};

// The API with announce support: answers "announced" with a new upload id by default.
struct AnnouncingAPI : PlainAPI, Announcer {
  using PlainAPI::PlainAPI;
  // The default does not look in stored: content the server already holds is announced like new. A
  // test of that case has to set onAnnounce.
  Outcome<std::vector<kamvio::AnnounceResult>> Announce(const Context&,
                                                        const std::vector<kamvio::AnnounceFile>& files) override {
    {
      std::lock_guard lk(s.mu);
      s.announces.push_back(files);
    }
    if (s.onAnnounce) return s.onAnnounce(files);
    std::vector<kamvio::AnnounceResult> out;
    std::lock_guard lk(s.mu);
    for (const auto& f : files) {
      std::string id = "ann" + std::to_string(++s.nextID);
      // The bare lookup creates an empty entry, so bytes can be sent to the announced id.
      s.bytes[id];
      out.push_back({f.Ref, id, "announced", "", ""});
    }
    return out;
  }
  Outcome<std::vector<kamvio::AnnounceResult>> UpdateAnnounced(
      const Context&, const std::vector<kamvio::AnnounceUpdate>& ups) override {
    {
      std::lock_guard lk(s.mu);
      s.updates.push_back(ups);
    }
    if (s.onUpdate) return s.onUpdate(ups);
    std::vector<kamvio::AnnounceResult> out;
    // Answers carry the upload id and an empty Ref, in the order of the request. The id is not
    // looked up and nothing on the server changes.
    for (const auto& u : ups) out.push_back({"", u.UploadID, "announced", "", ""});
    return out;
  }
};

struct FakeTus : Uploader {
  FakeServer& s;
  explicit FakeTus(FakeServer& srv) : s(srv) {}
  tus::UploadResult Upload(const Context& ctx, const tus::Target& t, tus::ReaderAt& file, int64_t size, int64_t chunk,
                           int64_t start, const tus::ProgressFunc& progress, const tus::OffsetFunc& onOffset) override {
    return s.Upload(ctx, t, file, size, chunk, start, progress, onOffset);
  }
};

inline std::vector<std::string> kinds(const state::Item& it) {
  std::vector<std::string> k;
  for (const auto& e : it.events) k.push_back(e.kind);
  return k;
}

// Returns the latest event of that kind, or null. The pointer leads into it.events, so with a
// temporary from get() it must be used within the same expression.
inline const state::Event* lastEvent(const state::Item& it, const std::string& kind) {
  const state::Event* found = nullptr;
  for (const auto& e : it.events)
    if (e.kind == kind) found = &e;
  return found;
}

inline int countEvents(const state::Item& it, const std::string& kind) {
  int n = 0;
  for (const auto& e : it.events) n += e.kind == kind;
  return n;
}

// A store with helpers to make files and queue them.
class UploadTest : public ::testing::Test {
 protected:
  TempStore ts_;
  FakeClock clock_;
  FakeServer srv_;
  state::Store& store() { return *ts_.store; }

  // Writes `size` pseudo-random bytes (seeded by the name); returns the path.
  std::string writeFile(const std::string& name, int64_t size) {
    auto path = (ts_.dir / name).string();
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content(name, size);
    return path;
  }
  // The same name and size give the same bytes within a run, so a test can compute a file's digest
  // without reading it back.
  static std::string content(const std::string& name, int64_t size) {
    // The generator below would stay at zero forever if it started there, which would fill the
    // file with zero bytes; the set low bit rules that out.
    uint64_t x = std::hash<std::string>{}(name) | 1;
    std::string s(static_cast<size_t>(size), '\0');
    for (auto& c : s) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x);
    }
    return s;
  }
  // Queues a file as intake would.
  std::string add(const std::string& path, state::Dest dest = {}) {
    state::Item it;
    it.path = path;
    it.name = std::filesystem::path(path).filename().string();
    struct stat st {};
    // If the file cannot be read here, the item is still queued, with its default size and
    // modification time.
    if (::stat(path.c_str(), &st) == 0) {
      it.size = st.st_size;
      it.mod_time = Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).Local();
    }
    it.kind = "video";
    it.content_type = "video/mp4";
    it.dest = std::move(dest);
    auto r = store().Add(it);
    EXPECT_TRUE(r && r.value);
    // Takes the last listed item as the one just added, so nothing else may add to the store
    // meanwhile.
    return store().List().back().id;
  }
  // Queues a file already hashed ("ready").
  std::string addReady(const std::string& name, int64_t size, state::Dest dest = {}) {
    auto path = writeFile(name, size);
    auto id = add(path, std::move(dest));
    // Matches the file because writeFile writes exactly content(name, size).
    std::string sha = Sha256Hex(content(name, size));
    EXPECT_TRUE(store().Update(id, [&](state::Item& it) {
      it.sha256 = sha;
      it.status = state::Status::Ready;
    }));
    return id;
  }
  state::Item get(const std::string& id) {
    auto it = store().Get(id);
    EXPECT_TRUE(it) << id;
    // A missing item fails the test but yields a default one, so the checks after it run without
    // reading an empty optional.
    return it ? *it : state::Item{};
  }
  Options opts(bool announce = false) {
    Options o;
    o.AnnounceOff = !announce;
    // Points at the fixture's clock, so these options must not be used after the fixture is gone.
    o.Now = &clock_;
    o.HashParallel = 2;
    o.GapThreshold = INT64_MAX;  // no duplicate check unless a test asks for it
    // The test files are pseudo-random bytes, not real video, so the metadata is a fixed answer.
    o.MetaReader = [](const std::string&, std::string_view) {
      media::Meta m;
      m.reader = "mp4";
      m.duration_s = 1.5;
      return m;
    };
    return o;
  }
  // The uploader is tied to srv_, so pass an API made by plain() or announcing(). A test with its
  // own FakeServer calls Manager::New itself; otherwise creates and bytes would go to different
  // servers.
  std::unique_ptr<Manager> manager(std::shared_ptr<API> api, Options o, Manager::Notify n = nullptr) {
    return Manager::New(store(), std::move(api), std::make_shared<FakeTus>(srv_), std::move(n), std::move(o));
  }
  std::shared_ptr<API> plain() { return std::make_shared<PlainAPI>(srv_); }
  std::shared_ptr<API> announcing() { return std::make_shared<AnnouncingAPI>(srv_); }
};

}  // namespace kms::syncer::testing
