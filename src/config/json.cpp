// JSON form of Config, Instance and UploadDest.
#include "config/config.h"

namespace kms::config {
namespace {

// The typed reader for the field's type; like them, a JSON null leaves the
// field as it is, as an absent key does.
template <class T>
Status get(const Json& j, const char* key, T& out) {
  // The branch is picked at compile time, so `out` only has to suit the reader for its own type. A
  // type other than string, bool or double ends up at GetInt; a new field of some other type needs
  // its own branch here.
  if constexpr (std::is_same_v<T, std::string>)
    return GetString(j, key, out);
  else if constexpr (std::is_same_v<T, bool>)
    return GetBool(j, key, out);
  else if constexpr (std::is_same_v<T, double>)
    return GetDouble(j, key, out);
  else
    return GetInt(j, key, out);
}

// An optional setting: absent or null leaves it unset.
template <class T>
Status getOptional(const Json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return OK();
  // The value is read into a local and stored only after the reader succeeds, so a value of the
  // wrong type leaves `out` as it was. A stored false still makes the optional set, which keeps it
  // apart from no choice at all.
  T v{};
  TRY(get(j, key, v));
  out = v;
  return OK();
}

// Keeps the key lookups that follow away from arrays and plain values. `what` names the section in
// the error, next to the JSON type that was found.
Status requireObject(const Json& j, std::string_view what) {
  if (!j.is_object()) return Fail(Errorf("{} musí být objekt JSON, ne {}", what, j.type_name()));
  return OK();
}

}  // namespace

// All four keys are written, zeros included, because Config writes the object only when a schedule
// is set.
Json ToJson(const UploadSchedule& s) {
  Json j = Json::object();
  j["day_start"] = s.DayStart;
  j["day_end"] = s.DayEnd;
  j["day_kbps"] = s.DayKBps;
  j["night_kbps"] = s.NightKBps;
  return j;
}

// Reads over what `s` already holds: a missing key keeps its field, and a null leaves the whole
// schedule alone.
Status FromJson(const Json& j, UploadSchedule& s) {
  if (j.is_null()) return OK();
  TRY(requireObject(j, "upload_schedule"));
  TRY(get(j, "day_start", s.DayStart));
  TRY(get(j, "day_end", s.DayEnd));
  TRY(get(j, "day_kbps", s.DayKBps));
  TRY(get(j, "night_kbps", s.NightKBps));
  return OK();
}

// The project and label are written even when empty; the other keys go through PutOmit, and the
// reader accepts their absence.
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
  // An unset destination and an empty folder list write no key. Read back into a fresh Instance,
  // the missing keys leave both members unset and empty again.
  if (in.UploadDest) j["upload_dest"] = ToJson(*in.UploadDest);
  if (!in.WatchFolders.empty()) {
    Json list = Json::array();
    for (const auto& w : in.WatchFolders) list.push_back(ToJson(w));
    j["watch_folders"] = std::move(list);
  }
  return j;
}

Json ToJson(const WatchFolder& w) {
  Json j = Json::object();
  j["path"] = w.Path;
  if (w.UploadDest) j["upload_dest"] = ToJson(*w.UploadDest);
  PutOmit(j, "auto_start", w.AutoStart);
  return j;
}

// A null entry succeeds and leaves Path empty; the Instance reader then drops that folder.
Status FromJson(const Json& j, WatchFolder& w) {
  if (j.is_null()) return OK();
  TRY(requireObject(j, "watch_folders"));
  TRY(get(j, "path", w.Path));
  if (auto it = j.find("upload_dest"); it != j.end() && !it->is_null()) {
    // The destination is built from a new UploadDest and assigned only after it has been read, so
    // a failure does not leave a half-filled one in the folder. A null counts as absent here and
    // keeps the present destination.
    UploadDest d;
    TRY(FromJson(*it, d));
    w.UploadDest = std::move(d);
  }
  TRY(get(j, "auto_start", w.AutoStart));
  return OK();
}

// An empty instance list writes no key, and reading such a file keeps the instances the target
// Config already has, which in Load are those of the defaults.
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
  PutOmit(j, "no_keep_awake", c.NoKeepAwake);
  // This tests whether the optional is set, not its value, so an explicit false is written and
  // survives the next load. An unset one writes nothing.
  if (c.KeepAwakeBattery) j["keep_awake_battery"] = *c.KeepAwakeBattery;
  if (c.MeteredUploads) j["metered_uploads"] = *c.MeteredUploads;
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

// Reads over the given instance: plain fields keep their value on a missing or null key, while
// null for upload_dest or watch_folders clears the member. After an error the fields read so far
// stay changed.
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
      // Starting from the present destination makes this a merge: an object holding only "label"
      // changes the label and keeps the project. With no destination yet, it starts from an empty
      // one.
      UploadDest d = in.UploadDest.value_or(UploadDest{});
      TRY(FromJson(*it, d));
      in.UploadDest = std::move(d);
    }
  }
  if (auto it = j.find("watch_folders"); it != j.end()) {
    if (it->is_null()) {
      in.WatchFolders.clear();
    } else {
      if (!it->is_array()) return Fail(Errorf("watch_folders musí být seznam, ne {}", it->type_name()));
      // The list is built aside and moved in at the end, so one bad entry fails the read without
      // touching the folders already in the instance.
      std::vector<WatchFolder> list;
      for (const auto& e : *it) {
        WatchFolder w;
        TRY(FromJson(e, w));
        // An entry without a path is skipped without an error; the remaining entries keep their
        // order.
        if (!w.Path.empty()) list.push_back(std::move(w));
      }
      in.WatchFolders = std::move(list);
    }
  }
  return OK();
}

// Fields are assigned as they are read, so an error in a late key leaves the earlier ones changed;
// a caller that needs all or nothing decodes into a copy, as Load does. A document that is just
// null succeeds and changes nothing.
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
  // A missing key keeps the current list, null empties it, and an array replaces it, even an empty
  // array.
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
  TRY(get(j, "no_keep_awake", c.NoKeepAwake));
  TRY(getOptional(j, "keep_awake_battery", c.KeepAwakeBattery));
  TRY(getOptional(j, "metered_uploads", c.MeteredUploads));
  TRY(get(j, "upload_limit_kbps", c.UploadLimitKBps));
  if (auto it = j.find("upload_schedule"); it != j.end()) {
    if (it->is_null()) {
      c.UploadSchedule.reset();
    } else {
      // The schedule starts from a new object, not from the one in `c`, so a key missing here
      // takes the type's initial value. This differs from an instance's upload_dest, which is
      // merged.
      config::UploadSchedule s;
      TRY(FromJson(*it, s));
      c.UploadSchedule = std::move(s);
    }
  }
  return OK();
}

}  // namespace kms::config
