#include "syncer/snapshot.h"

#include <algorithm>
#include <type_traits>
#include <utility>

namespace kms::syncer {

using state::Status;

namespace {

// Shared by both forms of build: Items is a const list (its texts are copied)
// or a list the caller gave away (its texts are moved into the views).
template <class Items>
Snapshot buildFrom(Items& items, const LiveMap* live, const Time& now, double speed) {
  constexpr bool kMove = !std::is_const_v<Items>;
  auto take = [](auto& field) -> decltype(auto) {
    if constexpr (kMove) {
      return std::move(field);
    } else {
      return static_cast<const std::remove_reference_t<decltype(field)>&>(field);
    }
  };
  Snapshot s;
  s.Items.reserve(items.size());
  Totals& t = s.Totals;
  t.Speed = speed;
  auto liveOf = [&](const std::string& id) -> std::optional<int64_t> {
    if (!live) return std::nullopt;
    auto it = live->find(id);
    if (it == live->end()) return std::nullopt;
    return it->second;
  };

  for (auto& it : items) {
    ItemView& v = s.Items.emplace_back();
    // The timeline first: it reads the item before any text is moved away.
    {
      Timeline full = timelineOf(it, now);
      v.Timeline.HashMS = full.HashMS;
      v.Timeline.UploadMS = full.UploadMS;
      v.Timeline.Stops = full.Stops;
      v.Timeline.Since = full.Since;
      v.Timeline.SinceKind = std::move(full.SinceKind);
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

    // Progress, and whether it counts towards the bytes uploaded.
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
        v.Done = share = it.offset;
        break;
      case Status::Uploading:
        v.Done = share = liveOf(v.ID).value_or(it.offset);
        break;
      case Status::Hashing:
        v.Done = liveOf(v.ID).value_or(0);
        break;
      case Status::Queued:
        break;
    }
    if (it.size >= 1) {
      v.Percent = static_cast<double>(v.Done) * 100.0 / static_cast<double>(it.size);
    } else {
      v.Percent = it.Finished() ? 100 : 0;
    }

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
        ++t.Pending;
        break;
    }
  }
  return s;
}

}  // namespace

Snapshot build(const std::vector<state::Item>& items, const LiveMap* live, const Time& now, double speed) {
  return buildFrom(items, live, now, speed);
}

Snapshot build(std::vector<state::Item>&& items, const LiveMap* live, const Time& now, double speed) {
  return buildFrom(items, live, now, speed);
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

Snapshot SnapshotOf(const state::Store& store) {
  return build(store.List(), nullptr, SystemClock().Now(), 0);
}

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
