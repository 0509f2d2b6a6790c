// The queue view, item details and the queue commands.
#include <unordered_set>

#include "appsvc/service.h"

namespace kms::appsvc {

namespace {

template <class T>
Result<T> outcome(syncer::Outcome<T> o) {
  if (o.error) return Fail(*o.error);
  return o.value;
}

}  // namespace

Status Service::refuseClosed() const {
  if (closed_) return Fail(Error(kErrClosedText));
  return OK();
}

std::shared_ptr<syncer::Manager> Service::runningMgr() {
  std::lock_guard lk(mu_);
  return running_ ? mgr_ : nullptr;
}

View Service::View() {
  std::shared_ptr<syncer::Manager> mgr;
  std::shared_ptr<state::Store> store;
  bool running;
  appsvc::View v;
  {
    std::lock_guard lk(mu_);
    mgr = mgr_;
    store = store_;
    running = running_;
    v.LastError = lastErr_;
  }
  v.Snapshot = mgr ? mgr->Snapshot() : syncer::SnapshotOf(*store);
  v.Snapshot.Totals.Running = running;
  if (!running) {
    v.Snapshot.Totals.Speed = 0;
    v.Snapshot.Totals.ETA = 0;
    for (auto& it : v.Snapshot.Items) it.ETA = 0;
  }
  if (power_) {
    const PowerStatus p = Power();
    if (p.PausedRun || p.PausedDownload) v.PauseReason = kMeteredPauseText;
    if (p.Line != v.PauseReason) v.Power = p.Line;
  }
  // A pause recorded by another program on this data directory.
  if (v.PauseReason.empty()) v.PauseReason = ReadPauseReason(dir_);
  return v;
}

std::optional<syncer::Detail> Service::ItemDetail(std::string_view id) {
  auto store = currentStore();
  return syncer::DetailOf(*store, id, opt_.Now->Now());
}

Result<syncer::AddResult> Service::AddPaths(const std::vector<std::string>& paths) {
  TRY(refuseClosed());
  const DestView dv = UploadDest();
  const state::Dest dest{
      .project_id = dv.ProjectID, .collection_id = dv.CollectionID, .label = dv.Label, .supplier = dv.Supplier};
  auto store = currentStore();
  auto r = syncer::AddPathsTo(*store, paths, dest);
  changed();
  return outcome(std::move(r));
}

Result<int> Service::Retry(std::string_view id) {
  TRY(refuseClosed());
  auto store = currentStore();
  auto r = syncer::Retry(*store, id, *opt_.Now);
  changed();
  return outcome(std::move(r));
}

Result<int> Service::ClearFinished() {
  TRY(refuseClosed());
  auto store = currentStore();
  auto r = syncer::ClearFinished(*store);
  changed();
  return outcome(std::move(r));
}

Result<int> Service::HoldItems(const std::vector<std::string>& ids) {
  TRY(refuseClosed());
  auto store = currentStore();
  // The running manager is interrupted as soon as the items are held in
  // memory, before their rows are written: a worker past its claim must not
  // start hashing or uploading while the flush runs.
  auto mgr = runningMgr();
  auto r = syncer::Hold(*store, ids, *opt_.Now, [&](const std::vector<std::string>& held) {
    if (mgr) mgr->Interrupt(held);
  });
  changed();
  return outcome(std::move(r));
}

Result<int> Service::ResumeItems(const std::vector<std::string>& ids) {
  TRY(refuseClosed());
  auto store = currentStore();
  auto r = syncer::Release(*store, ids, *opt_.Now);
  if (auto mgr = runningMgr()) mgr->Requeue(ids);
  changed();
  return outcome(std::move(r));
}

Result<int> Service::RemoveItems(const std::vector<std::string>& ids) {
  TRY(refuseClosed());
  auto store = currentStore();
  if (auto mgr = runningMgr()) {
    // Hold first so that no worker claims the items again while their
    // current work is being interrupted.
    auto held =
        syncer::Hold(*store, ids, *opt_.Now, [&](const std::vector<std::string>& marked) { mgr->Interrupt(marked); });
    if (held.error) {
      changed();
      return Fail(*held.error);
    }
  }
  const std::unordered_set<std::string> want(ids.begin(), ids.end());
  auto r = store->Remove([&](const state::Item& it) { return want.count(it.id) != 0; });
  changed();
  return r;
}

Status Service::Remove(std::string_view id) {
  TRY(RemoveItems({std::string(id)}));
  return OK();
}

}  // namespace kms::appsvc
