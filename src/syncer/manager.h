// The upload manager: one instance's upload pipeline.
//
// A Manager runs the queue of one Store. Run hashes the queued files, checks
// the hashed ones against the server when much data waits, announces files
// and uploads them, until nothing is left to do, the caller cancels (the
// user's pause) or an error makes further work pointless (the store fails or
// the server rejects the access code). Items that fail end only themselves.
//
// Within a run the stage workers (hash, duplicate check, announce, upload)
// share one pipe (the work queues and their order). A saver flushes the store
// periodically, a ticker wakes the pipe's waiters so time limits are noticed,
// and every change calls the notification procedure (always with no lock of
// the engine held). An upload worker runs each of its items on a task of its
// own so that their round trips overlap: one item sends, the next one's
// server upload is created meanwhile, and the one before is completed; only
// one item of a worker sends at a time, and its items end in order.
//
// Locks: the manager's mu_ guards its maps and run state; it is never held
// together with the pipe's mutex, and store calls are made without it. The
// store's mutex is taken inside the pipe's mutex, never the other way round.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/outcome.h"
#include "base/signal.h"
#include "base/time.h"
#include "kamvio/client.h"
#include "media/meta.h"
#include "net/http.h"
#include "state/item.h"
#include "syncer/pipe.h"
#include "syncer/snapshot.h"
#include "tus/client.h"
#include "tus/reader_at.h"

namespace kms::state {
class Store;
}

namespace kms::syncer {

// What the engine needs of the service. The service's API client implements
// it for ordinary uploads, the supplier client for supplier grants.
class API {
 public:
  virtual ~API() = default;
  // The SHA-256 values (lower-case) of the files that the server already holds.
  virtual Result<std::set<std::string>> Check(const Context& ctx, const std::vector<kamvio::FileRef>& files) = 0;
  // Completes an upload; the server checks the SHA-256.
  virtual Result<kamvio::CompleteResult> Complete(const Context& ctx, std::string_view uploadID,
                                                  std::string_view sha256) = 0;
  // Creates (or reuses) a server upload for a file.
  virtual Result<kamvio::Upload> CreateUpload(const Context& ctx, const kamvio::CreateRequest& req) = 0;
  // The request headers for the tus requests of an upload.
  virtual Result<net::Header> TusHeader(const kamvio::Upload& up) = 0;
};

// Optionally offered by an API (found with dynamic_cast): announcing files
// with their metadata before their bytes arrive. Both give the results that
// were read together with the error, if any (kamvio::Client's rule).
class Announcer {
 public:
  virtual ~Announcer() = default;
  virtual Outcome<std::vector<kamvio::AnnounceResult>> Announce(const Context& ctx,
                                                                const std::vector<kamvio::AnnounceFile>& files) = 0;
  virtual Outcome<std::vector<kamvio::AnnounceResult>> UpdateAnnounced(
      const Context& ctx, const std::vector<kamvio::AnnounceUpdate>& updates) = 0;
};

// The API and Announcer over the service's API client (which must outlive it).
class ClientAPI : public API, public Announcer {
 public:
  explicit ClientAPI(const kamvio::Client& c) : c_(c) {}
  Result<std::set<std::string>> Check(const Context& ctx, const std::vector<kamvio::FileRef>& files) override {
    return c_.Check(ctx, files);
  }
  Result<kamvio::CompleteResult> Complete(const Context& ctx, std::string_view uploadID,
                                          std::string_view sha256) override {
    return c_.Complete(ctx, uploadID, sha256);
  }
  Result<kamvio::Upload> CreateUpload(const Context& ctx, const kamvio::CreateRequest& req) override {
    return c_.CreateUpload(ctx, req);
  }
  Result<net::Header> TusHeader(const kamvio::Upload& up) override { return c_.TusHeader(up); }
  Outcome<std::vector<kamvio::AnnounceResult>> Announce(const Context& ctx,
                                                        const std::vector<kamvio::AnnounceFile>& files) override {
    return c_.Announce(ctx, files);
  }
  Outcome<std::vector<kamvio::AnnounceResult>> UpdateAnnounced(
      const Context& ctx, const std::vector<kamvio::AnnounceUpdate>& updates) override {
    return c_.UpdateAnnounced(ctx, updates);
  }

 private:
  const kamvio::Client& c_;
};

// The resumable-upload client as the engine uses it (tus::Client in the
// application, fakes in tests).
class Uploader {
 public:
  virtual ~Uploader() = default;
  virtual tus::UploadResult Upload(const Context& ctx, const tus::Target& t, tus::ReaderAt& file, int64_t size,
                                   int64_t chunkSize, int64_t start, const tus::ProgressFunc& progress,
                                   const tus::OffsetFunc& onOffset) = 0;
};

// An Uploader over a tus::Client (which must outlive it).
class TusUploader : public Uploader {
 public:
  explicit TusUploader(const tus::Client& c) : c_(c) {}
  tus::UploadResult Upload(const Context& ctx, const tus::Target& t, tus::ReaderAt& file, int64_t size,
                           int64_t chunkSize, int64_t start, const tus::ProgressFunc& progress,
                           const tus::OffsetFunc& onOffset) override {
    return c_.Upload(ctx, t, file, size, chunkSize, start, progress, onOffset);
  }

 private:
  const tus::Client& c_;
};

// The manager's options. fill() replaces a missing or out-of-range value by
// its default.
struct Options {
  int Parallel = 0;                  // upload workers (2 when <= 0)
  int HashParallel = 0;              // hash workers (4 when <= 0)
  std::string Mode;                  // "sequential" or anything else: "pipeline" (the default when empty)
  std::string Order;                 // "ends" (default when empty), "fifo", "large", "small"
  int64_t GapThreshold = 0;          // the duplicate check runs when unheld queued+ready bytes exceed it
  int64_t ChunkSize = 0;             // tus chunk size when the upload names none (50 MiB when <= 0)
  int MaxCreates = 0;                // server uploads one attempt may create (3 when <= 0)
  Duration ExpiryMargin{0};          // an upload expiring within this counts as expired (120 s when <= 0)
  const Clock* Now = nullptr;        // item events, expiry tests, run start, speed (system clock when null)
  std::shared_ptr<API> SupplierAPI;  // for items whose destination is a supplier grant
  Duration SaveEvery{0};             // periodic store flush (1 s when <= 0)
  int CheckBatch = 0;                // largest duplicate-check batch (500 when <= 0)
  Duration CheckWait{0};             // longest wait for a check batch to fill (2 s when <= 0)
  std::function<void(const std::string& path)> BeforeHash;
  std::function<void(const std::string& path, int64_t bytes)> HashProgress;
  int64_t HashCheckpoint = 0;       // hash checkpoint interval (0: the hasher's 64 MiB)
  std::function<Json()> Run;        // extra entries (a JSON object) for the run information
  bool AnnounceOff = false;         // no announcer in the run
  int AnnounceBatch = 0;            // largest announce batch (100 when not within 1..100)
  Duration AnnounceWait{0};         // longest wait for an announce batch (2 s when <= 0)
  int MetaParallel = 0;             // metadata readers at once (4 when <= 0)
  Duration AnnounceRetry{0};        // announce pause after a failure (30 s when <= 0)
  Duration AnnounceUnsupported{0};  // pause after "not supported" (6 h when <= 0)
  // Reads a file's metadata for the announce (media::ReadMeta when empty).
  std::function<media::Meta(const std::string& path, std::string_view kind)> MetaReader;
};

// The options with every default applied.
Options fill(Options o);

// The text of an item that cannot be uploaded because nobody is signed in.
inline constexpr const char* kErrNoKeyText =
    "bez přihlášení jde nahrávat jen do zakázek od partnerů — přihlas se, nebo vyber zakázku od partnera";
inline constexpr const char* kErrNoSupplierKeyText =
    "chybí klíč dodavatele pro tuto instanci — zadej znovu kód pozvánky";

class Manager {
 public:
  using Notify = std::function<void()>;

  // A manager over `store` (which must outlive it). `api` is the API for
  // ordinary items (null when not signed in); `tus` sends the bytes. No task
  // is started.
  static std::unique_ptr<Manager> New(state::Store& store, std::shared_ptr<API> api, std::shared_ptr<Uploader> tus,
                                      Notify notify, Options opt);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // One run; returns when nothing is left to do, when ctx is cancelled (no
  // error: a pause) or with the first error that ends the run. One caller at
  // a time.
  Status Run(const Context& ctx);

  // Offers items to the running pipeline again (after a release). Does
  // nothing without a run; held items are passed over. An item whose
  // interrupted work is still winding down is filed once its worker lets
  // it go.
  void Requeue(const std::vector<std::string>& ids);
  // Cancels the work in progress on these items (a hash stops, an upload
  // pauses), also of items a worker has claimed and not yet begun. Ids not
  // in progress are ignored.
  void Interrupt(const std::vector<std::string>& ids);

  // The queue view with live progress, speed and estimates (any thread, any time).
  syncer::Snapshot Snapshot();

  // Whether a duplicate check succeeded in the current run.
  bool GapAnalysisRan() const;

  const Options& options() const { return opt_; }
  // Whether worker i takes from the end of its queue.
  bool fromEnd(int i) const;

  // Live progress of the items at work (bytes hashed or sent, not yet stored).
  std::unordered_map<std::string, int64_t> liveCopy() const;
  // Bytes handed to the network in the current run.
  int64_t sentBytes() const { return sent_.load(); }
  // The run settings recorded with each transfer.
  Json runInfo() const;

 private:
  friend struct ManagerTestPeer;  // tests reach the live-progress internals
  Manager(state::Store& store, std::shared_ptr<API> api, std::shared_ptr<Uploader> tus, Notify notify, Options opt);

  using FatalFunc = std::function<void(const Error&)>;

  void notify() const { notify_(); }
  Time now() const { return opt_.Now->Now(); }

  // Turns what an abrupt end of an earlier run left behind back into work.
  Status resetInterrupted();
  Status runPipeline(const Context& runCtx, const CancelCauseFunc& cancelRun);
  // Starts the periodic flush; the returned procedure stops it and waits.
  std::function<void()> saver();

  // A cancellable child of the run context for one item's work, registered
  // in inflight_ so Interrupt can cancel it; already cancelled when an
  // Interrupt came after the item's claim in p. The release procedure
  // forgets it and cancels it.
  std::pair<Context, std::function<void()>> itemCtx(const Context& runCtx, pipe& p, const std::string& id);

  void hashWorker(const Context& runCtx, pipe& p, bool end, const FatalFunc& fatal);
  void uploadWorker(const Context& runCtx, pipe& p, bool end, const FatalFunc& fatal);

  // ---- stages ----
  // Hashes one queued item: "hashing", then "ready" with its SHA-256, back
  // to "queued" (checkpoint kept) when cancelled, or "failed" when the file
  // cannot be read. An error is a store failure that ends the run.
  Status hashOne(const Context& ctx, const std::string& id);
  // One item of an upload worker, which overlaps its items' round trips:
  // while one item's bytes go out, the next one's server upload is already
  // created, and the item before is completed meanwhile. Only one item of a
  // worker sends at a time; `turn` says when this one may.
  struct slot {
    Signal turn;    // given: the worker's previous item has finished sending
    Signal passed;  // fired when this item's bytes go out, or its attempt ends before that
    Signal sent;    // fired when this item's sending has ended (the next item's turn)
    // Set when every byte is sent: the completion is left to the caller,
    // with `api`; `hold` keeps the item marked as being uploaded (the
    // announcer leaves it alone) and clears its live progress when dropped.
    API* api = nullptr;
    std::shared_ptr<void> hold;
  };
  // Uploads and completes one ready item. An error (a store failure or a
  // rejected access code) ends the run; every other problem ends the item.
  // With a slot, the item waits for its turn before its bytes are sent
  // (pausing when its context ends meanwhile), and an upload whose bytes
  // are all sent is handed back in the slot (api set) for the caller to
  // complete.
  Status uploadOne(const Context& ctx, const std::string& id, slot* s = nullptr);
  // Completes the item's fully sent upload with the server, which checks the
  // SHA-256: "done", or "failed" (a mismatch also forgets the server upload).
  Status complete(const Context& ctx, API& api, const std::string& id);
  // Whether the item's server upload expires within ExpiryMargin. An upload
  // without an expiry never expires.
  bool expired(const state::Item& it) const;
  // The duplicate-check task body: sends batches of hashed items to the
  // server's check until the pipe is idle or stopped.
  Status checker(const Context& runCtx, pipe& p);
  // Checks one batch: duplicates become "skipped", the rest go to upload.
  Status checkBatch(const Context& runCtx, pipe& p, const std::vector<std::string>& ids);
  // The announcer task body: announces unannounced items in batches and
  // sends the SHA-256 of those announced before they were hashed, until the
  // pipe is idle or the run ends. The task that runs it clears annRunning_
  // afterwards.
  Status announcer(const Context& runCtx, pipe& p);
  // Reads missing metadata, then announces the items, one request per
  // destination kind, while uploads of these items wait for the answer.
  Status announceNew(const Context& ctx, std::vector<state::Item> items);
  // One announce request for items of one destination kind, and its answers
  // stored in the items.
  Status sendAnnounce(const Context& ctx, Announcer& a, const std::vector<state::Item>& items);
  // Sends the SHA-256 of announced items (the follow-up).
  Status announceSHA(const Context& ctx, const std::vector<state::Item>& items);
  // Reads the metadata of the items that have none (MetaParallel at a time)
  // into the given copies and the stored items.
  void readMeta(const Context& ctx, std::vector<state::Item>& items);
  // Up to `most` items to announce next; those an upload waits for first.
  std::vector<state::Item> newCandidates(size_t most);
  // The announced, hashed items whose SHA-256 the server has not yet got.
  std::vector<state::Item> shaCandidates();
  // The item's Announcer, unless there is none or announcing for its
  // destination kind is paused.
  Announcer* announcerFor(const state::Item& it) const;
  // Pauses announcing for a destination kind for `d` and wakes the waiters.
  void annBackoff(bool supplier, Duration d);
  // Judges an announce failure: whether to stop, and the error that ends the
  // run (only a rejected access code). Backs announcing off as needed.
  std::pair<bool, Status> announceErr(const Context& ctx, bool supplier, const std::optional<Error>& err);
  bool isUploading(const std::string& id) const;
  // Waits until the item's announce (if one is coming) is settled. Returns
  // the procedure that ends the item's "being uploaded" mark, or nullopt when
  // ctx ended while waiting.
  std::optional<std::function<void()>> waitAnnounced(const Context& ctx, const std::string& id);
  void annSignalLocked();
  bool annBackedOffLocked(bool supplier) const;

  // ---- outcomes ----
  void fail(const std::string& id, const std::string& text);
  void pause(const std::string& id);
  void finishTransfer(const std::string& id, std::string_view status, std::string_view text);
  // The API for the item: SupplierAPI for supplier grants, else api_.
  API* apiFor(const state::Item& it) const;

  // ---- live progress ----
  void setLive(const std::string& id, int64_t bytes);
  void clearLive(const std::string& id);
  void resetProgress(const std::string& id);
  void progress(const std::string& id, int64_t position);

  Options opt_;
  std::shared_ptr<API> api_;
  std::shared_ptr<Uploader> tus_;
  state::Store& store_;
  Notify notify_;

  mutable std::mutex mu_;
  std::unordered_map<std::string, int64_t> live_;
  std::unordered_map<std::string, int64_t> lastPos_;
  Time runStart_;
  std::vector<sample> samples_;
  std::atomic<int64_t> sent_{0};
  std::atomic<int32_t> sending_{0};
  bool gapRan_ = false;
  std::shared_ptr<pipe> pipe_;
  std::unordered_map<std::string, std::function<void()>> inflight_;

  // Announce coordination, guarded by mu_.
  std::unordered_map<std::string, Signal> annWait_;
  std::unordered_set<std::string> uploading_;
  std::map<bool, Time> annOff_;
  std::unordered_set<std::string> annWant_;
  Signal annCh_;
  bool annRunning_ = false;

  // Test seam: runs on a worker right after it has claimed an item ("hash"
  // or "upload") and before the item's work context exists. Set before Run.
  std::function<void(std::string_view stage, const std::string& id)> afterClaim_;
};

}  // namespace kms::syncer
