// Single sign-on in the service against the stand-in server's scripted
// provider over real sockets: a whole sign-in and what it keeps, the table
// of answers a real provider would not give, cancelling, signing out and the
// instance rules.
#include <gtest/gtest.h>

#include <thread>

#include "appsvc/service.h"
#include "net/curl_transport.h"
#include "secret/store.h"
#include "sso/support.h"

namespace kms::sso {
namespace {

using namespace testing;
using kms::testing::TempDir;

// Runs a real service on a temporary directory against the scripted provider. The directory, the
// secret store and the clock belong to the fixture and outlive the service, so open() can put a
// new service on the same state. Members are destroyed in reverse order, so svc_ goes before the
// clock it points to and before the server it talks to.
class ServiceSSOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devserver::Options o;
    o.read_timeout = std::chrono::seconds(2);
    srv_ = std::make_unique<devserver::Server>(o);
    ASSERT_TRUE(srv_->Start());
    url_ = srv_->BaseURL();
    // The configuration has to be on disk before open(), since the service gets only the
    // directory.
    id_ = writeConfig(dir_.path(), url_, srv_->SSOIssuer());
    open();
  }

  // Acts as a restart of the program. The old service is destroyed first, so two never work on one
  // directory, and the new one finds what the old left in the configuration and the secret store.
  // Tests also call it after editing the configuration on disk.
  void open(std::optional<appsvc::ReportOptions> report = std::nullopt) {
    svc_.reset();
    appsvc::Options o;
    o.Report = report;
    o.Dir = dir_.path();
    o.Secrets = secrets_;
    // The service reads time from the fixture's clock, the same one the table takes its exp values
    // from.
    o.Now = &clock_;
    // A transport of the test's own, so that no connection to the stand-in
    // server outlives the service (the server's stop would wait for it).
    net::Client h;
    h.transport = net::NewCurlTransport();
    h.timeout = std::chrono::seconds(30);
    o.HTTP = h;
    auto s = appsvc::Service::New(std::move(o));
    ASSERT_TRUE(s) << s.error().Text();
    svc_ = std::move(*s);
  }

  // A whole sign-in: SSOBegin, the browser, SSOFinish.
  Result<appsvc::SSOState> signIn() {
    auto addr = svc_->SSOBegin(Context::Background());
    if (!addr) return Fail(addr.error());
    // Set only once SSOBegin has succeeded, so a caller that zeroes port_ beforehand can tell a
    // failed begin from a failed finish.
    port_ = callbackPort(*addr);
    page_ = browse(*addr);
    return svc_->SSOFinish(Context::Background());
  }

  // Looks up the refresh token the way the service files it, under a key made of the instance's
  // address and not its id or issuer. Nothing found gives an empty optional.
  std::optional<std::string> stored(const std::string& url) {
    auto v = secrets_->Get("sso|" + url);
    if (!v) return std::nullopt;
    return *v;
  }
  // The server's count covers earlier sign-ins too, so a test that runs several compares it with a
  // value taken beforehand.
  int64_t tokenCalls() { return srv_->Requests("POST", "/sso/token"); }

  TempDir dir_;
  std::unique_ptr<devserver::Server> srv_;
  std::string url_, id_;
  std::shared_ptr<secret::MemoryStore> secrets_ = std::make_shared<secret::MemoryStore>();
  FakeClock clock_{Time::NowLocal()};
  std::unique_ptr<appsvc::Service> svc_;
  int port_ = 0;
  std::pair<int, std::string> page_;
};

// Takes the sign-in step by step instead of through signIn(), to look at the listener between the
// steps and at what is on disk afterwards.
TEST_F(ServiceSSOTest, SignsInAndKeepsOnlyTheRefreshTokenAndTheName) {
  appsvc::SSOState before = svc_->SSO();
  EXPECT_TRUE(before.Available);
  EXPECT_EQ(before.Issuer, srv_->SSOIssuer());
  EXPECT_FALSE(before.SignedIn);
  // An empty user is left out of the JSON altogether.
  EXPECT_EQ(DumpCompact(appsvc::ToJson(before)),
            "{\"available\":true,\"issuer\":\"" + srv_->SSOIssuer() + "\",\"signed_in\":false}");

  auto addr = svc_->SSOBegin(Context::Background());
  ASSERT_TRUE(addr) << addr.error().Text();
  EXPECT_TRUE(addr->starts_with(srv_->SSOIssuer() + "/auth?client_id=kamvio-media-sync&"));
  EXPECT_NE(addr->find("&scope=openid+profile+email&"), std::string::npos);
  port_ = callbackPort(*addr);
  // The listener is already up when SSOBegin returns, so the browser can't arrive too early.
  EXPECT_TRUE(portOpen(port_));
  page_ = browse(*addr);
  EXPECT_EQ(page_.first, 200);
  EXPECT_NE(page_.second.find("Přihlášeno"), std::string::npos);

  auto st = svc_->SSOFinish(Context::Background());
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(st->Available);
  EXPECT_TRUE(st->SignedIn);
  EXPECT_EQ(st->User, "Jana Nováková (jana@example.invalid)");
  EXPECT_FALSE(portOpen(port_));
  EXPECT_EQ(tokenCalls(), 1);
  // The pre-check asked the authorization address once without following it.
  EXPECT_EQ(srv_->Requests("GET", "/sso/auth"), 2);

  // The refresh token is in the keychain and nowhere else: not in the
  // configuration, the journal, the database or the page's records.
  auto refresh = stored(url_);
  ASSERT_TRUE(refresh);
  EXPECT_TRUE(refresh->starts_with("rt-"));
  // Closes the service first, so the files are searched after it has finished with them.
  svc_->Close();
  EXPECT_FALSE(anyFileContains(dir_.path(), *refresh));
  // Searching for the prefix catches whichever access token the provider issued, without knowing
  // its value.
  EXPECT_FALSE(anyFileContains(dir_.path(), "at-"));
  EXPECT_FALSE(anyFileContains(dir_.path(), "/sso/token"));
  EXPECT_EQ(DumpCompact(appsvc::ToJson(*st)).find("rt-"), std::string::npos);
  // The display name is the part that goes into the configuration, read here from disk and not
  // from the running service.
  EXPECT_EQ(config::Load(dir_.path()).config.InstanceByURL(url_)->SSOUser, "Jana Nováková (jana@example.invalid)");

  // A new start of the program still knows the sign-in.
  open();
  appsvc::SSOState again = svc_->SSO();
  // The two facts come back from different places: the signed-in flag from the stored refresh
  // token, the name from the configuration.
  EXPECT_TRUE(again.SignedIn);
  EXPECT_EQ(again.User, "Jana Nováková (jana@example.invalid)");
}

// Answers a real provider would not give, each failing with its text; none
// keeps anything, and each leaves no listener and no flow behind.
TEST_F(ServiceSSOTest, RefusesWhatTheProviderShouldNotSay) {
  const std::string iss = srv_->SSOIssuer();
  const Time now = clock_.Now();
  // One scripted provider answer and how far the sign-in gets with it. A case that gives only a
  // script and a text is expected to begin, and its token calls are not compared.
  struct Case {
    const char* name;
    std::function<void(devserver::SSOScript&)> script;
    std::string want;  // empty: the sign-in succeeds
    // Whether SSOBegin returns an address. Failures in discovery or in the pre-check of the
    // authorization address happen before that.
    bool begins = true;
    // Checked only when false: the count of token requests must then not have moved.
    bool reachesToken = true;
    std::optional<devserver::Fault> fault = std::nullopt;
  };
  // The cases follow the course of a sign-in: discovery and the pre-check fail in SSOBegin, a bad
  // redirect fails before the exchange, and the ID token's faults show after it. Failures of the
  // token endpoint itself come last.
  const std::vector<Case> cases = {
      {"another issuer in discovery", [](devserver::SSOScript& s) { s.issuer = "https://sso.other.example"; },
       "SSO server hlásí jiného vydavatele (\"https://sso.other.example\", čekal jsem \"" + iss + "\")", false, false},
      {"no S256 in discovery", [](devserver::SSOScript& s) { s.pkce_methods = {"plain"}; },
       "SSO server neumí PKCE S256", false, false},
      {"the provider does not know the client (400 pre-check)",
       [](devserver::SSOScript& s) { s.client_id = "someone-else"; }, clientMissingText(), false, false},
      {"a redirect with another state", [](devserver::SSOScript& s) { s.state = "forged"; },
       "odpověď SSO nepatří k tomuto přihlášení (state nesouhlasí)", true, false},
      {"a redirect without state", [](devserver::SSOScript& s) { s.state = ""; },
       "odpověď SSO nepatří k tomuto přihlášení (state nesouhlasí)", true, false},
      {"a redirect with an error",
       [](devserver::SSOScript& s) {
         s.error = "access_denied";
         s.error_description = "Uživatel odmítl";
       },
       "SSO přihlášení odmítlo: access_denied Uživatel odmítl", true, false},
      {"alg none",
       [](devserver::SSOScript& s) {
         // The algorithm is fixed to RS256 and not taken from the token's header, so an unsigned
         // token and one signed with a shared secret get the same refusal.
         s.header = {{"alg", "none"}};
       },
       "ID token podepsaný \"none\", čekám RS256"},
      {"alg HS256",
       [](devserver::SSOScript& s) {
         s.header = {{"alg", "HS256"}};
       },
       "ID token podepsaný \"HS256\", čekám RS256"},
      {"a kid the key set does not have",
       [](devserver::SSOScript& s) {
         // Only the kid is scripted, and the error is about the key and not the algorithm, so the
         // rest of the header keeps its usual values.
         s.header = {{"kid", "rotated-away"}};
       },
       "klíč \"rotated-away\" pro ID token v JWKS není"},
      {"the key is marked for encryption", [](devserver::SSOScript& s) { s.jwk_use = "enc"; },
       "klíč \"devserver-rs256\" pro ID token v JWKS není"},
      {"signed by a key outside the set", [](devserver::SSOScript& s) { s.sign_with_other_key = true; },
       "podpis ID tokenu nesedí"},
      {"expired 61 s ago",
       [&](devserver::SSOScript& s) {
         // Together with the next case this pins the leeway at 60 seconds. Expired at now - 61,
         // the token is acceptable until now - 1, which has passed; expired at now - 59, it is
         // acceptable until now + 1.
         s.claims = {{"exp", now.UnixSec() - 61}};
       },
       "ID token vypršel"},
      {"expired 59 s ago is within the leeway",
       [&](devserver::SSOScript& s) {
         s.claims = {{"exp", now.UnixSec() - 59}};
       },
       ""},
      {"issued in the future: not checked",
       [&](devserver::SSOScript& s) {
         // Two hours ahead is far beyond the leeway, and the sign-in still succeeds, for nbf as
         // well as iat.
         s.claims = {{"iat", now.UnixSec() + 7200}, {"nbf", now.UnixSec() + 7200}};
       },
       ""},
      {"aud a string of another client",
       [](devserver::SSOScript& s) {
         s.claims = {{"aud", "other-app"}};
       },
       "ID token není pro tuto aplikaci (aud)"},
      {"aud a list without us",
       [](devserver::SSOScript& s) {
         s.claims = {{"aud", {"other-app", "third-app"}}};
       },
       "ID token není pro tuto aplikaci (aud)"},
      {"aud a list with us",
       [](devserver::SSOScript& s) {
         // A list is accepted when our client id is among its entries, whatever else it names.
         s.claims = {{"aud", {"other-app", "kamvio-media-sync"}}};
       },
       ""},
      {"another nonce",
       [](devserver::SSOScript& s) {
         s.claims = {{"nonce", "replayed"}};
       },
       "ID token nepatří k tomuto přihlášení (nonce)"},
      {"another issuer in the token",
       [](devserver::SSOScript& s) {
         // Discovery still reports the right issuer here, so the token's own iss has to be
         // compared separately.
         s.claims = {{"iss", "https://evil.example"}};
       },
       "ID token od jiného vydavatele \"https://evil.example\""},
      {"no sub",
       [](devserver::SSOScript& s) {
         s.claims = {{"sub", nullptr}};
       },
       "ID token bez sub"},
      {"no ID token in the answer", [](devserver::SSOScript& s) { s.id_token = false; }, "ID token nemá tři části"},
      {"the token endpoint fails", [](devserver::SSOScript&) {}, "SSO token: HTTP 503", true, true,
       devserver::Fault{.method = "POST", .path_prefix = "/sso/token", .status = 503, .body = "busy"}},
      {"the token endpoint refuses the code", [](devserver::SSOScript&) {}, "SSO token: invalid_grant Code expired",
       true, true,
       devserver::Fault{.method = "POST",
                        .path_prefix = "/sso/token",
                        .status = 400,
                        .body = R"({"error":"invalid_grant","error_description":"Code expired"})",
                        .content_type = "application/json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    devserver::SSOScript script;
    // Every case fills a fresh script, so settings of the previous one don't leak into it.
    c.script(script);
    srv_->SetSSO(script);
    // A fault left by an earlier case would otherwise answer this case's token request.
    srv_->ClearFaults();
    if (c.fault) srv_->AddFault(*c.fault);
    (void)secrets_->Delete("sso|" + url_);
    // Some cases succeed and leave a token and a name. Both have to go before the next one,
    // because the checks below expect neither.
    ASSERT_TRUE(svc_->SSOLogout());
    const int64_t tokensBefore = tokenCalls();

    // Zeroed so that a non-zero value after signIn() proves that SSOBegin succeeded in this case
    // and not in an earlier one.
    port_ = 0;
    auto st = signIn();
    if (c.want.empty()) {
      ASSERT_TRUE(st) << st.error().Text();
      EXPECT_TRUE(st->SignedIn);
      EXPECT_FALSE(portOpen(port_));
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.want);
    EXPECT_EQ(port_ != 0, c.begins);
    // Without a port there was no address, so there is no listener to probe.
    if (port_) {
      EXPECT_FALSE(portOpen(port_));
    }
    if (!c.reachesToken) {
      EXPECT_EQ(tokenCalls(), tokensBefore);
    }
    EXPECT_FALSE(stored(url_));
    EXPECT_FALSE(svc_->SSO().SignedIn);
    EXPECT_EQ(svc_->SSO().User, "");
    // No flow stays behind to be finished.
    auto again = svc_->SSOFinish(Context::Background());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Text(), "přihlášení přes SSO nezačalo");
  }
}

TEST_F(ServiceSSOTest, CancelEndsTheWaitAndKeepsNothing) {
  auto addr = svc_->SSOBegin(Context::Background());
  ASSERT_TRUE(addr);
  port_ = callbackPort(*addr);
  Result<appsvc::SSOState> st = Fail(Error("not run"));
  // SSOFinish blocks until the sign-in ends, so it needs a thread of its own. The result is read
  // only after the join.
  std::jthread finish([&] { st = svc_->SSOFinish(Context::Background()); });
  while (svc_->SSOWaiting() == 0) std::this_thread::yield();
  // The loop above has seen a waiting SSOFinish, so the cancel meets a wait in progress and not
  // one about to start.
  svc_->SSOCancel();
  finish.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "přihlášení přes SSO bylo zrušeno");
  EXPECT_FALSE(portOpen(port_));
  EXPECT_FALSE(stored(url_));
  EXPECT_EQ(tokenCalls(), 0);
  svc_->SSOCancel();  // nothing left to cancel
  // A cancelled sign-in is gone, not paused: finishing again reports that none was begun.
  auto again = svc_->SSOFinish(Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "přihlášení přes SSO nezačalo");
}

TEST_F(ServiceSSOTest, TheCallersContextBoundsTheWait) {
  auto addr = svc_->SSOBegin(Context::Background());
  ASSERT_TRUE(addr);
  // Nobody opens the address, so the 5 ms deadline is what ends the wait. The message is the same
  // as after a cancel.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(5));
  CancelGuard guard(cancel);
  auto st = svc_->SSOFinish(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "přihlášení přes SSO bylo zrušeno");
  EXPECT_FALSE(portOpen(callbackPort(*addr)));
}

// At most one sign-in is pending. Beginning another cancels the first, even while a thread is
// blocked in SSOFinish for it.
TEST_F(ServiceSSOTest, ANewBeginClosesTheEarlierSignIn) {
  auto first = svc_->SSOBegin(Context::Background());
  ASSERT_TRUE(first);
  Result<appsvc::SSOState> old = Fail(Error("not run"));
  std::jthread waiting([&] { old = svc_->SSOFinish(Context::Background()); });
  while (svc_->SSOWaiting() == 0) std::this_thread::yield();

  auto second = svc_->SSOBegin(Context::Background());
  ASSERT_TRUE(second);
  // Returns only because the second SSOBegin ended the first wait; nothing else in this test
  // would.
  waiting.join();
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().Text(), "přihlášení přes SSO bylo zrušeno");
  EXPECT_FALSE(portOpen(callbackPort(*first)));

  // The earlier address leads nowhere now; the new one signs in.
  browse(*second);
  // The end of the older wait must not take the newer sign-in down with it.
  auto st = svc_->SSOFinish(Context::Background());
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(st->SignedIn);
}

TEST_F(ServiceSSOTest, WithoutRefreshTokenTheNameIsKeptAndAnEarlierEntryStays) {
  devserver::SSOScript s;
  s.refresh_token = false;
  s.claims = {{"name", nullptr}};  // the display name falls back to the e-mail address
  srv_->SetSSO(s);
  auto st = signIn();
  ASSERT_TRUE(st) << st.error().Text();
  // The name is known, yet the state is not signed in: the flag follows the stored refresh token,
  // and this provider gave none.
  EXPECT_FALSE(st->SignedIn);
  EXPECT_EQ(st->User, "jana@example.invalid");

  // A sign-in that brings no refresh token must leave an existing entry as it is, neither deleted
  // nor overwritten. That entry is then what makes the state signed in.
  ASSERT_TRUE(secrets_->Set("sso|" + url_, "earlier"));
  st = signIn();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->SignedIn);
  EXPECT_EQ(*stored(url_), "earlier");
}

TEST_F(ServiceSSOTest, LogoutForgetsOnlyTheActiveInstance) {
  ASSERT_TRUE(signIn());
  // A second instance on another address of the same machine, with the same provider.
  const std::string other = "http://localhost:" + std::to_string(srv_->Port());
  {
    config::Config c = config::Load(dir_.path()).config;
    auto id = c.AddInstance("Druhý", other);
    ASSERT_TRUE(id);
    c.Instance(*id)->SSOIssuer = srv_->SSOIssuer();
    c.Instance(*id)->SSOClientID = "kamvio-media-sync";
    ASSERT_TRUE(config::Save(dir_.path(), c));
    open();
    ASSERT_TRUE(svc_->SelectInstance(*id));
  }
  // Sharing the provider isn't enough: the first instance's sign-in doesn't count for this one.
  EXPECT_FALSE(svc_->SSO().SignedIn);
  devserver::SSOScript s;
  // With the e-mail address removed, the display name is the bare name without parentheses.
  s.claims = {{"name", "Petr"}, {"email", nullptr}};
  srv_->SetSSO(s);
  auto st = signIn();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->User, "Petr");

  ASSERT_TRUE(svc_->SSOLogout());
  EXPECT_FALSE(svc_->SSO().SignedIn);
  EXPECT_EQ(svc_->SSO().User, "");
  EXPECT_FALSE(stored(other));

  // Going back to the first instance shows that the logout removed neither its token nor its name.
  ASSERT_TRUE(svc_->SelectInstance(id_));
  EXPECT_TRUE(svc_->SSO().SignedIn);
  EXPECT_EQ(svc_->SSO().User, "Jana Nováková (jana@example.invalid)");
  EXPECT_TRUE(stored(url_));
}

// Two rules meet here. SSOFinish needs SSO settings on the instance that is active when it runs,
// but what it stores goes to the instance that was active when the sign-in began.
TEST_F(ServiceSSOTest, ResultsStayWithTheInstanceThatStartedTheSignIn) {
  // A second instance, first without SSO settings.
  const std::string otherURL = "http://localhost:" + std::to_string(srv_->Port());
  std::string otherID;
  {
    config::Config c = config::Load(dir_.path()).config;
    auto id = c.AddInstance("Jiný", otherURL);
    ASSERT_TRUE(id);
    otherID = *id;
    ASSERT_TRUE(config::Save(dir_.path(), c));
    open();
  }
  // The user picks the other instance before the browser answers: it has no
  // SSO, so the sign-in cannot finish, and its listener goes.
  auto addr = svc_->SSOBegin(Context::Background());
  ASSERT_TRUE(addr);
  ASSERT_TRUE(svc_->SelectInstance(otherID));
  browse(*addr);
  auto st = svc_->SSOFinish(Context::Background());
  ASSERT_FALSE(st);
  // The error names the instance picked in the meantime, not the one the sign-in was begun on.
  EXPECT_EQ(st.error().Text(), "instance Jiný nemá nastavené SSO");
  EXPECT_FALSE(portOpen(callbackPort(*addr)));

  // With SSO on both, a sign-in begun on the other instance stays with it.
  {
    config::Config c = config::Load(dir_.path()).config;
    c.Instance(otherID)->SSOIssuer = srv_->SSOIssuer();
    c.Instance(otherID)->SSOClientID = "kamvio-media-sync";
    ASSERT_TRUE(config::Save(dir_.path(), c));
    open();
  }
  // The earlier choice of the other instance has survived open(), so this sign-in begins there
  // without selecting it again.
  addr = svc_->SSOBegin(Context::Background());
  ASSERT_TRUE(addr);
  ASSERT_TRUE(svc_->SelectInstance(id_));
  browse(*addr);
  // Passes because the first instance, active now, has SSO settings as well.
  ASSERT_TRUE(svc_->SSOFinish(Context::Background()));
  EXPECT_FALSE(stored(url_));
  EXPECT_TRUE(stored(otherURL));
  // The active instance gets neither the token nor the name.
  EXPECT_EQ(svc_->SSO().User, "");
  ASSERT_TRUE(svc_->SelectInstance(otherID));
  EXPECT_EQ(svc_->SSO().User, "Jana Nováková (jana@example.invalid)");
}

// Every end of SSOFinish, with or without a sign-in to finish, has the
// installation register with the client registry anew.
TEST_F(ServiceSSOTest, EveryFinishRegistersTheInstallationAgain) {
  devserver::Account a;
  a.id = 7;
  a.name = "Jana Nováková";
  srv_->AddAccount("code-jana", a);
  // The bare address is the key of the instance's own access code, apart from the refresh token's
  // key with its prefix.
  ASSERT_TRUE(secrets_->Set(url_, "code-jana"));
  using namespace std::chrono_literals;
  // The pings are an hour apart, so none falls into the test and a rise in the report count comes
  // from a new registration. The 10 ms tick lets it happen quickly.
  open(appsvc::ReportOptions{.Tick = 10ms, .PingBusy = 1h, .PingIdle = 1h, .Retry = 40ms, .Unsupported = 1h});
  auto reports = [&] { return srv_->RegistryReports().size(); };
  ASSERT_TRUE(eventually([&] { return svc_->ClientRegistry().State == "registered"; }));
  // The starting point of the exact counts below: each SSOFinish adds one report, giving 2, 3 and
  // 4.
  ASSERT_EQ(reports(), 1u);

  auto st = svc_->SSOFinish(Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "přihlášení přes SSO nezačalo");
  // Reports are sent in the background, so the count is polled and not read once.
  EXPECT_TRUE(eventually([&] { return reports() == 2; }));

  devserver::SSOScript forged;
  // A forged state fails in SSOFinish and not in SSOBegin; a sign-in that failed to begin would
  // not get as far as the finish.
  forged.state = "forged";
  srv_->SetSSO(forged);
  ASSERT_FALSE(signIn());
  EXPECT_TRUE(eventually([&] { return reports() == 3; }));

  // An empty script puts the provider back to its normal answers, for the successful finish.
  srv_->SetSSO({});
  ASSERT_TRUE(signIn());
  EXPECT_TRUE(eventually([&] { return reports() == 4; }));
}

TEST_F(ServiceSSOTest, InstanceRules) {
  // An instance with an issuer but no client id is available, and refuses to start.
  writeConfig(dir_.path(), url_, srv_->SSOIssuer(), "");
  open();
  // Availability depends on the issuer alone; the client id is asked for when something is to be
  // done, and signing out needs it too.
  EXPECT_TRUE(svc_->SSO().Available);
  auto addr = svc_->SSOBegin(Context::Background());
  ASSERT_FALSE(addr);
  EXPECT_EQ(addr.error().Text(), "instance Studio nemá nastavené SSO");
  auto out = svc_->SSOLogout();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "instance Studio nemá nastavené SSO");

  // No active instance: nothing is available.
  config::Config c = config::Defaults();
  ASSERT_TRUE(config::Save(dir_.path(), c));
  open();
  // With no instance, the issuer and the user are missing from the JSON instead of being empty
  // strings.
  EXPECT_EQ(DumpCompact(appsvc::ToJson(svc_->SSO())), "{\"available\":false,\"signed_in\":false}");
  addr = svc_->SSOBegin(Context::Background());
  ASSERT_FALSE(addr);
  EXPECT_EQ(addr.error().Text(), "nejdřív vyber instanci Kamvio");
  // SSOFinish reports that nothing was begun even without an active instance, whereas SSOBegin
  // asks for an instance first.
  auto fin = svc_->SSOFinish(Context::Background());
  ASSERT_FALSE(fin);
  EXPECT_EQ(fin.error().Text(), "přihlášení přes SSO nezačalo");

  // A provider that cannot be reached.
  writeConfig(dir_.path(), url_, "http://127.0.0.1:1/realms/x");
  open();
  addr = svc_->SSOBegin(Context::Background());
  ASSERT_FALSE(addr);
  // Only the beginning is compared, because the rest is the transport's own description of the
  // failed connection.
  EXPECT_TRUE(addr.error().Text().starts_with("SSO server http://127.0.0.1:1/realms/x neodpovídá: "))
      << addr.error().Text();
}

}  // namespace
}  // namespace kms::sso
