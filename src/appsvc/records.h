// The records the service hands to the page and the command line, and their
// JSON forms: JSON objects with snake_case keys. Plain values; they hold no
// lock and refer to nothing of the service.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "kamvio/workspace.h"
#include "syncer/snapshot.h"

namespace kms::appsvc {

// The queue as the page asks for it: the snapshot's items and totals, plus
// the error that ended the latest run. JSON: items, totals, last_error
// (omitted when empty).
struct View {
  syncer::Snapshot Snapshot;
  std::string LastError;
  std::string PauseReason;  // JSON pause_reason (omitted when empty): why nothing moves (power.h)
  std::string Power;        // JSON power (omitted when empty): the power status line
};
Json ToJson(const View& v);

// One change record of the feed. JSON in this order: totals, items (always an
// array), full, eta (id -> whole seconds; omitted when empty), last_error
// (omitted when empty).
struct Delta {
  syncer::Totals Totals;
  std::vector<syncer::ItemView> Items;  // every item when Full, else only the changed and active ones
  bool Full = false;
  std::map<std::string, int64_t> ETA;  // every item with a positive estimate, rounded half up
  std::string LastError;
  std::string PauseReason;  // as View's; omitted when empty
  std::string Power;
};
Json ToJson(const Delta& d);

// One server instance for the page. JSON: id, name, url, preset (always),
// connected (always), user, tenant_name, project_title (omitted when empty).
struct InstanceView {
  std::string ID;
  std::string Name;
  std::string URL;
  bool Preset = false;
  bool Connected = false;  // an access code or a supplier key is stored for URL
  std::string User;
  std::string TenantName;
  std::string ProjectTitle;
};
Json ToJson(const InstanceView& v);

// The settings panel. JSON keys in this order: server_url, parallel,
// gap_threshold_gb, chunk_mib, queue_mode, hash_parallel, order, logged_in,
// supplier, user (omitted when empty), dir, version, instances, active.
struct Settings {
  std::string ServerURL;
  int Parallel = 0;
  double GapThresholdGB = 0;
  int ChunkMiB = 0;
  std::string QueueMode;
  int HashParallel = 0;
  std::string Order;
  bool LoggedIn = false;  // an access code is stored for ServerURL
  bool Supplier = false;  // a supplier key is stored for ServerURL
  std::string User;
  std::string Dir;
  std::string Version;
  std::vector<InstanceView> Instances;
  std::string Active;
};
Json ToJson(const Settings& s);
// Reads the page's settings; absent keys keep the field, a wrong type fails.
Status FromJson(const Json& j, Settings& out);

// The upload limit of the settings panel. JSON: kbps, schedule (the
// configuration's upload_schedule record, or null), now_kbps (the limit in
// force at this moment, 0: none; ignored when read).
struct UploadLimitView {
  int KBps = 0;
  std::optional<config::UploadSchedule> Schedule;
  int NowKBps = 0;
};
Json ToJson(const UploadLimitView& v);
Status FromJson(const Json& j, UploadLimitView& out);

// A server check. JSON: ok, latency_ms, version, rev, error (these three
// omitted when empty), at.
struct Ping {
  bool OK = false;
  int64_t LatencyMS = 0;
  std::string Version;
  std::string Rev;
  std::string Error;
  Time At;  // when the check started
};
Json ToJson(const Ping& p);

// The upload destination of the active instance. JSON: project_id,
// collection_id, label, supplier, grant_id, all omitted when empty.
struct DestView {
  std::string ProjectID;
  std::string CollectionID;
  std::string Label;
  bool Supplier = false;
  std::string GrantID;

  bool operator==(const DestView&) const = default;
};
Json ToJson(const DestView& d);
Status FromJson(const Json& j, DestView& out);

// The identifier check of project, collection and grant ids before they go
// into paths or requests: 1 to 128 ASCII letters, digits, ".", "_" or "-".
bool ValidID(std::string_view id);

// A supplier grant for the page: the grant's own keys and "label".
struct GrantView {
  kamvio::Grant Grant;
  std::string Label;
};
Json ToJson(const GrantView& g);
// The project title, then " — od: " and the granting user (else tenant) when known.
std::string GrantLabel(const kamvio::Grant& g);

// What redeeming an invite gave. JSON in this order: instance (its name),
// grant, supplier (the supplier's name, else e-mail), new_key.
struct RedeemView {
  std::string Instance;
  GrantView Grant;
  std::string Supplier;
  bool NewKey = false;  // the server issued a new supplier key, which is now stored
};
Json ToJson(const RedeemView& r);

// What the signed-in user can work with on the active instance. JSON in this
// order: available, error (omitted when empty), user (omitted when empty),
// tenants, tenant, projects, project, project_title (omitted when empty),
// download_dir, thumbnails, grants, grants_error (omitted when empty), dest.
// The lists are arrays, never null.
struct WorkspaceView {
  bool Available = false;  // read with an access code, or with a supplier key alone
  std::string Error;
  std::string User;
  std::vector<kamvio::Tenant> Tenants;
  std::string Tenant;
  std::vector<kamvio::Project> Projects;
  std::string Project;
  std::string ProjectTitle;
  std::string DownloadDir;
  bool Thumbnails = false;
  std::vector<GrantView> Grants;
  std::string GrantsError;
  DestView Dest;
};
Json ToJson(const WorkspaceView& w);

// The single sign-on state of the active instance. JSON: available, issuer
// (omitted when empty), signed_in, user (omitted when empty).
struct SSOState {
  bool Available = false;  // the active instance names an SSO issuer
  std::string Issuer;
  bool SignedIn = false;  // the keychain holds "sso|" + the instance's URL
  std::string User;       // the display name saved at the last sign-in
};
Json ToJson(const SSOState& s);

// How an upload run ended, for Service::OnRunEnd.
struct RunEnd {
  syncer::Totals Before;  // the queue's totals when the run started
  syncer::Totals After;   // and when it ended
  std::string Error;      // the error that ended it, empty when none
  bool Paused = false;    // it was asked to stop (Pause, Close, Logout)
};

}  // namespace kms::appsvc
