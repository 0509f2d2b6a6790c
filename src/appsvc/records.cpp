// The JSON forms of the service's records.
#include "appsvc/service.h"

namespace kms::appsvc {

// Turns the service's plain records into JSON objects, and reads the settings and the upload
// destination back from JSON. Writers put mandatory keys in directly and pass optional ones
// through PutOmit, so an empty value leaves no key. Readers write into a record the caller
// supplies and stop at the first key that fails.
Json ToJson(const View& v) {
  Json j = v.Snapshot;  // items, totals
  PutOmit(j, "last_error", v.LastError);
  PutOmit(j, "pause_reason", v.PauseReason);
  PutOmit(j, "power", v.Power);
  return j;
}

Json ToJson(const Delta& d) {
  Json j = Json::object();
  j["totals"] = d.Totals;
  // Starting from an explicit array keeps "items" a list when nothing changed: an empty delta
  // gives [] rather than null.
  Json items = Json::array();
  for (const auto& it : d.Items) items.push_back(it);
  j["items"] = std::move(items);
  j["full"] = d.Full;
  // An ETA map of {"a": 90} becomes "eta": {"a": 90}; an empty map adds no key at all.
  if (!d.ETA.empty()) {
    Json eta = Json::object();
    for (const auto& [id, s] : d.ETA) eta[id] = s;
    j["eta"] = std::move(eta);
  }
  PutOmit(j, "last_error", d.LastError);
  PutOmit(j, "pause_reason", d.PauseReason);
  PutOmit(j, "power", d.Power);
  return j;
}

Json ToJson(const InstanceView& v) {
  Json j = Json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["url"] = v.URL;
  j["preset"] = v.Preset;
  j["connected"] = v.Connected;
  PutOmit(j, "user", v.User);
  PutOmit(j, "tenant_name", v.TenantName);
  PutOmit(j, "project_title", v.ProjectTitle);
  return j;
}

Json ToJson(const Settings& s) {
  Json j = Json::object();
  j["server_url"] = s.ServerURL;
  j["parallel"] = s.Parallel;
  j["gap_threshold_gb"] = JsonNumber(s.GapThresholdGB);
  j["chunk_mib"] = s.ChunkMiB;
  j["queue_mode"] = s.QueueMode;
  j["hash_parallel"] = s.HashParallel;
  j["order"] = s.Order;
  j["logged_in"] = s.LoggedIn;
  j["supplier"] = s.Supplier;
  PutOmit(j, "user", s.User);
  j["dir"] = s.Dir;
  j["version"] = s.Version;
  Json list = Json::array();
  for (const auto& in : s.Instances) list.push_back(ToJson(in));
  j["instances"] = std::move(list);
  j["active"] = s.Active;
  return j;
}

// Fields are assigned one by one, so a failure leaves out half updated: a wrong type in chunk_mib
// comes after server_url, parallel and gap_threshold_gb were already taken. Pass a copy if the old
// values matter.
Status FromJson(const Json& j, Settings& out) {
  if (!j.is_object()) return Fail(Error("nastavení musí být objekt JSON"));
  TRY(GetString(j, "server_url", out.ServerURL));
  TRY(GetInt(j, "parallel", out.Parallel));
  TRY(GetDouble(j, "gap_threshold_gb", out.GapThresholdGB));
  TRY(GetInt(j, "chunk_mib", out.ChunkMiB));
  TRY(GetString(j, "queue_mode", out.QueueMode));
  TRY(GetInt(j, "hash_parallel", out.HashParallel));
  TRY(GetString(j, "order", out.Order));
  TRY(GetBool(j, "logged_in", out.LoggedIn));
  TRY(GetBool(j, "supplier", out.Supplier));
  TRY(GetString(j, "user", out.User));
  TRY(GetString(j, "dir", out.Dir));
  TRY(GetString(j, "version", out.Version));
  TRY(GetString(j, "active", out.Active));
  // The instance list is read-only for the page: SaveSettings never takes it.
  return OK();
}

Json ToJson(const Ping& p) {
  Json j = Json::object();
  j["ok"] = p.OK;
  j["latency_ms"] = p.LatencyMS;
  PutOmit(j, "version", p.Version);
  PutOmit(j, "rev", p.Rev);
  PutOmit(j, "error", p.Error);
  j["at"] = TimeJson(p.At);
  return j;
}

// Since every key is optional, a destination with nothing set becomes {}.
Json ToJson(const DestView& d) {
  Json j = Json::object();
  PutOmit(j, "project_id", d.ProjectID);
  PutOmit(j, "collection_id", d.CollectionID);
  PutOmit(j, "label", d.Label);
  PutOmit(j, "supplier", d.Supplier);
  PutOmit(j, "grant_id", d.GrantID);
  return j;
}

// An absent key keeps the field, so reading {} into a filled record clears nothing; start from a
// default DestView to replace the whole destination.
Status FromJson(const Json& j, DestView& out) {
  if (!j.is_object()) return Fail(Error("cíl nahrávání musí být objekt JSON"));
  TRY(GetString(j, "project_id", out.ProjectID));
  TRY(GetString(j, "collection_id", out.CollectionID));
  TRY(GetString(j, "label", out.Label));
  TRY(GetBool(j, "supplier", out.Supplier));
  TRY(GetString(j, "grant_id", out.GrantID));
  return OK();
}

}  // namespace kms::appsvc
