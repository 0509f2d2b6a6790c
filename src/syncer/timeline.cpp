/*
 * Replays an item's stored events, oldest to newest, into the times and durations of its hashing
 * and uploading. openTimelineOf does the walk without needing the clock and leaves a still running
 * hash or upload segment open. Close then adds the time up to now, which timelineOf does at once,
 * while a queue snapshot keeps the start marks in its draft and adds that time in finish. DetailOf
 * joins the full timeline with the item's view and stored records, and the JSON functions write
 * both out.
 */
#include "syncer/timeline.h"

#include "syncer/snapshot.h"

namespace kms::syncer {

namespace {

// The event kinds the timeline looks at. Classified once per event by length
// and text, since a snapshot walks the events of every item in the queue.
enum class kindOf {
  other,
  passOver,
  announced,
  hashStart,
  hashDone,
  hashCleared,
  checked,
  uploadStart,
  uploadStopped,
  failed,
  finished,
};

// The length picks the case before any text is compared, so a new kind must go under the case of
// its own length or it falls through to other.
kindOf classify(std::string_view k) {
  switch (k.size()) {
    case 4:
      if (k == "meta") return kindOf::passOver;
      if (k == "done") return kindOf::finished;
      break;
    case 6:
      if (k == "failed") return kindOf::failed;
      break;
    case 7:
      if (k == "checked") return kindOf::checked;
      if (k == "changed") return kindOf::hashCleared;
      if (k == "expired") return kindOf::uploadStopped;
      if (k == "skipped") return kindOf::finished;
      break;
    case 9:
      if (k == "hash_done") return kindOf::hashDone;
      if (k == "announced") return kindOf::announced;
      break;
    case 10:
      if (k == "hash_start") return kindOf::hashStart;
      break;
    case 11:
      if (k == "upload_stop" || k == "interrupted") return kindOf::uploadStopped;
      break;
    case 12:
      if (k == "upload_start") return kindOf::uploadStart;
      if (k == "hash_stopped") return kindOf::hashCleared;
      if (k == "announce_sha") return kindOf::passOver;
      break;
    default:
      break;
  }
  return kindOf::other;
}

}  // namespace

OpenTimeline openTimelineOf(const state::Item& it) {
  OpenTimeline open;
  Timeline& tl = open.tl;
  // Both marks are written straight into the result and keep their last start after closing, so
  // they mean something only while the matching open flag is set.
  Time& hashMark = open.hashMark;
  Time& segment = open.segment;
  bool hashOpen = false, segOpen = false;
  const state::Event* since = nullptr;
  auto closeSegment = [&](const Time& end) {
    // Each segment is measured in nanoseconds and truncated to whole ms on its own.
    tl.UploadMS += ToMillis(end.Sub(segment));
    segOpen = false;
  };

  for (const state::Event& e : it.events) {
    const kindOf k = classify(e.kind);
    // Metadata and hash announcements are background chatter, not a change
    // of state; an announce counts only while nothing else has happened.
    if (k == kindOf::passOver) continue;
    // The first announce after "added" becomes the latest change; a second one then finds
    // "announced" there and is passed over, so Since keeps the first time.
    if (k == kindOf::announced && since && !since->kind.empty() && since->kind != "added") continue;
    since = &e;

    switch (k) {
      case kindOf::hashStart:
        hashMark = e.at;
        hashOpen = true;
        break;
      case kindOf::hashDone:
        // Without an open start there is no duration to measure, and only ReadyAt is set.
        if (hashOpen) {
          tl.HashStart = hashMark;
          tl.HashEnd = e.at;
          tl.HashMS = ToMillis(e.at.Sub(hashMark));
          hashOpen = false;
        }
        tl.ReadyAt = e.at;
        break;
      case kindOf::hashCleared:
        hashOpen = false;
        break;
      case kindOf::checked:
        tl.ReadyAt = e.at;
        break;
      case kindOf::uploadStart:
        // A start with no stop before it ends the old segment here and counts no stop: starts at 0
        // s and 10 s and a stop at 15 s give 15000 ms and one stop.
        if (segOpen) closeSegment(e.at);
        segment = e.at;
        segOpen = true;
        if (tl.UploadFirst.IsZero()) tl.UploadFirst = e.at;
        tl.UploadLast = e.at;
        break;
      case kindOf::uploadStopped:
        if (segOpen) {
          ++tl.Stops;
          closeSegment(e.at);
        }
        break;
      case kindOf::failed:
        // A failure ends the segment but does not add to Stops.
        if (segOpen) closeSegment(e.at);
        break;
      case kindOf::finished:
        if (segOpen) closeSegment(e.at);
        // Set for "skipped" as well as "done", even when no upload ever started.
        tl.UploadEnd = e.at;
        break;
      case kindOf::other:
      case kindOf::passOver:
      case kindOf::announced:
        break;
    }
  }

  // Only a hash or segment that the item's status says is still running
  // stays open; one left behind by an interrupted run is ignored.
  open.hashOpen = hashOpen && it.status == state::Status::Hashing;
  open.segOpen = segOpen && (it.status == state::Status::Uploading || it.status == state::Status::Completing);
  if (since && !since->at.IsZero()) {
    tl.Since = since->at;
    tl.SinceKind = since->kind;
  } else {
    tl.Since = it.added_at;
    tl.SinceKind = "added";
  }
  return open;
}

// The hash time is replaced but the upload time is added to the segments already closed. Clearing
// the flags makes a second call do nothing. finish does the same sums for the queue view, so the
// two must change together.
void OpenTimeline::Close(const Time& now) {
  if (hashOpen) {
    tl.HashStart = hashMark;
    tl.HashMS = ToMillis(now.Sub(hashMark));
    hashOpen = false;
  }
  if (segOpen) {
    tl.UploadMS += ToMillis(now.Sub(segment));
    segOpen = false;
  }
}

Timeline timelineOf(const state::Item& it, const Time& now) {
  OpenTimeline open = openTimelineOf(it);
  open.Close(now);
  return std::move(open.tl);
}

// Adds its keys to an object the caller has already made, so they sit beside an item's own keys
// instead of nested.
void putTimeline(Json& j, const Timeline& t) {
  PutOmit(j, "hash_start", t.HashStart);
  PutOmit(j, "hash_end", t.HashEnd);
  PutOmit(j, "hash_ms", t.HashMS);
  PutOmit(j, "ready_at", t.ReadyAt);
  PutOmit(j, "upload_first", t.UploadFirst);
  PutOmit(j, "upload_last", t.UploadLast);
  PutOmit(j, "upload_end", t.UploadEnd);
  PutOmit(j, "upload_ms", t.UploadMS);
  PutOmit(j, "stops", t.Stops);
  PutOmit(j, "since", t.Since);
  PutOmit(j, "since_kind", t.SinceKind);
}

void to_json(Json& j, const Timeline& t) {
  j = Json::object();
  putTimeline(j, t);
}

// ---- detail ----

std::optional<Detail> DetailOf(state::Store& store, std::string_view id, const Time& now) {
  std::optional<state::Item> it = store.Get(id);
  if (!it) return std::nullopt;

  Detail d;
  // The list holds a copy of the item, so build may move texts out of it while the item itself
  // stays whole for the reads below.
  Snapshot one = build({*it}, nullptr, now, 0);
  d.View = std::move(one.Items.front());
  // The view from build carries only the queue's few timeline fields, so the whole timeline
  // replaces it.
  d.View.Timeline = timelineOf(*it, now);

  const std::vector<state::Event>& ev = it->events.vec();
  d.Events.reserve(ev.size() + 1);
  if (ev.empty() || ev.front().kind != "added") d.Events.push_back(state::Event{it->added_at, "added", 0, {}});
  d.Events.insert(d.Events.end(), ev.begin(), ev.end());

  if (auto tr = store.Transfers(it->id)) d.Transfers = std::move(*tr);

  d.SHA256 = it->sha256;
  d.UploadID = it->upload_id;
  d.Offset = it->offset;
  d.Meta = it->meta;
  d.Announce = it->announce;
  return d;
}

void to_json(Json& j, const Detail& d) {
  j = Json::object();
  putItemView(j, d.View);
  PutOmit(j, "sha256", d.SHA256);
  PutOmit(j, "upload_id", d.UploadID);
  j["offset"] = d.Offset;
  Json events = Json::array();
  for (const state::Event& e : d.Events) events.push_back(e);
  j["events"] = std::move(events);
  // An absent record and a stored JSON null are both left out.
  if (d.Meta && !d.Meta->is_null()) j["meta"] = *d.Meta;
  if (!d.Announce.Empty()) j["announce"] = d.Announce;
  if (!d.Transfers.empty()) {
    Json tr = Json::array();
    for (const state::Transfer& t : d.Transfers) tr.push_back(t);
    j["transfers"] = std::move(tr);
  }
}

}  // namespace kms::syncer
