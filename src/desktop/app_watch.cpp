// The bound methods of the watched folders, and the desktop notification
// at the end of a run while the window is not in front.
#include "desktop/app.h"
#include "notify/notify.h"

namespace kms::desktop {

void App::bindWatch(shell::Bindings& b) {
  using shell::ArgJson;
  using shell::ArgString;

  b.Bind("Watch", [this](const Json&) -> Result<Json> {
    auto s = TRY(service());
    return appsvc::ToJson(s->Watch());
  });
  // Picks a folder in the dialog and watches it with the current destination;
  // an empty answer (the dialog cancelled) changes nothing.
  b.Bind("WatchAdd", [this](const Json& a) -> Result<Json> {
    auto s = TRY(service());
    const Json& autoStart = ArgJson(a, 0);
    auto folder = TRY(ctx_->PickFolder(shell::FolderDialog{"Sledovat složku", false}));
    if (!folder.empty()) TRY(s->AddWatchFolder(folder, autoStart.is_boolean() && autoStart.get<bool>()));
    return appsvc::ToJson(s->Watch());
  });
  // Watches a typed-in folder (the browser bridge has no dialogs).
  b.Bind("WatchAddPath", [this](const Json& a) -> Result<Json> {
    auto s = TRY(service());
    auto folder = TRY(ArgString(a, 0));
    const Json& autoStart = ArgJson(a, 1);
    TRY(s->AddWatchFolder(folder, autoStart.is_boolean() && autoStart.get<bool>()));
    return appsvc::ToJson(s->Watch());
  });
  b.Bind("WatchRemove", [this](const Json& a) -> Result<Json> {
    auto s = TRY(service());
    auto folder = TRY(ArgString(a, 0));
    TRY(s->RemoveWatchFolder(folder));
    return appsvc::ToJson(s->Watch());
  });
}

void App::runEnded(const appsvc::RunEnd& end) {
  if (end.Paused || !ctx_) return;
  auto msg = notify::RunEnded({.Before = end.Before, .After = end.After, .Error = end.Error});
  if (!msg) return;
  // Sent from the window's thread: the click is reported in the main
  // context the notification was sent from.
  ctx_->OnUI([this, m = *msg] {
    if (ctx_->Focused()) return;
    (void)notify::Send(m, [this] { ctx_->Raise(); });
  });
}

}  // namespace kms::desktop
