// Single sign-on for the active instance: the state for the page, starting
// a sign-in with a pre-check of the provider, waiting for it and keeping its
// results, cancelling, and signing out.
//
// The sign-in is an identity check only: the access and ID tokens are
// dropped after verification, the refresh token is kept in the keychain
// under "sso|" + the instance's server URL (never in a file, the journal or
// the page) and the display name goes to the instance's SSOUser. Sign-in
// traffic uses the HTTP option or a plain client, never the journal's.
//
// mu_ guards ssoFlow_, ssoURL_, ssoCancel_ and the configuration; it is not
// held while waiting for the browser or the network, nor while the
// credential is stored.
#include "appsvc/service.h"

#include "config/build.h"
#include "net/url.h"

namespace kms::appsvc {

namespace {

constexpr const char* kSSOKeyPrefix = "sso|";
constexpr auto kSSOWait = std::chrono::minutes(5);

std::string credentialKey(const std::string& url) { return kSSOKeyPrefix + url; }

// The provider answered the authorization address with 400: it does not know
// the application's client. The text names the client id and the host of the
// organisation's SSO server, both build settings.
Error clientMissing() {
  std::string host = std::string(config::SSOIssuer());
  if (auto u = net::URL::Parse(host); u && !u->Hostname().empty()) host = u->Hostname();
  return Error(fmt::format("klient {} v SSO ({}, realm orvex) zatím není založený", config::SSOClientID(), host));
}

}  // namespace

Json ToJson(const SSOState& s) {
  Json j = Json::object();
  j["available"] = s.Available;
  PutOmit(j, "issuer", s.Issuer);
  j["signed_in"] = s.SignedIn;
  PutOmit(j, "user", s.User);
  return j;
}

Result<Service::ssoSettings> Service::ssoConfig() {
  std::lock_guard lk(mu_);
  const config::Instance* in = cfg_.ActiveInstance();
  if (!in) return Fail(Error("nejdřív vyber instanci Kamvio"));
  if (in->SSOIssuer.empty() || in->SSOClientID.empty()) return Fail(Errorf("instance {} nemá nastavené SSO", in->Name));
  ssoSettings s;
  s.cfg.Issuer = in->SSOIssuer;
  s.cfg.ClientID = in->SSOClientID;
  s.cfg.Scopes = {"profile", "email"};
  s.url = in->URL;
  return s;
}

SSOState Service::SSO() {
  std::lock_guard lk(mu_);
  SSOState st;
  const config::Instance* in = cfg_.ActiveInstance();
  if (!in || in->SSOIssuer.empty()) return st;
  st.Available = true;
  st.Issuer = in->SSOIssuer;
  st.User = in->SSOUser;
  st.SignedIn = opt_.Secrets->Get(credentialKey(in->URL)).has_value();
  return st;
}

Status Service::preflight(const Context& ctx, const net::Client& h, const std::string& authURL) {
  // The first answer as it is: no redirect followed, no cookie kept (the
  // transport keeps none).
  net::Client c = h;
  c.redirect.follow = false;
  auto req = net::NewRequest(ctx, "GET", authURL);
  if (!req) return Fail(Errorf("SSO server neodpovídá: {}", req.error()));
  auto resp = c.Do(std::move(*req));
  if (!resp) return Fail(Errorf("SSO server neodpovídá: {}", resp.error()));
  resp->body->Close();
  if (resp->status == 400) return Fail(clientMissing());
  return OK();
}

Result<std::string> Service::SSOBegin(const Context& ctx) {
  const ssoSettings s = TRY(ssoConfig());
  const net::Client h = opt_.HTTP ? *opt_.HTTP : sso::DefaultClient();
  std::shared_ptr<sso::Flow> flow = TRY(sso::Flow::Start(ctx, &h, s.cfg, *opt_.Now));
  if (auto st = preflight(ctx, h, flow->AuthURL()); !st) {
    flow->Close();
    return Fail(st.error());
  }
  const std::string url = flow->AuthURL();
  std::shared_ptr<sso::Flow> old;
  {
    std::lock_guard lk(mu_);
    old = std::exchange(ssoFlow_, flow);
    ssoURL_ = s.url;
  }
  // Closing the earlier sign-in also ends an SSOFinish still waiting for it.
  if (old) old->Close();
  return url;
}

Result<SSOState> Service::SSOFinish(const Context& ctx) {
  std::shared_ptr<sso::Flow> flow;
  std::string url;
  auto [waitCtx, cancel] = WithTimeout(ctx, kSSOWait);
  {
    std::lock_guard lk(mu_);
    flow = ssoFlow_;
    url = ssoURL_;
    ssoCancel_ = cancel;
  }
  struct Exit {
    Service* svc;
    CancelFunc cancel;
    ~Exit() {
      cancel();
      svc->resetReport();
    }
  } exit{this, cancel};

  if (!flow) return Fail(Error("přihlášení přes SSO nezačalo"));
  if (auto s = ssoConfig(); !s) {
    // Nothing can finish this sign-in any more: its listener goes now.
    {
      std::lock_guard lk(mu_);
      if (ssoFlow_ == flow) ssoFlow_.reset();
    }
    flow->Close();
    return Fail(s.error());
  }
  {
    std::lock_guard lk(mu_);
    ssoWaiting_++;
  }
  auto out = flow->Wait(waitCtx);
  {
    std::lock_guard lk(mu_);
    ssoWaiting_--;
    if (ssoFlow_ == flow) ssoFlow_.reset();
  }
  if (!out) return Fail(out.error());

  // The results belong to the instance that started the sign-in, also when
  // another one was chosen meanwhile.
  if (!out->Tokens.RefreshToken.empty()) TRY(opt_.Secrets->Set(credentialKey(url), out->Tokens.RefreshToken));
  {
    std::lock_guard lk(mu_);
    config::Config c = cfg_;
    if (config::Instance* in = c.InstanceByURL(url)) in->SSOUser = out->Identity.Display();
    TRY(config::Save(dir_, c));
    cfg_ = std::move(c);
  }
  return SSO();
}

void Service::SSOCancel() {
  std::shared_ptr<sso::Flow> flow;
  {
    std::lock_guard lk(mu_);
    if (ssoCancel_) ssoCancel_();
    flow = std::move(ssoFlow_);
    ssoFlow_.reset();
  }
  if (flow) flow->Close();
}

int Service::SSOWaiting() {
  std::lock_guard lk(mu_);
  return ssoWaiting_;
}

Status Service::SSOLogout() {
  const ssoSettings s = TRY(ssoConfig());
  TRY(opt_.Secrets->Delete(credentialKey(s.url)));
  std::lock_guard lk(mu_);
  config::Config c = cfg_;
  if (config::Instance* in = c.InstanceByURL(s.url)) in->SSOUser.clear();
  TRY(config::Save(dir_, c));
  cfg_ = std::move(c);
  return OK();
}

}  // namespace kms::appsvc
