// Settings, server instances, sign-in and sign-out, server checks, the
// journal views and the upload destination.
//
// Every configuration change follows one pattern under mu_: copy the
// configuration, change the copy, save it, and only then take it over, so a
// failed step leaves the service's configuration as it was.
#include <chrono>

#include "appsvc/service.h"

#include "base/strings.h"
#include "config/build.h"

namespace kms::appsvc {

namespace {

constexpr const char* kSupplierSuffix = "#supplier";

}  // namespace

appsvc::Settings Service::Settings() {
  config::Config c;
  {
    std::lock_guard lk(mu_);
    c = cfg_;
  }
  auto stored = [&](const std::string& key) { return opt_.Secrets->Get(key).has_value(); };
  appsvc::Settings s;
  s.ServerURL = c.ServerURL;
  s.Parallel = c.Parallel;
  s.GapThresholdGB = c.GapThresholdGB;
  s.ChunkMiB = c.ChunkMiB;
  s.QueueMode = c.QueueMode;
  s.HashParallel = c.HashParallel;
  s.Order = c.Order;
  if (!c.ServerURL.empty()) {
    s.LoggedIn = stored(c.ServerURL);
    s.Supplier = stored(c.ServerURL + kSupplierSuffix);
  }
  s.User = c.User;
  s.Dir = dir_;
  s.Version = std::string(config::AppVersion());
  for (const auto& in : c.Instances) {
    InstanceView v;
    v.ID = in.ID;
    v.Name = in.Name;
    v.URL = in.URL;
    v.Preset = in.Preset;
    v.Connected = stored(in.URL) || stored(in.URL + kSupplierSuffix);
    v.User = in.User;
    v.TenantName = in.TenantName;
    v.ProjectTitle = in.ProjectTitle;
    s.Instances.push_back(std::move(v));
  }
  s.Active = c.Active;
  return s;
}

Status Service::SaveSettings(const appsvc::Settings& s) {
  std::lock_guard lk(mu_);
  if (running_) return Fail(Error(kErrRunningText));
  config::Config c = cfg_;
  c.Parallel = s.Parallel;
  c.GapThresholdGB = s.GapThresholdGB;
  c.ChunkMiB = s.ChunkMiB;
  if (!s.QueueMode.empty()) c.QueueMode = s.QueueMode;
  if (!s.Order.empty()) c.Order = s.Order;
  if (s.HashParallel != 0) c.HashParallel = s.HashParallel;
  TRY(c.Validate());
  TRY(config::Save(dir_, c));
  cfg_ = std::move(c);
  return OK();
}

Status Service::selectLocked(std::string_view id) {
  if (id == cfg_.Active) return OK();
  config::Config c = cfg_;
  TRY(c.Activate(id));
  auto store = TRY(openQueue(*db_, dir_, std::string(id)));
  TRY(config::Save(dir_, c));
  cfg_ = std::move(c);
  // Progress marked but not yet written belongs to the queue being left.
  (void)store_->Flush();
  store_ = std::move(store);
  mgr_.reset();
  lastErr_.clear();
  forgetMeteredPauseLocked();
  journal_->SetServer(cfg_.ServerURL);
  watchRootsLocked();  // only the active instance's folders are watched
  changed();
  return OK();
}

Status Service::SelectInstance(std::string_view id) {
  std::lock_guard lk(mu_);
  if (running_) return Fail(Error(kErrRunningText));
  return selectLocked(id);
}

Outcome<std::string> Service::AddInstance(std::string_view name, std::string_view address) {
  std::lock_guard lk(mu_);
  if (running_) return Fail(Error(kErrRunningText));
  config::Config c = cfg_;
  std::string id = TRY(c.AddInstance(name, address));
  TRY(config::Save(dir_, c));
  cfg_ = std::move(c);
  // The instance is added and saved whether or not the switch to it works.
  auto switched = selectLocked(id);
  return {std::move(id), ErrorOf(switched)};
}

Status Service::RemoveInstance(std::string_view id) {
  const reportResetOnExit reset{this};
  std::string url;
  {
    std::lock_guard lk(mu_);
    if (running_ && id == cfg_.Active) return Fail(Error(kErrRunningText));
    config::Config c = cfg_;
    const config::Instance* in = c.Instance(id);
    if (!in) return Fail(Errorf("instance {} neexistuje", Quote(id)));
    url = in->URL;
    const bool wasActive = id == c.Active;
    TRY(c.RemoveInstance(id));
    TRY(config::Save(dir_, c));
    cfg_ = std::move(c);
    if (wasActive) {
      auto store = TRY(openQueue(*db_, dir_, ""));
      (void)store_->Flush();
      store_ = std::move(store);
      mgr_.reset();
      forgetMeteredPauseLocked();
      journal_->SetServer("");
      changed();
    }
  }
  // The removed server's credentials go with it; a failure here leaves at
  // worst an orphaned entry in the credential store.
  (void)opt_.Secrets->Delete(url);
  (void)opt_.Secrets->Delete(url + kSupplierSuffix);
  return OK();
}

Result<std::string> Service::Login(const Context& ctx, std::string_view address, std::string_view code) {
  const std::string addr = config::NormalizeServerURL(address);
  if (code.empty()) return Fail(Error("token je prázdný"));
  {
    std::lock_guard lk(mu_);
    if (running_) return Fail(Error(kErrRunningText));
  }
  journal_->SetServer(addr);
  auto client = TRY(kamvio::Client::New(addr, std::string(code), config::UserAgent(), http_));
  // Nothing is stored unless the server accepts the code.
  std::string user = TRY(client.Me(ctx));

  std::lock_guard lk(mu_);
  if (running_) return Fail(Error(kErrRunningText));
  if (!cfg_.InstanceByURL(addr)) {
    config::Config c = cfg_;
    TRY(c.AddInstance("", addr));
    TRY(config::Save(dir_, c));
    cfg_ = std::move(c);
  }
  // The instance is found regardless of letter case, so the code goes under
  // the instance's own address, not the one typed: that is the key Start,
  // Settings and Logout read.
  const config::Instance* in = cfg_.InstanceByURL(addr);
  const std::string id = in->ID, key = in->URL;
  TRY(selectLocked(id));
  journal_->SetServer(key);
  TRY(opt_.Secrets->Set(key, std::string(code)));
  config::Config c = cfg_;
  c.SetUser(user);
  TRY(config::Save(dir_, c));
  cfg_ = std::move(c);
  lastErr_.clear();
  changed();
  resetReport();
  return user;
}

Status Service::Logout() {
  const reportResetOnExit reset{this};
  Pause();
  // A run stuck in a read that never returns must not hold the caller (the
  // window's exit waits for its calls): it is waited for no longer than the
  // close time, and while it may still send with the code, the code stays.
  if (!waitRunFor(opt_.CloseWait)) return Fail(Error(kErrLogoutStuckText));
  std::string addr;
  std::optional<Error> saveErr;
  {
    std::lock_guard lk(mu_);
    addr = cfg_.ServerURL;
    if (!cfg_.User.empty()) {
      config::Config c = cfg_;
      c.SetUser("");
      if (auto st = config::Save(dir_, c); st) {
        cfg_ = std::move(c);
      } else {
        saveErr = st.error();
      }
    }
  }
  // The stored credentials go even when the configuration could not be
  // saved: signing out must not leave a usable code behind.
  if (!addr.empty()) {
    TRY(opt_.Secrets->Delete(addr));
    TRY(opt_.Secrets->Delete(addr + kSupplierSuffix));
  }
  changed();
  if (saveErr) return Fail(*saveErr);
  return OK();
}

Result<kamvio::ServerInfo> Service::ServerInfo(const Context& ctx) {
  std::string addr;
  {
    std::lock_guard lk(mu_);
    addr = cfg_.ServerURL;
  }
  if (addr.empty()) return Fail(Error("server není nastavený"));
  return kamvio::Health(ctx, addr, config::UserAgent(), http_);
}

appsvc::Ping Service::Ping(const Context& ctx) {
  appsvc::Ping p;
  p.At = opt_.Now->Now();
  const auto start = std::chrono::steady_clock::now();
  auto info = ServerInfo(journal::Quiet(ctx));
  p.LatencyMS = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  p.OK = info.has_value();
  if (info) {
    p.Version = info->Version;
    p.Rev = info->Rev;
  } else {
    p.Error = info.error().Text();
  }
  return p;
}

journal::Stats Service::Network() { return journal_->Stats(); }

std::vector<journal::Entry> Service::Journal(int64_t after) { return journal_->Since(after); }

Status Service::ClearJournal() { return journal_->Clear(); }

DestView Service::UploadDest() {
  std::lock_guard lk(mu_);
  DestView d;
  const config::Instance* in = cfg_.ActiveInstance();
  if (!in || !in->UploadDest) return d;
  d.ProjectID = in->UploadDest->ProjectID;
  d.CollectionID = in->UploadDest->CollectionID;
  d.Label = in->UploadDest->Label;
  d.Supplier = in->UploadDest->Supplier;
  d.GrantID = in->UploadDest->GrantID;
  return d;
}

}  // namespace kms::appsvc
