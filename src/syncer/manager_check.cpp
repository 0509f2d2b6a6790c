// The duplicate check: hashed items are sent to the server in batches and
// the files it already holds are skipped instead of uploaded.
#include <algorithm>

#include "state/store.h"
#include "syncer/manager.h"

namespace kms::syncer {

Status Manager::checker(const Context& runCtx, pipe& p) {
  std::unique_lock lk(p.mu_);
  while (!p.stopped_ && !p.ended_) {
    bool due = !p.checkQ_.empty() && (p.checkQ_.size() >= static_cast<size_t>(opt_.CheckBatch) || p.hashedAllLocked() ||
                                      pipe::clock::now() - p.checkSince_ >= opt_.CheckWait);
    if (due) {
      size_t n = std::min(p.checkQ_.size(), static_cast<size_t>(opt_.CheckBatch));
      std::vector<std::string> ids(p.checkQ_.begin(), p.checkQ_.begin() + static_cast<std::ptrdiff_t>(n));
      p.checkQ_.erase(p.checkQ_.begin(), p.checkQ_.begin() + static_cast<std::ptrdiff_t>(n));
      p.checkSince_ = pipe::clock::now();
      ++p.checkBusy_;
      lk.unlock();
      Status st = checkBatch(runCtx, p, ids);
      lk.lock();
      --p.checkBusy_;
      p.checkedLocked(store_, ids);
      p.cond_.notify_all();
      if (!st && !Is(st.error(), state::ErrNotQueued)) return st;
      continue;
    }
    if (p.finishLocked(store_)) return OK();
    p.cond_.wait(lk);
  }
  return OK();
}

Status Manager::checkBatch(const Context& runCtx, pipe& p, const std::vector<std::string>& ids) {
  // Ordinary destinations and supplier grants are checked with different
  // credentials, so each kind goes in its own request.
  std::vector<state::Item> groups[2];
  for (const auto& id : ids) {
    auto it = store_.Get(id);
    if (!it || it->status != state::Status::Ready || it->held) continue;
    groups[it->dest.supplier ? 1 : 0].push_back(std::move(*it));
  }

  for (auto& group : groups) {
    if (group.empty()) continue;
    std::optional<std::set<std::string>> known;  // nullopt: the answer is unknown
    if (API* api = apiFor(group.front())) {
      std::vector<kamvio::FileRef> refs;
      refs.reserve(group.size());
      for (const auto& it : group) refs.push_back(kamvio::FileRef{it.sha256, it.size});
      auto r = api->Check(runCtx, refs);
      if (r) {
        known = std::move(*r);
        std::lock_guard lk(mu_);
        gapRan_ = true;
      } else if (Is(r.error(), kamvio::ErrUnauthorized)) {
        return Fail(r.error());
      }
      // Any other failure leaves the answer unknown: the items are uploaded,
      // and creating the upload still recognises a file the server holds.
    }

    for (const auto& it : group) {
      Time at = now();
      if (known && known->contains(it.sha256)) {
        bool skipped = false;
        auto r = store_.Touch(it.id, [&](state::Item& x) {
          // The item may have changed while the server was asked: a held
          // item stays as it is, and one its announce skipped is settled.
          if (x.status != state::Status::Ready || x.held) return;
          x.status = state::Status::Skipped;
          x.note = "na serveru už je (gap analýza)";
          x.Log(at, "skipped", 0, "kontrola duplicit: server soubor už má");
          skipped = true;
        });
        if (!r) {
          if (!Is(r.error(), state::ErrNotQueued)) return Fail(r.error());
          continue;
        }
        if (skipped) finishTransfer(it.id, "skipped", "");
        continue;
      }
      if (known) {
        (void)store_.Touch(it.id,
                           [&](state::Item& x) { x.Log(at, "checked", 0, "kontrola duplicit: server soubor nemá"); });
      }
      p.pushUpload(it);
    }
  }
  notify();
  return OK();
}

}  // namespace kms::syncer
