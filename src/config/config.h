// The per-user data directory, the configuration file config.json in it and
// the list of server instances the application can talk to.
//
// The package holds no lock: the caller owns one Config value and serialises
// every use of it. Changes are made on a copy, saved with Save, and only then
// taken over by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "net/ratelimit.h"

namespace kms::config {

// Where new files of an instance are uploaded.
struct UploadDest {
  std::string ProjectID{};     // "project_id", always written
  std::string CollectionID{};  // "collection_id", omitted when empty
  std::string Label{};         // "label", always written
  bool Supplier = false;       // "supplier": uploads go through a supplier grant with the supplier key
  std::string GrantID{};       // "grant_id", omitted when empty

  bool operator==(const UploadDest&) const = default;
};

// A folder whose new and changed files are queued by themselves (see
// src/watch). Keys: "path" (absolute, cleaned), "upload_dest" (where its
// files go; omitted when none: then the instance's destination at the time
// a file is added), "auto_start" (omitted when false: start an upload run
// after adding).
struct WatchFolder {
  std::string Path{};
  std::optional<config::UploadDest> UploadDest{};
  bool AutoStart = false;

  bool operator==(const WatchFolder&) const = default;
};

// The upload limit's schedule: a day limit between two local times ("HH:MM";
// a start after the end spans midnight) and a night limit outside them.
// Limits in kB/s (1 kB = 1024 B), 0: none. JSON keys in this order, all written.
struct UploadSchedule {
  std::string DayStart = "08:00";  // "day_start"
  std::string DayEnd = "18:00";    // "day_end"
  int DayKBps = 0;                 // "day_kbps"
  int NightKBps = 0;               // "night_kbps"

  bool operator==(const UploadSchedule&) const = default;
};

// One server the user can work with. Keys after `url` are omitted when empty.
struct Instance {
  std::string ID{};     // "prod", "dev" or "vlastni-N"
  std::string Name{};   // label shown to the user
  std::string URL{};    // server address in normalised form
  bool Preset = false;  // built in; cannot be removed
  std::string User{};   // user signed in with an access code
  std::string Tenant{};
  std::string TenantName{};
  std::string Project{};
  std::string ProjectTitle{};
  std::string SSOIssuer{};
  std::string SSOClientID{};
  std::string SSOUser{};
  std::optional<config::UploadDest> UploadDest{};
  std::vector<config::WatchFolder> WatchFolders{};  // "watch_folders", omitted when empty

  bool operator==(const Instance&) const = default;
};

// The whole configuration. Fields are in the order their keys are written.
struct Config {
  std::string ServerURL{};                    // address of the active instance (kept equal to its URL)
  int Parallel = 0;                           // files uploaded at once, 1..3
  double GapThresholdGB = 0;                  // gap analysis threshold in decimal gigabytes
  int ChunkMiB = 0;                           // upload chunk in MiB, 5..200
  std::string QueueMode{};                    // "pipeline" or "sequential"
  int HashParallel = 0;                       // files hashed at once, up to 8 (0: default)
  std::string Order{};                        // "ends", "small", "large" or "fifo"
  std::string User{};                         // user of the active instance (kept equal to its User)
  std::vector<config::Instance> Instances{};  // in the order they were added
  std::string Active{};                       // id of the active instance, empty when none
  std::string DownloadDir{};                  // empty: DefaultDownloadDir()
  bool NoThumbnails = false;
  // Transfers and the computer's power and network (see appsvc/power.h).
  bool NoKeepAwake = false;                 // "no_keep_awake": no sleep inhibitor while transferring
  std::optional<int> KeepAwakeBattery{};    // "keep_awake_battery": percent, 0..100 (none: 10)
  std::optional<bool> MeteredUploads{};     // "metered_uploads": transfer over a metered network (none: the front end's default)
  int UploadLimitKBps = 0;                               // kB/s for all uploads together, 0: none
  std::optional<config::UploadSchedule> UploadSchedule;  // replaces UploadLimitKBps when set

  bool operator==(const Config&) const = default;

  // Checks the settings a user can change; the first failure is returned.
  Status Validate() const;

  // gap_threshold_gb × 10^9, fraction dropped.
  int64_t GapThresholdBytes() const;
  // chunk_mib × 1048576.
  int64_t ChunkBytes() const;
  // The upload limit as the tus client applies it (bytes per second).
  net::LimitPolicy UploadLimit() const;
  // DownloadDir when set, else DefaultDownloadDir().
  std::string DownloadRoot() const;

  // Sets User and the User of the active instance, if there is one.
  void SetUser(std::string user);

  // The instance with exactly this id, or nullptr. The pointer refers into
  // Instances and stays valid until the list changes.
  config::Instance* Instance(std::string_view id);
  const config::Instance* Instance(std::string_view id) const;
  config::Instance* ActiveInstance() { return Instance(Active); }
  const config::Instance* ActiveInstance() const { return Instance(Active); }
  // The first instance whose URL equals NormalizeServerURL(address), ignoring case.
  config::Instance* InstanceByURL(std::string_view address);
  const config::Instance* InstanceByURL(std::string_view address) const;

  // Makes the instance active: Active, ServerURL and User follow it.
  Status Activate(std::string_view id);
  // Adds a user instance ("vlastni-N", not made active) and returns its id.
  Result<std::string> AddInstance(std::string_view name, std::string_view address);
  // Removes a user instance; removing the active one leaves none active.
  Status RemoveInstance(std::string_view id);

  // The defaults step of Load: zero or empty settings get their defaults.
  void fillDefaults();
  // The repair step of Load: presets present, an older single-server file
  // gains its instance, and ServerURL/User follow the active instance.
  void ensureInstances();
};

// A fresh configuration: default settings, the presets, no active instance.
Config Defaults();
// The preset instances, in their fixed order ("prod", "dev").
std::vector<config::Instance> Presets();

// The data directory: $KAMVIO_UPLOADER_HOME when set and not empty, else
// "kamvio-uploader" in the user's configuration directory ($XDG_CONFIG_HOME,
// else ~/.config). Not created here.
Result<std::string> Dir();

// Reads config.json in `dir`. Always gives a usable configuration (the
// defaults on failure), also together with an error. A missing file is a
// first start: defaults and no error.
struct Loaded {
  Config config;
  std::optional<Error> error{};
};
Loaded Load(const std::string& dir);

// Writes config.json in `dir` (created 0700) through config.json.tmp (0600)
// and a rename; on failure the old file stays.
Status Save(const std::string& dir, const Config& cfg);

// Accepts https addresses, and http only for loopback hosts.
Status ValidateServerURL(std::string_view address);
// Trims white space around the address and every trailing "/".
std::string NormalizeServerURL(std::string_view address);
// "localhost" in any case, or an IPv4/IPv6 literal in 127.0.0.0/8 or ::1.
bool isLoopback(std::string_view host);

// ~/Pictures/Kamvio, or the relative "Kamvio" when the home directory is unknown.
std::string DefaultDownloadDir();

// "HH:MM" (00:00 to 23:59) as minutes after midnight.
Result<int> ParseClockTime(std::string_view hhmm);
// The upload limit's checks (part of Validate).
Status ValidateUploadLimit(int kbps, const std::optional<UploadSchedule>& schedule);

// The JSON form of the records, keys in their fixed order with the omission rules.
Json ToJson(const UploadSchedule& s);
Json ToJson(const UploadDest& d);
Json ToJson(const config::Instance& in);
Json ToJson(const WatchFolder& w);
Json ToJson(const Config& c);
// Decodes `j` over `out`: keys present replace values, unknown keys are ignored,
// a key of the wrong type is an error.
Status FromJson(const Json& j, UploadSchedule& out);
Status FromJson(const Json& j, UploadDest& out);
Status FromJson(const Json& j, config::Instance& out);
Status FromJson(const Json& j, WatchFolder& out);
Status FromJson(const Json& j, Config& out);

}  // namespace kms::config
