// Watched folders: their list in the active instance's configuration, the
// watcher that runs over them, and the intake of what it hands over.
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>

#include "appsvc/service.h"
#include "base/file.h"
#include "base/strings.h"
#include "syncer/intake.h"
#include "watch/watcher.h"

namespace kms::appsvc {

// The watcher and its counts. Lock order: Service::mu_ before mu. The
// watcher is destroyed outside mu, as its thread may be waiting for mu in
// watchDeliver.
//
// The ledger remembers every file (path, size and modification time) the
// watcher has handed to the intake, per instance, in the data directory: a
// file taken off the queue (cleared when done, or removed by the user) is not
// queued again by the walk at the next start, while a changed file is. It
// holds one line "size mtime path" per file, the latest version handed over,
// and forgets files that no longer exist when it is loaded, so it grows with
// the watched folders and not with the changes; it is rewritten whole
// (atomically, mode 0600) after each handover.
struct Service::watchState {
  std::mutex mu;
  std::unique_ptr<watch::Watcher> watcher;  // mu
  int added = 0;                            // mu
  std::string lastError;                    // mu
  bool startAll = false;                    // mu; every folder starts a run (`kamvio-sync watch`)
  bool restart = false;                     // mu; files for a folder with auto start came while a run went on
  std::mutex ledgerMu;                      // the ledger; taken only on the watcher's thread and alone
  std::string ledgerPath;                   // ledgerMu; the file of the loaded instance
  std::map<std::string, std::string> seen;  // ledgerMu; path -> "size mtime" as handed over last
};

std::shared_ptr<Service::watchState> Service::makeWatchState() { return std::make_shared<watchState>(); }

namespace {

// The absolute, lexically clean form of a folder path, without a trailing "/".
std::string cleanDir(std::string_view path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(path), ec);
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The size and modification time of a file as it is now ("size mtime");
// empty when it cannot be read.
std::string ledgerVersion(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  return std::to_string(st.st_size) + " " +
         std::to_string(int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
}

// The ledger file of an instance. Letters, digits and "-" of the id are
// kept, every other byte is written as "_" and two hex digits, so that two
// ids never share a file and no id reaches outside the data directory.
std::string ledgerFile(const std::string& dir, const std::string& instance) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  for (char ch : instance) {
    const auto b = static_cast<unsigned char>(ch);
    if (std::isalnum(b) || ch == '-') {
      name.push_back(ch);
    } else {
      name.push_back('_');
      name.push_back(kHex[b >> 4]);
      name.push_back(kHex[b & 15]);
    }
  }
  return dir + "/watch-seen-" + name + ".txt";
}

// Reads a ledger: the latest line of each file that still exists.
std::map<std::string, std::string> loadLedger(const std::string& file) {
  std::map<std::string, std::string> seen;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const size_t a = line.find(' ');
    const size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    if (b == std::string::npos || b + 1 >= line.size()) continue;
    seen[line.substr(b + 1)] = line.substr(0, b);
  }
  for (auto it = seen.begin(); it != seen.end();) {
    struct stat st {};
    it = ::stat(it->first.c_str(), &st) != 0 ? seen.erase(it) : std::next(it);
  }
  return seen;
}

Status saveLedger(const std::string& file, const std::map<std::string, std::string>& seen) {
  std::string text;
  // A name with a line break would read back as two lines, the second one
  // made up by whoever named the file: such a file is not remembered (it is
  // a duplicate at the next start while it stays on the queue).
  for (const auto& [path, version] : seen)
    if (path.find('\n') == std::string::npos) text += version + " " + path + "\n";
  return WriteFileAtomic(file, text, 0600);
}

bool within(const std::string& p, const std::string& root) {
  return p == root ||
         (p.size() > root.size() && p.compare(0, root.size(), root) == 0 && (root == "/" || p[root.size()] == '/'));
}

}  // namespace

Json ToJson(const WatchView& w) {
  Json j = Json::object();
  j["watching"] = w.Watching;
  Json list = Json::array();
  for (const auto& f : w.Folders) {
    Json e = Json::object();
    e["path"] = f.Path;
    e["auto_start"] = f.AutoStart;
    PutOmit(e, "dest_label", f.DestLabel);
    e["project_id"] = f.ProjectID;
    PutOmit(e, "collection_id", f.CollectionID);
    e["present"] = f.Present;
    e["waiting"] = f.Waiting;
    list.push_back(std::move(e));
  }
  j["folders"] = std::move(list);
  j["added"] = w.Added;
  PutOmit(j, "last_error", w.LastError);
  return j;
}

WatchView Service::Watch() {
  WatchView v;
  std::vector<config::WatchFolder> folders;
  {
    std::lock_guard lk(mu_);
    if (const auto* in = cfg_.ActiveInstance()) folders = in->WatchFolders;
  }
  std::vector<watch::FolderStatus> seen;
  {
    std::lock_guard lk(watch_->mu);
    v.Watching = watch_->watcher != nullptr;
    v.Added = watch_->added;
    v.LastError = watch_->lastError;
    if (watch_->watcher) seen = watch_->watcher->Folders();
  }
  for (const auto& f : folders) {
    WatchFolderView fv;
    fv.Path = f.Path;
    fv.AutoStart = f.AutoStart;
    if (f.UploadDest) {
      fv.DestLabel = f.UploadDest->Label;
      fv.ProjectID = f.UploadDest->ProjectID;
      fv.CollectionID = f.UploadDest->CollectionID;
    }
    struct stat st {};
    fv.Present = ::stat(f.Path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    for (const auto& s : seen) {
      if (s.Path != f.Path) continue;
      fv.Present = s.Present;
      fv.Waiting = s.Waiting;
    }
    v.Folders.push_back(std::move(fv));
  }
  return v;
}

Status Service::AddWatchFolder(std::string_view path, bool autoStart) {
  TRY(refuseClosed());
  if (path.empty()) return Fail(Error("zadej složku ke sledování"));
  const std::string dir = cleanDir(path);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(Errorf("složka {} neexistuje", Quote(dir)));
  const DestView d = UploadDest();
  // A folder is watched with the destination chosen now, so a later change
  // of the destination does not send its files elsewhere.
  if (d.ProjectID.empty()) return Fail(Error("nejdřív vyber zakázku, kam se mají soubory nahrávat"));
  std::lock_guard lk(mu_);
  config::Config c = cfg_;
  config::Instance* in = c.ActiveInstance();
  if (!in) return Fail(Error("není vybraná žádná instance"));
  config::WatchFolder* same = nullptr;
  for (auto& w : in->WatchFolders) {
    if (w.Path == dir) {
      same = &w;
    } else if (within(dir, w.Path)) {
      return Fail(Errorf("složka {} leží ve sledované složce {}", Quote(dir), Quote(w.Path)));
    } else if (within(w.Path, dir)) {
      return Fail(Errorf("složka {} obsahuje sledovanou složku {}", Quote(dir), Quote(w.Path)));
    }
  }
  config::WatchFolder w{.Path = dir,
                        .UploadDest = config::UploadDest{.ProjectID = d.ProjectID,
                                                         .CollectionID = d.CollectionID,
                                                         .Label = d.Label,
                                                         .Supplier = d.Supplier,
                                                         .GrantID = d.GrantID},
                        .AutoStart = autoStart};
  if (same) {
    *same = std::move(w);
  } else {
    in->WatchFolders.push_back(std::move(w));
  }
  TRY(config::Save(dir_, c));
  cfg_ = std::move(c);
  watchRootsLocked();
  return OK();
}

Status Service::RemoveWatchFolder(std::string_view path) {
  TRY(refuseClosed());
  const std::string dir = cleanDir(path);
  std::lock_guard lk(mu_);
  config::Config c = cfg_;
  config::Instance* in = c.ActiveInstance();
  if (!in) return Fail(Error("není vybraná žádná instance"));
  auto& list = in->WatchFolders;
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& w) { return w.Path == dir; });
  if (it == list.end()) return Fail(Errorf("složka {} není sledovaná", Quote(dir)));
  list.erase(it);
  TRY(config::Save(dir_, c));
  cfg_ = std::move(c);
  watchRootsLocked();
  return OK();
}

Status Service::StartWatching(Duration settle, bool startAll) {
  TRY(refuseClosed());
  std::lock_guard lk(mu_);
  {
    std::lock_guard wl(watch_->mu);
    // Close sets closed_ before it takes watch_->mu to stop the watcher: a
    // watcher made after that would outlive it.
    if (closed_) return Fail(Error(kErrClosedText));
    if (watch_->watcher) return OK();
    watch_->startAll = startAll;
    watch_->watcher = std::make_unique<watch::Watcher>(
        [this](const std::string& root, const std::vector<std::string>& files) { watchDeliver(root, files); },
        watch::Options{.Settle = settle});
  }
  watchRootsLocked();
  return OK();
}

void Service::StopWatching() {
  std::unique_ptr<watch::Watcher> w;
  {
    std::lock_guard lk(watch_->mu);
    w = std::move(watch_->watcher);
  }
  w.reset();  // joins its thread, which may be delivering
}

void Service::watchRootsLocked() {
  std::vector<std::string> roots;
  if (const auto* in = cfg_.ActiveInstance())
    for (const auto& w : in->WatchFolders) roots.push_back(w.Path);
  std::lock_guard lk(watch_->mu);
  if (watch_->watcher) watch_->watcher->Set(std::move(roots));
}

void Service::watchDeliver(const std::string& root, const std::vector<std::string>& files) {
  if (closed_) return;
  std::optional<config::WatchFolder> folder;
  std::string instance;
  {
    std::lock_guard lk(mu_);
    if (const auto* in = cfg_.ActiveInstance()) {
      instance = in->ID;
      for (const auto& w : in->WatchFolders)
        if (w.Path == root) folder = w;
    }
  }
  // Removed or of another instance since the watcher met the files.
  if (!folder || !folder->UploadDest) return;
  std::vector<std::string> fresh;
  std::vector<std::string> versions;
  {
    std::lock_guard lk(watch_->ledgerMu);
    const std::string file = ledgerFile(dir_, instance);
    if (watch_->ledgerPath != file) {
      watch_->ledgerPath = file;
      watch_->seen = loadLedger(file);
    }
    for (const auto& f : files) {
      std::string version = ledgerVersion(f);
      if (version.empty()) continue;
      if (auto it = watch_->seen.find(f); it != watch_->seen.end() && it->second == version) continue;
      fresh.push_back(f);
      versions.push_back(std::move(version));
    }
  }
  if (fresh.empty()) return;
  const auto& d = *folder->UploadDest;
  const state::Dest dest{
      .project_id = d.ProjectID, .collection_id = d.CollectionID, .label = d.Label, .supplier = d.Supplier};
  // The normal intake: formats, skipped names and duplicates as for AddPaths.
  auto store = currentStore();
  auto r = syncer::AddPathsTo(*store, fresh, dest);
  changed();
  std::string err = r.error ? r.error->Text() : "";
  if (!r.error) {
    // Remembered only once the intake took them; a failed intake tries again
    // when the file is next met.
    std::lock_guard lk(watch_->ledgerMu);
    for (size_t i = 0; i < fresh.size(); ++i) watch_->seen[fresh[i]] = std::move(versions[i]);
    // Not written: the files are queued all the same, and at the next start
    // they are duplicates while they stay on the queue.
    if (auto st = saveLedger(watch_->ledgerPath, watch_->seen); !st)
      err = fmt::format("záznam předaných souborů se nepodařilo uložit: {}", st.error().Text());
  }
  bool start = folder->AutoStart;
  {
    std::lock_guard lk(watch_->mu);
    start = start || watch_->startAll;
  }
  if (!r.error && start && r.value.added > 0) {
    // A run going takes the new items up by itself, unless its work ran out
    // just before they came: then the run about to end starts the next one
    // (watchRunEnded).
    const bool going = Running();
    if (going) {
      std::lock_guard lk(watch_->mu);
      watch_->restart = true;
    }
    if (auto st = Start(); !st) err = st.error().Text();
  }
  std::lock_guard lk(watch_->mu);
  watch_->added += r.value.added;
  watch_->lastError = std::move(err);
}

void Service::watchRunEnded() {
  std::lock_guard lk(watch_->mu);
  if (!watch_->restart || !watch_->watcher) return;
  watch_->restart = false;
  // On the watcher's thread: a run's task cannot start the next run, as
  // Start joins the tasks of earlier runs. The watcher is stopped (and what
  // it was given run or dropped) before the service goes.
  watch_->watcher->Post([this] {
    if (closed_ || Running()) return;
    auto st = Start();
    std::lock_guard wl(watch_->mu);
    watch_->lastError = st ? "" : st.error().Text();
  });
}

}  // namespace kms::appsvc
