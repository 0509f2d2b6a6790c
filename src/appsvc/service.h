// The application service: the one object behind every call of the page and
// of the command line.
//
// New puts the whole system together for the active server instance: the
// data directory, config.json, the queue database (with the import of legacy
// queue files), the HTTP journal, the journal-wrapped HTTP clients and the
// factory of the upload protocol client. A Service then answers queue views
// and queue commands, runs uploads (Start/Pause/Wait), keeps the settings and
// the server instances, signs in and out, and pushes change records (Delta)
// to its Emit callback at most once per EmitEvery.
//
// Every public method may be called from any thread at any time, several at
// once. The service's single lock guards the configuration, the active store
// and the run state; it is held only to read or swap them and for
// configuration changes (copy, change, save, take over), never across a
// network request. Errors are the Czech texts shown to the user unchanged.
//
// Records that cross to the page are JSON objects with snake_case keys
// (records.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "appsvc/download.h"
#include "appsvc/power.h"
#include "appsvc/records.h"
#include "appsvc/report.h"
#include "appsvc/runlock.h"
#include "appsvc/watch.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/outcome.h"
#include "base/signal.h"
#include "base/time.h"
#include "clientreg/reporter.h"
#include "config/config.h"
#include "journal/journal.h"
#include "kamvio/client.h"
#include "net/http.h"
#include "secret/store.h"
#include "sso/sso.h"
#include "state/store.h"
#include "syncer/intake.h"
#include "syncer/manager.h"
#include "syncer/snapshot.h"
#include "tus/client.h"

namespace kms::appsvc {

// The text of every refusal of a change while an upload run is in progress.
inline constexpr const char* kErrRunningText = "fronta běží — nejdřív ji pozastav";
inline constexpr const char* kErrLogoutStuckText = "běh se nepodařilo zastavit — odhlášení neproběhlo";
// The refusal of a queue command or a start once Close has run: the words
// the queue database uses for a statement after its close.
inline constexpr const char* kErrClosedText = "databáze je zavřená";

// ---- options ----

// Timings of the client-registry reporter (zero: the reporter's defaults).
struct ReportOptions {
  Duration Tick{0};
  Duration PingBusy{0};
  Duration PingIdle{0};
  Duration Retry{0};
  Duration Unsupported{0};
};

// What the creator passes to New; every field may be left empty.
struct Options {
  std::string Dir;                         // empty: config::Dir()
  std::shared_ptr<secret::Store> Secrets;  // null: the system keychain
  std::function<void(const Delta&)> Emit;  // empty: no change feed runs
  std::optional<net::Client> HTTP;         // none: a client with a 60 s overall time-out
  std::function<tus::Client()> Tus;        // empty: the default factory (see New)
  const Clock* Now = nullptr;              // null: the system clock; handed to the engine and item details
  Duration EmitEvery{0};                   // <= 0: 250 ms
  std::string CacheDir;                    // thumbnail cache (kept for the project tree)
  // Client-registry reporting: given, the service registers with the
  // current server's client registry and pings it (report.cpp); none: off.
  std::optional<ReportOptions> Report;
  Duration CloseWait{0};  // <= 0: 5 s
  // Given: the service keeps the computer awake while transferring and
  // pauses on metered networks (power.h); none: it watches nothing.
  std::optional<PowerOptions> Power;
};

// What the change feed remembers from one emission to the next.
struct FeedState {
  Time prev;                    // time of the previous emission (zero before the first)
  const void* store = nullptr;  // the store seen then
  int64_t rev = -1;             // its revision then
  Time lastFull;                // time of the last full record
};
// Builds the change record for `v` of `store` at revision `rev` at time
// `now` and updates `st`. Full when the store or its revision changed or 10 s
// passed since the last full record; otherwise only the items changed since
// the previous emission and those being hashed, uploaded or completed.
Delta MakeDelta(const View& v, const void* store, int64_t rev, const Time& now, FeedState& st);

// ---- the service ----

class Service {
 public:
  // Builds the service; the first failing step's error is returned unchanged
  // (no partial service): no data directory, a corrupt config.json, an
  // unusable database, a corrupt legacy queue file (the database is closed
  // again). Starts the change feed when Emit is given.
  static Result<std::unique_ptr<Service>> New(Options opt);

  // Closes (see Close; not again when it was closed already) and joins every
  // task the service started, except a run, a download job or the reporter
  // that has not ended by then: such a task is let go, with the manager,
  // store, database and clients it works on, and never reaches the service
  // again (see Link). A program whose Close returned false should end with
  // std::_Exit once its own shutdown is done, so no such thread runs into
  // static destruction.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Pauses the run and waits up to CloseWait for it to end; then, only the
  // first time, ends the change feed, flushes the active store and closes
  // the database if the run, the download job and the reporter did end in
  // time. Safe to call more than once. Returns whether they ended in time;
  // false means one is still stuck (a run in a read, the reporter in the
  // keychain) and the database was left open for it.
  bool Close();

  // ---- queue ----

  // The queue: the latest manager's snapshot (also after its run ended), or
  // the store's; speed and estimates are 0 while no run is going.
  appsvc::View View();
  // The item's full detail at the clock's current time; nullopt when the
  // queue does not hold it.
  std::optional<syncer::Detail> ItemDetail(std::string_view id);

  // Queue commands. Each works on the current store outside the lock and
  // marks the service changed afterwards, also when it failed. Once Close
  // has run, each is refused (kErrClosedText) and changes nothing.
  // Queues files and folders with the active instance's upload destination.
  Result<syncer::AddResult> AddPaths(const std::vector<std::string>& paths);
  // Sends the failed item with this id (every failed item when empty) back to work.
  Result<int> Retry(std::string_view id);
  // Removes the finished items.
  Result<int> ClearFinished();
  // Holds items back; a running upload or hash of them is interrupted.
  Result<int> HoldItems(const std::vector<std::string>& ids);
  // Releases held items; a running pipeline takes them up again.
  Result<int> ResumeItems(const std::vector<std::string>& ids);
  // Removes items (interrupting their work first while a run is going).
  Result<int> RemoveItems(const std::vector<std::string>& ids);
  Status Remove(std::string_view id);

  // ---- run control ----

  // Starts an upload run unless one is going (then: no error, nothing done).
  // Needs a server address and an access code or a supplier key for it, and
  // the data directory's run lock (RunLock): another program uploading from
  // the directory makes it fail with ErrRunLocked. The run lets the lock go
  // when it ends. Refused (kErrClosedText) once Close has run.
  Status Start();
  // Asks the run to stop; returns at once.
  void Pause();
  // Blocks until the latest run has ended (at once when none was started).
  void Wait();
  bool Running();
  // Calls `fn` on the run's task each time a run ends (none: nothing is
  // called). Set it before the first Start; a run started before sees the
  // totals of its start only when it was set then.
  void OnRunEnd(std::function<void(const RunEnd&)> fn);

  // ---- settings, instances, sign-in ----

  appsvc::Settings Settings();
  // Takes parallel, gap_threshold_gb and chunk_mib as given, queue_mode and
  // order when not empty, hash_parallel when not 0; validates and saves.
  // Refused while running.
  Status SaveSettings(const appsvc::Settings& s);
  // Refused while running; selecting the active instance does nothing.
  Status SelectInstance(std::string_view id);
  // Adds a user instance and makes it active; refused while running. When
  // the switch to it fails, the instance stays added: its id comes with the
  // switch's error. An instance that could not be added gives an empty id.
  Outcome<std::string> AddInstance(std::string_view name, std::string_view address);
  // Removes a user instance and its stored credentials; the active one only
  // while idle.
  Status RemoveInstance(std::string_view id);
  // Checks the access code with the server and, when the server accepts it,
  // makes the address's instance active (adding it when unknown; an address
  // matches its instance regardless of letter case), stores the code under
  // that instance's own address and records the user's name, which is returned.
  Result<std::string> Login(const Context& ctx, std::string_view address, std::string_view code);
  // Pauses and waits for the run, forgets the user and deletes the access
  // code and the supplier key of the active address. A run that has not
  // ended within CloseWait fails the call (kErrLogoutStuckText) and nothing
  // is forgotten or deleted.
  Status Logout();
  // The active server's unauthenticated health answer.
  Result<kamvio::ServerInfo> ServerInfo(const Context& ctx);
  // A server check that is counted but not entered in the journal.
  appsvc::Ping Ping(const Context& ctx);

  // ---- journal ----

  journal::Stats Network();
  std::vector<journal::Entry> Journal(int64_t after);
  Status ClearJournal();

  // ---- destination ----

  // The active instance's upload destination (empty without one).
  DestView UploadDest();
  // Sets the active instance's destination (dest.cpp); an empty project id
  // removes it. Ids are checked; a collection needs a project, a supplier
  // destination a collection.
  Status SetUploadDest(const DestView& d);
  // Redeems an invite code or link (dest.cpp): switches to the instance it
  // belongs to (refused while a run is going), redeems it with the stored
  // supplier key (again without it when the server rejects the key), stores
  // a new key and makes the grant's collection the destination. The view
  // comes also with the error of a failed configuration save.
  Outcome<RedeemView> RedeemInvite(const Context& ctx, std::string_view code);
  // Every upload made under the grant, read in at most 5 pages (dest.cpp).
  Result<std::vector<kamvio::SupplierUpload>> SupplierUploads(const Context& ctx, std::string_view grantID);

  // ---- workspace (workspace.cpp) ----

  // Tenants, the chosen tenant's projects with `status` ("" is "open"), the
  // stored choices, grants and destination. A stored tenant the account no
  // longer has is replaced (and the project choice cleared). Conditions the
  // page shows (no instance, no code, an old server, no tenant) are in the
  // view's Error; a failed request comes as the error with the view so far.
  Outcome<WorkspaceView> Workspace(const Context& ctx, std::string_view status);
  // Stores the tenant choice; another tenant than the stored one clears the project.
  Status SelectTenant(std::string_view id, std::string_view name);
  // Stores the project choice; an empty id clears it.
  Status SelectProject(std::string_view id, std::string_view title);

  // ---- single sign-on (sso.cpp) ----

  // The SSO state of the active instance.
  SSOState SSO();
  // Starts a sign-in with the active instance's provider, checks that the
  // provider knows the client, and returns the address to open in the
  // browser. A sign-in still open from an earlier call is closed.
  Result<std::string> SSOBegin(const Context& ctx);
  // Waits (up to 5 minutes) for the sign-in started by SSOBegin; keeps the
  // refresh token in the keychain and the display name with the instance,
  // and returns the new state.
  Result<SSOState> SSOFinish(const Context& ctx);
  // Ends the sign-in in progress, if any; a waiting SSOFinish fails.
  void SSOCancel();
  // Forgets the SSO sign-in of the active instance (keychain entry and name).
  Status SSOLogout();
  // How many SSOFinish calls wait for the browser now (for tests and front ends).
  int SSOWaiting();

  // ---- client registry (report.cpp) ----

  // The reporter's status; the state "off" and nothing else without reporting.
  clientreg::Status ClientRegistry();
  // The status once the reporter's first step has ended (its registration
  // and first ping, or their failure), or when `ctx` ends first.
  clientreg::Status ClientRegistryAfterFirstStep(const Context& ctx);

  // ---- project tree and downloads (tree.cpp, download.cpp) ----

  // The selected project compared with the download folder. Listed from the
  // server (and written to the metadata cache) only when `refresh` is set or
  // the cache is missing or does not parse; otherwise read from the cache.
  Result<appsvc::ProjectTree> ProjectTree(const Context& ctx, bool refresh);
  // A thumbnail as a data URL: from the thumbnail cache, else (unless
  // thumbnails are off: then "") fetched once, at most 4 MiB, and kept.
  Result<std::string> Thumbnail(const Context& ctx, std::string_view assetID);
  // Stores the download folder ("" is the default one) and the thumbnail switch.
  Status SetDownloadDir(std::string_view dir);
  Status SetThumbnails(bool on);

  // ---- upload limit (uplimit.cpp) ----

  // The stored upload limit and the one in force now.
  UploadLimitView UploadLimit();
  // Checks, saves and applies the limit at once, also during a run: every
  // upload of the application shares one limit.
  Status SetUploadLimit(const UploadLimitView& v);
  // Starts a download job of the selected project from its metadata cache;
  // returns at once. One job runs at a time.
  Status DownloadStart(const DownloadRequest& req);
  // A copy of the current (or last) job's status; an empty one before any.
  appsvc::DownloadStatus DownloadStatus();
  // Cancels the current job (nothing when none runs); its ".part" files stay.
  void DownloadCancel();
  // Returns once the current job's task has ended (at once without a job),
  // or once Close has run, so a job stuck past Close holds no caller;
  // DownloadWaitFor gives up after `d` and tells whether it ended.
  void DownloadWait();
  bool DownloadWaitFor(Duration d);

  // ---- power and network (power.cpp) ----

  appsvc::PowerSettings PowerSettings();
  // Stores the settings (also while a run is going) and applies them at once.
  Status SetPowerSettings(const appsvc::PowerSettings& s);
  // The sleep inhibitor, the metered pause and the status line; Available
  // is false when the service was made without PowerOptions.
  PowerStatus Power();
  // ---- watched folders (watch.cpp) ----

  // The watched folders of the active instance and what the watcher sees.
  appsvc::WatchView Watch();
  // Watches a folder (it must exist) of the active instance with its current
  // upload destination; a folder watched already takes the new switch and
  // destination. A folder inside or around a watched one is refused.
  Status AddWatchFolder(std::string_view path, bool autoStart);
  Status RemoveWatchFolder(std::string_view path);
  // Starts watching the active instance's folders (also after an instance
  // switch); settled files go through AddPaths' intake with the folder's
  // destination, and a folder with auto start starts a run (every folder
  // does with `startAll`). Again: nothing.
  Status StartWatching(Duration settle = std::chrono::seconds(3), bool startAll = false);
  void StopWatching();

  // ---- for front ends and tests ----

  const std::string& DataDir() const { return dir_; }
  const Options& options() const { return opt_; }

 private:
  Service() = default;

  // Marks the service changed; the next tick of the feed emits a Delta.
  void changed() { dirty_.store(true); }
  // kErrClosedText once Close has run, else OK.
  Status refuseClosed() const;
  // The manager while a run is going, else null (read under mu_).
  std::shared_ptr<syncer::Manager> runningMgr();
  // The queue store of `instance`, after importing its legacy queue files.
  static Result<std::shared_ptr<state::Store>> openQueue(state::DB& db, const std::string& dir,
                                                         const std::string& instance);
  // The user and supplier API clients for `address`; at least one exists.
  struct APIs {
    std::optional<kamvio::Client> user;
    std::optional<kamvio::Client> supplier;
  };
  Result<APIs> apis(const std::string& address);
  Json runInfo() const;
  // Switches the active instance (mu_ held).
  Status selectLocked(std::string_view id);
  std::shared_ptr<state::Store> currentStore();

  void emitLoop();
  Delta delta();
  // The run task, the manager's callbacks and the reporter's inputs reach
  // the service only through this link. The destructor cuts it (svc = null,
  // under the exclusive lock) before the members go, so a run or a reporter
  // that outlives the service (it did not stop within CloseWait) never
  // touches them; what the run itself works on it owns.
  struct Link {
    std::shared_mutex mu;  // shared while a run reaches the service
    Service* svc = nullptr;
  };
  static void runTask(std::shared_ptr<Link> link, std::shared_ptr<syncer::Manager> mgr, Context ctx, Signal done,
                      RunLock lock, power::Keeper::Token awake, syncer::Totals before);
  // Start's body (mu_ held).
  Status startLocked();
  std::function<void(const RunEnd&)> onRunEnd_;  // mu_
  // Waits for the run and for nothing else; true when it ended within `d`.
  bool waitRunFor(Duration d);

  // ---- workspace and destination (workspace.cpp, dest.cpp) ----

  // Applies `change` to the active instance's entry of a configuration copy
  // and saves it (under mu_ throughout); the copy is taken over only when
  // saved. Does not mark the service changed.
  Status updateInstance(const std::function<void(config::Instance&)>& change);
  // The user client (the access code of the active server) and a copy of the
  // active instance.
  struct userWorkspace {
    kamvio::Client client;
    config::Instance instance;
  };
  Result<userWorkspace> workspace();
  // The client with the active server's supplier key; none (and no error)
  // without a server or a key.
  Result<std::optional<kamvio::Client>> supplierClient();
  // The supplier's grants with their labels and the supplier account's name;
  // `has` tells whether there was a supplier key at all.
  struct supplierAccount {
    bool has = false;
    std::vector<GrantView> grants;
    std::string user;
  };
  Result<supplierAccount> supplierGrants(const Context& ctx);
  // The instance an invite belongs to: by the link's server, else "dev" or "prod".
  static Result<std::string> instanceForInvite(const kamvio::Invite& inv, const config::Config& c);
  // The host name without ".local" (else "windows"), " — Media Sync " and the version.
  static std::string deviceName();
  // An API error with a message from the server becomes an error with just
  // that message; anything else is returned unchanged.
  static Error friendly(const Error& err);

  // The active instance's SSO settings and the server URL naming its credential.
  struct ssoSettings {
    sso::Config cfg;
    std::string url;
  };
  Result<ssoSettings> ssoConfig();
  // GET of the authorization address without following redirects: a 400
  // means the provider does not know the client.
  static Status preflight(const Context& ctx, const net::Client& h, const std::string& authURL);

  Options opt_;
  std::string dir_;
  std::shared_ptr<state::DB> db_;
  std::shared_ptr<journal::Journal> journal_;
  net::Client http_;
  std::function<tus::Client()> tus_;
  std::shared_ptr<net::RateLimit> limit_;  // given to every tus client made by tus_

  std::mutex mu_;
  std::shared_ptr<state::Store> store_;   // mu_
  config::Config cfg_;                    // mu_
  std::shared_ptr<syncer::Manager> mgr_;  // mu_; the latest run's, kept after it ends (owns its store)
  bool running_ = false;                  // mu_
  CancelFunc cancel_;                     // mu_
  std::optional<Signal> done_;            // mu_
  std::string lastErr_;                   // mu_
  std::vector<std::jthread> runs_;        // mu_; run tasks, joined by the destructor
  std::shared_ptr<Link> link_;            // set once in New
  std::atomic<bool> closed_{false};       // Close has run
  std::shared_ptr<sso::Flow> ssoFlow_;    // mu_; the sign-in started by SSOBegin, or none
  std::string ssoURL_;                    // mu_; the server URL of the instance that started it
  CancelFunc ssoCancel_;                  // mu_; ends the SSOFinish wait in progress
  int ssoWaiting_ = 0;                    // mu_; SSOFinish calls between taking the flow and the end of its wait

  std::atomic<bool> dirty_{false};
  Signal quit_;
  std::once_flag once_;
  std::jthread feed_;

  // What the feed remembers between emissions (used only by the feed task).
  FeedState feed_state_;
  std::shared_ptr<state::Store> feed_store_;  // keeps the remembered store alive so its address stays unique

  // ---- client-registry reporting (report.cpp) ----

  // Has the reporter register anew at its next tick. Called after every
  // sign-in change: a code login, a logout, removing an instance, redeeming
  // an invite and every end of an SSO sign-in. Takes only the reporter's
  // lock; call it after releasing mu_ where the flow allows.
  void resetReport();
  // Calls resetReport when the scope ends (every way out of a function).
  struct reportResetOnExit {
    Service* svc;
    ~reportResetOnExit() { svc->resetReport(); }
  };
  // Creates the reporter over the journal-wrapped client http_ (without a
  // session header), starts its task and returns the service's client with
  // the session transport: journal, then session transport, then `base`'s
  // transport.
  net::Client startReporter(const net::Client& base);
  // Cancels the reporter's task (returns at once).
  void cancelReport();
  // Cancels the reporter and waits for its task until `deadline`; true once
  // it has ended (always without reporting).
  bool waitReportUntil(std::chrono::steady_clock::time_point deadline);
  // The reporter's inputs; called on its task.
  std::string reportServer();
  static std::string reportToken(secret::Store& secrets, const std::string& server);
  DownloadFigures downloadFigures();
  clientreg::Measurement measure(const Time& now);

  std::shared_ptr<clientreg::Reporter> rep_;  // set once in New; null without reporting
  CancelFunc repCancel_;                      // set once; ends the reporter's task
  Signal repDone_;                            // fired when the reporter's task has ended
  Meter meter_;                               // used only by the reporter's task (measure)
  std::jthread repTask_;                      // the reporter's task, joined by the destructor once ended

  // ---- project tree and downloads (tree.cpp, download.cpp) ----

  // The metadata cache file of a project of an instance.
  std::string metaPath(const std::string& instance, const std::string& project) const;
  // The thumbnail cache: CacheDir, else Dir/cache, else the user's cache
  // folder/kamvio-uploader, else the data directory/cache.
  std::string cacheDir() const;
  std::string thumbPath(const std::string& instance, const std::string& asset) const;
  // Lists the whole project: the project, its collections with all their
  // photos, then the photos in no collection when the server counts some.
  static Result<metaCache> fetchMeta(const Context& ctx, const kamvio::Client& c, const std::string& project);

  // The one download job record: its status under its own lock, the cancel
  // of its own context and the signal raised when its task has ended.
  struct downloadJob {
    std::mutex mu;
    appsvc::DownloadStatus st;  // mu
    CancelFunc cancel;          // set before the task starts
    Signal done;
  };
  // The job's task: fetches the items one after another (see download.cpp).
  // Reaches nothing of the service.
  static void runDownload(std::shared_ptr<downloadJob> job, download::Opener open, std::vector<download::Item> items,
                          Context ctx, const Clock* clock, power::Keeper::Starter moving, power::Keeper::Token awake);
  // Waits for the current job until `deadline`; true once it has ended (or without one).
  bool waitDownloadUntil(std::chrono::steady_clock::time_point deadline);

  // ---- watched folders (watch.cpp) ----
  struct watchState;
  static std::shared_ptr<watchState> makeWatchState();
  std::shared_ptr<watchState> watch_ = makeWatchState();
  // Gives the watcher the active instance's folders (mu_ held; returns at once).
  void watchRootsLocked();
  void watchDeliver(const std::string& root, const std::vector<std::string>& files);
  // A run has ended (running_ false): starts the next one when files came
  // for a folder with auto start while it went on (no lock held).
  void watchRunEnded();

  std::shared_ptr<downloadJob> dl_;  // mu_; the latest job, kept after it ends
  std::jthread dlTask_;              // mu_; its task, joined when replaced and by the destructor

  // ---- power and network (power.cpp) ----

  // Made in New when Options::Power is given; stopPower (the destructor)
  // joins the host's thread, so no change reaches a service being destroyed.
  void startPower();
  void stopPower();
  // A change of the network or the battery (on the host's thread).
  void onPowerChange();
  bool meteredAllowedLocked() const;
  void writePauseReasonLocked();
  // Another queue becomes current: what the metered network paused belongs
  // to the server being left and is not started on the next one.
  void forgetMeteredPauseLocked();
  // A sleep-inhibitor session and the transfers' starter; empty without power_.
  power::Keeper::Token awakeSession();
  power::Keeper::Starter transfers();
  std::unique_ptr<PowerState> power_;  // set once in New; its fields under mu_ (see power.h)
};

}  // namespace kms::appsvc
