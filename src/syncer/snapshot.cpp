#include "syncer/snapshot.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace kms::syncer {

using state::Status;

namespace {

// How far ahead the walk over the items prefetches an item's event list
// (the shared block holding it) and the events themselves.
constexpr size_t kAheadItem = 24;
constexpr size_t kAheadList = 16;
constexpr size_t kAheadEvents = 8;
constexpr size_t kAheadEventBytes = 1024;  // the events of a typical item

// The views of a large queue take tens of megabytes of fresh memory at
// every snapshot (the previous one has gone back to the system by then).
// Faulting that in as 4 KiB pages costs more than building the views, so
// the untouched buffer is marked for transparent huge pages where the
// system offers them on request; elsewhere this does nothing.
void preferHugePages(void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr size_t kMin = size_t{4} << 20;  // below this the faults do not matter
  if (bytes < kMin) return;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(page - 1);
  // Only advice: a system without huge pages refuses it and nothing changes.
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

double percentOf(int64_t done, int64_t size, const Status& st) {
  if (size >= 1) return static_cast<double>(done) * 100.0 / static_cast<double>(size);
  return state::Finished(st) ? 100 : 0;
}

}  // namespace

// Appends the views of `items` (in order) to the draft. Items is a const
// range (its texts are copied) or a list the caller gave away (its texts are
// moved into the views). Everything that depends neither on the run's live
// progress nor on the time is settled here, since this part may run under
// the store's lock while the rest runs after it.
template <class Items>
void addItems(Draft& d, Items& items) {
  constexpr bool kMove = !std::is_const_v<std::remove_reference_t<decltype(*std::begin(items))>>;
  auto take = [](auto& field) -> decltype(auto) {
    if constexpr (kMove) {
      return std::move(field);
    } else {
      return static_cast<const std::remove_reference_t<decltype(field)>&>(field);
    }
  };
  Snapshot& s = d.s_;
  if (s.Items.empty() && std::size(items) > 0) {
    s.Items.reserve(std::size(items));
    preferHugePages(s.Items.data(), s.Items.capacity() * sizeof(ItemView));
  } else if (s.Items.capacity() < s.Items.size() + std::size(items)) {
    // Items come a block at a time: grow by doubling, not by each block.
    s.Items.reserve(std::max(2 * s.Items.capacity(), s.Items.size() + std::size(items)));
  }
  Totals& t = s.Totals;

  const size_t n = std::size(items);
  for (size_t i = 0; i < n; ++i) {
    auto& it = items[i];
    // Each item's events live in their own block, two pointer hops away: a
    // walk over a large queue waits on memory there unless it asks ahead.
    if (i + kAheadItem < n) {
      const char* next = reinterpret_cast<const char*>(&items[i + kAheadItem]);
      for (size_t off = 0; off < sizeof(state::Item); off += 64) __builtin_prefetch(next + off);
    }
    if (i + kAheadList < n) __builtin_prefetch(&items[i + kAheadList].events.vec());
    if (i + kAheadEvents < n) {
      const auto& ev = items[i + kAheadEvents].events.vec();
      const char* first = reinterpret_cast<const char*>(ev.data());
      const size_t bytes = std::min(ev.size() * sizeof(state::Event), kAheadEventBytes);
      for (size_t off = 0; off < bytes; off += 64) __builtin_prefetch(first + off);
    }
    const size_t pos = s.Items.size();
    ItemView& v = s.Items.emplace_back();
    // The timeline first: it reads the item before any text is moved away.
    {
      OpenTimeline open = openTimelineOf(it);
      v.Timeline.HashMS = open.tl.HashMS;
      v.Timeline.UploadMS = open.tl.UploadMS;
      v.Timeline.Stops = open.tl.Stops;
      v.Timeline.Since = open.tl.Since;
      v.Timeline.SinceKind = std::move(open.tl.SinceKind);
      const bool running =
          it.status == Status::Hashing || it.status == Status::Uploading || it.status == Status::Completing;
      if (running) {
        d.pending_.push_back({pos, it.status, open.hashMark, open.segment, open.hashOpen, open.segOpen});
      }
    }
    v.ID = take(it.id);
    v.Name = take(it.name);
    v.Path = take(it.path);
    v.Kind = take(it.kind);
    v.Size = it.size;
    v.Status = state::StatusText(it.status);
    v.Target = take(it.target);
    v.Dest = take(it.dest.label);
    v.Note = take(it.note);
    v.Error = take(it.error);
    v.Hashed = !it.sha256.empty();
    v.Updated = it.updated_at;
    v.Held = it.held;
    v.Announced = !it.announce.upload_id.empty();
    v.AddedAt = it.added_at;
    v.ModTime = it.mod_time;

    // Stored progress, and whether it counts towards the bytes uploaded. An
    // upload's live value and a hash's bytes hashed come in finish.
    int64_t share = 0;
    switch (it.status) {
      case Status::Done:
      case Status::Skipped:
        v.Done = share = it.size;
        break;
      case Status::Ready:
      case Status::Failed:
      case Status::Paused:
      case Status::Completing:
      case Status::Uploading:
        v.Done = share = it.offset;
        break;
      case Status::Hashing:
      case Status::Queued:
      case Status::Other:  // a status of another version: no progress counted
        break;
    }
    v.Percent = percentOf(v.Done, it.size, it.status);

    ++t.Items;
    t.Bytes += it.size;
    t.BytesDone += share;
    if (it.held && !it.Finished()) ++t.Held;
    switch (it.status) {
      case Status::Uploading:
      case Status::Completing:
        ++t.Active;
        break;
      case Status::Hashing:
        ++t.Hashing;
        break;
      case Status::Ready:
        ++t.Waiting;
        break;
      case Status::Paused:
        if (it.sha256.empty()) {
          ++t.Pending;
        } else {
          ++t.Waiting;
        }
        break;
      case Status::Done:
        ++t.Done;
        break;
      case Status::Skipped:
        ++t.Skipped;
        break;
      case Status::Failed:
        ++t.Failed;
        break;
      case Status::Queued:
      case Status::Other:  // a status of another version, or none
        ++t.Pending;
        break;
    }
  }
}

Draft draft(std::span<const state::Item> items) {
  Draft d;
  addItems(d, items);
  return d;
}

Draft draft(std::vector<state::Item>&& items) {
  Draft d;
  addItems(d, items);
  return d;
}

Draft draft(const state::Store& store) {
  Draft d;
  // The store gives its items a block at a time: room for all of them first.
  d.s_.Items.reserve(store.Len());
  store.Visit([&](std::span<const state::Item> items) { addItems(d, items); });
  return d;
}

Snapshot finish(Draft&& d, const LiveMap* live, const Time& now, double speed) {
  Snapshot s = std::move(d.s_);
  s.Totals.Speed = speed;
  for (const Draft::pending& p : d.pending_) {
    ItemView& v = s.Items[p.pos];
    if (p.hashOpen) v.Timeline.HashMS = ToMillis(now.Sub(p.hashMark));
    // Each segment is measured on its own and truncated to whole ms, as in the timeline.
    if (p.segOpen) v.Timeline.UploadMS += ToMillis(now.Sub(p.segment));
    if (!live || (p.status != Status::Uploading && p.status != Status::Hashing)) continue;
    auto f = live->find(v.ID);
    if (f == live->end()) continue;
    if (p.status == Status::Uploading) {
      // The live position replaces the stored offset, in the totals too.
      s.Totals.BytesDone += f->second - v.Done;
    }
    // Bytes hashed show as progress but are not uploaded.
    v.Done = f->second;
    v.Percent = percentOf(v.Done, v.Size, p.status);
  }
  return s;
}

Snapshot build(const std::vector<state::Item>& items, const LiveMap* live, const Time& now, double speed) {
  return finish(draft(std::span<const state::Item>(items)), live, now, speed);
}

Snapshot build(std::vector<state::Item>&& items, const LiveMap* live, const Time& now, double speed) {
  return finish(draft(std::move(items)), live, now, speed);
}

void estimate(Snapshot& s, int parallel) {
  if (!(s.Totals.Speed > 0)) return;
  const double speed = s.Totals.Speed;
  const size_t slots = static_cast<size_t>(std::max(parallel, 1));

  struct job {
    size_t pos;
    double left;
  };
  std::vector<job> active, waiting;
  for (size_t i = 0; i < s.Items.size(); ++i) {
    const ItemView& v = s.Items[i];
    if (v.Held) continue;
    const double rest = static_cast<double>(std::max<int64_t>(v.Size - v.Done, 0));
    if (v.Status == "uploading" || v.Status == "completing") {
      active.push_back({i, rest});
    } else if (v.Status == "ready" || v.Status == "paused") {
      waiting.push_back({i, rest});
    } else if (v.Status == "queued" || v.Status == "hashing") {
      // Not started uploading yet: the whole file is still to be sent.
      waiting.push_back({i, static_cast<double>(v.Size)});
    }
  }

  double t = 0;
  size_t next = 0;  // front of the waiting list
  while (!active.empty() || next < waiting.size()) {
    while (active.size() < slots && next < waiting.size()) active.push_back(waiting[next++]);
    const double rate = speed / static_cast<double>(active.size());
    size_t first = 0;
    for (size_t k = 1; k < active.size(); ++k) {
      if (active[k].left < active[first].left) first = k;
    }
    const double dt = active[first].left / rate;
    const double sent = rate * dt;
    for (job& j : active) j.left -= sent;
    t += dt;
    s.Items[active[first].pos].ETA = t;
    active.erase(active.begin() + static_cast<std::ptrdiff_t>(first));
  }
  s.Totals.ETA = t;
}

double speedLocked(std::vector<sample>& samples, const Time& runStart, const Time& now, int64_t sent) {
  if (runStart.IsZero()) return 0;
  if (samples.empty() || now.Sub(samples.back().t) >= 1s) samples.push_back({now, sent});
  // Keep the newest sample that is at least 20 s old as the window's start.
  size_t drop = 0;
  while (samples.size() - drop > 2 && now.Sub(samples[drop + 1].t) >= 20s) ++drop;
  samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(drop));

  const sample& oldest = samples.front();
  if (Duration span = now.Sub(oldest.t); span >= 5s) {
    return static_cast<double>(sent - oldest.sent) / ToSeconds(span);
  }
  Duration run = now.Sub(runStart);
  if (run <= Duration::zero()) return 0;
  return static_cast<double>(sent) / ToSeconds(run);
}

Snapshot SnapshotOf(const state::Store& store) { return finish(draft(store), nullptr, SystemClock().Now(), 0); }

// ---- JSON ----

void putItemView(Json& j, const ItemView& v) {
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["path"] = v.Path;
  j["kind"] = v.Kind;
  j["size"] = v.Size;
  j["status"] = v.Status;
  j["done"] = v.Done;
  j["percent"] = JsonNumber(v.Percent);
  PutOmit(j, "target", v.Target);
  PutOmit(j, "dest", v.Dest);
  PutOmit(j, "note", v.Note);
  PutOmit(j, "error", v.Error);
  PutOmit(j, "hashed", v.Hashed);
  PutOmit(j, "held", v.Held);
  PutOmit(j, "announced", v.Announced);
  putTimeline(j, v.Timeline);
  PutOmit(j, "eta_s", v.ETA);
  j["added_at"] = TimeJson(v.AddedAt);
  j["mod_time"] = TimeJson(v.ModTime);
}

void to_json(Json& j, const ItemView& v) {
  j = Json::object();
  putItemView(j, v);
}

void to_json(Json& j, const Totals& t) {
  j = Json::object();
  j["items"] = t.Items;
  j["active"] = t.Active;
  j["hashing"] = t.Hashing;
  j["waiting"] = t.Waiting;
  j["done"] = t.Done;
  j["skipped"] = t.Skipped;
  j["failed"] = t.Failed;
  j["pending"] = t.Pending;
  j["held"] = t.Held;
  j["bytes"] = t.Bytes;
  j["bytes_done"] = t.BytesDone;
  j["speed"] = JsonNumber(t.Speed);
  PutOmit(j, "eta_s", t.ETA);
  j["running"] = t.Running;
}

void to_json(Json& j, const Snapshot& s) {
  j = Json::object();
  Json items = Json::array();
  for (const ItemView& v : s.Items) {
    Json one = Json::object();
    putItemView(one, v);
    items.push_back(std::move(one));
  }
  j["items"] = std::move(items);
  j["totals"] = s.Totals;
}

}  // namespace kms::syncer
