/*
 * Connects the page in the window to the application service. startup creates the service, and the
 * handlers registered by Bind look it up on each call, read their JSON arguments and answer with
 * JSON or an error. If creation fails, its text stays in err_ and is what those calls report. Each
 * title refresh checks the server on its own thread, kept in titles_ under mu_. shutdown has to
 * run while the shell still exists: it refuses new title tasks, joins the running ones and only
 * then closes the service they use.
 */
#include "desktop/app.h"

#include <chrono>

#include "base/strings.h"
#include "config/build.h"
#include "desktop/shell/window_util.h"
#include "media/formats.h"

namespace kms::desktop {

using namespace std::chrono_literals;

namespace {

constexpr auto kLoginTimeout = 30s;
constexpr auto kServerTimeout = 8s;

// Runs `fn` with a context limited to `limit` under the window's context.
template <class F>
auto WithLimit(const Context& parent, std::chrono::nanoseconds limit, F&& fn) {
  // `fn` runs on the calling thread and the context is cancelled once it returns, so `fn` must not
  // keep the context. The limit takes effect only as far as `fn` heeds the context.
  auto [ctx, cancel] = WithTimeout(parent, limit);
  CancelGuard guard(cancel);
  return fn(ctx);
}

Result<Json> Count(const Result<int>& r) {
  if (!r) return Fail(r.error());
  return Json(*r);
}

// Success has no value to hand over, so the page receives null; a failure passes on as the error.
Result<Json> Done(const Status& st) {
  if (!st) return Fail(st.error());
  return Json();
}

}  // namespace

std::string BaseTitle() { return "Kamvio Media Sync " + std::string(config::AppVersion()); }

std::string TitleFor(const std::string& instanceName) {
  std::string t = BaseTitle();
  if (!instanceName.empty()) t += " \u2014 " + instanceName;
  return t;
}

std::string TitleWithServer(const std::string& title, const Result<kamvio::ServerInfo>& info) {
  if (!info || info->Version.empty()) return title + " (server nezjištěn)";
  std::string v = info->Version;
  // The revision is cut to 7 bytes, and substr takes a shorter one whole: version "2.1" with
  // revision "a1b2c3d4e5" shows as "2.1 · a1b2c3d".
  if (!info->Rev.empty() && info->Rev != info->Version) v += " \u00b7 " + info->Rev.substr(0, 7);
  return title + " (server " + v + ")";
}

App::App(Options opt) : opt_(std::move(opt)) {}

App::~App() { shutdown(); }

// Gives a borrowed pointer; svc_ remains the owner. Before startup has run this fails too, with an
// empty reason.
Result<appsvc::Service*> App::service() {
  if (!svc_) return Fail(Errorf("aplikace se nespustila: {}", err_));
  return svc_.get();
}

void App::startup(shell::Host& host) {
  // Set before the service is created, because the Emit callback below uses ctx_ without a check.
  ctx_ = &host;
  appsvc::Options o = opt_.service;
  // The callback holds `this`, so the App must outlive the service's use of it; shutdown closes
  // the service before the members go.
  o.Emit = [this](const appsvc::Delta& d) { ctx_->Emit("queue", appsvc::ToJson(d)); };
  o.Report = appsvc::ReportOptions{};
  // The window pauses transfers over a metered network by default.
  if (!o.Power) o.Power = appsvc::PowerOptions{};
  auto svc = appsvc::Service::New(std::move(o));
  if (!svc) {
    // Startup ends here without a drop handler or title check. The window stays up, and the page
    // can ask for the text through StartupError.
    err_ = svc.error().Text();
    return;
  }
  svc_ = std::move(*svc);
  // Has to come after svc_ is assigned, as refreshTitle returns at once without a service.
  refreshTitle();
  // Registered before watching starts, so a run that watching sets off already finds its handler.
  svc_->OnRunEnd([this](const appsvc::RunEnd& end) { runEnded(end); });
  (void)svc_->StartWatching();
  host.OnFileDrop([this](std::vector<std::string> paths, int, int) { dropped(std::move(paths)); });
}

// A drop has no caller waiting for an answer, so a failure goes to the page as an "error" event.
void App::dropped(std::vector<std::string> paths) {
  if (!svc_) return;
  auto r = svc_->AddPaths(paths);
  if (!r) ctx_->Emit("error", Json(r.error().Text()));
}

void App::shutdown() {
  // Runs once: the shell's hook and the destructor both come here, and the
  // shell (ctx_) is gone by the time the destructor runs.
  if (shutDown_.exchange(true)) return;
  // Drops are switched off first, since their handler holds `this` and uses the service closed
  // below. ctx_ is null if startup never ran.
  if (ctx_) ctx_->OnFileDrop(nullptr);
  std::vector<TitleTask> titles;
  {
    std::lock_guard lock(mu_);
    // Setting closing_ and taking the list under one lock leaves no gap: a concurrent refreshTitle
    // either added its task before this and has it joined below, or sees closing_ and adds none.
    // The join happens outside the lock, so such a call does not wait on mu_ for a slow server
    // check.
    closing_ = true;
    titles.swap(titles_);
  }
  titles.clear();  // joins: each ends within the server check's time-out
  // A run stuck past the close time-out stays behind; the entry then ends
  // the process without waiting for it (see WorkLeftRunning).
  if (svc_ && !svc_->Close()) workLeft_ = true;
}

void App::refreshTitle() {
  if (!svc_ || !ctx_) return;
  auto s = svc_->Settings();
  // Stays empty when no instance matches the active ID; the title is then the base title alone.
  std::string name;
  for (const auto& in : s.Instances)
    if (in.ID == s.Active) name = in.Name;
  std::string title = TitleFor(name);
  // Shown at once, so the window has a title while the server check may still take up to 8
  // seconds. Without a server address it stays like this.
  ctx_->SetTitle(title);
  if (s.ServerURL.empty()) return;
  std::lock_guard lock(mu_);
  if (closing_) return;
  // Finished tasks are joined here so the list does not grow with every refresh.
  std::erase_if(titles_, [](const TitleTask& t) { return t.done->load(); });
  // The flag is shared between the list entry and the thread, so it stays valid when the vector
  // moves or erases entries. It is set as the task's last step, which means that erasing a
  // finished entry joins a thread with no work left.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // `title` and `done` are copied because the task outlives this call, while `this`, ctx_ and svc_
  // are used directly and rely on shutdown joining the task first.
  titles_.push_back(TitleTask{done, std::jthread([this, title, done] {
                                auto info = WithLimit(ctx_->Ctx(), kServerTimeout,
                                                      [&](const Context& c) { return svc_->ServerInfo(c); });
                                ctx_->SetTitle(TitleWithServer(title, info));
                                done->store(true);
                              })});
}

void App::Bind(shell::Bindings& b) {
  using shell::ArgBool;
  using shell::ArgInt;
  using shell::ArgJson;
  using shell::ArgString;
  using shell::ArgStrings;

  // Answers without the service, since it is needed just when creating the service failed. An
  // empty string means that no error was recorded.
  b.Bind("StartupError", [this](const Json&) -> Result<Json> { return Json(err_); });

  // ---- settings, instances, sign-in ----
  b.Bind("Settings", [this](const Json&) -> Result<Json> {
    auto s = TRY(service());
    return appsvc::ToJson(s->Settings());
  });
  b.Bind("SaveSettings", [this](const Json& a) -> Result<Json> {
    auto s = TRY(service());
    // Starts from the current settings, so a field the reader leaves untouched is saved with its
    // present value. SavePowerSettings works the same way.
    appsvc::Settings in = s->Settings();
    TRY(appsvc::FromJson(ArgJson(a, 0), in));
    return Done(s->SaveSettings(in));
  });
  b.Bind("PowerSettings", [this](const Json&) -> Result<Json> {
    auto s = TRY(service());
    return appsvc::ToJson(s->PowerSettings());
  });
  b.Bind("SavePowerSettings", [this](const Json& a) -> Result<Json> {
    auto s = TRY(service());
    appsvc::PowerSettings in = s->PowerSettings();
    TRY(appsvc::FromJson(ArgJson(a, 0), in));
    return Done(s->SetPowerSettings(in));
  });
  b.Bind("PowerStatus", [this](const Json&) -> Result<Json> {
    auto s = TRY(service());
    return appsvc::ToJson(s->Power());
  });
  b.Bind("UploadLimit", [this](const Json&) -> Result<Json> {
    auto s = TRY(service());
    return appsvc::ToJson(s->UploadLimit());
  });
  b.Bind("SetUploadLimit", [this](const Json& a) -> Result<Json> {
    auto s = TRY(service());
    // Starts from an empty view, unlike SaveSettings: a field the reader leaves untouched is sent
    // with its initial value, not the current one.
    appsvc::UploadLimitView in;
    TRY(appsvc::FromJson(ArgJson(a, 0), in));
    return Done(s->SetUploadLimit(in));
  });
  b.Bind("Login", [this](const Json& a) -> Result<Json> {
    auto s = TRY(service());
    auto address = TRY(ArgString(a, 0));
    auto code = TRY(ArgString(a, 1));
    // Capturing the locals by reference works because WithLimit runs the lambda before it returns.
    auto user = WithLimit(ctx_->Ctx(), kLoginTimeout, [&](const Context& c) { return s->Login(c, address, code); });
    if (!user) return Fail(user.error());
    // Reached only after a successful sign-in; a failed one leaves the title as it is.
    refreshTitle();
    return Json(*user);
  });
  b.Bind("SelectInstance", [this](const Json& a) -> Result<Json> {
    auto s = TRY(service());
    auto id = TRY(ArgString(a, 0));
    TRY(s->SelectInstance(id));
    refreshTitle();
    return Json();
  });
  b.Bind("AddInstance", [this](const Json& a) -> Result<Json> {
    auto s = TRY(service());
    auto name = TRY(ArgString(a, 0));
    auto address = TRY(ArgString(a, 1));
    // The page gets one answer: a failed switch reaches it as the error (the
    // instance stays added and shows in the next list of instances).
    auto added = s->AddInstance(name, address);
    if (added.error) return Fail(*added.error);
    refreshTitle();
    return Json(added.value);
  });
  b.Bind("RemoveInstance", [this](const Json& a) -> Result<Json> {
    auto s = TRY(service());
    auto id = TRY(ArgString(a, 0));
    TRY(s->RemoveInstance(id));
    refreshTitle();
    return Json();
  });
  b.Bind("Logout", [this](const Json&) -> Result<Json> {
    auto s = TRY(service());
    return Done(s->Logout());
  });
  b.Bind("RefreshTitle", [this](const Json&) -> Result<Json> {
    // Needs no service check here: refreshTitle does nothing without one, and the page gets null
    // either way.
    refreshTitle();
    return Json();
  });

  bindSSO(b);

  // ---- server checks and the journal ----
  b.Bind("ServerInfo", [this](const Json&) -> Result<Json> {
    auto s = TRY(service());
    auto info = TRY(WithLimit(ctx_->Ctx(), kServerTimeout, [&](const Context& c) { return s->ServerInfo(c); }));
    return kamvio::ToJson(info);
  });
  b.Bind("Ping", [this](const Json&) -> Result<Json> {
    auto s = TRY(service());
    return appsvc::ToJson(WithLimit(ctx_->Ctx(), kServerTimeout, [&](const Context& c) { return s->Ping(c); }));
  });
  b.Bind("Network", [this](const Json&) -> Result<Json> {
    auto s = TRY(service());
    return journal::ToJson(s->Network());
  });
  b.Bind("ClientRegistry", [this](const Json&) -> Result<Json> {
    auto s = TRY(service());
    return clientreg::ToJson(s->ClientRegistry());
  });
  b.Bind("Journal", [this](const Json& a) -> Result<Json> {
    auto s = TRY(service());
    auto after = TRY(ArgInt(a, 0));
    Json out = Json::array();
    for (const auto& e : s->Journal(after)) out.push_back(journal::ToJson(e));
    return out;
  });
  b.Bind("ClearJournal", [this](const Json&) -> Result<Json> {
    auto s = TRY(service());
    return Done(s->ClearJournal());
  });
  // Captures nothing and skips the service, so the list is available even after a failed startup.
  b.Bind("Formats", [](const Json&) -> Result<Json> {
    Json out = Json::array();
    for (const auto& f : media::Formats()) out.push_back(Json(f));
    return out;
  });

  // ---- the queue ----
  b.Bind("View", [this](const Json&) -> Result<Json> {
    auto s = TRY(service());
    return appsvc::ToJson(s->View());
  });
  b.Bind("ItemDetail", [this](const Json& a) -> Result<Json> {
    auto s = TRY(service());
    auto id = TRY(ArgString(a, 0));
    auto d = s->ItemDetail(id);
    // An item without details is answered with null rather than an error.
    if (!d) return Json();
    return Json(*d);
  });
  b.Bind("Start", [this](const Json&) -> Result<Json> {
    auto s = TRY(service());
    return Done(s->Start());
  });
  b.Bind("Pause", [this](const Json&) -> Result<Json> {
    auto s = TRY(service());
    s->Pause();
    return Json();
  });
  b.Bind("Retry", [this](const Json& a) -> Result<Json> {
    auto s = TRY(service());
    auto id = TRY(ArgString(a, 0));
    // The page receives the number from the service as a plain JSON number, or the error.
    return Count(s->Retry(id));
  });
  b.Bind("ClearFinished", [this](const Json&) -> Result<Json> {
    auto s = TRY(service());
    return Count(s->ClearFinished());
  });
  b.Bind("Remove", [this](const Json& a) -> Result<Json> {
    auto s = TRY(service());
    auto id = TRY(ArgString(a, 0));
    return Done(s->Remove(id));
  });
  b.Bind("HoldItems", [this](const Json& a) -> Result<Json> {
    auto s = TRY(service());
    auto ids = TRY(ArgStrings(a, 0));
    return Count(s->HoldItems(ids));
  });
  b.Bind("ResumeItems", [this](const Json& a) -> Result<Json> {
    auto s = TRY(service());
    auto ids = TRY(ArgStrings(a, 0));
    return Count(s->ResumeItems(ids));
  });
  b.Bind("RemoveItems", [this](const Json& a) -> Result<Json> {
    auto s = TRY(service());
    auto ids = TRY(ArgStrings(a, 0));
    return Count(s->RemoveItems(ids));
  });
  b.Bind("UploadDest", [this](const Json&) -> Result<Json> {
    auto s = TRY(service());
    return appsvc::ToJson(s->UploadDest());
  });
  bindWorkspace(b);
  bindDownload(b);
  bindWatch(b);

  // ---- files and folders ----
  b.Bind("PickFiles", [this](const Json&) -> Result<Json> {
    auto s = TRY(service());
    // The patterns come as one string separated by ";" and are split into the list the dialog's
    // filter takes.
    shell::FileDialog d{"Vyber fotky a videa", {{"Fotky a videa", Split(media::Patterns(), ";")}}};
    auto files = TRY(ctx_->PickFiles(d));
    // With nothing chosen the page gets an empty AddResult, the same shape as after adding, and
    // the queue is not touched. PickFolder does likewise.
    if (files.empty()) return Json(syncer::AddResult{});
    auto r = TRY(s->AddPaths(files));
    return Json(r);
  });
  b.Bind("PickFolder", [this](const Json&) -> Result<Json> {
    auto s = TRY(service());
    auto folder = TRY(ctx_->PickFolder(shell::FolderDialog{"Vyber složku", false}));
    if (folder.empty()) return Json(syncer::AddResult{});
    auto r = TRY(s->AddPaths({folder}));
    return Json(r);
  });
  b.Bind("OpenFolder", [this](const Json& a) -> Result<Json> {
    // Goes to the shell alone, so it works without the service, but only once startup has set
    // ctx_.
    auto folder = TRY(ArgString(a, 0));
    if (folder.empty()) return Fail(Error("není zadaná složka"));
    return Done(ctx_->OpenURL(shell::FileURL(folder)));
  });
  // Registered only in browser mode; otherwise the page has no call of this name.
  if (opt_.browser) {
    // The browser cannot hand over paths of chosen files; the page lets the
    // user type them in instead.
    b.Bind("AddPaths", [this](const Json& a) -> Result<Json> {
      auto s = TRY(service());
      auto paths = TRY(ArgStrings(a, 0));
      auto r = TRY(s->AddPaths(paths));
      return Json(r);
    });
  }
}

}  // namespace kms::desktop
