// One sign-in against a provider answered from memory, with the real
// loopback callback server: discovery, the authorization URL, the callback's
// checks and result page, the exchange, cancelling and closing.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "net/url.h"
#include "sso/jwt.h"
#include "sso/sso.h"

namespace kms::sso {
namespace {

using testing::FakeIdP;
using testing::MakeJWT;
using testing::RSAKey;

// The discovery route in SetUp repeats this path, so the two have to change together. The value
// has no trailing slash, and DiscoveryChecks relies on that.
constexpr const char* kIssuer = "https://idp.example/realms/r";
constexpr const char* kClient = "kamvio-media-sync";
// The fake clock stands at this second and the ID token's exp is derived from it, so expiry is
// checked against fixed numbers and not the machine's time.
constexpr int64_t kNow = 1700000000;

// Linux lists one entry per thread of the process in this directory, so counting the entries that
// don't start with a dot gives the number of live threads. Tests compare the count before and
// after a flow to see that its threads have ended.
int threadCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

// Tells whether something listens on the loopback port by completing a TCP connect. No request is
// sent and the socket is closed at once, so the probe can't be taken for a callback.
bool portOpen(int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// The listener's port is known only from the redirect address, so it is parsed back out of there.
// A redirect without a port would make stoi throw.
int portOf(const std::string& redirect) { return std::stoi(net::URL::Parse(redirect)->Port()); }

// The provider side runs in memory through h_, while browser_ reaches the flow's callback listener
// over real loopback sockets. A test changes discovery_ or replaces a route, calls start(), plays
// the browser with visit() and reads the result from Wait.
class FlowTest : public ::testing::Test {
 protected:
  // Generating a 2048-bit RSA key is slow, so the tests of the suite share one. The signatures and
  // the JWK served under /certs come from this same key.
  static void SetUpTestSuite() { key_ = new RSAKey("k1"); }
  static void TearDownTestSuite() { delete key_; }

  void SetUp() override {
    idp_ = std::make_shared<FakeIdP>();
    h_.transport = idp_;
    discovery_ = Json{{"issuer", kIssuer},
                      {"authorization_endpoint", "https://idp.example/auth"},
                      {"token_endpoint", "https://idp.example/token"},
                      {"end_session_endpoint", "https://idp.example/logout"},
                      {"jwks_uri", "https://idp.example/certs"},
                      {"code_challenge_methods_supported", {"plain", "S256"}}};
    // The handler reads discovery_ when the request arrives, not when it is registered, so a test
    // can alter the document after SetUp and the next start() or Discover sees the change.
    idp_->On("/realms/r/.well-known/openid-configuration", [this](const FakeIdP::Seen&) {
      return FakeIdP::Answer{200, DumpCompact(discovery_)};
    });
    // Unlike the other two routes, this answer is fixed here: OnJSON keeps its own copy of the
    // JSON.
    idp_->OnJSON("/certs", Json{{"keys", {key_->JWK()}}});
    idp_->On("/token", [this](const FakeIdP::Seen&) {
      // The claims are built per request because nonce_ is known only after start(). With the
      // clock at 1700000000, exp becomes 1700000300.
      Json claims{{"iss", kIssuer},      {"sub", "u-1"},    {"aud", kClient},
                  {"exp", kNow + 300},   {"nonce", nonce_}, {"name", "Jana Nováková"},
                  {"email", "jana@x.cz"}};
      Json body{{"access_token", "at-1"},
                {"refresh_token", "rt-1"},
                {"id_token", MakeJWT(Json{{"alg", "RS256"}, {"kid", "k1"}}, claims, *key_)},
                {"expires_in", 300},
                {"token_type", "Bearer"}};
      return FakeIdP::Answer{200, DumpCompact(body)};
    });
    browser_.timeout = std::chrono::seconds(10);
    // Redirects are handed back as they are, so visit() reports the status the callback server
    // itself sent.
    browser_.redirect.follow = false;
  }

  // Starts a flow against the fake provider and copies its nonce for the token handler. There is
  // one nonce_, so after a second start() the ID tokens match the newer flow only. When the start
  // fails, nonce_ keeps its old value.
  Result<std::unique_ptr<Flow>> start(std::string issuer = kIssuer) {
    Config cfg{issuer, kClient, {"profile", "email"}};
    auto f = Flow::Start(Context::Background(), &h_, cfg, clock_);
    if (f) nonce_ = (*f)->nonce();
    return f;
  }

  // Plays the browser: one request to the loopback address; the page's status and body.
  std::pair<int, std::string> visit(const std::string& url, const std::string& method = "GET", std::string body = "") {
    auto req = net::NewRequest(Context::Background(), method, url);
    EXPECT_TRUE(req);
    // The connection is not kept for reuse after the answer, so no idle browser socket remains at
    // the listener.
    req->header.Set("Connection", "close");
    if (!body.empty()) {
      req->header.Set("Content-Type", "application/x-www-form-urlencoded");
      req->SetBody(std::move(body));
    }
    auto resp = browser_.Do(std::move(*req));
    EXPECT_TRUE(resp) << resp.error().Text();
    // A failed request yields status 0 and an empty page, so the caller's own comparisons fail
    // too. lastHeader_ then still holds the headers of the previous visit.
    if (!resp) return {0, ""};
    lastHeader_ = resp->header;
    auto text = net::ReadAll(*resp->body);
    return {resp->status, text ? *text : ""};
  }
  // The query is appended as it stands, so a caller has to pass it already encoded, for example
  // with plus signs for spaces.
  std::string callbackURL(const Flow& f, const std::string& query) { return f.Redirect() + "?" + query; }

  static RSAKey* key_;
  std::shared_ptr<FakeIdP> idp_;
  net::Client h_;
  net::Client browser_;
  net::Header lastHeader_;
  Json discovery_;
  std::string nonce_;
  FakeClock clock_{Time::Unix(kNow)};
};
RSAKey* FlowTest::key_ = nullptr;

// Calls Discover without a flow for the table, then goes through start() for the HTTP failure.
// Slashes are dropped from the configured issuer only: a configured value ending in two slashes is
// accepted, while a document whose issuer has one extra slash is refused, since that text is
// compared exactly.
TEST_F(FlowTest, DiscoveryChecks) {
  struct Case {
    const char* name;
    std::string issuer;
    std::function<void(Json&)> change;
    // An empty text means that discovery has to succeed.
    std::string want;
  };
  const std::vector<Case> cases = {
      {"trailing slashes are dropped", std::string(kIssuer) + "//", [](Json&) {}, ""},
      {"the document names another issuer", kIssuer, [](Json& d) { d["issuer"] = std::string(kIssuer) + "/"; },
       "SSO server hlásí jiného vydavatele (\"https://idp.example/realms/r/\", čekal jsem "
       "\"https://idp.example/realms/r\")"},
      {"only plain PKCE", kIssuer, [](Json& d) { d["code_challenge_methods_supported"] = {"plain"}; },
       "SSO server neumí PKCE S256"},
      {"S256 in another case", kIssuer, [](Json& d) { d["code_challenge_methods_supported"] = {"s256"}; },
       "SSO server neumí PKCE S256"},
      {"no PKCE list", kIssuer, [](Json& d) { d.erase("code_challenge_methods_supported"); },
       "SSO server neumí PKCE S256"},
      {"a member of the wrong type", kIssuer, [](Json& d) { d["jwks_uri"] = 1; },
       "SSO server https://idp.example/realms/r neodpovídá: pole \"jwks_uri\" musí být text"},
  };
  const Json original = discovery_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the untouched document; otherwise an erased or retyped member would
    // carry over into the next case.
    discovery_ = original;
    c.change(discovery_);
    auto p = Discover(Context::Background(), &h_, c.issuer);
    if (c.want.empty()) {
      ASSERT_TRUE(p) << p.error().Text();
      EXPECT_EQ(p->Issuer, kIssuer);
      EXPECT_EQ(p->EndSession, "https://idp.example/logout");
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Text(), c.want);
    }
  }
  // Registering a path again replaces its handler. The expected text carries the status but
  // nothing of the body.
  idp_->On("/realms/r/.well-known/openid-configuration", [](const FakeIdP::Seen&) {
    return FakeIdP::Answer{502, "bad gateway"};
  });
  auto p = start();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "SSO server https://idp.example/realms/r neodpovídá: HTTP 502");
}

// Checks the address piece by piece and then as a whole string, which also pins the order of the
// parameters and their encoding.
TEST_F(FlowTest, AuthorizationAddress) {
  auto f = start();
  ASSERT_TRUE(f) << f.error().Text();
  const Flow& flow = **f;
  EXPECT_TRUE(flow.Redirect().starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(flow.Redirect().ends_with("/callback"));
  EXPECT_TRUE(portOpen(portOf(flow.Redirect())));
  EXPECT_EQ(flow.state().size(), 32u);
  EXPECT_EQ(flow.nonce().size(), 32u);
  // PKCE allows a verifier of 43 to 128 characters, so 64 is within the range.
  EXPECT_EQ(flow.verifier().size(), 64u);

  // The parameters stand in alphabetical order. The configuration names just profile and email, so
  // openid has been put in front by the flow. The address carries the challenge derived from the
  // verifier, not the verifier.
  const std::string want =
      "https://idp.example/auth?client_id=kamvio-media-sync&code_challenge=" + detail::challenge(flow.verifier()) +
      "&code_challenge_method=S256&nonce=" + flow.nonce() + "&redirect_uri=" + net::QueryEscape(flow.Redirect()) +
      "&response_type=code&scope=openid+profile+email&state=" + flow.state();
  EXPECT_EQ(flow.AuthURL(), want);

  // An endpoint that already has a query must be extended with an ampersand, not with a second
  // question mark.
  discovery_["authorization_endpoint"] = "https://idp.example/auth?tenant=a";
  auto g = start();
  ASSERT_TRUE(g);
  EXPECT_TRUE((*g)->AuthURL().starts_with("https://idp.example/auth?tenant=a&client_id=")) << (*g)->AuthURL();
  // The first flow is still listening here, so the second needs a port of its own.
  EXPECT_NE((*g)->Redirect(), flow.Redirect());
}

TEST_F(FlowTest, SignsInAndClosesTheListener) {
  // The browser's own client starts its I/O thread now, not inside the count below.
  if (auto warm = net::NewRequest(Context::Background(), "GET", "http://127.0.0.1:1/")) (void)browser_.Do(*warm);
  // The baseline for the check at the end: the count has to return to exactly this number once
  // Wait is over.
  const int before = threadCount();
  auto f = start();
  ASSERT_TRUE(f) << f.error().Text();
  Flow& flow = **f;
  const int port = portOf(flow.Redirect());

  // The page is fetched before Wait is called, so the listener has to answer by itself and keep
  // the callback's result until somebody waits for it.
  auto [status, page] = visit(callbackURL(flow, "code=c-1&state=" + flow.state()));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(lastHeader_.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(lastHeader_.Get("Cache-Control"), "no-store");
  EXPECT_NE(page.find("Přihlášeno"), std::string::npos);

  auto out = flow.Wait(Context::Background());
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->Tokens.AccessToken, "at-1");
  EXPECT_EQ(out->Tokens.RefreshToken, "rt-1");
  // The answer's expires_in of 300 is added to the fake clock's 1700000000, giving 1700000300.
  EXPECT_EQ(out->Tokens.Expiry.UnixSec(), kNow + 300);
  EXPECT_EQ(out->Identity.Display(), "Jana Nováková (jana@x.cz)");

  // A public client: the form carries the verifier and no secret.
  auto tokenCalls = idp_->Requests("/token");
  // An authorization code is meant for one use, so a repeated exchange would be an error even if
  // it succeeded.
  ASSERT_EQ(tokenCalls.size(), 1u);
  EXPECT_EQ(tokenCalls[0].method, "POST");
  // The redirect address has to be the one sent in the authorization request, port included,
  // because OAuth has the provider compare them. The fields come in alphabetical order.
  EXPECT_EQ(tokenCalls[0].body, "client_id=kamvio-media-sync&code=c-1&code_verifier=" + flow.verifier() +
                                    "&grant_type=authorization_code&redirect_uri=" + net::QueryEscape(flow.Redirect()));
  EXPECT_EQ(tokenCalls[0].header.Get("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(tokenCalls[0].header.Get("Accept"), "application/json");
  EXPECT_FALSE(tokenCalls[0].header.Has("Authorization"));

  // Nobody has called Close yet: finishing Wait alone must shut the listener and end its threads.
  EXPECT_FALSE(portOpen(port));
  EXPECT_EQ(threadCount(), before);
  flow.Close();  // again: nothing happens
}

// Callbacks that have to fail the sign-in without an exchange. The browser still gets a page with
// status 200, and the reason comes out of Wait.
TEST_F(FlowTest, CallbackOutcomes) {
  struct Case {
    const char* name;
    std::function<std::string(const Flow&)> query;
    std::string want;
  };
  // The order of the checks shows in the table: state first, then error, then code. An error
  // without a state is therefore reported as a state mismatch. The space at the end of the
  // login_required text is expected, because it separates the error from a description that is
  // empty here.
  const std::vector<Case> cases = {
      {"wrong state with a code", [](const Flow&) { return std::string("code=c-1&state=other"); },
       "odpověď SSO nepatří k tomuto přihlášení (state nesouhlasí)"},
      {"no state with an error", [](const Flow&) { return std::string("error=access_denied"); },
       "odpověď SSO nepatří k tomuto přihlášení (state nesouhlasí)"},
      {"state repeated: the first value counts",
       [](const Flow& f) { return "state=other&state=" + f.state() + "&code=c-1"; },
       "odpověď SSO nepatří k tomuto přihlášení (state nesouhlasí)"},
      {"an error with its description",
       [](const Flow& f) {
         // The query carries a code as well, and the error wins over it. The plus signs have to be
         // decoded to spaces.
         return "state=" + f.state() + "&error=access_denied&error_description=User+said+no&code=c";
       },
       "SSO přihlášení odmítlo: access_denied User said no"},
      {"an error without description", [](const Flow& f) { return "state=" + f.state() + "&error=login_required"; },
       "SSO přihlášení odmítlo: login_required "},
      {"no code", [](const Flow& f) { return "state=" + f.state(); }, "SSO nevrátilo kód"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = start();
    ASSERT_TRUE(f);
    auto [status, page] = visit(callbackURL(**f, c.query(**f)));
    EXPECT_EQ(status, 200);
    EXPECT_NE(page.find("Přihlášení se nepovedlo"), std::string::npos);
    auto out = (*f)->Wait(Context::Background());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), c.want);
    EXPECT_FALSE(portOpen(portOf((*f)->Redirect())));
  }
  // Checked once after the loop, so it covers the whole table.
  EXPECT_TRUE(idp_->Requests("/token").empty());
}

// The first callback settles the flow for good, even when it is a refusal and a well-formed one
// with a code follows before Wait is called.
TEST_F(FlowTest, OnlyTheFirstCallbackCounts) {
  auto f = start();
  ASSERT_TRUE(f);
  Flow& flow = **f;
  auto first = visit(callbackURL(flow, "state=" + flow.state() + "&error=access_denied"));
  EXPECT_NE(first.second.find("access_denied"), std::string::npos);
  // A later callback still gets its page (here the success page) but changes nothing.
  auto second = visit(callbackURL(flow, "state=" + flow.state() + "&code=c-2"));
  EXPECT_EQ(second.first, 200);
  EXPECT_NE(second.second.find("Přihlášeno"), std::string::npos);
  // Both callbacks have been answered by now, and Wait still has to report the first.
  auto out = flow.Wait(Context::Background());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "SSO přihlášení odmítlo: access_denied ");
  EXPECT_TRUE(idp_->Requests("/token").empty());
}

TEST_F(FlowTest, OnlyTheCallbackPathAndItsQueryCount) {
  auto f = start();
  ASSERT_TRUE(f);
  Flow& flow = **f;
  // Cuts the path off the redirect address, leaving scheme, host and port for requests to other
  // paths.
  const std::string base = flow.Redirect().substr(0, flow.Redirect().size() - std::string("/callback").size());
  EXPECT_EQ(visit(base + "/favicon.ico").first, 404);
  // State and code are right here, so the 404 shows that the path must match exactly and not
  // merely begin with the callback's path.
  EXPECT_EQ(visit(base + "/callbackx?state=" + flow.state() + "&code=c").first, 404);
  // A callback carries nothing in a body; a large one is refused and counts for nothing.
  EXPECT_EQ(visit(flow.Redirect() + "?state=" + flow.state() + "&code=c-big", "POST", std::string(100000, 'x')).first,
            413);
  // A form in the body is not the query: this callback has no state.
  auto posted = visit(flow.Redirect(), "POST", "state=" + flow.state() + "&code=c-1");
  // A POST to the callback path without a query still counts as the callback. It settles the flow
  // with a state mismatch, which also proves that the three requests refused before it had settled
  // nothing.
  EXPECT_EQ(posted.first, 200);
  auto out = flow.Wait(Context::Background());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "odpověď SSO nepatří k tomuto přihlášení (state nesouhlasí)");
}

// The callback is good in each case and the exchange fails. The provider's error and description
// are used when the body has them as text; otherwise the message falls back to the HTTP status,
// even when that is 200. A missing ID token gets past the exchange and fails when the token is
// checked.
TEST_F(FlowTest, TokenEndpointFailures) {
  struct Case {
    const char* name;
    FakeIdP::Answer answer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"an OAuth error",
       {400, R"({"error":"invalid_grant","error_description":"Code expired"})"},
       "SSO token: invalid_grant Code expired"},
      {"a server failure", {500, "<html>oops</html>"}, "SSO token: HTTP 500"},
      {"200 without an access token", {200, R"({"id_token":"a.b.c"})"}, "SSO token: HTTP 200"},
      {"200 with an error of the wrong type", {200, R"({"error":5})"}, "SSO token: HTTP 200"},
      {"200 without an ID token", {200, R"({"access_token":"at","expires_in":60})"}, "ID token nemá tři části"},
      {"a redirect is not followed with the code",
       {307, "", {{"Location", "https://elsewhere.example/stolen"}}},
       "SSO token: HTTP 307"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the default answer from SetUp; the handler keeps its own copy of the case's answer.
    idp_->On("/token", [a = c.answer](const FakeIdP::Seen&) { return a; });
    auto f = start();
    ASSERT_TRUE(f);
    visit(callbackURL(**f, "code=c-1&state=" + (*f)->state()));
    auto out = (*f)->Wait(Context::Background());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), c.want);
  }
  // Requests compares the path alone and the fake answers for every host, so a followed redirect
  // would show up here. A 307 repeats the POST with its body, which would carry the code and the
  // verifier to another host.
  EXPECT_TRUE(idp_->Requests("/stolen").empty());
}

TEST_F(FlowTest, CancellingTheWaitClosesTheListener) {
  // No warm-up is needed before counting, since this test sends nothing through browser_.
  const int threads = threadCount();
  auto f = start();
  ASSERT_TRUE(f);
  Flow& flow = **f;
  const int port = portOf(flow.Redirect());
  auto [ctx, cancel] = WithCancel(Context::Background());
  // A result needs an initial value; this text would show up if the waiter never stored its own.
  Result<Flow::Outcome> out = Fail(Error("not run"));
  std::jthread waiter([&] { out = flow.Wait(ctx); });
  // The cancel may come before or after the thread has entered Wait, and the outcome has to be the
  // same. Reading out is sound only after the join.
  cancel();
  waiter.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "přihlášení přes SSO bylo zrušeno");
  // The message is the flow's own, while the cause stays recognisable in the error: cancelled
  // here, deadline exceeded below.
  EXPECT_TRUE(Is(out.error(), ErrCanceled));
  EXPECT_FALSE(portOpen(port));

  // A deadline ends it the same way.
  auto g = start();
  ASSERT_TRUE(g);
  auto [short_ctx, stop] = WithTimeout(Context::Background(), std::chrono::milliseconds(1));
  CancelGuard guard(stop);
  auto timedOut = (*g)->Wait(short_ctx);
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().Text(), "přihlášení přes SSO bylo zrušeno");
  EXPECT_TRUE(Is(timedOut.error(), ErrDeadlineExceeded));
  EXPECT_FALSE(portOpen(portOf((*g)->Redirect())));
  // Both flow objects still exist at this point, so it is the end of Wait that stopped their
  // threads, not their destruction.
  EXPECT_EQ(threadCount(), threads);
}

// The context is never cancelled, so Close is what ends the wait, whether it runs before the
// thread enters Wait or during it.
TEST_F(FlowTest, ClosingFromAnotherThreadEndsTheWait) {
  auto f = start();
  ASSERT_TRUE(f);
  Flow& flow = **f;
  Result<Flow::Outcome> out = Fail(Error("not run"));
  std::jthread waiter([&] { out = flow.Wait(Context::Background()); });
  flow.Close();
  waiter.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "přihlášení přes SSO bylo zrušeno");
  EXPECT_TRUE(idp_->Requests("/token").empty());
}

TEST_F(FlowTest, CloseDoesNotWaitForAnIdleConnection) {
  auto f = start();
  ASSERT_TRUE(f);
  Flow& flow = **f;
  const int port = portOf(flow.Redirect());
  // A browser's pre-connected socket that never sends a request.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // If Close waited for connected clients to finish, it would hang here, because this one stays
  // silent.
  flow.Close();
  EXPECT_FALSE(portOpen(port));
  // The idle connection was ended with the server: reading sees its end or a reset.
  char buf[16];
  // A read returns 0 at the end of the stream and -1 after a reset; a positive count would mean
  // the server had sent data.
  EXPECT_LE(read(s, buf, sizeof buf), 0);
  close(s);
}

}  // namespace
}  // namespace kms::sso
