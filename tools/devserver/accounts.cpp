// The health and account endpoints of the stand-in server.
#include "devserver/routes.h"

namespace kms::devserver {

using nlohmann::json;

namespace {

// Answers who the caller is and which server this is, and gives tests a view of the registered
// accounts. Each route wraps the incoming Endpoint in Accounts and calls one handler; health()
// needs no token, while the other two stop when auth() yields no account. The two Server methods
// at the end read the same account map under the server's mutex and return copies.
struct Accounts : Endpoint {
  void health() { ReplyJSON(c.res, 200, {{"version", m.opts.version}, {"rev", m.opts.revision}}); }

  void me() {
    // Tested before auth(), so a server set up this way answers 404 whatever the token.
    if (m.opts.no_account_endpoint) return ReplyError(c.res, 404, "not_found", "neznámá adresa API");
    auto a = auth();
    if (!a) return;
    const Account& acc = a->second;
    json user = {{"id", acc.id}, {"name", acc.name}};
    if (!acc.email.empty()) user["email"] = acc.email;
    json tenants = json::array();
    for (const auto& t : acc.tenants) {
      json tj = {{"id", t.id}, {"name", t.name}};
      if (!t.role.empty()) tj["role"] = t.role;
      tenants.push_back(tj);
    }
    json out = {{"user", user}, {"tenants", tenants}};
    if (!acc.kind.empty()) out["kind"] = acc.kind;
    if (!acc.default_tenant.empty()) out["default_tenant"] = acc.default_tenant;
    json grants = json::array();
    {
      // Grants are looked up and rendered under the lock, which ends before the reply. An id
      // without a grant is left out.
      std::lock_guard lk(m.mu);
      for (const auto& id : acc.grants)
        if (const Grant* g = m.GrantLocked(id)) grants.push_back(m.GrantJSONLocked(*g));
    }
    if (!grants.empty()) out["grants"] = grants;
    ReplyJSON(c.res, 200, out);
  }

  void uploadsMe() {
    auto a = auth();
    if (!a) return;
    ReplyJSON(c.res, 200, {{"user", a->second.name}});
  }
};

}  // namespace

void AddAccountRoutes(Router& r) {
  r.Add("GET", "/health", [](Endpoint& e) { Accounts{e}.health(); });
  r.Add("HEAD", "/health", [](Endpoint& e) { Accounts{e}.health(); });
  r.Add("GET", "/api/v1/me", [](Endpoint& e) { Accounts{e}.me(); });
  r.Add("GET", "/api/v1/uploads/me", [](Endpoint& e) { Accounts{e}.uploadsMe(); });
}

// The copy stays as it was when the account changes later.
std::optional<Account> Server::AccountOf(const std::string& token) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->accounts.find(token);
  if (it == impl_->accounts.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, Account> Server::Accounts() const {
  std::lock_guard lk(impl_->mu);
  return impl_->accounts;
}

}  // namespace kms::devserver
