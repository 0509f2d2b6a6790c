// The change feed: one task that, at most once per EmitEvery and only when
// something changed, sends a Delta to the Emit callback.
#include <cmath>
#include <unordered_set>

#include "appsvc/service.h"

namespace kms::appsvc {

namespace {

// A full record goes out at least this often while changes keep coming, so
// a page that missed a partial record catches up.
constexpr Duration kFullEvery = std::chrono::seconds(10);

bool active(const std::string& status) {
  return status == "hashing" || status == "uploading" || status == "completing";
}

}  // namespace

Delta MakeDelta(const View& v, const void* store, int64_t rev, const Time& now, FeedState& st) {
  Delta d;
  d.Totals = v.Snapshot.Totals;
  d.LastError = v.LastError;
  d.PauseReason = v.PauseReason;
  d.Power = v.Power;
  d.Full = store != st.store || rev != st.rev || now.Sub(st.lastFull) >= kFullEvery;
  for (const auto& it : v.Snapshot.Items) {
    if (d.Full || !it.Updated.Before(st.prev) || active(it.Status)) d.Items.push_back(it);
    if (it.ETA > 0) d.ETA[it.ID] = static_cast<int64_t>(std::floor(it.ETA + 0.5));
  }
  st.prev = now;
  st.store = store;
  st.rev = rev;
  if (d.Full) st.lastFull = now;
  return d;
}

Delta Service::delta() {
  auto store = currentStore();
  // The same clock that stamps the items, so "changed since the last record" compares like with like.
  const Time now = opt_.Now->Now();
  const int64_t rev = store->Revision();
  appsvc::View v = View();
  Delta d = MakeDelta(v, store.get(), rev, now, feed_state_);
  feed_store_ = std::move(store);
  return d;
}

void Service::emitLoop() {
  auto next = std::chrono::steady_clock::now() + opt_.EmitEvery;
  while (!quit_.WaitUntil(next)) {
    next += opt_.EmitEvery;
    const auto now = std::chrono::steady_clock::now();
    if (next < now) next = now + opt_.EmitEvery;  // a slow receiver: skip the missed ticks
    if (!dirty_.exchange(false)) continue;
    opt_.Emit(delta());
  }
}

}  // namespace kms::appsvc
