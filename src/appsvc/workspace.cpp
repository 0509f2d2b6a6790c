// The workspace: the user's tenants and the chosen tenant's projects, the
// stored tenant and project choices, and the one place that changes an
// instance's entry (updateInstance).
#include "appsvc/service.h"

#include <algorithm>

#include "base/strings.h"
#include "config/build.h"

namespace kms::appsvc {

namespace {

constexpr const char* kNoInstance = "není vybraná instance";
constexpr const char* kNotConnected = "nejdřív se připoj k instanci Kamvio";
constexpr const char* kNoCode = "instance není připojená — zadej kód";
constexpr const char* kNoAccountAPI = "server zatím neumí výběr zakázky (API v1.1, Kamvio TASK-0248)";
constexpr const char* kNoTenant = "účet nepatří do žádného tenanta";

}  // namespace

Json ToJson(const WorkspaceView& w) {
  Json j = Json::object();
  j["available"] = w.Available;
  PutOmit(j, "error", w.Error);
  PutOmit(j, "user", w.User);
  Json tenants = Json::array();
  for (const auto& t : w.Tenants) tenants.push_back(kamvio::ToJson(t));
  j["tenants"] = std::move(tenants);
  j["tenant"] = w.Tenant;
  Json projects = Json::array();
  for (const auto& p : w.Projects) projects.push_back(kamvio::ToJson(p));
  j["projects"] = std::move(projects);
  j["project"] = w.Project;
  PutOmit(j, "project_title", w.ProjectTitle);
  j["download_dir"] = w.DownloadDir;
  j["thumbnails"] = w.Thumbnails;
  Json grants = Json::array();
  for (const auto& g : w.Grants) grants.push_back(ToJson(g));
  j["grants"] = std::move(grants);
  PutOmit(j, "grants_error", w.GrantsError);
  j["dest"] = ToJson(w.Dest);
  return j;
}

Status Service::updateInstance(const std::function<void(config::Instance&)>& change) {
  std::lock_guard lk(mu_);
  config::Config c = cfg_;
  config::Instance* in = c.ActiveInstance();
  if (!in) return Fail(Error(kNoInstance));
  change(*in);
  TRY(config::Save(dir_, c));
  cfg_ = std::move(c);
  return OK();
}

Status Service::SelectTenant(std::string_view id, std::string_view name) {
  return updateInstance([&](config::Instance& in) {
    // The project belongs to the tenant it was chosen in.
    if (in.Tenant != id) {
      in.Project.clear();
      in.ProjectTitle.clear();
    }
    in.Tenant = std::string(id);
    in.TenantName = std::string(name);
  });
}

Status Service::SelectProject(std::string_view id, std::string_view title) {
  if (!id.empty() && !ValidID(id)) return Fail(Errorf("neplatné ID zakázky {}", Quote(id)));
  return updateInstance([&](config::Instance& in) {
    in.Project = std::string(id);
    in.ProjectTitle = std::string(title);
  });
}

Result<Service::userWorkspace> Service::workspace() {
  config::Config c;
  {
    std::lock_guard lk(mu_);
    c = cfg_;
  }
  const config::Instance* in = c.ActiveInstance();
  if (!in || c.ServerURL.empty()) return Fail(Error(kNotConnected));
  auto code = opt_.Secrets->Get(c.ServerURL);
  if (!code) return Fail(Error(kNoCode));
  auto client = TRY(kamvio::Client::New(c.ServerURL, *code, config::UserAgent(), http_));
  return userWorkspace{std::move(client), *in};
}

Outcome<WorkspaceView> Service::Workspace(const Context& ctx, std::string_view status) {
  WorkspaceView v;
  {
    std::lock_guard lk(mu_);
    v.DownloadDir = cfg_.DownloadRoot();
    v.Thumbnails = !cfg_.NoThumbnails;
  }
  v.Dest = UploadDest();

  auto sup = supplierGrants(ctx);
  if (!sup) {
    v.GrantsError = friendly(sup.error()).Text();
  } else if (sup->has) {
    v.Grants = sup->grants;
  }

  auto ws = workspace();
  if (!ws) {
    // A supplier without an account of their own still has a workspace: the grants.
    if (sup && sup->has) {
      v.Available = true;
      v.User = sup->user;
    } else {
      v.Error = ws.error().Text();
    }
    return v;
  }
  const config::Instance& in = ws->instance;
  v.Project = in.Project;
  v.ProjectTitle = in.ProjectTitle;

  auto acc = ws->client.Account(ctx);
  if (!acc) {
    if (const auto* ae = As<kamvio::APIError>(acc.error()); ae && ae->Status == 404) {
      v.Error = kNoAccountAPI;
      return v;
    }
    return {std::move(v), acc.error()};
  }
  v.Available = true;
  v.User = acc->User.Name;
  v.Tenants = acc->Tenants;

  // The stored tenant while the account still has it, else the default one,
  // else the first; an account without tenants keeps its default as it is.
  auto listed = [&](const std::string& id) {
    return std::find_if(acc->Tenants.begin(), acc->Tenants.end(), [&](const kamvio::Tenant& t) { return t.ID == id; });
  };
  auto choose = [&](const std::string& stored) {
    if (!stored.empty() && listed(stored) != acc->Tenants.end()) return stored;
    if (listed(acc->DefaultTenant) != acc->Tenants.end()) return acc->DefaultTenant;
    if (!acc->Tenants.empty()) return acc->Tenants.front().ID;
    return acc->DefaultTenant;
  };
  std::string chosen = choose(in.Tenant);
  if (chosen.empty()) {
    v.Error = kNoTenant;
    return v;
  }

  if (chosen != in.Tenant) {
    // The page may have chosen a tenant while the account was on its way, so
    // the repair decides again on the tenant stored now, under mu_: a choice
    // the account has stays with its project, only a lost one is replaced.
    std::string project, title;
    auto st = updateInstance([&](config::Instance& entry) {
      // The instance may have been switched meanwhile: the repair belongs to
      // the instance the account was read for.
      if (entry.ID != in.ID) return;
      chosen = choose(entry.Tenant);
      if (chosen == entry.Tenant) {
        project = entry.Project;
        title = entry.ProjectTitle;
        return;
      }
      auto it = listed(chosen);
      entry.Tenant = chosen;
      entry.TenantName = it != acc->Tenants.end() ? it->Name : "";
      entry.Project.clear();
      entry.ProjectTitle.clear();
    });
    v.Tenant = chosen;
    if (!st) return {std::move(v), st.error()};
    v.Project = std::move(project);
    v.ProjectTitle = std::move(title);
  }
  v.Tenant = chosen;

  auto projects = ws->client.Projects(ctx, chosen, status);
  if (!projects) return {std::move(v), projects.error()};
  v.Projects = std::move(*projects);
  return v;
}

}  // namespace kms::appsvc
