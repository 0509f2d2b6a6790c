// The bound methods of the project tree and downloads: the tree, thumbnails,
// the download folder and thumbnail switch, and the download job.
#include <chrono>

#include "desktop/app.h"

namespace kms::desktop {

using namespace std::chrono_literals;

namespace {

// Listing a large project may take long; a thumbnail should not.
constexpr auto kTreeTimeout = 300s;
constexpr auto kThumbnailTimeout = 60s;

// Calls fn synchronously with a context made from parent and the limit. The context and its guard
// are locals of this call, so fn must be finished with ctx when it returns.
template <class F>
auto limited(const Context& parent, std::chrono::nanoseconds limit, F&& fn) {
  auto [ctx, cancel] = WithTimeout(parent, limit);
  CancelGuard guard(cancel);
  return fn(ctx);
}

// Turns a status into a method's answer: a failure passes its error on, a success answers with
// JSON null.
Result<Json> done(const Status& st) {
  if (!st) return Fail(st.error());
  return Json();
}

}  // namespace

// The methods capture this, so the App must outlive every call made through b.
void App::bindDownload(shell::Bindings& b) {
  using shell::ArgBool;
  using shell::ArgJson;
  using shell::ArgString;

  b.Bind("ProjectTree", [this](const Json& a) -> Result<Json> {
    auto s = TRY(service());
    const bool refresh = TRY(ArgBool(a, 0));
    auto t = TRY(limited(ctx_->Ctx(), kTreeTimeout, [&](const Context& c) { return s->ProjectTree(c, refresh); }));
    return appsvc::ToJson(t);
  });
  b.Bind("Thumbnail", [this](const Json& a) -> Result<Json> {
    auto s = TRY(service());
    auto id = TRY(ArgString(a, 0));
    auto url = TRY(limited(ctx_->Ctx(), kThumbnailTimeout, [&](const Context& c) { return s->Thumbnail(c, id); }));
    return Json(url);
  });
  b.Bind("SetThumbnails", [this](const Json& a) -> Result<Json> {
    auto s = TRY(service());
    const bool on = TRY(ArgBool(a, 0));
    return done(s->SetThumbnails(on));
  });
  // The browser bridge has no folder dialog; its page names the folder.
  b.Bind("SetDownloadDir", [this](const Json& a) -> Result<Json> {
    auto s = TRY(service());
    auto dir = TRY(ArgString(a, 0));
    return done(s->SetDownloadDir(dir));
  });
  b.Bind("ChooseDownloadDir", [this](const Json&) -> Result<Json> {
    auto s = TRY(service());
    auto folder = TRY(ctx_->PickFolder(shell::FolderDialog{"Složka pro stažené soubory", true}));
    // An empty answer ends the call before SetDownloadDir, and the page gets an empty string. In a
    // shell without dialogs PickFolder fails instead, and TRY has already returned its error.
    if (folder.empty()) return Json("");
    TRY(s->SetDownloadDir(folder));
    return Json(folder);
  });
  b.Bind("DownloadStart", [this](const Json& a) -> Result<Json> {
    auto s = TRY(service());
    appsvc::DownloadRequest req;
    // A missing argument reaches FromJson as null; if the conversion fails, DownloadStart is not
    // called.
    TRY(appsvc::FromJson(ArgJson(a, 0), req));
    return done(s->DownloadStart(req));
  });
  b.Bind("DownloadStatus", [this](const Json&) -> Result<Json> {
    auto s = TRY(service());
    return appsvc::ToJson(s->DownloadStatus());
  });
  b.Bind("DownloadCancel", [this](const Json&) -> Result<Json> {
    auto s = TRY(service());
    s->DownloadCancel();
    return Json();
  });
  // No limit is set here, so the call lasts as long as the service's wait. Over the bridge it
  // occupies one of the pool's threads for that time.
  b.Bind("DownloadWait", [this](const Json&) -> Result<Json> {
    auto s = TRY(service());
    s->DownloadWait();
    return Json();
  });
}

}  // namespace kms::desktop
