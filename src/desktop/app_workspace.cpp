// The bound methods of the workspace, the upload destination and supplier
// invites: tenants and projects, the destination, redeeming invites and the
// uploads made under a grant.
#include <chrono>

#include "desktop/app.h"

namespace kms::desktop {

using namespace std::chrono_literals;

namespace {

// Workspace and invite calls talk to the server; the page waits at most this long.
constexpr auto kWorkspaceTimeout = 30s;

template <class F>
auto withTimeout(const Context& parent, F&& fn) {
  auto [ctx, cancel] = WithTimeout(parent, kWorkspaceTimeout);
  CancelGuard guard(cancel);
  return fn(ctx);
}

Result<Json> done(const Status& st) {
  if (!st) return Fail(st.error());
  return Json();
}

}  // namespace

void App::bindWorkspace(shell::Bindings& b) {
  using shell::ArgJson;
  using shell::ArgString;

  b.Bind("Workspace", [this](const Json& a) -> Result<Json> {
    auto s = TRY(service());
    auto status = TRY(ArgString(a, 0));
    auto ws = withTimeout(ctx_->Ctx(), [&](const Context& c) { return s->Workspace(c, status); });
    if (ws.error) return Fail(*ws.error);
    return appsvc::ToJson(ws.value);
  });
  b.Bind("SelectTenant", [this](const Json& a) -> Result<Json> {
    auto s = TRY(service());
    auto id = TRY(ArgString(a, 0));
    auto name = TRY(ArgString(a, 1));
    return done(s->SelectTenant(id, name));
  });
  b.Bind("SelectProject", [this](const Json& a) -> Result<Json> {
    auto s = TRY(service());
    auto id = TRY(ArgString(a, 0));
    auto title = TRY(ArgString(a, 1));
    return done(s->SelectProject(id, title));
  });
  b.Bind("SetUploadDest", [this](const Json& a) -> Result<Json> {
    auto s = TRY(service());
    appsvc::DestView d;
    TRY(appsvc::FromJson(ArgJson(a, 0), d));
    return done(s->SetUploadDest(d));
  });
  b.Bind("RedeemInvite", [this](const Json& a) -> Result<Json> {
    auto s = TRY(service());
    auto code = TRY(ArgString(a, 0));
    auto r = withTimeout(ctx_->Ctx(), [&](const Context& c) { return s->RedeemInvite(c, code); });
    // The invite may have switched the instance, also when it failed later.
    refreshTitle();
    if (r.error) return Fail(*r.error);
    return appsvc::ToJson(r.value);
  });
  b.Bind("SupplierUploads", [this](const Json& a) -> Result<Json> {
    auto s = TRY(service());
    auto grant = TRY(ArgString(a, 0));
    auto list = TRY(withTimeout(ctx_->Ctx(), [&](const Context& c) { return s->SupplierUploads(c, grant); }));
    Json out = Json::array();
    for (const auto& u : list) out.push_back(kamvio::ToJson(u));
    return out;
  });
}

}  // namespace kms::desktop
