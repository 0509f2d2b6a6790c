// Reading the provider's documents: discovery and the JSON fetch shared with
// the key set.
#include <algorithm>

#include "base/strings.h"
#include "sso/sso.h"

namespace kms::sso {

namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(30);
constexpr int64_t kMaxDocument = 1 << 20;  // 1 MiB

}  // namespace

net::Client DefaultClient() {
  net::Client c;
  c.timeout = kDefaultTimeout;
  return c;
}

namespace detail {

Result<Json> getJSON(const Context& ctx, const net::Client& h, const std::string& url) {
  auto req = TRY(net::NewRequest(ctx, "GET", url));
  req.header.Set("Accept", "application/json");
  auto resp = TRY(h.Do(std::move(req)));
  // Any status but 200, even 204, is an error; this path returns before the read, so it closes the
  // body itself.
  if (resp.status != 200) {
    resp.body->Close();
    return Fail(Errorf("HTTP {}", resp.status));
  }
  auto body = net::ReadAll(*resp.body, kMaxDocument);
  // Closed before the result is checked, so a failed read lets go of the body too.
  resp.body->Close();
  if (!body) return Fail(body.error());
  return ParseJson(*body);
}

}  // namespace detail

Result<Provider> Discover(const Context& ctx, const net::Client* h, std::string_view issuer) {
  // A named local keeps the reference below valid for the whole call; it stays an unused empty
  // client when the caller gives one.
  const net::Client fallback = h ? net::Client{} : DefaultClient();
  const net::Client& client = h ? *h : fallback;

  // Untrimmed, "issuer//" would put three slashes before ".well-known" and fail the exact
  // comparison with the reported issuer.
  std::string trimmed(issuer);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();

  Provider p;
  auto doc = detail::getJSON(ctx, client, trimmed + "/.well-known/openid-configuration");
  if (!doc) return Fail(Errorf("SSO server {} neodpovídá: {}", trimmed, doc.error()));
  if (auto st = FromJson(*doc, p); !st) return Fail(Errorf("SSO server {} neodpovídá: {}", trimmed, st.error()));

  if (p.Issuer != trimmed)
    return Fail(Errorf("SSO server hlásí jiného vydavatele ({}, čekal jsem {})", Quote(p.Issuer), Quote(trimmed)));
  // Flow::Start sends its challenge only as S256, so a provider whose list lacks it, or is empty,
  // is refused here.
  if (std::find(p.PKCEMethods.begin(), p.PKCEMethods.end(), "S256") == p.PKCEMethods.end())
    return Fail(Error("SSO server neumí PKCE S256"));
  return p;
}

}  // namespace kms::sso
