// The health and account endpoints of the stand-in server.
#include "devserver/routes.h"

namespace kms::devserver {

using nlohmann::json;

namespace {

struct Accounts : Endpoint {
  void health() {
    if (method() != "GET" && method() != "HEAD") return methodNotAllowed("GET, HEAD");
    ReplyJSON(c.res, 200, {{"version", m.opts.version}, {"rev", m.opts.revision}});
  }

  void me() {
    if (method() != "GET") return methodNotAllowed("GET");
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
    ReplyJSON(c.res, 200, out);
  }

  void uploadsMe() {
    if (method() != "GET") return methodNotAllowed("GET");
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

}  // namespace kms::devserver
