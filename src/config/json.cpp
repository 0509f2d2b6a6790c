// JSON form of Config, Instance and UploadDest.
#include "config/config.h"

namespace kms::config {
namespace {

// The typed reader for the field's type; like them, a JSON null leaves the
// field as it is, as an absent key does.
template <class T>
Status get(const Json& j, const char* key, T& out) {
  if constexpr (std::is_same_v<T, std::string>)
    return GetString(j, key, out);
  else if constexpr (std::is_same_v<T, bool>)
    return GetBool(j, key, out);
  else if constexpr (std::is_same_v<T, double>)
    return GetDouble(j, key, out);
  else
    return GetInt(j, key, out);
}

Status requireObject(const Json& j, std::string_view what) {
  if (!j.is_object()) return Fail(Errorf("{} musí být objekt JSON, ne {}", what, j.type_name()));
  return OK();
}

}  // namespace

Json ToJson(const UploadSchedule& s) {
  Json j = Json::object();
  j["day_start"] = s.DayStart;
  j["day_end"] = s.DayEnd;
  j["day_kbps"] = s.DayKBps;
  j["night_kbps"] = s.NightKBps;
  return j;
}

Status FromJson(const Json& j, UploadSchedule& s) {
  if (j.is_null()) return OK();
  TRY(requireObject(j, "upload_schedule"));
  TRY(get(j, "day_start", s.DayStart));
  TRY(get(j, "day_end", s.DayEnd));
  TRY(get(j, "day_kbps", s.DayKBps));
  TRY(get(j, "night_kbps", s.NightKBps));
  return OK();
}

Json ToJson(const UploadDest& d) {
  Json j = Json::object();
  j["project_id"] = d.ProjectID;
  PutOmit(j, "collection_id", d.CollectionID);
  j["label"] = d.Label;
  PutOmit(j, "supplier", d.Supplier);
  PutOmit(j, "grant_id", d.GrantID);
  return j;
}

Json ToJson(const Instance& in) {
  Json j = Json::object();
  j["id"] = in.ID;
  j["name"] = in.Name;
  j["url"] = in.URL;
  PutOmit(j, "preset", in.Preset);
  PutOmit(j, "user", in.User);
  PutOmit(j, "tenant", in.Tenant);
  PutOmit(j, "tenant_name", in.TenantName);
  PutOmit(j, "project", in.Project);
  PutOmit(j, "project_title", in.ProjectTitle);
  PutOmit(j, "sso_issuer", in.SSOIssuer);
  PutOmit(j, "sso_client_id", in.SSOClientID);
  PutOmit(j, "sso_user", in.SSOUser);
  if (in.UploadDest) j["upload_dest"] = ToJson(*in.UploadDest);
  return j;
}

Json ToJson(const Config& c) {
  Json j = Json::object();
  j["server_url"] = c.ServerURL;
  j["parallel"] = c.Parallel;
  j["gap_threshold_gb"] = JsonNumber(c.GapThresholdGB);
  j["chunk_mib"] = c.ChunkMiB;
  PutOmit(j, "queue_mode", c.QueueMode);
  PutOmit(j, "hash_parallel", c.HashParallel);
  PutOmit(j, "order", c.Order);
  PutOmit(j, "user", c.User);
  if (!c.Instances.empty()) {
    Json list = Json::array();
    for (const auto& in : c.Instances) list.push_back(ToJson(in));
    j["instances"] = std::move(list);
  }
  PutOmit(j, "active", c.Active);
  PutOmit(j, "download_dir", c.DownloadDir);
  PutOmit(j, "no_thumbnails", c.NoThumbnails);
  PutOmit(j, "upload_limit_kbps", c.UploadLimitKBps);
  if (c.UploadSchedule) j["upload_schedule"] = ToJson(*c.UploadSchedule);
  return j;
}

Status FromJson(const Json& j, UploadDest& d) {
  if (j.is_null()) return OK();
  TRY(requireObject(j, "upload_dest"));
  TRY(get(j, "project_id", d.ProjectID));
  TRY(get(j, "collection_id", d.CollectionID));
  TRY(get(j, "label", d.Label));
  TRY(get(j, "supplier", d.Supplier));
  TRY(get(j, "grant_id", d.GrantID));
  return OK();
}

Status FromJson(const Json& j, Instance& in) {
  if (j.is_null()) return OK();
  TRY(requireObject(j, "instance"));
  TRY(get(j, "id", in.ID));
  TRY(get(j, "name", in.Name));
  TRY(get(j, "url", in.URL));
  TRY(get(j, "preset", in.Preset));
  TRY(get(j, "user", in.User));
  TRY(get(j, "tenant", in.Tenant));
  TRY(get(j, "tenant_name", in.TenantName));
  TRY(get(j, "project", in.Project));
  TRY(get(j, "project_title", in.ProjectTitle));
  TRY(get(j, "sso_issuer", in.SSOIssuer));
  TRY(get(j, "sso_client_id", in.SSOClientID));
  TRY(get(j, "sso_user", in.SSOUser));
  if (auto it = j.find("upload_dest"); it != j.end()) {
    if (it->is_null()) {
      in.UploadDest.reset();
    } else {
      UploadDest d = in.UploadDest.value_or(UploadDest{});
      TRY(FromJson(*it, d));
      in.UploadDest = std::move(d);
    }
  }
  return OK();
}

Status FromJson(const Json& j, Config& c) {
  if (j.is_null()) return OK();
  TRY(requireObject(j, "konfigurace"));
  TRY(get(j, "server_url", c.ServerURL));
  TRY(get(j, "parallel", c.Parallel));
  TRY(get(j, "gap_threshold_gb", c.GapThresholdGB));
  TRY(get(j, "chunk_mib", c.ChunkMiB));
  TRY(get(j, "queue_mode", c.QueueMode));
  TRY(get(j, "hash_parallel", c.HashParallel));
  TRY(get(j, "order", c.Order));
  TRY(get(j, "user", c.User));
  if (auto it = j.find("instances"); it != j.end()) {
    if (it->is_null()) {
      c.Instances.clear();
    } else {
      if (!it->is_array()) return Fail(Errorf("instances musí být seznam, ne {}", it->type_name()));
      // The stored list replaces the presets of the defaults; each entry is
      // read from scratch so that no field of a default leaks into it.
      std::vector<Instance> list;
      list.reserve(it->size());
      for (const auto& e : *it) {
        Instance in;
        TRY(FromJson(e, in));
        list.push_back(std::move(in));
      }
      c.Instances = std::move(list);
    }
  }
  TRY(get(j, "active", c.Active));
  TRY(get(j, "download_dir", c.DownloadDir));
  TRY(get(j, "no_thumbnails", c.NoThumbnails));
  TRY(get(j, "upload_limit_kbps", c.UploadLimitKBps));
  if (auto it = j.find("upload_schedule"); it != j.end()) {
    if (it->is_null()) {
      c.UploadSchedule.reset();
    } else {
      config::UploadSchedule s;
      TRY(FromJson(*it, s));
      c.UploadSchedule = std::move(s);
    }
  }
  return OK();
}

}  // namespace kms::config
