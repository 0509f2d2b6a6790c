/*
 * Moves item ids from hashing through the duplicate check to upload, under one mutex and condition
 * variable. A worker claims an id with a take method and must give it back with the matching done
 * method, which lowers the busy count and may file the id for its next stage. Queue entries are
 * only hints, since takeLocked reads the item's status and hold from the store again. The run ends
 * once the queues are empty and the busy counts are zero.
 */
#include "syncer/pipe.h"

#include <iterator>

#include "state/store.h"

namespace kms::syncer {

void workQ::push(std::string id, int64_t size, int seq) { items_.insert(entry{std::move(id), size, seq}); }

entry workQ::pop(bool fromEnd) {
  auto it = fromEnd ? std::prev(items_.end()) : items_.begin();
  // Elements of a multiset are const in place, so the node is extracted first and the entry can
  // then be moved out instead of copied.
  auto node = items_.extract(it);
  return std::move(node.value());
}

pipe::pipe(const pipeConfig& cfg)
    : hashQ_(cfg.order == "fifo"), upQ_(cfg.order == "fifo"), sequential_(cfg.mode == "sequential") {}

int pipe::entryLocked(const state::Item& it) {
  // The number is given once, so an item hashed as number 4 enters the upload queue as 4 too and
  // keeps its place under fifo.
  auto [pos, inserted] = seq_.try_emplace(it.id, next_);
  if (inserted) ++next_;
  return pos->second;
}

void pipe::enqueueLocked(const state::Item& it) {
  if (ended_ || it.held || claimed_.contains(it.id)) return;
  switch (it.status) {
    case state::Status::Ready:
      if (!gapOn_ || !it.upload_id.empty() || checked_.contains(it.id)) {
        upQ_.push(it.id, it.size, entryLocked(it));
      } else if (checking_.insert(it.id).second) {
        // An id already waiting for the check (or in a batch being checked)
        // is not added again: one request would carry its digest twice, and
        // a later batch could skip it after the first one let it through.
        if (checkQ_.empty()) checkSince_ = clock::now();
        checkQ_.push_back(it.id);
        entryLocked(it);
      }
      break;
    case state::Status::Queued:
      hashQ_.push(it.id, it.size, entryLocked(it));
      break;
    default:
      break;
  }
}

void pipe::fillLocked(state::Store& store, int64_t gapThreshold) {
  auto items = store.List();
  int64_t waiting = 0;
  for (const auto& it : items) {
    if (!it.held && (it.status == state::Status::Queued || it.status == state::Status::Ready)) waiting += it.size;
  }
  // The comparison is strict: with a threshold of 100, items of 60 and 40 bytes leave the check
  // off. This must be set before the loop below, because enqueueLocked reads it.
  gapOn_ = waiting > gapThreshold;
  for (const auto& it : items) enqueueLocked(it);
  added_ = store.Added();
}

void pipe::offerLocked(state::Store& store, const state::Item& it) {
  if (ended_ || stopped_ || it.held) return;
  if (claimed_.contains(it.id)) {
    // The worker's own outcome would not file the item again, a filing now
    // would be dropped by the claim, and the status the stopped work leaves
    // is not yet written: remember the offer for the unclaim.
    offered_.insert(it.id);
    return;
  }
  fileReleasedLocked(store, it);
}

void pipe::fileReleasedLocked(state::Store& store, const state::Item& it) {
  if (it.status != state::Status::Paused) {
    enqueueLocked(it);
    return;
  }
  // The caller's item is a copy that may be out of date, so status and hold are tested again on
  // the stored item.
  auto r = store.Touch(it.id, [](state::Item& x) {
    if (x.status == state::Status::Paused && !x.held)
      x.status = x.sha256.empty() ? state::Status::Queued : state::Status::Ready;
  });
  if (r) enqueueLocked(*r);
}

bool pipe::unclaimLocked(state::Store& store, const std::string& id) {
  // The claim has to go before anything is filed, because enqueueLocked passes over claimed ids.
  claimed_.erase(id);
  interrupted_.erase(id);
  if (offered_.erase(id) == 0) return false;
  // Still true when stopped, so that doneHash does not file the item itself.
  if (stopped_) return true;
  if (auto it = store.Get(id); it && !it->held) fileReleasedLocked(store, *it);
  return true;
}

void pipe::interrupt(const std::vector<std::string>& ids) {
  std::lock_guard lk(mu_);
  for (const auto& id : ids)
    if (claimed_.contains(id)) interrupted_.insert(id);
}

bool pipe::interrupted(const std::string& id) {
  std::lock_guard lk(mu_);
  return interrupted_.contains(id);
}

void pipe::pushUpload(const state::Item& it) {
  {
    std::lock_guard lk(mu_);
    checking_.erase(it.id);
    checked_.insert(it.id);
    if (!ended_ && !it.held) upQ_.push(it.id, it.size, entryLocked(it));
  }
  cond_.notify_all();
}

void pipe::checkedLocked(state::Store& store, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (checking_.erase(id) == 0) continue;  // passed on to upload
    if (auto it = store.Get(id); it && it->status == state::Status::Ready && !it->held) enqueueLocked(*it);
  }
}

std::optional<std::string> pipe::takeLocked(workQ& q, bool fromEnd, state::Store& store, state::Status want) {
  while (!q.empty()) {
    entry e = q.pop(fromEnd);
    auto it = store.Get(e.id);
    // An id may be queued twice; a second entry popped while the first is being worked on is
    // dropped by the claim test.
    if (!it || it->held || it->status != want || claimed_.contains(e.id)) continue;
    claimed_.insert(e.id);
    return std::move(e.id);
  }
  return std::nullopt;
}

bool pipe::refillLocked(state::Store& store) {
  int64_t added = store.Added();
  if (added == added_) return false;
  added_ = added;
  bool filed = false;
  for (const auto& it : store.List()) {
    // Having a sequence number marks an item as seen, so one whose hash was stopped and is queued
    // again is not picked up here.
    if (it.status == state::Status::Queued && !seq_.contains(it.id)) {
      size_t before = hashQ_.size();
      enqueueLocked(it);
      filed = filed || hashQ_.size() != before;
    }
  }
  return filed;
}

std::optional<std::string> pipe::takeHash(bool fromEnd, state::Store& store) {
  std::unique_lock lk(mu_);
  while (!stopped_ && !ended_) {
    if (auto id = takeLocked(hashQ_, fromEnd, store, state::Status::Queued)) {
      ++hashBusy_;
      return id;
    }
    refillLocked(store);
    if (!hashQ_.empty()) continue;
    if (finishLocked(store)) return std::nullopt;
    cond_.wait(lk);
  }
  return std::nullopt;
}

void pipe::doneHash(state::Store& store, const std::string& id) {
  {
    std::lock_guard lk(mu_);
    --hashBusy_;
    if (!unclaimLocked(store, id)) {
      if (auto it = store.Get(id); it && it->status == state::Status::Ready) enqueueLocked(*it);
    }
  }
  cond_.notify_all();
}

std::optional<std::string> pipe::takeUpload(bool fromEnd, state::Store& store) {
  std::unique_lock lk(mu_);
  while (!stopped_ && !ended_) {
    bool hold = sequential_ && (!hashQ_.empty() || !checkQ_.empty() || hashBusy_ > 0 || checkBusy_ > 0);
    if (!hold) {
      if (auto id = takeLocked(upQ_, fromEnd, store, state::Status::Ready)) {
        ++upBusy_;
        return id;
      }
    }
    if (finishLocked(store)) return std::nullopt;
    cond_.wait(lk);
  }
  return std::nullopt;
}

void pipe::doneUpload(state::Store& store, const std::string& id) {
  {
    std::lock_guard lk(mu_);
    --upBusy_;
    unclaimLocked(store, id);
  }
  cond_.notify_all();
}

void pipe::stop() {
  {
    // The flag changes under mu_ so that a worker between testing it and waiting cannot miss the
    // wake-up.
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  cond_.notify_all();
}

void pipe::end() {
  {
    std::lock_guard lk(mu_);
    ended_ = true;
  }
  cond_.notify_all();
}

bool pipe::finishLocked(state::Store& store) {
  if (!ended_) {
    // Files added to the queue since the last look still belong to this run;
    // the hash workers are woken for them.
    if (refillLocked(store)) cond_.notify_all();
    if (!idleLocked()) return false;
    ended_ = true;
  }
  cond_.notify_all();
  return true;
}

bool pipe::idleLocked() const {
  // A claimed item is in no queue, so the counts keep the run open: while the last file is being
  // hashed the queues are empty but hashBusy_ is 1, and upload workers wait.
  return hashQ_.empty() && checkQ_.empty() && upQ_.empty() && hashBusy_ == 0 && checkBusy_ == 0 && upBusy_ == 0;
}

// Lets the checker send a short batch: with 3 ids waiting and a batch size of 50, it need not wait
// out its time limit once hashing has run dry.
bool pipe::hashedAllLocked() const { return hashQ_.empty() && hashBusy_ == 0; }

}  // namespace kms::syncer
