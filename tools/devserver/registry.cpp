// The client registry of the stand-in server: client sessions registered with
// a device report, their pings, switches that make it answer as a server
// without registry or one that forgot or ended the sessions, and a record of
// everything received for tests.
//
// A registration checks what a registry insists on: report version 1, an
// application key, an installation ID that is a UUID, no serial number and
// a machine fingerprint that is a keyed hash (64 hex digits), never a raw
// identifier. All state lives in Registry under Server::Impl::mu.
#include <algorithm>

#include "devserver/routes.h"

namespace kms::devserver {

using nlohmann::json;

struct Registry {
  struct Session {
    std::string token;
    std::string device;
    bool expired = false;
  };
  RegistrySwitches sw;
  std::string instance;                        // this server's instance UUID
  std::map<std::string, Session> sessions;     // by session UUID
  std::map<std::string, std::string> devices;  // install id -> device UUID
  std::vector<RegistryReport> reports;
  std::vector<RegistryPing> pings;
  std::map<std::string, std::string> headers;  // "METHOD /path" -> last X-Client-Session
};

namespace {

constexpr const char* kSessionHeader = "X-Client-Session";
constexpr size_t kMaxRecords = 10000;

std::string uuid() {
  std::string h = RandomHex(16);
  h[12] = '4';
  h[16] = "89ab"[h[16] % 4];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

bool isUUID(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); i++) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

bool isHex64(const std::string& s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

Registry& registryLocked(Server::Impl& m) {
  if (!m.registry) {
    m.registry = std::make_shared<Registry>();
    m.registry->instance = uuid();
  }
  return *m.registry;
}

template <class T>
void keep(std::vector<T>& list, T item) {
  if (list.size() >= kMaxRecords) list.erase(list.begin());
  list.push_back(std::move(item));
}

// Why a report is refused, or "" when it is acceptable.
std::string reportProblem(const json& r) {
  if (Integer(r, "report_version").value_or(0) != 1) return "report_version musí být 1";
  const json app = r.value("app", json::object());
  if (!app.is_object() || Str(app, "key").empty()) return "chybí app.key";
  const json dev = r.value("device", json::object());
  if (!dev.is_object()) return "chybí device";
  if (!isUUID(Str(dev, "install_id"))) return "device.install_id není UUID";
  if (dev.contains("serial_no") && !dev["serial_no"].is_null()) return "sériové číslo se neposílá";
  if (dev.contains("machine_fp") && !isHex64(Str(dev, "machine_fp"))) return "machine_fp není otisk";
  return "";
}

struct Registration : Endpoint {
  bool unsupported() {
    std::lock_guard lk(m.mu);
    if (!registryLocked(m).sw.unsupported) return false;
    ReplyError(c.res, 404, "not_found", "neznámá adresa API");
    return true;
  }

  void add(json& answer) {
    std::lock_guard lk(m.mu);
    if (int64_t every = registryLocked(m).sw.ping_every; every > 0) answer["ping_every_s"] = every;
  }

  void create() {
    if (unsupported()) return;
    auto a = auth();
    if (!a) return;
    auto b = body();
    if (!b) return;
    if (std::string why = reportProblem(*b); !why.empty()) return ReplyError(c.res, 400, "invalid_report", why);

    const json& dev = (*b)["device"];
    const std::string install = Str(dev, "install_id");
    const std::string given = Str(dev, "device_uuid");
    json answer;
    {
      std::lock_guard lk(m.mu);
      Registry& reg = registryLocked(m);
      std::string& device = reg.devices[install];
      // A device UUID this server gave the installation earlier is kept.
      if (device.empty()) device = isUUID(given) ? given : uuid();
      const std::string sid = uuid();
      reg.sessions[sid] = Registry::Session{.token = a->first, .device = device, .expired = false};
      keep(reg.reports,
           RegistryReport{
               .token = a->first, .body = *b, .session_uuid = sid, .device_uuid = device, .ip = c.req.remote_addr});
      answer = {{"session_uuid", sid},
                {"instance_uuid", reg.instance},
                {"device_uuid", device},
                {"ip_seen", c.req.remote_addr}};
    }
    add(answer);
    ReplyJSON(c.res, 201, answer);
  }

  void ping() {
    if (unsupported()) return;
    auto a = auth();
    if (!a) return;
    auto b = body();
    if (!b) return;
    const std::string sid = param("id");
    int status = 200;
    {
      std::lock_guard lk(m.mu);
      Registry& reg = registryLocked(m);
      auto it = reg.sessions.find(sid);
      // A session answers only the token that registered it.
      if (it == reg.sessions.end() || it->second.token != a->first) {
        status = 404;
      } else if (it->second.expired) {
        status = 410;
      }
      keep(reg.pings, RegistryPing{.session_uuid = sid, .body = *b, .status = status});
    }
    if (status == 404) return ReplyError(c.res, 404, "client_session_unknown", "relace klienta neexistuje");
    if (status == 410) return ReplyError(c.res, 410, "client_session_expired", "relace klienta skončila");
    json answer = json::object();
    add(answer);
    ReplyJSON(c.res, 200, answer);
  }
};

}  // namespace

void AddRegistryRoutes(Router& r) {
  r.Add("POST", "/api/v1/client-sessions", [](Endpoint& e) { Registration{e}.create(); });
  r.Add("POST", "/api/v1/client-sessions/{id}/ping", [](Endpoint& e) { Registration{e}.ping(); });
}

void Server::Impl::NoteClientSession(const httplib::Request& req) {
  if (!req.has_header(kSessionHeader) || req.path.starts_with("/api/v1/client-sessions")) return;
  std::lock_guard lk(mu);
  registryLocked(*this).headers[req.method + " " + req.path] = req.get_header_value(kSessionHeader);
}

void Server::SetRegistry(RegistrySwitches s) {
  std::lock_guard lk(impl_->mu);
  registryLocked(*impl_).sw = s;
}

std::vector<RegistryReport> Server::RegistryReports() const {
  std::lock_guard lk(impl_->mu);
  return registryLocked(*impl_).reports;
}

std::vector<RegistryPing> Server::RegistryPings() const {
  std::lock_guard lk(impl_->mu);
  return registryLocked(*impl_).pings;
}

void Server::DropClientSessions() {
  std::lock_guard lk(impl_->mu);
  registryLocked(*impl_).sessions.clear();
}

void Server::ExpireClientSessions() {
  std::lock_guard lk(impl_->mu);
  for (auto& [id, s] : registryLocked(*impl_).sessions) s.expired = true;
}

std::map<std::string, std::string> Server::ClientSessionHeaders() const {
  std::lock_guard lk(impl_->mu);
  return registryLocked(*impl_).headers;
}

}  // namespace kms::devserver
