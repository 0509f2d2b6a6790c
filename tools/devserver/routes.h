// The endpoint side of the stand-in server: what a handler is given
// (Endpoint), the request helpers every area uses, and one function per area
// that adds its routes to the table. A new area is one file `<area>.cpp`
// with its Add...Routes function, declared here and called from
// Server::Impl::AddRoutes in routes.cpp.
//
// Handlers run on the server's connection threads, many at once; they take
// Server::Impl::mu for every read or write of the shared state.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "devserver/impl.h"

namespace kms::devserver {

// One request as a handler sees it: the server's inside, the call and the
// named parts of the path.
struct Endpoint {
  Server::Impl& m;
  Call& c;
  std::map<std::string, std::string> params;

  const std::string& method() const { return c.req.method; }
  const std::string& path() const { return c.req.path; }
  Clock::time_point now() const { return m.Now(); }
  std::string param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? "" : it->second;
  }

  // The token and account of the request, or a 401 answer.
  std::optional<std::pair<std::string, Account>> auth();
  // The request body as a JSON object, or a 413/400 answer.
  std::optional<nlohmann::json> body();
  // The "files" array of `j` with at most `most` entries, or a 400 answer.
  std::optional<nlohmann::json> filesOf(const nlohmann::json& j, size_t most);
  void methodNotAllowed(const char* allow);
};

// The areas of endpoints.
void AddAccountRoutes(Router& r);    // accounts.cpp: health and account
void AddUploadRoutes(Router& r);     // uploads.cpp: check, create, complete, announce
void AddTusRoutes(Router& r);        // tus.cpp: the tus 1.0.0 core endpoint
void AddSSORoutes(Router& r);        // sso.cpp: the scripted OpenID Connect provider
void AddWorkspaceRoutes(Router& r);  // workspace.cpp: projects, collections, photos
void AddSupplierRoutes(Router& r);   // supplier.cpp: redeeming invites, a grant's uploads
void AddRegistryRoutes(Router& r);   // registry.cpp: client sessions and their pings
void AddAssetRoutes(Router& r);     // assets.cpp: asset downloads

// Request and JSON helpers.
std::string Str(const nlohmann::json& j, const char* key);  // "" when absent or not a string
std::optional<int64_t> Integer(const nlohmann::json& j, const char* key);
std::string Lower(std::string s);
bool IsSHA256(const std::string& s);                      // 64 lower-case hex digits
std::optional<int64_t> ParseInt64(const std::string& s);  // a non-negative decimal
std::string Bearer(const httplib::Request& req);          // the bearer token, or ""

}  // namespace kms::devserver
