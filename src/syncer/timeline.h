// The timing summary of one queue item, derived from its events: when hashing
// ran and for how long, when the item became ready, when uploading started
// and ended, how long it was actually uploading over all attempts, how often
// a running upload was stopped, and since when the item is in its state.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/time.h"
#include "state/item.h"

namespace kms::syncer {

// JSON: every key is omitted when unset (times), 0 (numbers) or empty (text).
struct Timeline {
  Time HashStart;         // hash_start: start of the last completed hash, or of the running one
  Time HashEnd;           // hash_end: end of the last completed hash
  int64_t HashMS = 0;     // hash_ms: its duration (a running hash: until now)
  Time ReadyAt;           // ready_at: last "hash_done" or "checked"
  Time UploadFirst;       // upload_first: the first "upload_start"
  Time UploadLast;        // upload_last: the last "upload_start"
  Time UploadEnd;         // upload_end: the last "done" or "skipped"
  int64_t UploadMS = 0;   // upload_ms: time in upload segments, a running one until now
  int Stops = 0;          // stops: segments ended by "upload_stop", "interrupted" or "expired"
  Time Since;             // since: time of the latest significant event
  std::string SinceKind;  // since_kind: its kind; "added" (with added_at) when there is none

  bool operator==(const Timeline&) const = default;
};

// Walks the item's events in order and summarises them as of `now` (which
// closes a running hash or upload segment for the item's current status).
Timeline timelineOf(const state::Item& it, const Time& now);

// The summary of the events alone, with the hash or upload segment still
// running at the item's status left open. Close(now) finishes it exactly as
// timelineOf(it, now) would, so the events can be read (under the store's
// lock) before the time the summary is wanted for is known.
struct OpenTimeline {
  Timeline tl;
  Time hashMark;  // start of the running hash, when hashOpen
  Time segment;   // start of the running upload segment, when segOpen
  bool hashOpen = false;
  bool segOpen = false;

  // Adds the running parts up to `now`; call once.
  void Close(const Time& now);
};
OpenTimeline openTimelineOf(const state::Item& it);

// Writes the timeline's keys into `j` (an object), leaving out empty ones.
// Records that embed a Timeline place its keys among their own with this.
void putTimeline(Json& j, const Timeline& t);
void to_json(Json& j, const Timeline& t);

}  // namespace kms::syncer
