// Watched folders: finds the new and changed media files under a set of
// folders and hands each one over once it has stopped changing.
//
// A Watcher runs its own GLib main context on a thread of its own, with one
// GIO file monitor (inotify underneath) per folder of each watched tree and
// one on the nearest existing folder above the tree's root, so a root that
// is removed and comes back (a memory card, a network share) is walked and
// watched again. A file becomes a candidate when an event names it, when the
// walk of a root (at Set, and when the root comes back) meets it, or when a
// folder appears with it; it is handed to the sink once its size and
// modification time have stayed the same for the settle time, so a file
// still being written is never taken half-way. Only names media::Skip
// accepts below the root and files of a supported format are considered;
// links to folders below the root are not followed (the root itself may be one). The timer that re-reads the candidates
// runs only while there are some.
//
// Locks: every GIO object and the watched state live on the watcher's
// thread and are touched by nothing else; public calls post their work to
// it and return at once (Set) or read a status copy under the watcher's own
// mutex (Folders). The sink runs on the watcher's thread without any lock
// of the watcher held; it may call Set and Folders, and must not destroy
// the watcher.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/time.h"

namespace kms::watch {

struct Options {
  Duration Settle = std::chrono::seconds(3);  // how long size and modification time must stay the same
};

// Files of one watched root that have settled, in name order.
using Sink = std::function<void(const std::string& root, const std::vector<std::string>& files)>;

// What the watcher knows of one root.
struct FolderStatus {
  std::string Path;
  bool Present = false;  // the root exists as a folder and is watched
  int Waiting = 0;       // candidates below it not yet settled

  bool operator==(const FolderStatus&) const = default;
};

class Watcher {
 public:
  explicit Watcher(Sink sink, Options opt = {});
  // Stops the thread; the sink is not called any more once it returns.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Replaces the watched roots (absolute paths). A root that stays keeps its
  // state; a new one is walked once at once and watched from then on.
  void Set(std::vector<std::string> roots);
  // The roots in the order last given to Set, as the watcher's thread last
  // saw them.
  std::vector<FolderStatus> Folders() const;
  // Returns once the watcher's thread has handled everything posted before.
  // Not from the sink, which runs on that thread.
  void Sync();
  // Runs `fn` on the watcher's thread, like the sink and without any lock of
  // the watcher held; what is still waiting when the watcher is destroyed
  // runs before the destructor returns.
  void Post(std::function<void()> fn);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kms::watch
