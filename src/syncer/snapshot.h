// The queue as the page sees it.
//
// build turns queue items (plus a run's live progress) into a Snapshot: one
// ItemView per item in queue order and the Totals. estimate fills the time
// left for each item and for the whole queue by simulating parallel uploads
// that share the measured speed. speedLocked measures that speed over a
// sliding window of samples. All three are pure over their arguments so the
// manager can call them around its own locking. draft and finish split build
// in two, so the store's items are read in place first and the run's live
// progress and the time are added afterwards. SnapshotOf gives the view of a
// store without a run (no live progress, no speed, no estimates).
//
// DetailOf is one item in full: the view with its whole timeline, its events,
// hash, server upload, metadata, announce and transfer records.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "state/item.h"
#include "state/store.h"
#include "syncer/timeline.h"

namespace kms::syncer {

// One item of the queue view. JSON: id, name, path, kind, size, status, done,
// percent, target, dest, note, error, hashed, held, announced (those from
// target on omitted when empty), the timeline's keys, eta_s (omitted when 0),
// added_at, mod_time. Updated is not serialised.
struct ItemView {
  std::string ID;
  std::string Name;
  std::string Path;
  std::string Kind;
  int64_t Size = 0;
  std::string Status;
  int64_t Done = 0;  // progress in bytes (upload progress, or bytes hashed while hashing)
  double Percent = 0;
  std::string Target;
  std::string Dest;  // the destination's label
  std::string Note;
  std::string Error;
  bool Hashed = false;  // the item has a SHA-256
  Time Updated;         // the item's updated_at, for finding changed items
  bool Held = false;
  bool Announced = false;     // the announce has a server upload id
  syncer::Timeline Timeline;  // in a queue view only HashMS, UploadMS, Stops, Since, SinceKind
  double ETA = 0;             // seconds from now until this item's upload ends
  Time AddedAt;
  Time ModTime;
};
void putItemView(Json& j, const ItemView& v);
void to_json(Json& j, const ItemView& v);

// JSON: items, active, hashing, waiting, done, skipped, failed, pending, held,
// bytes, bytes_done, speed, eta_s (omitted when 0), running.
struct Totals {
  int Items = 0;
  int Active = 0;         // "uploading" or "completing"
  int Hashing = 0;        // "hashing"
  int Waiting = 0;        // "ready", and "paused" with a SHA-256
  int Done = 0;           // "done"
  int Skipped = 0;        // "skipped"
  int Failed = 0;         // "failed"
  int Pending = 0;        // "queued", "paused" without a SHA-256
  int Held = 0;           // held items not "done" or "skipped" (also counted under their status)
  int64_t Bytes = 0;      // sum of sizes
  int64_t BytesDone = 0;  // sum of upload progress (hashing progress does not count)
  double Speed = 0;       // upload speed, bytes per second
  double ETA = 0;         // seconds until every unheld unfinished item is uploaded
  bool Running = false;   // set by the application service
};
void to_json(Json& j, const Totals& t);

// JSON: items (always an array), totals.
struct Snapshot {
  std::vector<ItemView> Items;
  syncer::Totals Totals;
};
void to_json(Json& j, const Snapshot& s);

// Live progress of a run: item id -> bytes hashed or sent, not yet stored.
using LiveMap = std::unordered_map<std::string, int64_t>;

// The view of `items` (in their order) at `now`, with the given upload speed.
// `live` (may be null) overrides the stored offset of "uploading" items and
// gives the bytes hashed of "hashing" items. No estimates.
Snapshot build(const std::vector<state::Item>& items, const LiveMap* live, const Time& now, double speed);
// The same over a list the caller no longer needs (such as a fresh List() of
// the store): its texts are moved into the views instead of copied.
Snapshot build(std::vector<state::Item>&& items, const LiveMap* live, const Time& now, double speed);

// The store's part of a snapshot, read before the run's state: the views of
// the items without live progress and without the timeline parts that run
// until now (a running hash or upload segment). finish completes it; the
// result equals build over the same items.
class Draft {
 public:
  Draft() = default;

 private:
  // An item whose view depends on live progress or on the time.
  struct pending {
    size_t pos = 0;  // index into the views
    state::Status status = state::Status::Queued;
    Time hashMark;  // start of the running hash, when hashOpen
    Time segment;   // start of the running upload segment, when segOpen
    bool hashOpen = false;
    bool segOpen = false;
  };
  template <class Items>
  friend void addItems(Draft& d, Items& items);

  friend Draft draft(std::span<const state::Item> items);
  friend Draft draft(std::vector<state::Item>&& items);
  friend Draft draft(const state::Store& store);
  friend Snapshot finish(Draft&& d, const LiveMap* live, const Time& now, double speed);
  Snapshot s_;
  std::vector<pending> pending_;  // the "hashing", "uploading" and "completing" items
};

// Reads the items in order: copying only what the views need, moving it out
// of a list the caller gave away, or reading the store's items in place
// under its lock (no copy of the queue).
Draft draft(std::span<const state::Item> items);
Draft draft(std::vector<state::Item>&& items);
Draft draft(const state::Store& store);

// Completes the draft at `now` with the given speed and live progress (may
// be null): finish(draft(items), live, now, speed) is build(items, live, now, speed).
Snapshot finish(Draft&& d, const LiveMap* live, const Time& now, double speed);

// Fills the ETA of the items and the totals of `s` by simulating `parallel`
// uploads (at least 1) sharing s.Totals.Speed equally. Held items take no
// part. Without a positive speed every ETA stays 0.
void estimate(Snapshot& s, int parallel);

// A speed sample: the bytes sent in the run so far at time t.
struct sample {
  Time t;
  int64_t sent = 0;
};

// The upload speed in bytes per second at `now`, with `sent` bytes sent since
// `runStart`. Adds a sample at most once a second and keeps a window reaching
// back to the newest sample at least 20 s old; with a window of at least 5 s
// the speed is the rate over it, otherwise the average since runStart. A zero
// runStart (no run yet) gives 0. `samples` belongs to the caller, who holds
// the lock guarding it.
double speedLocked(std::vector<sample>& samples, const Time& runStart, const Time& now, int64_t sent);

// The view of a store without a run: the system clock's time, speed 0, no estimates.
Snapshot SnapshotOf(const state::Store& store);

// One item in full. JSON: the ItemView's keys (with the whole timeline), then
// sha256, upload_id (both omitted when empty), offset, events, meta (omitted
// when absent), announce (omitted when all empty), transfers (omitted when empty).
struct Detail {
  ItemView View;
  std::string SHA256;
  std::string UploadID;
  int64_t Offset = 0;
  std::vector<state::Event> Events;
  state::SharedJson Meta;  // the item's metadata record, as stored
  state::Announce Announce;
  std::vector<state::Transfer> Transfers;  // newest first
};
void to_json(Json& j, const Detail& d);

// The detail of item `id` at `now`, or nullopt when the store does not hold
// it. Events start with an "added" event (one made from added_at is put in
// front when the stored list does not start with one). A failing transfer
// query gives an empty transfer list.
std::optional<Detail> DetailOf(state::Store& store, std::string_view id, const Time& now);

}  // namespace kms::syncer
