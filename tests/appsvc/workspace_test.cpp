// The workspace, the upload destination and supplier invites of the service,
// against the stand-in server on 127.0.0.1: tenant and project choices and
// their repair, destinations on the wire, invites redeemed by a user without
// an account and by a signed-in one, and the refusals of each step.
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "appsvc/service.h"
#include "config/build.h"
#include "net/curl_transport.h"
#include "support.h"

namespace kms::appsvc {
namespace {

using kms::testing::kToken;
using kms::testing::kUser;
using kms::testing::TempDir;
using kms::testing::writeFile;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The account of kToken is in two tenants (t1 is its default); a partner
// tenant owns p-byt, whose collection c-byt the invites grant.
void seedWorkspace(devserver::Server& srv) {
  devserver::Account a;
  a.id = 1;
  a.name = kUser;
  a.email = "jana@example.invalid";
  a.tenants = {{"t1", "Studio Jana", "owner"}, {"t2", "Druhé studio", "member"}};
  a.default_tenant = "t1";
  srv.AddAccount(kToken, a);
  srv.AddProject({.id = "p-svatba", .tenant_id = "t1", .title = "Svatba Novákovi"});
  srv.AddProject({.id = "p-archiv", .tenant_id = "t1", .title = "Archiv", .status = "closed"});
  srv.AddProject({.id = "p-druhy", .tenant_id = "t2", .title = "Katalog"});
  srv.AddProject({.id = "p-byt", .tenant_id = "reality", .title = "Byt 3+1"});
  srv.AddCollection({.id = "c-obrad", .project_id = "p-svatba", .title = "Obřad"});
  srv.AddCollection({.id = "c-byt", .project_id = "p-byt", .title = "Fotky bytu"});
}

devserver::Invite partnerInvite(std::string code = "", std::string fromUser = "Petr Makléř") {
  devserver::Invite inv;
  inv.code = std::move(code);
  inv.grant.project_id = "p-byt";
  inv.grant.collection_id = "c-byt";
  inv.grant.from_tenant = "Reality Sever";
  inv.grant.from_user = std::move(fromUser);
  inv.supplier_name = "Foto Dvořák";
  inv.supplier_email = "dvorak@example.invalid";
  return inv;
}

// Hands every request to the real transport after the hook has seen it:
// tests act there, at a known point of a call, between its requests.
struct Hook {
  std::mutex mu;
  std::function<void(const net::Request&)> fn;

  void set(std::function<void(const net::Request&)> f) {
    std::lock_guard lk(mu);
    fn = std::move(f);
  }
};

class HookTransport : public net::Transport {
 public:
  explicit HookTransport(std::shared_ptr<Hook> hook) : hook_(std::move(hook)), base_(net::NewCurlTransport()) {}
  Result<net::Response> RoundTrip(const net::Request& req) override {
    std::function<void(const net::Request&)> fn;
    {
      std::lock_guard lk(hook_->mu);
      fn = hook_->fn;
    }
    if (fn) fn(req);
    return base_->RoundTrip(req);
  }

 private:
  std::shared_ptr<Hook> hook_;
  std::shared_ptr<net::Transport> base_;
};

class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devserver::Options o;
    o.read_timeout = 2s;
    o.supplier_page_size = 1;
    start(o);
    secrets_ = std::make_shared<secret::MemoryStore>();
  }

  void start(devserver::Options o) {
    srv_ = std::make_unique<devserver::Server>(o);
    ASSERT_TRUE(srv_->Start());
    seedWorkspace(*srv_);
  }

  Options options() {
    Options o;
    o.Dir = home_->path();
    o.Secrets = secrets_;
    o.CloseWait = 2s;
    net::Client http;
    http.timeout = 60s;
    http.transport = std::make_shared<HookTransport>(hook_);
    o.HTTP = http;
    return o;
  }

  std::unique_ptr<Service> open() {
    auto s = Service::New(options());
    EXPECT_TRUE(s) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }

  // The stand-in server as the active instance, without a code.
  std::unique_ptr<Service> connected() {
    auto s = open();
    auto id = s->AddInstance("test", srv_->BaseURL());
    EXPECT_FALSE(id.error) << id.error->Text();
    return s;
  }

  // ... and signed in with the access code.
  std::unique_ptr<Service> signedIn() {
    auto s = connected();
    auto user = s->Login(ctx_, srv_->BaseURL(), kToken);
    EXPECT_TRUE(user) << user.error().Text();
    return s;
  }

  // Queues one photo and runs the queue to its end; returns its view.
  syncer::ItemView upload(Service& s, const std::string& name, int seed) {
    writeFile(files_ / name, 5000 + static_cast<size_t>(seed), seed);
    auto r = s.AddPaths({files_ / name});
    EXPECT_TRUE(r) << r.error().Text();
    auto st = s.Start();
    EXPECT_TRUE(st) << st.error().Text();
    s.Wait();
    for (const auto& it : s.View().Snapshot.Items)
      if (it.Name == name) return it;
    ADD_FAILURE() << name << " not in the queue";
    return {};
  }

  std::string link(const std::string& code) { return srv_->BaseURL() + "/d/" + code; }

  // A fresh data directory and keychain, as on another computer.
  void freshHome() {
    home_ = std::make_unique<TempDir>();
    secrets_ = std::make_shared<secret::MemoryStore>();
  }

  Context ctx_ = Context::Background();
  std::shared_ptr<Hook> hook_ = std::make_shared<Hook>();
  std::unique_ptr<TempDir> home_ = std::make_unique<TempDir>();
  TempDir files_;
  std::unique_ptr<devserver::Server> srv_;
  std::shared_ptr<secret::MemoryStore> secrets_;
};

}  // namespace

// ---- the supplier's whole road ----

TEST_F(WorkspaceTest, SupplierWithoutAccountRedeemsUploadsIntoTheGrantAndSeesTheUpload) {
  auto s = connected();
  const std::string code = srv_->AddInvite(partnerInvite());
  auto r = s->RedeemInvite(ctx_, "  " + link(code) + "  ");
  ASSERT_FALSE(r.error) << r.error->Text();
  EXPECT_EQ(r.value.Instance, "test");
  EXPECT_TRUE(r.value.NewKey);
  EXPECT_EQ(r.value.Supplier, "Foto Dvořák");
  EXPECT_EQ(r.value.Grant.Label, "Byt 3+1 — od: Petr Makléř");
  Json rj = ToJson(r.value);
  EXPECT_EQ(rj.begin().key(), "instance");
  EXPECT_EQ(rj["grant"]["label"], "Byt 3+1 — od: Petr Makléř");
  EXPECT_EQ(rj["grant"]["collection"]["id"], "c-byt");

  // The key is in the keychain under the server's address, and it is the key the server issued.
  auto key = secrets_->Get(srv_->BaseURL() + "#supplier");
  ASSERT_TRUE(key);
  auto acc = srv_->AccountOf(*key);
  ASSERT_TRUE(acc);
  EXPECT_EQ(acc->kind, "supplier");
  EXPECT_EQ(srv_->Grants().at(0).device, [] {
    char host[HOST_NAME_MAX + 1] = {};
    ::gethostname(host, sizeof host - 1);
    std::string h = host;
    if (h.ends_with(".local")) h.resize(h.size() - 6);
    return (h.empty() ? "windows" : h) + " — Media Sync " + std::string(config::AppVersion());
  }());

  // Without a sign-in of their own, the supplier's name becomes the user.
  EXPECT_EQ(s->Settings().User, "Foto Dvořák");
  EXPECT_TRUE(s->Settings().Supplier);
  const DestView dest = s->UploadDest();
  EXPECT_EQ(dest, (DestView{"p-byt", "c-byt", "Byt 3+1 — od: Petr Makléř › Fotky bytu", true, r.value.Grant.Grant.ID}));

  auto ws = s->Workspace(ctx_, "");
  ASSERT_FALSE(ws.error) << ws.error->Text();
  EXPECT_TRUE(ws.value.Available);
  EXPECT_EQ(ws.value.User, "Foto Dvořák");
  EXPECT_TRUE(ws.value.Tenants.empty());
  EXPECT_TRUE(ws.value.Projects.empty());
  ASSERT_EQ(ws.value.Grants.size(), 1u);
  EXPECT_EQ(ws.value.Grants[0].Grant.ID, r.value.Grant.Grant.ID);
  EXPECT_EQ(ws.value.Dest, dest);
  Json wj = ToJson(ws.value);
  EXPECT_TRUE(wj["tenants"].is_array());
  EXPECT_TRUE(wj["projects"].is_array());
  EXPECT_FALSE(wj.contains("error"));

  auto item = upload(*s, "IMG_0001.jpg", 1);
  EXPECT_EQ(item.Status, "done") << item.Error;
  EXPECT_EQ(item.Dest, dest.Label);
  ASSERT_EQ(srv_->Uploads().size(), 1u);
  EXPECT_EQ(srv_->Uploads()[0].project_id, "p-byt");
  EXPECT_EQ(srv_->Uploads()[0].collection_id, "c-byt");

  auto ups = s->SupplierUploads(ctx_, r.value.Grant.Grant.ID);
  ASSERT_TRUE(ups) << ups.error().Text();
  ASSERT_EQ(ups->size(), 1u);
  EXPECT_EQ((*ups)[0].Name, "IMG_0001.jpg");
  EXPECT_EQ((*ups)[0].Size, 5001);

  // Neither the key nor the invite's answer with it is in the journal.
  s->Close();
  const std::string journal = slurp(*home_ / "http-journal.jsonl");
  EXPECT_THAT(journal, HasSubstr("/api/v1/supplier/redeem"));
  EXPECT_EQ(journal.find(*key), std::string::npos);
}

TEST_F(WorkspaceTest, SignedInUserPicksTenantAndProjectAndTheNextUploadCarriesThem) {
  auto s = signedIn();
  auto ws = s->Workspace(ctx_, "");
  ASSERT_FALSE(ws.error) << ws.error->Text();
  EXPECT_TRUE(ws.value.Available);
  EXPECT_EQ(ws.value.User, kUser);
  ASSERT_EQ(ws.value.Tenants.size(), 2u);
  EXPECT_EQ(ws.value.Tenant, "t1");  // the default, stored with its name by the first call
  ASSERT_EQ(ws.value.Projects.size(), 1u);
  EXPECT_EQ(ws.value.Projects[0].ID, "p-svatba");
  EXPECT_EQ(s->Settings().Instances.back().TenantName, "Studio Jana");

  // The filter goes to the server as given.
  auto closed = s->Workspace(ctx_, "closed");
  ASSERT_FALSE(closed.error);
  ASSERT_EQ(closed.value.Projects.size(), 1u);
  EXPECT_EQ(closed.value.Projects[0].ID, "p-archiv");

  ASSERT_TRUE(s->SelectProject("p-svatba", "Svatba Novákovi"));
  ASSERT_TRUE(s->SetUploadDest({"p-svatba", "c-obrad", "Svatba Novákovi › Obřad", false, ""}));
  ws = s->Workspace(ctx_, "");
  EXPECT_EQ(ws.value.Project, "p-svatba");
  EXPECT_EQ(ws.value.ProjectTitle, "Svatba Novákovi");
  EXPECT_EQ(ws.value.Dest.CollectionID, "c-obrad");

  auto item = upload(*s, "IMG_0002.jpg", 2);
  EXPECT_EQ(item.Status, "done") << item.Error;
  ASSERT_EQ(srv_->Uploads().size(), 1u);
  EXPECT_EQ(srv_->Uploads()[0].project_id, "p-svatba");
  EXPECT_EQ(srv_->Uploads()[0].collection_id, "c-obrad");
  ASSERT_EQ(srv_->Photos().size(), 1u);
  EXPECT_EQ(srv_->Photos()[0].collection_id, "c-obrad");

  // Another tenant clears the project; the same one keeps it.
  ASSERT_TRUE(s->SelectTenant("t1", "Studio Jana"));
  EXPECT_EQ(s->Workspace(ctx_, "").value.Project, "p-svatba");
  ASSERT_TRUE(s->SelectTenant("t2", "Druhé studio"));
  ws = s->Workspace(ctx_, "");
  EXPECT_EQ(ws.value.Tenant, "t2");
  EXPECT_EQ(ws.value.Project, "");
  ASSERT_EQ(ws.value.Projects.size(), 1u);
  EXPECT_EQ(ws.value.Projects[0].ID, "p-druhy");
}

TEST_F(WorkspaceTest, AStoredTenantTheAccountLostIsRepaired) {
  {
    auto s = signedIn();
    ASSERT_TRUE(s->SelectTenant("gone", "Zrušené studio"));
    ASSERT_TRUE(s->SelectProject("p-stary", "Starý projekt"));
  }
  auto s = open();
  auto ws = s->Workspace(ctx_, "");
  ASSERT_FALSE(ws.error) << ws.error->Text();
  EXPECT_EQ(ws.value.Tenant, "t1");
  EXPECT_EQ(ws.value.Project, "");
  EXPECT_EQ(ws.value.ProjectTitle, "");
  // The repair is saved, so a restart finds it.
  auto cfg = config::Load(home_->path());
  ASSERT_FALSE(cfg.error);
  const config::Instance* in = cfg.config.ActiveInstance();
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->Tenant, "t1");
  EXPECT_EQ(in->TenantName, "Studio Jana");
  EXPECT_EQ(in->Project, "");
}

// The repair decides on the tenant stored when the account arrives, not on
// the one read before the request: a choice the page made meanwhile stays
// when the account has that tenant, and is repaired itself when it has not.
TEST_F(WorkspaceTest, AChoiceMadeWhileTheAccountIsReadMeetsTheRepairUnderTheLock) {
  struct Case {
    const char* name;
    std::string tenant, project;  // chosen while the account is on its way
    std::string wantTenant, wantTenantName, wantProject;
    std::vector<std::string> projects;
  };
  const std::vector<Case> cases = {
      {"a tenant of the account", "t2", "p-druhy", "t2", "t2 studio", "p-druhy", {"p-druhy"}},
      {"another lost tenant", "zmizelé", "p-x", "t1", "Studio Jana", "", {"p-svatba"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshHome();
    auto s = signedIn();
    ASSERT_TRUE(s->SelectTenant("gone", "Zrušené studio"));
    ASSERT_TRUE(s->SelectProject("p-stary", "Starý projekt"));
    Service* svc = s.get();
    bool chose = false;
    hook_->set([&](const net::Request& req) {
      if (chose || req.url.path != "/api/v1/me" || req.header.Get("Authorization") != std::string("Bearer ") + kToken)
        return;
      chose = true;
      ASSERT_TRUE(svc->SelectTenant(c.tenant, c.tenant + " studio"));
      ASSERT_TRUE(svc->SelectProject(c.project, "Vybraná"));
    });
    auto ws = s->Workspace(ctx_, "");
    hook_->set(nullptr);
    ASSERT_TRUE(chose);
    ASSERT_FALSE(ws.error) << ws.error->Text();
    EXPECT_EQ(ws.value.Tenant, c.wantTenant);
    EXPECT_EQ(ws.value.Project, c.wantProject);
    std::vector<std::string> ids;
    for (const auto& p : ws.value.Projects) ids.push_back(p.ID);
    EXPECT_EQ(ids, c.projects);
    auto cfg = config::Load(home_->path());
    ASSERT_FALSE(cfg.error);
    const config::Instance* in = cfg.config.ActiveInstance();
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->Tenant, c.wantTenant);
    EXPECT_EQ(in->Project, c.wantProject);
    EXPECT_EQ(in->TenantName, c.wantTenantName);
  }
}

// A fault that answers every GET under `prefix` with `status` and a JSON body.
devserver::Fault answer(const std::string& prefix, int status, const std::string& body) {
  devserver::Fault f;
  f.method = "GET";
  f.path_prefix = prefix;
  f.times = 0;
  f.status = status;
  f.body = body;
  f.content_type = "application/json";
  return f;
}

TEST_F(WorkspaceTest, WorkspaceConditionsAndFailures) {
  struct Case {
    const char* name;
    std::function<void(devserver::Options&)> server;  // changes the server's options
    std::function<void()> prepare;                    // after the server started
    int level;                                        // 0: no instance, 1: connected, 2: signed in
    std::string error;                                // in the view
    std::string callError;                            // part of the call's own error ("" none)
    bool available;
    size_t tenants;
  };
  const std::vector<Case> cases = {
      {"no instance", nullptr, nullptr, 0, "nejdřív se připoj k instanci Kamvio", "", false, 0},
      {"no code", nullptr, nullptr, 1, "instance není připojená — zadej kód", "", false, 0},
      {"old server", [](devserver::Options& o) { o.no_account_endpoint = true; }, nullptr, 2,
       "server zatím neumí výběr zakázky (API v1.1, Kamvio TASK-0248)", "", false, 0},
      {"no tenants", nullptr,
       [&] {
         devserver::Account a;
         a.id = 1;
         a.name = kUser;
         srv_->AddAccount(kToken, a);
       },
       2, "účet nepatří do žádného tenanta", "", true, 0},
      {"projects fail", nullptr,
       [&] { srv_->AddFault(answer("/api/v1/tenants/", 400, R"({"error":"bad","message":"neplatný dotaz"})")); }, 2, "",
       "Kamvio HTTP 400 bad: neplatný dotaz", true, 2},
      {"unauthorized", nullptr, [&] { srv_->AddFault(answer("/api/v1/me", 401, R"({"error":"unauthorized"})")); }, 2,
       "", "Kamvio token neplatí — přihlas se znovu", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devserver::Options o;
    o.read_timeout = 2s;
    if (c.server) c.server(o);
    start(o);
    freshHome();
    std::unique_ptr<Service> s = c.level == 0 ? open() : c.level == 1 ? connected() : signedIn();
    ASSERT_NE(s, nullptr);
    if (c.prepare) c.prepare();
    auto ws = s->Workspace(ctx_, "");
    EXPECT_EQ(ws.value.Error, c.error);
    EXPECT_EQ(ws.value.Available, c.available);
    EXPECT_EQ(ws.value.Tenants.size(), c.tenants);  // the view built so far
    EXPECT_TRUE(ws.value.Projects.empty());
    if (c.callError.empty()) {
      EXPECT_FALSE(ws.error) << ws.error->Text();
    } else {
      ASSERT_TRUE(ws.error);
      EXPECT_THAT(ws.error->Text(), HasSubstr(c.callError));
    }
  }
}

// A supplier key the server no longer accepts spoils only the grants.
TEST_F(WorkspaceTest, GrantsThatCannotBeReadLeaveTheRestOfTheView) {
  const std::string rejected =
      "Kamvio token neplatí — přihlas se znovu (Kamvio HTTP 401 unauthorized: přístupový "
      "token neplatí)";
  struct Case {
    const char* name;
    bool signedIn;
    bool available;
    std::string error;
    size_t tenants;
  };
  const std::vector<Case> cases = {
      {"with an access code", true, true, "", 2},
      {"with the supplier key alone", false, false, "instance není připojená — zadej kód", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshHome();
    auto s = c.signedIn ? signedIn() : connected();
    ASSERT_TRUE(secrets_->Set(srv_->BaseURL() + "#supplier", "sk-revoked"));
    auto ws = s->Workspace(ctx_, "");
    ASSERT_FALSE(ws.error) << ws.error->Text();
    EXPECT_EQ(ws.value.GrantsError, rejected);
    EXPECT_TRUE(ws.value.Grants.empty());
    EXPECT_EQ(ws.value.Available, c.available);
    EXPECT_EQ(ws.value.Error, c.error);
    EXPECT_EQ(ws.value.Tenants.size(), c.tenants);
    EXPECT_EQ(ToJson(ws.value)["grants_error"], rejected);
  }
}

TEST_F(WorkspaceTest, AccountWithTenantsButNoDefaultGetsTheFirst) {
  devserver::Account a;
  a.id = 1;
  a.name = kUser;
  a.tenants = {{"t2", "Druhé studio", ""}, {"t1", "Studio Jana", ""}};
  srv_->AddAccount(kToken, a);
  auto s = signedIn();
  auto ws = s->Workspace(ctx_, "");
  ASSERT_FALSE(ws.error) << ws.error->Text();
  EXPECT_EQ(ws.value.Tenant, "t2");
}

TEST_F(WorkspaceTest, ChoicesAreCheckedAndNeedAnInstance) {
  auto none = open();
  EXPECT_EQ(none->SelectTenant("t1", "x").error().Text(), "není vybraná instance");
  EXPECT_EQ(none->SelectProject("p1", "x").error().Text(), "není vybraná instance");
  EXPECT_EQ(none->SetUploadDest({"p1", "", "", false, ""}).error().Text(), "není vybraná instance");
  none.reset();

  auto s = signedIn();
  for (const std::string& bad : std::vector<std::string>{"a/b", std::string(129, 'p'), "p 1", "../p", "žluť"}) {
    auto st = s->SelectProject(bad, "x");
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Text(), "neplatné ID zakázky " + Quote(bad));
  }
  ASSERT_TRUE(s->SelectProject(std::string(128, 'p'), "Dlouhé"));
  ASSERT_TRUE(s->SelectProject("", ""));
  EXPECT_EQ(s->Settings().Instances.back().ProjectTitle, "");

  struct Case {
    DestView dest;
    const char* error;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {{"p/1", "", "", false, ""}, "neplatné ID zakázky nebo kolekce"},
      {{"p1", "c 1", "", false, ""}, "neplatné ID zakázky nebo kolekce"},
      {{"", "c1", "", false, ""}, "kolekce bez zakázky"},
      {{"p1", "", "", true, "g1"}, "u zakázky od partnera se nahrává jen do kolekce z pozvánky"},
      {{"p1", "c1", "Zakázka › Kolekce", true, "g/1"}, nullptr},  // the grant id is not checked here
      {{"p1", "", "Zakázka", false, ""}, nullptr},
  };
  for (const auto& c : cases) {
    auto st = s->SetUploadDest(c.dest);
    if (c.error) {
      ASSERT_FALSE(st) << c.dest.ProjectID;
      EXPECT_EQ(st.error().Text(), c.error);
    } else {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_EQ(s->UploadDest(), c.dest);
    }
  }
  // Only an empty project id removes the destination.
  ASSERT_TRUE(s->SetUploadDest({"", "", "ignored", false, ""}));
  EXPECT_EQ(s->UploadDest(), DestView{});
  auto cfg = config::Load(home_->path());
  EXPECT_FALSE(cfg.config.ActiveInstance()->UploadDest);
}

// ---- invites ----

TEST_F(WorkspaceTest, ADevelopmentCodeSwitchesToTheDevInstanceOrIsRefusedWhileUploading) {
  // "prod" is a second stand-in server that holds its uploads; "dev" is ours.
  devserver::Server prod;
  ASSERT_TRUE(prod.Start());
  devserver::Account owner;
  owner.id = 5;
  owner.name = "Prod";
  prod.AddAccount("tok-prod", owner);
  config::Config c = config::Defaults();
  c.Instance("dev")->URL = srv_->BaseURL();
  c.Instance("prod")->URL = prod.BaseURL();
  ASSERT_TRUE(c.Activate("prod"));
  ASSERT_TRUE(config::Save(home_->path(), c));
  ASSERT_TRUE(secrets_->Set(prod.BaseURL(), "tok-prod"));
  auto inv = partnerInvite();
  inv.dev = true;
  const std::string code = srv_->AddInvite(inv);
  ASSERT_TRUE(code.starts_with("KMVD-"));

  auto s = open();
  writeFile(files_ / "IMG_0003.jpg", 4000, 3);
  ASSERT_TRUE(s->AddPaths({files_ / "IMG_0003.jpg"}));
  // The run stays in progress: every upload request of "prod" waits.
  devserver::Fault stall;
  stall.path_prefix = "/api/v1/uploads";
  stall.times = 0;
  stall.kind = devserver::FaultKind::Delay;
  stall.duration = 60s;
  prod.AddFault(stall);
  ASSERT_TRUE(s->Start());
  auto refused = s->RedeemInvite(ctx_, code);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->Text(), "pozvánka je pro instanci DEV: nejdřív zastav nahrávání");
  EXPECT_EQ(s->Settings().Active, "prod");
  s->Pause();
  s->Wait();

  auto r = s->RedeemInvite(ctx_, code);
  ASSERT_FALSE(r.error) << r.error->Text();
  EXPECT_EQ(r.value.Instance, "DEV");
  EXPECT_EQ(s->Settings().Active, "dev");
  EXPECT_TRUE(secrets_->Get(srv_->BaseURL() + "#supplier"));
  EXPECT_FALSE(secrets_->Get(prod.BaseURL() + "#supplier"));
}

TEST_F(WorkspaceTest, InvitesThatDoNotFitAreRefused) {
  auto s = signedIn();
  const std::string code = srv_->AddInvite(partnerInvite());
  const std::string port = std::to_string(srv_->Port());
  // Instances whose address differs from a link's server only in letter
  // case, or by a path, are other servers.
  ASSERT_FALSE(s->AddInstance("velká", "http://localhost:" + port).error);
  ASSERT_FALSE(s->AddInstance("s cestou", "http://127.0.0.2:" + port + "/kamvio").error);
  const std::string notInApp = ", který v aplikaci není — přidej ho v Nastavení › Instance";
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"není to kód", "to nevypadá jako kód pozvánky (KMV-XXXX-XXXX) ani odkaz z pozvánky"},
      {srv_->BaseURL() + "/invite/" + code, "to nevypadá jako kód pozvánky (KMV-XXXX-XXXX) ani odkaz z pozvánky"},
      {srv_->BaseURL() + "/d/KMV-ABCD", "to nevypadá jako kód pozvánky (KMV-XXXX-XXXX) ani odkaz z pozvánky"},
      {"https://jinde.example/d/" + code, "pozvánka je pro server https://jinde.example" + notInApp},
      {"http://LOCALHOST:" + port + "/d/" + code, "pozvánka je pro server http://LOCALHOST:" + port + notInApp},
      {"http://127.0.0.2:" + port + "/d/" + code, "pozvánka je pro server http://127.0.0.2:" + port + notInApp},
      {srv_->BaseURL() + "/d/KMV-2222-3333", "pozvánka neexistuje nebo už neplatí"},  // the server's own message
  };
  for (const auto& c : cases) {
    auto r = s->RedeemInvite(ctx_, c.text);
    ASSERT_TRUE(r.error) << c.text;
    EXPECT_EQ(r.error->Text(), c.error) << c.text;
  }
  EXPECT_TRUE(srv_->Grants().empty());
  EXPECT_FALSE(secrets_->Get(srv_->BaseURL() + "#supplier"));
  EXPECT_EQ(s->UploadDest(), DestView{});
}

// A redemption answer whose grant names no usable project and collection
// changes neither the user nor the destination.
TEST_F(WorkspaceTest, AnAnswerWithoutAUsableGrantLeavesTheConfigurationAlone) {
  struct Case {
    const char* name;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no grant", R"({"supplier":{"name":"Foto Dvořák"}})"},
      {"a grant without a collection", R"({"grant":{"id":"g1","project":{"id":"p-byt"}}})"},
      {"a project id that is no id", R"({"grant":{"id":"g1","project":{"id":"../p"},"collection":{"id":"c-byt"}}})"},
      {"a grant without an id", R"({"grant":{"project":{"id":"p-byt"},"collection":{"id":"c-byt"}}})"},
  };
  auto s = connected();
  const std::string code = srv_->AddInvite(partnerInvite());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devserver::Fault f;
    f.method = "POST";
    f.path_prefix = "/api/v1/supplier/redeem";
    f.status = 200;
    f.body = c.body;
    f.content_type = "application/json";
    srv_->AddFault(f);
    auto r = s->RedeemInvite(ctx_, link(code));
    ASSERT_TRUE(r.error);
    EXPECT_THAT(r.error->Text(), HasSubstr("odpověď Kamvio nejde přečíst"));
    EXPECT_EQ(s->UploadDest(), DestView{});
    EXPECT_EQ(s->Settings().User, "");
    auto cfg = config::Load(home_->path());
    ASSERT_FALSE(cfg.error);
    EXPECT_FALSE(cfg.config.ActiveInstance()->UploadDest);
  }
  // The same server's proper answer is taken.
  auto r = s->RedeemInvite(ctx_, link(code));
  ASSERT_FALSE(r.error) << r.error->Text();
  EXPECT_EQ(s->UploadDest().CollectionID, "c-byt");
}

// An instance removed while its invite is being redeemed takes its
// credentials with it: the key the answer brings is not kept for a server
// the application no longer has, and the call does not report success.
TEST_F(WorkspaceTest, AnInstanceRemovedWhileItsInviteIsRedeemedKeepsNoKey) {
  auto s = signedIn();
  Service* svc = s.get();
  const std::string id = s->Settings().Active;
  bool removed = false;
  hook_->set([&](const net::Request& req) {
    if (removed || req.url.path != "/api/v1/supplier/redeem") return;
    removed = true;
    ASSERT_TRUE(svc->RemoveInstance(id));
  });
  auto r = s->RedeemInvite(ctx_, link(srv_->AddInvite(partnerInvite())));
  hook_->set(nullptr);
  ASSERT_TRUE(removed);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->Text(), "instance test byla mezitím odebrána — pozvánka se neuložila");
  EXPECT_EQ(srv_->Grants().size(), 1u);  // the server did redeem it
  EXPECT_FALSE(secrets_->Get(srv_->BaseURL() + "#supplier"));
  EXPECT_FALSE(secrets_->Get(srv_->BaseURL()));
  EXPECT_EQ(s->UploadDest(), DestView{});
}

TEST_F(WorkspaceTest, ARejectedStoredKeyIsReplacedAndASignedInUserKeepsTheirName) {
  auto s = signedIn();
  ASSERT_TRUE(secrets_->Set(srv_->BaseURL() + "#supplier", "sk-revoked"));
  const std::string code = srv_->AddInvite(partnerInvite("", ""));
  auto r = s->RedeemInvite(ctx_, link(code));
  ASSERT_FALSE(r.error) << r.error->Text();
  EXPECT_TRUE(r.value.NewKey);
  auto key = secrets_->Get(srv_->BaseURL() + "#supplier");
  ASSERT_TRUE(key);
  EXPECT_NE(*key, "sk-revoked");
  EXPECT_TRUE(srv_->AccountOf(*key));
  EXPECT_EQ(s->Settings().User, kUser);
  EXPECT_EQ(r.value.Grant.Label, "Byt 3+1 — od: Reality Sever");  // no user: the tenant
  EXPECT_EQ(s->UploadDest().Label, "Byt 3+1 — od: Reality Sever › Fotky bytu");

  // Once the server revokes the key, the next invite gives a new one again.
  srv_->RemoveAccount(*key);
  const std::string second = srv_->AddInvite(partnerInvite());
  r = s->RedeemInvite(ctx_, link(second));
  ASSERT_FALSE(r.error) << r.error->Text();
  EXPECT_TRUE(r.value.NewKey);
  EXPECT_NE(*secrets_->Get(srv_->BaseURL() + "#supplier"), *key);

  // With the valid key the server issues none and the key stays.
  const std::string keep = *secrets_->Get(srv_->BaseURL() + "#supplier");
  r = s->RedeemInvite(ctx_, link(second));
  ASSERT_FALSE(r.error);
  EXPECT_FALSE(r.value.NewKey);
  EXPECT_EQ(*secrets_->Get(srv_->BaseURL() + "#supplier"), keep);
}

TEST_F(WorkspaceTest, ASupplierWithoutANameIsCalledByTheirEmail) {
  auto s = connected();
  auto inv = partnerInvite();
  inv.supplier_name = "";
  auto r = s->RedeemInvite(ctx_, link(srv_->AddInvite(inv)));
  ASSERT_FALSE(r.error) << r.error->Text();
  EXPECT_EQ(r.value.Supplier, "dvorak@example.invalid");
  EXPECT_EQ(s->Settings().User, "dvorak@example.invalid");
}

TEST_F(WorkspaceTest, SupplierUploadsChecksAndStopsAfterFivePages) {
  auto s = connected();
  EXPECT_EQ(s->SupplierUploads(ctx_, "g/1").error().Text(), "neplatné ID pozvánky \"g/1\"");
  EXPECT_EQ(s->SupplierUploads(ctx_, "g1").error().Text(), "na této instanci není klíč dodavatele");

  auto r = s->RedeemInvite(ctx_, link(srv_->AddInvite(partnerInvite())));
  ASSERT_FALSE(r.error) << r.error->Text();
  const std::string grant = r.value.Grant.Grant.ID;
  auto empty = s->SupplierUploads(ctx_, grant);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  for (int i = 0; i < 7; i++) EXPECT_EQ(upload(*s, "IMG_1" + std::to_string(i) + ".jpg", 10 + i).Status, "done");
  ASSERT_EQ(srv_->GrantUploads(grant).size(), 7u);
  auto ups = s->SupplierUploads(ctx_, grant);  // one upload per page on this server
  ASSERT_TRUE(ups) << ups.error().Text();
  ASSERT_EQ(ups->size(), 5u);
  EXPECT_EQ((*ups)[4].Name, "IMG_14.jpg");

  // Another supplier's grant: the server's message, not the HTTP status text.
  auto foreign = s->SupplierUploads(ctx_, "g-cizi");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().Text(), "pozvánka neexistuje nebo patří jinému dodavateli");
}

// ---- uploading without the right key ----

TEST_F(WorkspaceTest, UploadsWithoutTheKeyTheirDestinationNeedsFail) {
  // A partner's destination with only the user's own code.
  auto s = signedIn();
  ASSERT_TRUE(s->SetUploadDest({"p-byt", "c-byt", "Byt", true, "g1"}));
  auto item = upload(*s, "IMG_2001.jpg", 21);
  EXPECT_EQ(item.Status, "failed");
  EXPECT_EQ(item.Error, "chybí klíč dodavatele pro tuto instanci — zadej znovu kód pozvánky");
  s.reset();

  // An own project with only a supplier key.
  freshHome();
  s = connected();
  auto r = s->RedeemInvite(ctx_, link(srv_->AddInvite(partnerInvite())));
  ASSERT_FALSE(r.error) << r.error->Text();
  ASSERT_TRUE(s->SetUploadDest({"p-svatba", "", "Svatba", false, ""}));
  item = upload(*s, "IMG_2002.jpg", 22);
  EXPECT_EQ(item.Status, "failed");
  EXPECT_EQ(item.Error,
            "bez přihlášení jde nahrávat jen do zakázek od partnerů — přihlas se, nebo vyber zakázku od partnera");
  EXPECT_TRUE(srv_->Uploads().empty());
}

}  // namespace kms::appsvc
