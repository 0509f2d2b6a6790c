// The work queues of one upload run.
//
// A pipe is the scheduling state that the run's stage workers share: an
// ordered hash queue, an ordered upload queue, the ids waiting for the
// duplicate check, counters of work in progress and the set of ids a worker
// has claimed. It decides which item a free worker takes next, whether
// uploads may overlap with hashing, when a worker waits and when the whole
// pipeline is idle so every worker may end.
//
// Every field is guarded by mu_. Methods whose names end in Locked expect mu_
// held by the caller; the others take it themselves and wake every waiter
// (notify_all) when they change something, because hash, check and upload
// workers wait on the one condition for different reasons. The store is
// called while mu_ is held (the store's own lock is taken inside mu_, never
// the other way round).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "state/item.h"

namespace kms::state {
class Store;
}

namespace kms::syncer {

// One element of a work queue.
struct entry {
  std::string id;    // item id
  int64_t size = 0;  // the item's size when queued
  int seq = 0;       // the item's sequence number in this run
};

// An ordered work queue. With fifo set, entries are ordered by seq; otherwise
// by size and, for equal sizes, by seq. A new entry goes after every entry
// that does not sort after it, so equal keys keep their arrival order.
// Insertion and taking from either end are O(log n).
class workQ {
 public:
  explicit workQ(bool fifo = false) : items_(Less{fifo}) {}

  void push(std::string id, int64_t size, int seq);
  // Removes and returns the first entry, or the last one when fromEnd is set.
  // The queue must not be empty.
  entry pop(bool fromEnd);
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  bool fifo() const { return items_.key_comp().fifo; }
  // True when a sorts before b in this queue's order.
  bool less(const entry& a, const entry& b) const { return items_.key_comp()(a, b); }

 private:
  struct Less {
    bool fifo = false;
    bool operator()(const entry& a, const entry& b) const {
      if (fifo) return a.seq < b.seq;
      if (a.size != b.size) return a.size < b.size;
      return a.seq < b.seq;
    }
  };
  // A multiset inserts an element equal to existing ones after all of them.
  std::multiset<entry, Less> items_;
};

// What shapes a pipe; taken from the manager's options.
struct pipeConfig {
  std::string order = "ends";     // "ends", "fifo", "large" or "small"
  std::string mode = "pipeline";  // "pipeline" or "sequential"
};

class pipe {
 public:
  using clock = std::chrono::steady_clock;

  explicit pipe(const pipeConfig& cfg);

  // The item's sequence number in this run, given on first sight.
  int entryLocked(const state::Item& it);
  // Files a copy of an item by its status: "queued" to the hash queue,
  // "ready" to the upload queue (or to the duplicate check while gapOn_ is
  // set, the item has no server upload yet and the check has not passed it
  // on in this run). Held and claimed items and other statuses are passed
  // over, and so is everything once the pipe has ended. Filing twice is
  // harmless: an id waits for the check at most once at a time.
  void enqueueLocked(const state::Item& it);
  // Files every item of the store in queue order, after setting gapOn_ from
  // the unheld "queued" and "ready" bytes against the threshold, and
  // remembers the store's Added counter. Used once, before any worker starts.
  void fillLocked(state::Store& store, int64_t gapThreshold);

  // Files an item offered again by a release during the run (Requeue). An
  // item that a worker still has claimed (its interrupted hash or upload is
  // winding down) is remembered, whatever its status, and filed when that
  // worker lets it go, by the status its work left. A "paused" item that is
  // no longer held goes back to "ready" ("queued" without a SHA-256) first:
  // its release came before the stopped upload wrote "paused", too early to
  // turn it back. Nothing is filed once the pipe is stopped or ended.
  void offerLocked(state::Store& store, const state::Item& it);

  // Asks that the work on these items stop: the ids that a worker has
  // claimed are marked until it lets them go, so that a worker that claimed
  // an item but has not yet made the item's work context cancels it at once
  // (interrupted). The manager cancels the contexts that exist.
  void interrupt(const std::vector<std::string>& ids);
  // Whether an interrupt came for the claimed id since its claim.
  bool interrupted(const std::string& id);

  // Passes an item that the duplicate check let through to the upload
  // queue (unless it is held or the pipe has ended); a later filing of the
  // item in this run goes to the upload queue directly.
  void pushUpload(const state::Item& it);
  // Ends the check of a batch: every id of it that was not passed on (left
  // out, skipped, or its skip refused because the item changed) may wait
  // for the check again, and one that is "ready" and not held by now (a
  // release came while the batch was out) is filed again.
  void checkedLocked(state::Store& store, const std::vector<std::string>& ids);

  // A hash worker's next item ("queued"), refilling from the store when its
  // queue runs dry. Waits while other work is pending; nullopt once the pipe
  // is idle or stopped.
  std::optional<std::string> takeHash(bool fromEnd, state::Store& store);
  // Ends a hash: unclaims the id and files the item if it is now "ready", or
  // by its status if it was offered again while claimed.
  void doneHash(state::Store& store, const std::string& id);

  // An upload worker's next item ("ready"). In sequential mode it waits
  // until hashing and checking are finished. nullopt once idle or stopped.
  std::optional<std::string> takeUpload(bool fromEnd, state::Store& store);
  // Ends an upload: unclaims the id. An item that comes back "ready" is not
  // filed again in this run, unless it was offered again while claimed.
  void doneUpload(state::Store& store, const std::string& id);

  // Takes the next entry of q whose item still exists, is not held, has the
  // wanted status and is not claimed; stale entries are dropped on the way.
  std::optional<std::string> takeLocked(workQ& q, bool fromEnd, state::Store& store, state::Status want);
  // Files the "queued" items the pipe has never seen, when the store has
  // added items since the last fill. True when it filed any.
  bool refillLocked(state::Store& store);

  // Marks the pipe stopped and wakes everyone; waiting workers then end.
  void stop();
  // Marks the run finished; the pipe then accepts nothing more. Idempotent:
  // the pipe may have ended already when its work ran out.
  void end();

  // Ends the pipe once its work has run out: after a last refill from the
  // store, an idle pipe is marked ended and every waiter is woken. True when
  // the pipe has ended (now or before). Every worker that finds nothing to do
  // goes through here, so the end is final: once one worker has seen the pipe
  // idle, no item can be filed into a pipe whose workers are leaving.
  bool finishLocked(state::Store& store);

  // Nothing queued anywhere and nobody at work.
  bool idleLocked() const;
  // The hash queue is empty and no hash worker is at work.
  bool hashedAllLocked() const;
  // Wakes every waiter (the run's ticker calls this periodically).
  void wakeAll() { cond_.notify_all(); }

  // ---- state, guarded by mu_ ----
  std::mutex mu_;
  std::condition_variable cond_;
  workQ hashQ_;
  workQ upQ_;
  std::deque<std::string> checkQ_;  // ids waiting for the duplicate check, in arrival order
  clock::time_point checkSince_{};  // first id into an empty checkQ_, or the last batch taken
  int hashBusy_ = 0;
  int checkBusy_ = 0;
  int upBusy_ = 0;
  std::unordered_set<std::string> claimed_;
  std::unordered_set<std::string> offered_;      // claimed ids offered again, filed when unclaimed
  std::unordered_set<std::string> interrupted_;  // claimed ids whose work was asked to stop
  std::unordered_set<std::string> checking_;     // ids in checkQ_ or in a batch being checked
  std::unordered_set<std::string> checked_;      // ids the check passed on to upload in this run
  std::unordered_map<std::string, int> seq_;
  int next_ = 0;
  int64_t added_ = 0;
  bool gapOn_ = false;
  bool sequential_ = false;
  bool stopped_ = false;
  bool ended_ = false;

 private:
  bool pendingLocked() const { return !idleLocked(); }
  // Drops a worker's claim; files the item from the store if it was offered
  // again meanwhile. True when it was.
  bool unclaimLocked(state::Store& store, const std::string& id);
  // Files a released item, first turning it from "paused" back into work.
  void fileReleasedLocked(state::Store& store, const state::Item& it);
};

}  // namespace kms::syncer
