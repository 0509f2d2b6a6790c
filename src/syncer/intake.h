// Queue intake and queue commands: the front door of the upload engine.
//
// These functions work directly on an instance's Store, whether or not an
// upload run is going; each store call takes the store's lock, so they
// interleave with a running pipeline item by item. Telling a running
// pipeline about the edits (Requeue, Interrupt) is the manager's job.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/outcome.h"
#include "base/time.h"
#include "state/item.h"
#include "state/store.h"

namespace kms::syncer {

// The outcome of one intake. JSON: added, duplicates, unsupported.
struct AddResult {
  int added = 0;        // files that became new queue items
  int duplicates = 0;   // supported files the store already holds
  int unsupported = 0;  // files whose name no media format accepts

  bool operator==(const AddResult&) const = default;
};
void to_json(Json& j, const AddResult& r);

// What an operation that can stop part-way reached, and the error that
// stopped it (none when it ran to its end). Work done before the error stays.
using kms::Outcome;

// How an intake groups its new items into write transactions (one per file
// made a large folder take 16 s for 100,000 files): a batch goes to the store
// when it holds batch_items files, when its first file has waited batch_time
// by `clock` (so a slow walk still shows its files), and at the end.
struct IntakeOptions {
  size_t batch_items = 2000;
  Duration batch_time = std::chrono::milliseconds(100);
  const Clock* clock = &SystemClock();
};

// Queues the given files and folders with the destination `dest`. A folder
// is walked depth first in name order; below it, names that media::Skip
// rejects are left out (a skipped folder with its whole subtree), links to
// folders are not followed, and anything but a regular file is passed over
// uncounted. Each file with an accepted extension is added to the store
// (Added or Duplicates); the others count as Unsupported. The files are
// added in batches (Store::AddBatch), each one transaction, in the order met;
// the counts are those of adding them one by one. The walk runs on the
// caller's thread; once it has cut its first batch, the batches are written
// on a thread of its own while the walk goes on (at most one batch waits
// beside the one being written), and that thread ends before this returns.
// Rows, order, counts and errors are those of walking and writing one after
// the other: the first error (an unreadable path or folder, a store write)
// stops the intake; the files met before it are added first and none after
// it; a failed write of an earlier batch is the error reported even when the
// walk met an error later, and the files passed over after that batch was
// cut are not counted.
Outcome<AddResult> AddPathsTo(state::Store& store, const std::vector<std::string>& paths, const state::Dest& dest,
                              const IntakeOptions& opt = {});

// Sends failed items back to work: every failed item when `id` is empty,
// else the failed item with that id. Logs "retry" with the old error, clears
// the error and sets "ready" (hashed) or "queued". The server upload is kept
// for resuming. Returns the number retried.
Outcome<int> Retry(state::Store& store, std::string_view id, const Clock& clock = SystemClock());

// Holds items back from the pipeline ("held"), or releases them
// ("released"; a paused item returns to "ready" or "queued"). Unknown ids,
// finished items and items already in that state are passed over. Returns
// the number changed; the changes are flushed before returning. `marked`,
// when given, runs once the items are held in memory and before the flush
// writes them, with the ids this call held (not those passed over, nor any
// after a failure): the running manager is interrupted there, so that a
// worker past its claim is stopped before it starts work while the rows are
// written.
using HeldFunc = std::function<void(const std::vector<std::string>& held)>;
Outcome<int> Hold(state::Store& store, const std::vector<std::string>& ids, const Clock& clock = SystemClock(),
                  const HeldFunc& marked = nullptr);
Outcome<int> Release(state::Store& store, const std::vector<std::string>& ids, const Clock& clock = SystemClock());

// Removes the finished items ("done" and "skipped"). Returns the number removed.
Outcome<int> ClearFinished(state::Store& store);

}  // namespace kms::syncer
