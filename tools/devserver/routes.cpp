// The table of endpoints of the stand-in server and the request helpers the
// areas share.
#include "devserver/routes.h"

#include <algorithm>
#include <charconv>

namespace kms::devserver {

using nlohmann::json;

namespace {

// 8 MiB, or 8,388,608 bytes. ReadAll refuses only what goes over the limit, so a body of exactly
// this size passes.
constexpr size_t kMaxJSONBody = 8 << 20;

// Empty parts are kept: "/a//b" gives "a", "", "b", and "/a/" gives "a", "". The path must not be
// empty, because substr(1) would then throw; Match checks this before calling.
std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 1;  // past the leading "/"
  for (;;) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

}  // namespace

// One line per area.
void Server::Impl::AddRoutes() {
  AddAccountRoutes(router);
  AddUploadRoutes(router);
  AddTusRoutes(router);
  AddSSORoutes(router);
  AddWorkspaceRoutes(router);
  AddSupplierRoutes(router);
  AddRegistryRoutes(router);
  AddAssetRoutes(router);
}

void Server::Impl::Route(Call& c) {
  if (router.Dispatch(*this, c)) return;
  // Dispatch also returns true after a 405, so only a path that fits no pattern gets this far.
  if (c.req.path.starts_with("/api/v1/")) return ReplyError(c.res, 404, "not_found", "neznámá adresa API");
  ReplyError(c.res, 404, "not_found", "neznámá adresa");
}

void Router::Add(std::string method, std::string pattern, Handler h) {
  Route r{.method = std::move(method), .segments = {}, .rest = false, .handle = std::move(h)};
  if (pattern.ends_with("/*")) {
    r.rest = true;
    pattern.resize(pattern.size() - 2);
  }
  r.segments = split(pattern);
  routes_.push_back(std::move(r));
}

// `params` may be partly filled when this returns false, so the caller passes a fresh map for each
// route.
bool Router::Match(const Route& r, const std::string& path, std::map<std::string, std::string>& params) {
  if (path.empty() || path[0] != '/') return false;
  std::vector<std::string> got = split(path);
  // A rest route needs at least one part more than its segments. "/files/" passes with an empty
  // "*", since split gives it a second, empty part.
  if (r.rest) {
    if (got.size() <= r.segments.size()) return false;  // "/files" is not "/files/*"
  } else if (got.size() != r.segments.size()) {
    return false;
  }
  for (size_t i = 0; i < r.segments.size(); i++) {
    const std::string& want = r.segments[i];
    // "{id}" takes any non-empty part and stores it under "id"; a bare "{}" is compared literally.
    if (want.size() > 2 && want.front() == '{' && want.back() == '}') {
      if (got[i].empty()) return false;
      params[want.substr(1, want.size() - 2)] = got[i];
    } else if (want != got[i]) {
      return false;
    }
  }
  if (r.rest) {
    std::string rest;
    // The parts are joined again with slashes, so "/files/a/b" gives "*" the value "a/b".
    for (size_t i = r.segments.size(); i < got.size(); i++) {
      if (i > r.segments.size()) rest += '/';
      rest += got[i];
    }
    params["*"] = rest;
  }
  return true;
}

bool Router::Dispatch(Server::Impl& m, Call& c) const {
  std::string allow;
  bool matched = false;
  for (const auto& r : routes_) {
    std::map<std::string, std::string> params;
    if (!Match(r, c.req.path, params)) continue;
    matched = true;
    // The first route added that fits both path and method wins, so a specific pattern must be
    // added before a general one. An empty method accepts every request.
    if (r.method.empty() || r.method == c.req.method) {
      Endpoint e{m, c, std::move(params)};
      r.handle(e);
      return true;
    }
    if (allow.find(r.method) == std::string::npos) allow += (allow.empty() ? "" : ", ") + r.method;
  }
  if (!matched) return false;
  // The path is known but no route takes the method. Returning true after the 405 keeps Route from
  // replacing it with a 404.
  Endpoint e{m, c, {}};
  e.methodNotAllowed(allow.c_str());
  return true;
}

// ---- Endpoint ----

std::optional<std::pair<std::string, Account>> Endpoint::auth() {
  std::string token = Bearer(c.req);
  if (!token.empty()) {
    // The account is copied out under the lock, so the handler can use it after mu is released.
    std::lock_guard lk(m.mu);
    auto it = m.accounts.find(token);
    if (it != m.accounts.end()) return std::make_pair(token, it->second);
  }
  ReplyError(c.res, 401, "unauthorized", token.empty() ? "chybí přístupový token" : "přístupový token neplatí");
  return std::nullopt;
}

std::optional<json> Endpoint::body() {
  // ReadAll gives nothing for an oversized or broken body, and also for one already read, so a
  // handler can call body() only once.
  auto b = m.ReadAll(c, kMaxJSONBody);
  if (!b) {
    ReplyError(c.res, 413, "too_large", "tělo požadavku je příliš velké nebo neúplné");
    return std::nullopt;
  }
  auto j = json::parse(*b, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    ReplyError(c.res, 400, "bad_json", "tělo požadavku není objekt JSON");
    return std::nullopt;
  }
  return j;
}

std::optional<json> Endpoint::filesOf(const json& j, size_t most) {
  auto it = j.find("files");
  if (it == j.end() || !it->is_array()) {
    ReplyError(c.res, 400, "invalid_request", "chybí seznam \"files\"");
    return std::nullopt;
  }
  if (it->size() > most) {
    ReplyError(c.res, 400, "too_many_files", "v dávce je nejvýš " + std::to_string(most) + " souborů");
    return std::nullopt;
  }
  return *it;
}

void Endpoint::methodNotAllowed(const char* allow) {
  ReplyError(c.res, 405, "method_not_allowed", "metoda není povolena");
  c.res.set_header("Allow", allow);
}

// ---- helpers ----

std::string Str(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

std::optional<int64_t> Integer(const json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  // 5.0 and "5" are refused. Negative integers pass, so a caller that needs a range must check it.
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

std::string Lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

bool IsSHA256(const std::string& s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

std::optional<int64_t> ParseInt64(const std::string& s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Comparing `p` with the end refuses trailing characters such as "12x", `ec` reports overflow,
  // and the sign test refuses "-5".
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

std::string Bearer(const httplib::Request& req) {
  std::string h = req.get_header_value("Authorization");
  // The scheme is compared without regard to case, but the token keeps its own: "BEARER aBc" gives
  // "aBc".
  if (h.size() > 7 && Lower(h.substr(0, 7)) == "bearer ") return h.substr(7);
  return "";
}

}  // namespace kms::devserver
