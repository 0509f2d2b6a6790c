// The registry calls (post, Register, Ping), their error texts and the
// classification of failures, and the JSON forms of the protocol's records.
#include "clientreg/api.h"

#include <algorithm>

#include "base/strings.h"

namespace kms::clientreg {

// Callers recognise this value with Is, because classify attaches it as the cause of the error it
// builds. It is not returned bare.
const kms::Error errSessionUnknown = kms::Error::Sentinel("server ohlášení klienta nezná — nová registrace");
const kms::Error errUnsupported = kms::Error::Sentinel("server zatím neeviduje klienty (registrace a ping)");

namespace {

// An empty map gives {} rather than null, though ToJson(Report) tests for emptiness first and then
// leaves "details" out.
Json stringMap(const std::map<std::string, std::string>& m) {
  Json j = Json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

// An answer must be a JSON object (null counts as an empty one); a member of
// the wrong type is a decoding error too.
kms::Status requireObject(const Json& j) {
  if (j.is_null() || j.is_object()) return OK();
  return Fail(Error("odpověď není objekt JSON"));
}

}  // namespace

// ---- JSON forms ----

Json ToJson(const Report& r) {
  Json j = Json::object();
  j["report_version"] = r.ReportVersion;

  Json app = Json::object();
  app["key"] = r.App.Key;
  app["version"] = r.App.Version;
  PutOmit(app, "build", r.App.Build);
  PutOmit(app, "built_at", r.App.BuiltAt);
  PutOmit(app, "name", r.App.Name);
  if (!r.App.Details.empty()) app["details"] = stringMap(r.App.Details);
  j["app"] = std::move(app);

  Json os = Json::object();
  os["family"] = r.OS.Family;
  os["version"] = r.OS.Version;
  PutOmit(os, "name", r.OS.Name);
  if (!r.OS.Details.empty()) os["details"] = stringMap(r.OS.Details);
  j["os"] = std::move(os);

  const Device& d = r.Device;
  Json dev = Json::object();
  // The key is present even without a UUID, so a computer this server has not named yet sends an
  // explicit null.
  dev["device_uuid"] = d.DeviceUUID.empty() ? Json(nullptr) : Json(d.DeviceUUID);
  PutOmit(dev, "machine_fp", d.MachineFP);
  dev["install_id"] = d.InstallID;
  dev["kind"] = d.Kind;
  PutOmit(dev, "hostname", d.Hostname);
  PutOmit(dev, "vendor", d.Vendor);
  PutOmit(dev, "model", d.Model);
  dev["serial_no"] = nullptr;
  Json hw = Json::object();
  PutOmit(hw, "cpus", d.CPUs);
  PutOmit(hw, "memory_bytes", d.MemoryBytes);
  // With neither processors nor memory known, "hardware" is left out entirely instead of being
  // sent as {}.
  if (!hw.empty()) dev["hardware"] = std::move(hw);
  j["device"] = std::move(dev);

  // Presence of the optional decides whether "network" appears; a present Network with no
  // addresses is sent as {}.
  if (r.Network) {
    Json net = Json::object();
    if (!r.Network->LocalIPs.empty()) net["local_ips"] = r.Network->LocalIPs;
    j["network"] = std::move(net);
  }
  PutOmit(j, "metrics", r.Metrics);
  return j;
}

Json ToJson(const Session& s) {
  Json j = Json::object();
  j["session_uuid"] = s.SessionUUID;
  j["instance_uuid"] = s.InstanceUUID;
  j["device_uuid"] = s.DeviceUUID;
  PutOmit(j, "ip_seen", s.IPSeen);
  PutOmit(j, "ping_every_s", s.PingEvery);
  return j;
}

// Decodes into a local Session and moves it to `out` at the end, so a member of the wrong type
// leaves `out` untouched. A null answer succeeds with an empty Session, which Register then
// rejects for its missing session_uuid.
kms::Status FromJson(const Json& j, Session& out) {
  TRY(requireObject(j));
  Session s;
  if (j.is_object()) {
    TRY(GetString(j, "session_uuid", s.SessionUUID));
    TRY(GetString(j, "instance_uuid", s.InstanceUUID));
    TRY(GetString(j, "device_uuid", s.DeviceUUID));
    TRY(GetString(j, "ip_seen", s.IPSeen));
    TRY(GetInt(j, "ping_every_s", s.PingEvery));
  }
  out = std::move(s);
  return OK();
}

Json ToJson(const Ping& p) {
  Json j = Json::object();
  j["report_version"] = p.ReportVersion;
  j["sent_at"] = p.SentAt.UTC().Format();
  j["uptime_s"] = p.UptimeS;
  if (!p.State.is_null()) j["state"] = p.State;
  j["metrics"] = p.Metrics;
  return j;
}

// ---- errors ----

std::string HTTPError::Error() const {
  if (!Code.empty()) return fmt::format("registr klientů: HTTP {} {} {}", Status, Code, Message);
  return fmt::format("registr klientů: HTTP {}", Status);
}

kms::Error MakeHTTPError(HTTPError e) {
  // The text has to be built before `e` is moved into the payload on the next line.
  std::string text = e.Error();
  return kms::Error::WithPayload(std::move(text), std::move(e));
}

// Only errors that carry an HTTPError are candidates; transport and decoding failures from post
// have none and come back as they are. `ping` matters for status 410 alone: on a ping it means the
// session is gone, on a registration it passes unchanged.
kms::Error classify(const kms::Error& err, bool ping) {
  const HTTPError* h = err.As<HTTPError>();
  if (!h) return err;
  const kms::Error* sentinel = nullptr;
  // This test comes first so that a 404 with the code "client_session_unknown" means a lost
  // session. The branch below takes 404 or 405 only with no code or "not_found", so a plain 404
  // with an HTML body, whose Code stays empty, means there is no registry.
  if (h->Code == "client_session_unknown" || (ping && h->Status == 410)) {
    sentinel = &errSessionUnknown;
  } else if ((h->Status == 404 || h->Status == 405) && (h->Code.empty() || h->Code == "not_found")) {
    sentinel = &errUnsupported;
  }
  if (!sentinel) return err;
  // The sentinel is the cause (Is finds it); the HTTP error stays readable
  // through As<HTTPError> as the payload.
  return kms::Error::WithPayload(fmt::format("{} ({})", sentinel->Text(), err.Text()), *h, *sentinel);
}

// ---- the calls ----

kms::Status API::post(const Context& ctx, const std::string& path, const Json& body,
                      const std::function<kms::Status(const Json&)>& decode) const {
  std::string payload = DumpCompact(body);
  // Trailing slashes are cut because `path` starts with one: "srv//" and "/api" give "srv/api".
  std::string base = Server;
  while (!base.empty() && base.back() == '/') base.pop_back();

  net::Request req = TRY(net::NewRequest(ctx, "POST", base + path));
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Accept", "application/json");
  if (!Token.empty()) req.header.Set("Authorization", "Bearer " + Token);
  if (!UserAgent.empty()) req.header.Set("User-Agent", UserAgent);
  req.SetBody(std::move(payload));

  // Works on a copy of the configured client, so setting drop_auth below does not change HTTP and
  // the const method shares no state between threads.
  net::Client client;
  if (HTTP) client = *HTTP;
  // The bearer credential never follows a redirect to another host.
  client.redirect.drop_auth = true;
  // A failure here returns at once without an HTTPError, so classify cannot mistake a network
  // error for a registry answer.
  net::Response resp = TRY(client.Do(std::move(req)));
  // The body is read and closed before the status is looked at, so the success and error paths
  // both release it.
  std::string data = net::ReadUpTo(*resp.body, kMaxAnswerBytes);
  resp.body->Close();

  if (resp.status < 200 || resp.status > 299) {
    HTTPError e;
    e.Status = resp.status;
    // A body that is not a JSON object is no failure here; Code and Message stay empty and
    // HTTPError::Error() then prints the status alone.
    if (auto parsed = ParseJson(data); parsed && parsed->is_object()) {
      // Decoding errors of the error body are ignored: the status says enough.
      (void)GetString(*parsed, "error", e.Code);
      (void)GetString(*parsed, "message", e.Message);
    }
    return Fail(MakeHTTPError(std::move(e)));
  }
  // A blank 2xx answer succeeds without calling `decode`, so the caller's output keeps its initial
  // value: an empty Session in Register, interval 0 in Ping.
  if (!decode || TrimSpace(data).empty()) return OK();
  // The lambda gathers parse and decode failures into one status, so both get the same prefix
  // below.
  auto decoded = [&]() -> kms::Status {
    Json j = TRY(ParseJson(data));
    return decode(j);
  }();
  if (!decoded) return Fail(Errorf("registr klientů: odpověď nejde přečíst: {}", decoded.error()));
  return OK();
}

// The lambda fills `s` by reference while post runs, and `s` is read only after post has
// succeeded.
Result<Session> API::Register(const Context& ctx, const Report& report) const {
  Session s;
  auto st = post(ctx, "/api/v1/client-sessions", ToJson(report), [&](const Json& j) { return FromJson(j, s); });
  if (!st) return Fail(classify(st.error(), false));
  // Catches a blank answer, null, {} and an empty member alike; without an ID there would be
  // nothing to ping.
  if (s.SessionUUID.empty()) return Fail(Error("registr klientů: server nevrátil session_uuid"));
  return s;
}

Result<int64_t> API::Ping(const Context& ctx, const std::string& sessionUUID, const clientreg::Ping& ping) const {
  int64_t every = 0;
  // Escaping keeps the ID a single path segment, whatever characters the server put in it.
  auto st = post(ctx, "/api/v1/client-sessions/" + net::PathEscape(sessionUUID) + "/ping", ToJson(ping),
                 [&](const Json& j) -> kms::Status {
                   TRY(requireObject(j));
                   if (j.is_object()) TRY(GetInt(j, "ping_every_s", every));
                   return OK();
                 });
  if (!st) return Fail(classify(st.error(), true));
  return every;
}

}  // namespace kms::clientreg
