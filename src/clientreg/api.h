// The client registry's protocol: the records a client sends and receives,
// the two calls (register a client session, ping it) and the classification
// of their failures.
//
// The registry lives on the service's own server under
// "/api/v1/client-sessions". An API value is one endpoint with its bearer
// credential; it keeps no state, so any thread may call it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "net/http.h"

namespace kms::clientreg {

// ---- the registration body (the device report) ----

// The application. JSON: key, version, build, built_at, name, details
// (the last four left out when empty).
struct App {
  std::string Key;
  std::string Version;
  std::string Build;  // the build's source revision
  Time BuiltAt;       // zero: not sent
  std::string Name;
  std::map<std::string, std::string> Details;
};

// The operating system. JSON: family, version, name and details (the last
// two left out when empty).
struct OS {
  std::string Family;   // "linux", "windows"; "other" when unknown
  std::string Version;  // "unknown" when not found
  std::string Name;     // the marketing name
  std::map<std::string, std::string> Details;
};

// The computer. JSON: device_uuid (null when empty), machine_fp, install_id,
// kind, hostname, vendor, model, serial_no (always null: no serial number is
// ever sent), hardware ("cpus", "memory_bytes" when known).
struct Device {
  std::string DeviceUUID;  // given by this server earlier
  std::string MachineFP;   // keyed hash of the machine identifier, never the identifier itself
  std::string InstallID;
  std::string Kind = "workstation";
  std::string Hostname;
  std::string Vendor;
  std::string Model;
  int64_t CPUs = 0;
  int64_t MemoryBytes = 0;  // 0: unknown
};

// Local addresses: at most 8 private addresses, sorted as text.
struct Network {
  std::vector<std::string> LocalIPs;
};

struct Report {
  int ReportVersion = 1;
  clientreg::App App;
  clientreg::OS OS;
  clientreg::Device Device;
  std::optional<clientreg::Network> Network;  // present when local addresses were found
  Json Metrics = Json::object();              // "free_disk_bytes", "disk_bytes" when known
};
Json ToJson(const Report& r);

// ---- answers and the ping ----

// The registration answer. JSON: session_uuid, instance_uuid, device_uuid,
// ip_seen, ping_every_s.
struct Session {
  std::string SessionUUID;
  std::string InstanceUUID;
  std::string DeviceUUID;
  std::string IPSeen;     // the client's address as the server saw it
  int64_t PingEvery = 0;  // seconds; 0: the server asks for no interval
};
Json ToJson(const Session& s);
kms::Status FromJson(const Json& j, Session& out);

// One ping. JSON: report_version, sent_at (UTC), uptime_s, state (left out
// when null), metrics.
struct Ping {
  int ReportVersion = 1;
  Time SentAt;
  int64_t UptimeS = 0;
  Json State;  // null: left out
  Json Metrics = Json::object();
};
Json ToJson(const Ping& p);

// ---- errors ----

// A non-2xx answer of the registry, carried as the payload of its Error.
struct HTTPError {
  int Status = 0;
  std::string Code;     // the answer's "error" member
  std::string Message;  // its "message" member
  // "registr klientů: HTTP %d %s %s" with a code, else "registr klientů: HTTP %d".
  std::string Error() const;
};
kms::Error MakeHTTPError(HTTPError e);

// The server has forgotten the session: register again.
extern const kms::Error errSessionUnknown;
// The server keeps no registry: leave it alone for a while.
extern const kms::Error errUnsupported;

// Turns an HTTP error of the registry into one of the two sentinels where it
// means one ("%w (%v)": the sentinel's text and the HTTP error's text in
// parentheses); the HTTPError payload stays reachable. Other errors pass
// unchanged.
kms::Error classify(const kms::Error& err, bool ping);

// ---- the calls ----

// One registry endpoint with its credential.
struct API {
  std::string Server;               // base URL of the service
  std::string Token;                // bearer credential; none when empty
  std::string UserAgent;            // none when empty
  std::optional<net::Client> HTTP;  // none: the platform's default client

  // Registers a client session with the device report.
  Result<Session> Register(const Context& ctx, const Report& report) const;
  // Pings the session; the interval the server asks for in seconds (0: none).
  Result<int64_t> Ping(const Context& ctx, const std::string& sessionUUID, const clientreg::Ping& ping) const;

  // POSTs `body` as JSON to the server URL + `path`; decodes a non-empty
  // 2xx answer with `decode` when given. At most 65536 answer bytes are read.
  kms::Status post(const Context& ctx, const std::string& path, const Json& body,
                   const std::function<kms::Status(const Json&)>& decode) const;
};

// The longest answer body read.
inline constexpr int64_t kMaxAnswerBytes = 65536;

}  // namespace kms::clientreg
