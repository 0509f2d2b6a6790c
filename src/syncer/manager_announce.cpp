// The announcer: tells the server about queued files, with their metadata,
// before their bytes arrive, and sends the SHA-256 of files announced before
// they were hashed. Upload workers wait for an item's announce so that the
// upload takes over the announced record.
#include <algorithm>
#include <atomic>
#include <span>
#include <thread>
#include <unordered_map>

#include "state/store.h"
#include "syncer/manager.h"

namespace kms::syncer {

namespace {

using S = state::Status;

// Never announced, answered or uploaded: the announcer still has to take it.
bool unannounced(const state::Item& it) {
  return it.announce.upload_id.empty() && it.announce.error.empty() && it.announce.at.IsZero() &&
         it.upload_id.empty() && it.creates == 0;
}

// Ordinary destinations first, then supplier grants; order kept in each.
std::vector<std::vector<state::Item>> byDestKind(const std::vector<state::Item>& items) {
  std::vector<state::Item> kinds[2];
  for (const auto& it : items) kinds[it.dest.supplier ? 1 : 0].push_back(it);
  std::vector<std::vector<state::Item>> out;
  for (auto& k : kinds)
    if (!k.empty()) out.push_back(std::move(k));
  return out;
}

// Why the server refused an announce, for the item's announce error.
std::string announceReason(const kamvio::AnnounceResult& r) {
  if (!r.Message.empty()) return r.Message;
  if (!r.Error.empty()) return r.Error;
  if (!r.Status.empty()) return "ohlášení: " + r.Status;
  return "ohlášení odmítnuto";
}

constexpr const char* kOnServerNote = "na serveru už je (ohlášení)";

}  // namespace

// ---- coordination with the upload workers ----

bool Manager::annBackedOffLocked(bool supplier) const {
  auto f = annOff_.find(supplier);
  return f != annOff_.end() && now().Before(f->second);
}

void Manager::annSignalLocked() {
  annCh_.Fire();
  annCh_ = Signal();
}

void Manager::annBackoff(bool supplier, Duration d) {
  std::lock_guard lk(mu_);
  annOff_[supplier] = now().Add(d);
  annSignalLocked();
}

bool Manager::isUploading(const std::string& id) const {
  std::lock_guard lk(mu_);
  return uploading_.contains(id);
}

Announcer* Manager::announcerFor(const state::Item& it) const {
  auto* a = dynamic_cast<Announcer*>(apiFor(it));
  if (!a) return nullptr;
  std::lock_guard lk(mu_);
  return annBackedOffLocked(it.dest.supplier) ? nullptr : a;
}

std::optional<std::function<void()>> Manager::waitAnnounced(const Context& ctx, const std::string& id) {
  for (;;) {
    // The signal is taken before the item is read: an announce answer
    // written after the read fires it, so the wait below cannot miss it.
    Signal answered;
    {
      std::lock_guard lk(mu_);
      answered = annCh_;
    }
    auto got = store_.Get(id);
    API* api = got ? apiFor(*got) : nullptr;
    bool canAnnounce = dynamic_cast<Announcer*>(api) != nullptr;
    Signal wait;
    {
      std::lock_guard lk(mu_);
      if (auto f = annWait_.find(id); f != annWait_.end()) {
        // A batch holding the item is in flight: its answer comes first.
        wait = f->second;
      } else if (annRunning_ && got && got->status == S::Ready && !got->held && canAnnounce && unannounced(*got) &&
                 !annBackedOffLocked(got->dest.supplier)) {
        // Ask the announcer to take this item first. (It takes no held item
        // nor one that is no longer "ready": for those the upload goes on
        // at once and finds nothing to do.)
        annWant_.insert(id);
        wait = answered;
      } else {
        annWant_.erase(id);
        uploading_.insert(id);
        return std::function<void()>([this, id] {
          std::lock_guard lk2(mu_);
          uploading_.erase(id);
        });
      }
    }
    if (WaitAny({wait, ctx.Done()}) == 1 || ctx.IsDone()) {
      std::lock_guard lk(mu_);
      annWant_.erase(id);
      return std::nullopt;
    }
  }
}

// ---- the task ----

Status Manager::announcer(const Context& runCtx, pipe& p) {
  const size_t most = static_cast<size_t>(opt_.AnnounceBatch);
  const Duration nap = std::min<Duration>(opt_.AnnounceWait / 4, 200ms);
  std::optional<Time> shaSince;  // when the pending follow-ups were first seen
  for (;;) {
    if (runCtx.IsDone()) return OK();

    auto fresh = newCandidates(most);
    if (!fresh.empty()) {
      if (auto st = announceNew(runCtx, std::move(fresh)); !st) return st;
      continue;
    }

    bool hashedAll, idle;
    {
      std::lock_guard lk(p.mu_);
      hashedAll = p.hashedAllLocked();
      // An idle pipe ends here as it would for a worker, so nothing can be
      // filed into it once the announcer has decided to go.
      idle = p.finishLocked(store_);
    }

    auto sha = shaCandidates();
    if (!sha.empty()) {
      Time t = now();
      if (!shaSince) shaSince = t;
      bool due = sha.size() >= most || hashedAll || idle || t.Sub(*shaSince) >= opt_.AnnounceWait;
      if (due) {
        if (sha.size() > most) sha.resize(most);
        if (auto st = announceSHA(runCtx, sha); !st) return st;
        shaSince.reset();
        continue;
      }
    } else {
      shaSince.reset();
    }

    if (idle) return OK();
    (void)Sleep(runCtx, nap);
  }
}

// ---- choosing ----

// Both walks below read the store in place and copy only the items they
// choose. Copying a queue of 100,000 items with their timelines (twice
// every 200 ms) held the store's mutex most of the time, and every progress
// update waited for it (touch_p99_us_100k in bench/upload: 188,000 µs). A
// walk in place over the whole queue still holds it for about 10 ms, so the
// walk takes it for one block of the store's storage at a time (a slice
// ends at a block's end, so asking for more would not give more) and
// yields between slices: without the yield it takes the mutex straight back before a
// waiting update wakes up, and the update waits out the whole walk all the
// same (p99 1,400 µs; with the yield 40 µs).
constexpr size_t kSlice = state::ItemList::kBlock;

// Calls `take` with the items in queue order until it returns false.
template <class F>
void walkQueue(const state::Store& store, F&& take) {
  for (size_t from = 0;;) {
    bool more = true;
    size_t seen = 0;
    const size_t total = store.VisitSlice(from, kSlice, [&](std::span<const state::Item> items) {
      for (const state::Item& it : items) {
        ++seen;
        if (!take(it)) {
          more = false;
          return;
        }
      }
    });
    from += seen;
    if (!more || seen == 0 || from >= total) return;
    std::this_thread::yield();
  }
}

std::vector<state::Item> Manager::newCandidates(size_t most) {
  std::unordered_set<std::string> want, busy;
  bool off[2];
  {
    std::lock_guard lk(mu_);
    want = annWant_;
    busy = uploading_;
    off[0] = annBackedOffLocked(false);
    off[1] = annBackedOffLocked(true);
  }
  std::vector<state::Item> wanted, others;
  walkQueue(store_, [&](const state::Item& it) {
    if (it.held || !(it.status == S::Queued || it.status == S::Hashing || it.status == S::Ready)) return true;
    if (!unannounced(it) || busy.contains(it.id)) return true;
    // An item without metadata is taken even while it cannot be announced,
    // so that its metadata is read meanwhile.
    if (it.meta && (off[it.dest.supplier ? 1 : 0] || !dynamic_cast<Announcer*>(apiFor(it)))) return true;
    if (want.contains(it.id)) {
      wanted.push_back(it);
    } else if (wanted.size() + others.size() < most) {
      others.push_back(it);
    }
    // Nothing further can be taken once the batch is full, unless a wanted
    // item may still come.
    return want.size() != wanted.size() || wanted.size() + others.size() < most;
  });
  for (auto& it : others) wanted.push_back(std::move(it));
  if (wanted.size() > most) wanted.resize(most);
  return wanted;
}

std::vector<state::Item> Manager::shaCandidates() {
  std::unordered_set<std::string> busy;
  bool off[2];
  {
    std::lock_guard lk(mu_);
    busy = uploading_;
    off[0] = annBackedOffLocked(false);
    off[1] = annBackedOffLocked(true);
  }
  std::vector<state::Item> out;
  std::unordered_set<std::string> seen;  // announced upload ids already taken
  walkQueue(store_, [&](const state::Item& it) {
    if (it.announce.upload_id.empty() || it.announce.sha_sent || it.sha256.empty()) return true;
    if (it.status != S::Ready || !it.upload_id.empty() || busy.contains(it.id)) return true;
    if (off[it.dest.supplier ? 1 : 0] || !dynamic_cast<Announcer*>(apiFor(it))) return true;
    if (seen.insert(it.announce.upload_id).second) out.push_back(it);
    return true;
  });
  return out;
}

// ---- announcing ----

std::pair<bool, Status> Manager::announceErr(const Context& ctx, bool supplier, const std::optional<Error>& err) {
  if (!err) return {false, OK()};
  if (ctx.IsDone()) return {true, OK()};
  if (Is(*err, kamvio::ErrUnauthorized)) return {true, Fail(*err)};
  // Announcing is optional: when it does not work, uploads go on without it
  // and the announcer tries again after a while.
  annBackoff(supplier, Is(*err, kamvio::ErrAnnounceUnsupported) ? opt_.AnnounceUnsupported : opt_.AnnounceRetry);
  return {true, OK()};
}

Status Manager::announceNew(const Context& ctx, std::vector<state::Item> items) {
  readMeta(ctx, items);
  if (ctx.IsDone()) return OK();

  for (auto& group : byDestKind(items)) {
    Announcer* a = announcerFor(group.front());
    if (!a) continue;
    Signal batchDone;
    {
      std::lock_guard lk(mu_);
      for (const auto& it : group)
        if (!uploading_.contains(it.id)) annWait_[it.id] = batchDone;
    }
    Status st = sendAnnounce(ctx, *a, group);
    {
      std::lock_guard lk(mu_);
      for (const auto& it : group) {
        if (auto f = annWait_.find(it.id); f != annWait_.end() && f->second.SameAs(batchDone)) annWait_.erase(f);
      }
      annSignalLocked();
    }
    batchDone.Fire();
    if (!st) {
      notify();
      return st;
    }
  }
  notify();
  return OK();
}

void Manager::readMeta(const Context& ctx, std::vector<state::Item>& items) {
  std::vector<size_t> unread;
  for (size_t i = 0; i < items.size(); i++)
    if (!items[i].meta) unread.push_back(i);
  if (unread.empty()) return;

  std::atomic<size_t> next{0};
  auto reader = [&] {
    for (size_t k; (k = next.fetch_add(1)) < unread.size();) {
      if (ctx.IsDone()) return;
      state::Item& it = items[unread[k]];
      media::Meta m = opt_.MetaReader ? opt_.MetaReader(it.path, it.kind) : media::ReadMeta(it.path, it.kind);
      auto meta = std::make_shared<const Json>(Json(m));
      std::string summary = media::Summary(m);
      it.meta = meta;
      Time at = now();
      (void)store_.Touch(it.id, [&](state::Item& x) {
        x.meta = meta;
        x.Log(at, "meta", 0, summary);
      });
    }
  };
  size_t n = std::min(unread.size(), static_cast<size_t>(opt_.MetaParallel));
  std::vector<std::jthread> readers;
  for (size_t i = 0; i < n; i++) readers.emplace_back(reader);
  readers.clear();  // joins
}

Status Manager::sendAnnounce(const Context& ctx, Announcer& a, const std::vector<state::Item>& items) {
  if (items.empty()) return OK();
  std::vector<kamvio::AnnounceFile> files;
  files.reserve(items.size());
  for (const auto& it : items) {
    kamvio::AnnounceFile f;
    f.Ref = it.id;
    f.Name = it.name;
    f.Size = it.size;
    f.ModifiedAt = it.mod_time.UTC();
    f.MediaType = it.kind;
    f.ContentType = it.content_type;
    f.SHA256 = it.sha256;
    f.ProjectID = it.dest.project_id;
    f.CollectionID = it.dest.collection_id;
    if (it.meta) f.Metadata = *it.meta;
    files.push_back(std::move(f));
  }
  // Results that come with an error are not acted on: the error decides,
  // and the items stay unannounced.
  auto res = a.Announce(ctx, files);
  if (auto [stop, st] = announceErr(ctx, items.front().dest.supplier, res.error); stop) return st;

  std::unordered_map<std::string, const kamvio::AnnounceResult*> byRef;
  for (const auto& r : res.value) byRef.emplace(r.Ref, &r);
  Time at = now();
  for (const auto& it : items) {
    auto f = byRef.find(it.id);
    const kamvio::AnnounceResult* r = f == byRef.end() ? nullptr : f->second;
    const std::string& sent = it.sha256;
    bool skipped = false;
    auto t = store_.Touch(it.id, [&](state::Item& x) {
      if (!r) {
        x.announce.error = "server o souboru v odpovědi nic neuvedl";
      } else if (r->Status == "announced" && !r->UploadID.empty()) {
        x.announce = state::Announce{r->UploadID, at, !sent.empty() && sent == x.sha256, ""};
        x.Log(at, "announced", 0, "server zná soubor s metadaty, čeká na data");
      } else if (r->Status == "exists") {
        x.announce.at = at;
        // Checked under the store's lock, so an upload worker that has just
        // taken the item either sees it skipped or is seen uploading.
        if (x.status == S::Ready && !sent.empty() && x.sha256 == sent && !isUploading(x.id)) {
          x.status = S::Skipped;
          x.note = kOnServerNote;
          x.Log(at, "skipped", 0, "ohlášení: server soubor už má");
          skipped = true;
        }
      } else {
        x.announce.error = announceReason(*r);
      }
    });
    if (!t) {
      if (!Is(t.error(), state::ErrNotQueued)) return Fail(t.error());
      continue;
    }
    if (skipped) finishTransfer(it.id, "skipped", "");
  }
  return store_.Flush();
}

Status Manager::announceSHA(const Context& ctx, const std::vector<state::Item>& items) {
  for (auto& group : byDestKind(items)) {
    Announcer* a = announcerFor(group.front());
    if (!a) continue;
    std::vector<kamvio::AnnounceUpdate> updates;
    updates.reserve(group.size());
    for (const auto& it : group) updates.push_back(kamvio::AnnounceUpdate{it.announce.upload_id, it.sha256, nullptr});
    auto res = a->UpdateAnnounced(ctx, updates);
    auto [stop, st] = announceErr(ctx, group.front().dest.supplier, res.error);
    if (stop) {
      if (!st) {
        notify();
        return st;
      }
      continue;
    }

    std::unordered_map<std::string, const kamvio::AnnounceResult*> byID;
    for (const auto& r : res.value) byID.emplace(r.UploadID, &r);
    Time at = now();
    for (const auto& it : group) {
      auto f = byID.find(it.announce.upload_id);
      const kamvio::AnnounceResult* r = f == byID.end() ? nullptr : f->second;
      bool skipped = false;
      auto t = store_.Touch(it.id, [&](state::Item& x) {
        // Only the announce and digest that were sent are settled here.
        if (x.announce.upload_id != it.announce.upload_id || x.sha256 != it.sha256) return;
        if (r && r->Status == "exists") {
          x.announce.sha_sent = true;
          if (x.status == S::Ready && !isUploading(x.id)) {
            x.status = S::Skipped;
            x.note = kOnServerNote;
            x.Log(at, "skipped", 0, "doplnění SHA-256: server soubor už má");
            skipped = true;
          }
        } else if (r && r->Status == "unknown") {
          // The server forgot the announced upload: announce the file afresh.
          x.announce = state::Announce{};
        } else {
          x.announce.sha_sent = true;
          x.Log(at, "announce_sha", 0, "SHA-256 doplněno k ohlášení");
        }
      });
      if (!t) {
        if (!Is(t.error(), state::ErrNotQueued)) {
          notify();
          return Fail(t.error());
        }
        continue;
      }
      if (skipped) finishTransfer(it.id, "skipped", "");
    }
  }
  notify();
  return OK();
}

}  // namespace kms::syncer
