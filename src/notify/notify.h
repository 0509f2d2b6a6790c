// Desktop notifications: one message to the desktop's notification service
// (org.freedesktop.Notifications on the session bus, through libnotify), and
// the texts that tell how an upload run ended.
//
// libnotify rather than GNotification: GNotification needs a registered
// GApplication with an id and an installed desktop file, which neither the
// command line nor a window run from the build folder has; libnotify talks
// to the same service directly.
//
// Locks: Send may be called from any thread; libnotify's one-time set-up is
// guarded by a once flag. A click callback runs on the thread that runs the
// default GLib main context (the window's GTK loop); without such a loop no
// click is ever reported.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "syncer/snapshot.h"

namespace kms::notify {

struct Message {
  std::string Summary;
  std::string Body;
};

// Shows `m`. With `onClick`, clicking the notification (its default action)
// calls it. Fails when no notification service answers on the session bus.
Status Send(const Message& m, std::function<void()> onClick = nullptr);

// How a run ended, for RunEnded.
struct RunEnd {
  syncer::Totals Before;  // the queue's totals when the run started
  syncer::Totals After;   // and when it ended
  std::string Error;      // the error that stopped the run (a sign-in problem, say), empty when none
};

// The message of a finished run: uploaded, skipped and failed counts of this
// run (the growth of each count from Before to After), and the stop reason.
// None for a run that changed nothing, and for one paused by the user (it
// ended without an error while unheld items were left to do).
std::optional<Message> RunEnded(const RunEnd& end);

}  // namespace kms::notify
