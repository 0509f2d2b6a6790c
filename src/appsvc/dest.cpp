// The upload destination and supplier invites: setting the destination,
// redeeming an invite for a supplier key and a grant, the supplier's grants
// and what was uploaded under one.
#include <unistd.h>

#include <climits>

#include "appsvc/service.h"
#include "base/strings.h"
#include "config/build.h"

namespace kms::appsvc {

namespace {

constexpr const char* kSupplierSuffix = "#supplier";
constexpr int kMaxSupplierPages = 5;
constexpr const char* kBadGrant = "odpověď Kamvio nejde přečíst: pozvánka nemá platné ID, zakázku a kolekci";

}  // namespace

bool ValidID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string GrantLabel(const kamvio::Grant& g) {
  std::string label = g.Project.Title;
  if (!g.From.User.empty()) {
    label += " — od: " + g.From.User;
  } else if (!g.From.Tenant.empty()) {
    label += " — od: " + g.From.Tenant;
  }
  return label;
}

Json ToJson(const GrantView& g) {
  Json j = kamvio::ToJson(g.Grant);
  j["label"] = g.Label;
  return j;
}

Json ToJson(const RedeemView& r) {
  Json j = Json::object();
  j["instance"] = r.Instance;
  j["grant"] = ToJson(r.Grant);
  j["supplier"] = r.Supplier;
  j["new_key"] = r.NewKey;
  return j;
}

Error Service::friendly(const Error& err) {
  if (const auto* ae = As<kamvio::APIError>(err); ae && !ae->Message.empty()) return Error(ae->Message);
  return err;
}

std::string Service::deviceName() {
  char buf[HOST_NAME_MAX + 1] = {};
  std::string host;
  if (::gethostname(buf, sizeof buf - 1) == 0) host = buf;
  if (host.ends_with(".local")) host.resize(host.size() - 6);
  if (host.empty()) host = "windows";
  return host + " — Media Sync " + std::string(config::AppVersion());
}

Result<std::string> Service::instanceForInvite(const kamvio::Invite& inv, const config::Config& c) {
  if (!inv.Server.empty()) {
    // Exactly the configured address: letter case counts and a path does not
    // match, so the stored supplier key only ever goes to its own server.
    const std::string want = config::NormalizeServerURL(inv.Server);
    for (const auto& in : c.Instances)
      if (config::NormalizeServerURL(in.URL) == want) return in.ID;
    return Fail(
        Errorf("pozvánka je pro server {}, který v aplikaci není — přidej ho v Nastavení › Instance", inv.Server));
  }
  const std::string id = inv.Dev ? "dev" : "prod";
  if (!c.Instance(id)) return Fail(Errorf("instance {} v aplikaci chybí", id));
  return id;
}

Status Service::SetUploadDest(const DestView& d) {
  if ((!d.ProjectID.empty() && !ValidID(d.ProjectID)) || (!d.CollectionID.empty() && !ValidID(d.CollectionID)))
    return Fail(Error("neplatné ID zakázky nebo kolekce"));
  if (!d.CollectionID.empty() && d.ProjectID.empty()) return Fail(Error("kolekce bez zakázky"));
  if (d.Supplier && d.CollectionID.empty())
    return Fail(Error("u zakázky od partnera se nahrává jen do kolekce z pozvánky"));
  auto st = updateInstance([&](config::Instance& in) {
    if (d.ProjectID.empty()) {
      in.UploadDest.reset();
      return;
    }
    in.UploadDest = config::UploadDest{.ProjectID = d.ProjectID,
                                       .CollectionID = d.CollectionID,
                                       .Label = d.Label,
                                       .Supplier = d.Supplier,
                                       .GrantID = d.GrantID};
  });
  changed();
  return st;
}

Outcome<RedeemView> Service::RedeemInvite(const Context& ctx, std::string_view code) {
  reportResetOnExit resetReport{this};
  auto inv = kamvio::ParseInvite(code);
  if (!inv) return Fail(inv.error());

  std::string id, server, name;
  {
    std::lock_guard lk(mu_);
    id = TRY(instanceForInvite(*inv, cfg_));
    if (id != cfg_.Active) {
      if (running_)
        return Fail(Errorf("pozvánka je pro instanci {}: nejdřív zastav nahrávání", cfg_.Instance(id)->Name));
      TRY(selectLocked(id));
    }
    server = cfg_.ServerURL;
    name = cfg_.ActiveInstance()->Name;
  }

  std::string keyName = server + kSupplierSuffix;
  std::string stored;
  if (auto k = opt_.Secrets->Get(keyName)) stored = *k;  // a failed read counts as none
  const std::string device = deviceName();
  auto client = TRY(kamvio::Client::New(server, stored, config::UserAgent(), http_));
  auto red = client.Redeem(ctx, inv->Code, device);
  if (!red && !stored.empty() && Is(red.error(), kamvio::ErrUnauthorized)) {
    // The stored key is no longer valid: the server gives this device a new one.
    (void)opt_.Secrets->Delete(keyName);
    auto anonymous = TRY(kamvio::Client::New(server, "", config::UserAgent(), http_));
    red = anonymous.Redeem(ctx, inv->Code, device);
  }
  if (!red) return Fail(friendly(red.error()));

  RedeemView v;
  if (!red->Key.empty()) {
    if (auto st = opt_.Secrets->Set(keyName, red->Key); !st)
      return Fail(Errorf("klíč dodavatele nejde uložit do klíčenky: {}", st.error()));
    v.NewKey = true;
  }
  const kamvio::Grant& g = red->Grant;
  // The grant becomes the destination: an answer without a grant that names
  // its project and collection would store a supplier destination that no
  // upload can use. The key, when one came, is the server's and stays.
  if (!ValidID(g.ID) || !ValidID(g.Project.ID) || !ValidID(g.Collection.ID)) return Fail(Error(kBadGrant));
  v.Instance = name;
  v.Grant = GrantView{g, GrantLabel(g)};
  v.Supplier = red->Supplier.Name.empty() ? red->Supplier.Email : red->Supplier.Name;

  std::optional<Error> saveErr;
  bool gone = false;  // the instance was removed while the invite was redeemed
  {
    std::lock_guard lk(mu_);
    config::Config c = cfg_;
    // The destination belongs to the instance the invite was redeemed on,
    // also when another one was made active meanwhile.
    if (config::Instance* in = c.Instance(id)) {
      if (c.User.empty() && c.Active == id) c.SetUser(v.Supplier);
      in->UploadDest = config::UploadDest{.ProjectID = g.Project.ID,
                                          .CollectionID = g.Collection.ID,
                                          .Label = v.Grant.Label + " › " + g.Collection.Title,
                                          .Supplier = true,
                                          .GrantID = g.ID};
      if (auto st = config::Save(dir_, c); st) {
        cfg_ = std::move(c);
      } else {
        saveErr = st.error();
      }
    } else {
      gone = true;
      // Its credentials went with it; a key that came meanwhile goes too,
      // unless another instance still names the server.
      if (!v.NewKey || c.InstanceByURL(server)) keyName.clear();
    }
  }
  changed();
  if (gone) {
    if (!keyName.empty()) (void)opt_.Secrets->Delete(keyName);
    return Fail(Errorf("instance {} byla mezitím odebrána — pozvánka se neuložila", name));
  }
  return {std::move(v), std::move(saveErr)};
}

Result<std::optional<kamvio::Client>> Service::supplierClient() {
  std::string server;
  {
    std::lock_guard lk(mu_);
    server = cfg_.ServerURL;
  }
  if (server.empty()) return std::optional<kamvio::Client>{};
  auto key = opt_.Secrets->Get(server + kSupplierSuffix);
  if (!key || key->empty()) return std::optional<kamvio::Client>{};
  return std::optional<kamvio::Client>(TRY(kamvio::Client::New(server, *key, config::UserAgent(), http_)));
}

Result<Service::supplierAccount> Service::supplierGrants(const Context& ctx) {
  auto client = TRY(supplierClient());
  if (!client) return supplierAccount{};
  auto acc = TRY(client->Account(ctx));
  supplierAccount out;
  out.has = true;
  out.user = acc.User.Name;
  for (const auto& g : acc.Grants) out.grants.push_back(GrantView{g, GrantLabel(g)});
  return out;
}

Result<std::vector<kamvio::SupplierUpload>> Service::SupplierUploads(const Context& ctx, std::string_view grantID) {
  if (!ValidID(grantID)) return Fail(Errorf("neplatné ID pozvánky {}", Quote(grantID)));
  auto client = TRY(supplierClient());
  if (!client) return Fail(Error("na této instanci není klíč dodavatele"));
  std::vector<kamvio::SupplierUpload> all;
  std::string cursor;
  for (int i = 0; i < kMaxSupplierPages; i++) {
    auto page = client->SupplierUploads(ctx, grantID, cursor);
    if (!page) return Fail(friendly(page.error()));
    all.insert(all.end(), page->Uploads.begin(), page->Uploads.end());
    if (page->Next.empty()) break;
    cursor = std::move(page->Next);
  }
  return all;
}

}  // namespace kms::appsvc
