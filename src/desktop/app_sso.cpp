// The bound methods of single sign-on: the state, a whole sign-in in the
// system browser, cancelling it and signing out.
#include "desktop/app.h"

namespace kms::desktop {

void App::bindSSO(shell::Bindings& b) {
  b.Bind("SSO", [this](const Json&) -> Result<Json> {
    auto s = TRY(service());
    return appsvc::ToJson(s->SSO());
  });
  // A whole sign-in: the provider's page opens in the system browser and the
  // call returns once the browser has come back (or the wait ended). No
  // time-out of its own: the service waits up to 5 minutes, and the window's
  // context ends it when the window closes.
  b.Bind("SSOLogin", [this](const Json&) -> Result<Json> {
    auto s = TRY(service());
    const std::string url = TRY(s->SSOBegin(ctx_->Ctx()));
    if (auto opened = ctx_->OpenURL(url); !opened) {
      // Nobody can answer a sign-in whose page did not open: do not wait for it.
      s->SSOCancel();
      return Fail(opened.error());
    }
    auto st = TRY(s->SSOFinish(ctx_->Ctx()));
    return appsvc::ToJson(st);
  });
  b.Bind("SSOCancel", [this](const Json&) -> Result<Json> {
    auto s = TRY(service());
    s->SSOCancel();
    return Json();
  });
  b.Bind("SSOLogout", [this](const Json&) -> Result<Json> {
    auto s = TRY(service());
    TRY(s->SSOLogout());
    return Json();
  });
}

}  // namespace kms::desktop
