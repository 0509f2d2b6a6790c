// The account, workspace and supplier calls of the API client: against the
// stand-in server on 127.0.0.1 (real sockets), and against a scripted
// transport where the exact request line or thousands of pages matter.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devserver/server.h"
#include "kamvio/client.h"
#include "net/curl_transport.h"

using namespace kms;
using namespace kms::kamvio;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Answers every request with `answer(request URI)` and records the URIs.
class ScriptedTransport : public net::Transport {
 public:
  using Answer = std::function<std::pair<int, std::string>(const std::string& uri)>;
  explicit ScriptedTransport(Answer a) : answer_(std::move(a)) {}
  Result<net::Response> RoundTrip(const net::Request& req) override {
    const std::string uri = req.url.RequestURI();
    {
      std::lock_guard lk(mu_);
      uris_.push_back(uri);
    }
    auto [status, body] = answer_(uri);
    net::Response r;
    r.status = status;
    r.status_text = std::to_string(status);
    r.proto = "HTTP/1.1";
    r.header.Set("Content-Type", "application/json");
    r.content_length = static_cast<int64_t>(body.size());
    r.body = net::StringBody(body);
    r.request = req;
    return r;
  }
  std::vector<std::string> uris() {
    std::lock_guard lk(mu_);
    return uris_;
  }

 private:
  Answer answer_;
  std::mutex mu_;
  std::vector<std::string> uris_;
};

Client scripted(std::shared_ptr<net::Transport> t, const std::string& token = "tok") {
  net::Client http;
  http.transport = std::move(t);
  auto c = Client::New("http://127.0.0.1:9", token, "kamvio-uploader/test", http);
  EXPECT_TRUE(c) << c.error().Text();
  c->SetBackoff([](int) { return std::chrono::milliseconds(1); });
  return *c;
}

constexpr const char* kToken = "tok-jana";

// The stand-in server with one account in two tenants and a small workspace.
class Workspace : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(devserver::Options o) {
    srv_ = std::make_unique<devserver::Server>(o);
    ASSERT_TRUE(srv_->Start());
    devserver::Account a;
    a.id = 7;
    a.name = "Jana Nováková";
    a.email = "jana@example.invalid";
    a.tenants = {{"t1", "Studio Jana", "owner"}, {"t2", "Reality Sever", "member"}};
    a.default_tenant = "t1";
    srv_->AddAccount(kToken, a);
    srv_->AddProject({.id = "p-open", .tenant_id = "t1", .title = "Svatba Novákovi", .client_name = "Novákovi"});
    srv_->AddProject({.id = "p-closed", .tenant_id = "t1", .title = "Archiv 2023", .status = "closed"});
    srv_->AddProject({.id = "p-north", .tenant_id = "t2", .title = "Byt 3+1"});
    srv_->AddCollection({.id = "c-late", .project_id = "p-open", .title = "Obřad", .position = 2});
    srv_->AddCollection({.id = "c-early", .project_id = "p-open", .title = "Přípravy", .position = 1});
    srv_->AddCollection({.id = "c-north", .project_id = "p-north", .title = "Fotky bytu"});
  }

  Client client(const std::string& token = kToken) {
    net::Client http;
    http.transport = net::NewCurlTransport();
    http.timeout = std::chrono::seconds(20);
    auto c = Client::New(srv_->BaseURL(), token, "kamvio-uploader/test", http);
    EXPECT_TRUE(c) << c.error().Text();
    c->SetBackoff([](int) { return std::chrono::milliseconds(1); });
    return *c;
  }

  // `n` photos named IMG_<first+i>.jpg, in `collection` (empty: none).
  void addPhotos(int n, const std::string& collection, int first = 0, int64_t size = 1000) {
    for (int i = 0; i < n; i++) {
      devserver::Photo p;
      p.project_id = "p-open";
      p.collection_id = collection;
      p.name = "IMG_" + std::to_string(first + i) + ".jpg";
      p.versions = {{.no = 1, .assets = {{.mime = "image/jpeg", .size = size, .sha256 = std::string(64, 'a')}}}};
      srv_->AddPhoto(p);
    }
  }

  Context ctx_ = Context::Background();
  std::unique_ptr<devserver::Server> srv_;
};

}  // namespace

TEST_F(Workspace, AccountWithTenantsAndDefault) {
  auto a = client().Account(ctx_);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->User.ID, 7);
  EXPECT_EQ(a->User.Name, "Jana Nováková");
  ASSERT_EQ(a->Tenants.size(), 2u);
  EXPECT_EQ(a->Tenants[1].ID, "t2");
  EXPECT_EQ(a->Tenants[1].Role, "member");
  EXPECT_EQ(a->DefaultTenant, "t1");
  EXPECT_TRUE(a->Grants.empty());
}

TEST_F(Workspace, ProjectsByStatusFilter) {
  struct Case {
    const char* status;
    std::vector<std::string> ids;
  };
  for (const Case& c : std::vector<Case>{
           {"", {"p-open"}}, {"open", {"p-open"}}, {"closed", {"p-closed"}}, {"all", {"p-open", "p-closed"}}}) {
    auto list = client().Projects(ctx_, "t1", c.status);
    ASSERT_TRUE(list) << c.status << ": " << list.error().Text();
    std::vector<std::string> ids;
    for (const auto& p : *list) ids.push_back(p.ID);
    EXPECT_EQ(ids, c.ids) << c.status;
  }
  auto list = client().Projects(ctx_, "t1", "");
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].ClientName, "Novákovi");
  EXPECT_EQ((*list)[0].TenantID, "t1");
  EXPECT_EQ((*list)[0].Collections, 2);

  // A tenant the account is not in is the server's refusal, unchanged.
  auto other = client().Projects(ctx_, "t9", "");
  ASSERT_FALSE(other);
  ASSERT_NE(As<APIError>(other.error()), nullptr);
  EXPECT_EQ(As<APIError>(other.error())->Status, 403);
}

TEST_F(Workspace, EmptyFilterSendsOpenAndIdsAreEscapedAsOneSegment) {
  auto t = std::make_shared<ScriptedTransport>([](const std::string& uri) -> std::pair<int, std::string> {
    if (uri.find("/photos") != std::string::npos) return {200, R"({"photos":[],"next_cursor":null})"};
    if (uri.find("/projects?") != std::string::npos) return {200, R"({"projects":[]})"};
    if (uri.find("/collections") != std::string::npos) return {200, R"({"collections":[]})"};
    return {200, "{}"};
  });
  Client c = scripted(t);
  ASSERT_TRUE(c.Projects(ctx_, "t 1/x", ""));
  ASSERT_TRUE(c.Projects(ctx_, "t1", "closed"));
  ASSERT_TRUE(c.Project(ctx_, "a b/c"));
  ASSERT_TRUE(c.Collections(ctx_, "p?1"));
  ASSERT_TRUE(c.CollectionPhotos(ctx_, "c/1"));
  ASSERT_TRUE(c.UnassignedPhotos(ctx_, "p1"));
  EXPECT_THAT(t->uris(), ElementsAre("/api/v1/tenants/t%201%2Fx/projects?status=open",
                                     "/api/v1/tenants/t1/projects?status=closed", "/api/v1/projects/a%20b%2Fc",
                                     "/api/v1/projects/p%3F1/collections", "/api/v1/collections/c%2F1/photos?limit=200",
                                     "/api/v1/projects/p1/photos?limit=200&unassigned=1"));
}

TEST_F(Workspace, ProjectAndCollectionsWithUnassignedTotals) {
  addPhotos(3, "c-late", 0, 1000);
  addPhotos(2, "", 10, 500);
  auto p = client().Project(ctx_, "p-open");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Title, "Svatba Novákovi");
  EXPECT_EQ(p->Photos, 5);
  EXPECT_EQ(p->Bytes, 4000);
  EXPECT_TRUE(p->CanUpload);

  auto cols = client().Collections(ctx_, "p-open");
  ASSERT_TRUE(cols) << cols.error().Text();
  ASSERT_EQ(cols->List.size(), 2u);
  EXPECT_EQ(cols->List[0].ID, "c-early");  // by position
  EXPECT_EQ(cols->List[1].Photos, 3);
  EXPECT_EQ(cols->List[1].Bytes, 3000);
  ASSERT_TRUE(cols->List[1].Cover);
  EXPECT_EQ(cols->Unassigned.Photos, 2);
  EXPECT_EQ(cols->Unassigned.Bytes, 1000);

  auto none = client().Project(ctx_, "p-nowhere");
  ASSERT_FALSE(none);
  EXPECT_EQ(As<APIError>(none.error())->Status, 404);
}

TEST_F(Workspace, PhotoListingsFollowCursorsAcrossPages) {
  addPhotos(450, "c-late");
  addPhotos(3, "", 1000);
  auto all = client().CollectionPhotos(ctx_, "c-late");
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 450u);
  for (size_t i = 0; i < all->size(); i++) ASSERT_EQ((*all)[i].Name, "IMG_" + std::to_string(i) + ".jpg");
  EXPECT_EQ(srv_->Requests("/api/v1/collections/c-late/photos"), 3);

  auto loose = client().UnassignedPhotos(ctx_, "p-open");
  ASSERT_TRUE(loose);
  ASSERT_EQ(loose->size(), 3u);
  EXPECT_EQ((*loose)[0].Name, "IMG_1000.jpg");
  EXPECT_EQ(srv_->Requests("/api/v1/projects/p-open/photos"), 1);
}

TEST_F(Workspace, AServerThatRepeatsTheCursorStopsAfterTheSecondPage) {
  devserver::Options o;
  o.repeat_cursor = true;
  start(o);
  addPhotos(450, "c-late");
  auto all = client().CollectionPhotos(ctx_, "c-late");
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(all->size(), 400u);
  EXPECT_EQ(srv_->Requests("/api/v1/collections/c-late/photos"), 2);
}

TEST_F(Workspace, ACursorThatNeverEndsFailsAfter10000Pages) {
  std::atomic<int> n{0};
  auto t = std::make_shared<ScriptedTransport>([&](const std::string&) -> std::pair<int, std::string> {
    return {200, R"({"photos":[{"id":"x"}],"next_cursor":"k)" + std::to_string(n++) + "\"}"};
  });
  auto all = scripted(t).CollectionPhotos(ctx_, "c1");
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Text(), "výpis fotek se nezastavil po 10000 stránkách");
  EXPECT_EQ(n.load(), 10000);
  const auto uris = t->uris();
  EXPECT_EQ(uris[0], "/api/v1/collections/c1/photos?limit=200");
  EXPECT_EQ(uris[1], "/api/v1/collections/c1/photos?cursor=k0&limit=200");
}

TEST_F(Workspace, AFailingPageFailsTheWholeListing) {
  struct Case {
    const char* name;
    std::pair<int, std::string> second;  // the answer to the second page
    std::function<void(const Error&)> check;
  };
  std::vector<Case> cases = {
      {"not found",
       {404, R"({"error":"not_found","message":"kolekce neexistuje"})"},
       [](const Error& e) {
         ASSERT_NE(As<APIError>(e), nullptr);
         EXPECT_EQ(e.Text(), "Kamvio HTTP 404 not_found: kolekce neexistuje");
       }},
      {"unauthorized",
       {401, R"({"error":"unauthorized"})"},
       [](const Error& e) { EXPECT_TRUE(Is(e, ErrUnauthorized)); }},
      {"server error",
       {500, "<html><b>Bad</b> gateway</html>"},
       [](const Error& e) { EXPECT_THAT(e.Text(), HasSubstr("Kamvio HTTP 500, odpověď mimo API: Bad gateway")); }},
      {"garbage",
       {200, R"({"photos":[{"id":1}]})"},
       [](const Error& e) { EXPECT_THAT(e.Text(), HasSubstr("odpověď Kamvio nejde přečíst")); }},
      {"not a list",
       {200, R"({"photos":{"id":"x"}})"},
       [](const Error& e) { EXPECT_THAT(e.Text(), HasSubstr("\"photos\"")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = std::make_shared<ScriptedTransport>([&](const std::string& uri) -> std::pair<int, std::string> {
      if (uri.find("cursor=") == std::string::npos) return {200, R"({"photos":[{"id":"a"}],"next_cursor":"n1"})"};
      return c.second;
    });
    auto all = scripted(t).CollectionPhotos(ctx_, "c1");
    ASSERT_FALSE(all);
    c.check(all.error());
  }
}

TEST(KamvioPhoto, CurrentVersionAndAssetByRole) {
  auto photo = [](const std::string& json) {
    Photo p;
    auto j = ParseJson(json);
    EXPECT_TRUE(j);
    EXPECT_TRUE(FromJson(*j, p));
    return p;
  };
  const std::string two = R"({"current_version":2,"versions":[
      {"no":1,"assets":[{"id":"a1","role":"source"}]},
      {"no":2,"assets":[{"id":"t2","role":"thumb_standard"},{"id":"s2","role":"source"},{"id":"s2b","role":"source"}]}]})";
  const std::string stale = R"({"current_version":9,"versions":[
      {"no":1,"assets":[{"id":"a1","role":"Source"},{"id":"a2","role":"source"}]},{"no":2,"assets":[]}]})";
  struct Case {
    std::string json;
    std::string role;
    int version;        // 0: no current version
    const char* asset;  // nullptr: none found
  };
  for (const Case& c : std::vector<Case>{
           {two, "source", 2, "s2"},  // the numbered version, its first matching asset
           {two, "thumb_standard", 2, "t2"},
           {stale, "source", 1, "a2"},  // an unknown current version falls back to the first
           {stale, "preview", 1, nullptr},
           {R"({"current_version":1})", "source", 0, nullptr},
       }) {
    Photo p = photo(c.json);
    const Version* v = p.Current();
    EXPECT_EQ(v ? v->No : 0, c.version) << c.json;
    const Asset* a = p.Asset(c.role);
    EXPECT_EQ(a ? a->ID : std::string("-"), c.asset ? c.asset : "-") << c.role << " in " << c.json;
  }
}

TEST(KamvioRecords, NullableFieldsStayNullWhenWrittenBack) {
  auto j = ParseJson(R"({"id":"a","role":"source","mime":"video/mp4","size":null,"downloadable":false,
                         "reason":"video_stream_no_original"})");
  ASSERT_TRUE(j);
  Asset a;
  ASSERT_TRUE(FromJson(*j, a));
  EXPECT_FALSE(a.Size);
  EXPECT_FALSE(a.SHA256);
  Json back = ToJson(a);
  EXPECT_TRUE(back["size"].is_null());
  EXPECT_TRUE(back["sha256"].is_null());  // absent reads as null too
  EXPECT_EQ(back["reason"], "video_stream_no_original");
  EXPECT_FALSE(back.contains("width"));  // omitted when 0

  auto g = ParseJson(R"({"id":"g1","project":{"id":"p"},"valid_until":null})");
  Grant grant;
  ASSERT_TRUE(FromJson(*g, grant));
  EXPECT_TRUE(ToJson(grant)["valid_until"].is_null());
  EXPECT_TRUE(ToJson(grant)["scopes"].is_array());

  // Present values survive the round trip exactly, a zero size included.
  auto k = ParseJson(R"({"id":"b","size":0,"sha256":"","reason":null})");
  Asset b;
  ASSERT_TRUE(FromJson(*k, b));
  EXPECT_EQ(ToJson(b)["size"], 0);
  EXPECT_EQ(ToJson(b)["sha256"], "");

  Account acc;
  Json aj = ToJson(acc);
  EXPECT_FALSE(aj.contains("kind"));
  EXPECT_FALSE(aj.contains("grants"));
  EXPECT_TRUE(aj["tenants"].is_array());
}

// ---- invites ----

TEST(KamvioInvite, CodesAndLinks) {
  struct Case {
    const char* text;
    const char* code;  // nullptr: not an invite
    const char* server;
    bool dev;
  };
  const std::vector<Case> cases = {
      {"KMV-ABCD-EFGH", "KMV-ABCD-EFGH", "", false},
      {"  kmv-abcd-efgh\n", "KMV-ABCD-EFGH", "", false},
      {"kmv abcd efgh", "KMV-ABCD-EFGH", "", false},
      {"K-M-V-A-B-C-D-E-F-G-H", "KMV-ABCD-EFGH", "", false},
      {"kmv.abcd.efgh", "KMV-ABCD-EFGH", "", false},
      {"KMVABCDOIL0", "KMV-ABCD-0110", "", false},     // O, I and L read as 0, 1, 1
      {"KMV-ABCD-EFGU", nullptr, "", false},           // U never occurs
      {"KMVD-2345-6789", "KMVD-2345-6789", "", true},  // the development instance
      {"KMVD-234-5678", "KMV-D234-5678", "", false},   // KMV and eight characters starting with D
      {"KMV-ABCD-EFGHJ", nullptr, "", false},          // nine characters
      {"KMV-ABCD-EFG", nullptr, "", false},            // seven
      {"ABC-ABCD-EFGH", nullptr, "", false},
      {"", nullptr, "", false},
      {"KMV-ÁBCD-EFGH", nullptr, "", false},  // not A-Z: dropped, then too short
      {"https://kamvio.example/d/KMV-ABCD-EFGH", "KMV-ABCD-EFGH", "https://kamvio.example", false},
      {"HTTPS://Kamvio.Example:8443/app/d/x/d/kmvd23456789", "KMVD-2345-6789", "https://Kamvio.Example:8443", true},
      {"http://127.0.0.1:8080/d/KMV-ABCD-EFGH?utm=x", "KMV-ABCD-EFGH", "http://127.0.0.1:8080", false},
      {"https://kamvio.example/invite?code=KMV-ABCD-EFGH", nullptr, "", false},  // no /d/ in the path
      {"https://kamvio.example/d/", nullptr, "", false},
      {"ftp://kamvio.example/d/KMV-ABCD-EFGH", nullptr, "", false},  // taken whole as a code: too long
      {"kmv:abcd-efgh", "KMV-ABCD-EFGH", "", false},                 // another scheme: the whole text
  };
  for (const auto& c : cases) {
    auto inv = ParseInvite(c.text);
    if (!c.code) {
      ASSERT_FALSE(inv) << c.text << " gave " << inv->Code;
      EXPECT_TRUE(Is(inv.error(), ErrNotInvite));
      EXPECT_EQ(inv.error().Text(), "to nevypadá jako kód pozvánky (KMV-XXXX-XXXX) ani odkaz z pozvánky");
      continue;
    }
    ASSERT_TRUE(inv) << c.text;
    EXPECT_EQ(inv->Code, c.code) << c.text;
    EXPECT_EQ(inv->Server, c.server) << c.text;
    EXPECT_EQ(inv->Dev, c.dev) << c.text;
  }
}

// ---- supplier endpoints ----

TEST_F(Workspace, RedeemIssuesAKeyOnceAndTheKeyHoldsTheGrant) {
  const std::string code = srv_->AddInvite({.code = "",
                                            .grant = {.project_id = "p-north",
                                                      .collection_id = "c-north",
                                                      .from_tenant = "Reality Sever",
                                                      .from_user = "Petr Makléř"},
                                            .supplier_name = "Foto Dvořák",
                                            .supplier_email = "dvorak@example.invalid"});
  auto first = client("").Redeem(ctx_, code, "stroj — Media Sync 0.6.1");
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_FALSE(first->Key.empty());
  EXPECT_EQ(first->Supplier.Name, "Foto Dvořák");
  EXPECT_EQ(first->Grant.Project.ID, "p-north");
  EXPECT_EQ(first->Grant.Project.Title, "Byt 3+1");
  EXPECT_EQ(first->Grant.Collection.Title, "Fotky bytu");
  EXPECT_EQ(first->Grant.From.User, "Petr Makléř");
  EXPECT_EQ(first->Grant.Status, "active");
  EXPECT_EQ(srv_->Grants().at(0).device, "stroj — Media Sync 0.6.1");

  // The key is a bearer token of its own: the account holds the grant.
  auto acc = client(first->Key).Account(ctx_);
  ASSERT_TRUE(acc) << acc.error().Text();
  EXPECT_EQ(acc->Kind, "supplier");
  ASSERT_EQ(acc->Grants.size(), 1u);
  EXPECT_EQ(acc->Grants[0].ID, first->Grant.ID);

  // Redeeming again with the key gives no new key and the same grant.
  auto again = client(first->Key).Redeem(ctx_, code, "stroj");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Key.empty());
  EXPECT_EQ(again->Grant.ID, first->Grant.ID);

  // A revoked key is refused as unauthorized; an unknown code with the server's message.
  srv_->RemoveAccount(first->Key);
  auto revoked = client(first->Key).Redeem(ctx_, code, "stroj");
  ASSERT_FALSE(revoked);
  EXPECT_TRUE(Is(revoked.error(), ErrUnauthorized));
  auto unknown = client("").Redeem(ctx_, "KMV-0000-0000", "stroj");
  ASSERT_FALSE(unknown);
  ASSERT_NE(As<APIError>(unknown.error()), nullptr);
  EXPECT_EQ(As<APIError>(unknown.error())->Status, 404);
  EXPECT_EQ(As<APIError>(unknown.error())->Message, "pozvánka neexistuje nebo už neplatí");
}

TEST_F(Workspace, SupplierUploadsPageByCursor) {
  auto t = std::make_shared<ScriptedTransport>([](const std::string& uri) -> std::pair<int, std::string> {
    if (uri.find("cursor=") == std::string::npos)
      return {200, R"({"uploads":[{"id":"u1","name":"a.jpg","size":5,"uploaded_at":"2024-05-01T10:00:00+02:00"}],
                       "next_cursor":"c 1"})"};
    return {200, R"({"uploads":[],"next_cursor":null})"};
  });
  Client c = scripted(t);
  auto first = c.SupplierUploads(ctx_, "g/1", "");
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->Uploads.size(), 1u);
  EXPECT_EQ(first->Uploads[0].Name, "a.jpg");
  EXPECT_EQ(first->Uploads[0].UploadedAt.Format(), "2024-05-01T10:00:00+02:00");
  EXPECT_EQ(first->Next, "c 1");
  auto last = c.SupplierUploads(ctx_, "g/1", first->Next);
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->Next.empty());
  // No query at all without a cursor.
  EXPECT_THAT(t->uris(),
              ElementsAre("/api/v1/supplier/grants/g%2F1/uploads", "/api/v1/supplier/grants/g%2F1/uploads?cursor=c+1"));
}
