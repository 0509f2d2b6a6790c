// The ID token check against a key set served from memory, and the small
// pieces of a sign-in: secrets, challenge, scopes, URL, result page, records.
#include <gtest/gtest.h>

#include "sso/jwt.h"
#include "sso/sso.h"

namespace kms::sso {
namespace {

using testing::FakeIdP;
using testing::MakeJWT;
using testing::RSAKey;

constexpr const char* kIssuer = "https://idp.example/realms/r";
constexpr const char* kClient = "kamvio-media-sync";
// Both the claims and the fake clock start from this second, so the expiry cases can count in
// exact seconds. It is 2023-11-14T22:13:20Z, the time the record test expects in its JSON.
constexpr int64_t kNow = 1700000000;

// Each test signs a token with MakeJWT and hands it to Verify, which fetches the key set from idp_
// under /certs. The keys are shared by the suite, while the server, client and provider are new
// for each test, so a key set changed in one test does not reach the next.
class VerifyTest : public ::testing::Test {
 protected:
  // Making an RSA key is costly, so the pair is made once; the tests only sign with the keys or
  // read their JWK.
  static void SetUpTestSuite() {
    key_ = new RSAKey("k1");
    other_ = new RSAKey("k1");  // same kid, different key
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }

  void SetUp() override {
    idp_ = std::make_shared<FakeIdP>();
    // The client and the fixture use the same FakeIdP, so an answer set later through idp_ is the
    // one Verify gets.
    h_.transport = idp_;
    prov_.Issuer = kIssuer;
    prov_.JWKSURL = "https://idp.example/certs";
    // The default set holds just the signing key; tests about key choice or key set failures
    // replace it.
    keys({key_->JWK()});
  }

  // Replaces what /certs answers, and an empty list gives a set with no keys. The path has to
  // match the one in prov_.JWKSURL.
  void keys(std::vector<Json> list) {
    Json set = Json::object();
    set["keys"] = list;
    idp_->OnJSON("/certs", set);
  }

  static Json header() { return Json{{"alg", "RS256"}, {"kid", "k1"}, {"typ", "JWT"}}; }
  // Builds a new object on each call, so a case may change or erase claims without touching the
  // next one. The token is valid for 300 s after kNow.
  static Json claims() {
    return Json{{"iss", kIssuer},          {"sub", "u-1"},         {"aud", kClient},
                {"exp", kNow + 300},       {"iat", kNow},          {"nonce", "n-1"},
                {"name", "Jana Nováková"}, {"email", "jana@x.cz"}, {"preferred_username", "jana"}};
  }

  // The default nonce equals the one in claims(), so a test that is not about the nonce can leave
  // it out.
  Result<Identity> verify(const std::string& token, const std::string& nonce = "n-1") {
    return Verify(Context::Background(), h_, kClient, token, nonce, prov_, clock_);
  }

  static RSAKey* key_;
  static RSAKey* other_;
  std::shared_ptr<FakeIdP> idp_;
  net::Client h_;
  Provider prov_;
  // Nothing moves this clock, so a slow run cannot push a token over its expiry.
  FakeClock clock_{Time::Unix(kNow)};
};
RSAKey* VerifyTest::key_ = nullptr;
RSAKey* VerifyTest::other_ = nullptr;

TEST_F(VerifyTest, AcceptsAGoodTokenAndReadsTheIdentity) {
  auto id = verify(MakeJWT(header(), claims(), *key_));
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->Subject, "u-1");
  EXPECT_EQ(id->Name, "Jana Nováková");
  EXPECT_EQ(id->Email, "jana@x.cz");
  EXPECT_EQ(id->Username, "jana");
  EXPECT_EQ(id->Issuer, kIssuer);
  EXPECT_EQ(id->Expiry.UnixSec(), kNow + 300);
  // The key set is read anew for every check.
  ASSERT_TRUE(verify(MakeJWT(header(), claims(), *key_)));
  // Two checks made two requests, so a key set kept between checks would fail here.
  EXPECT_EQ(idp_->Requests("/certs").size(), 2u);
  EXPECT_EQ(idp_->Requests("/certs")[0].header.Get("Accept"), "application/json");
}

// Each row changes the header, the claims or the check's input and names the
// outcome: empty for an accepted token, else the error's text.
TEST_F(VerifyTest, ChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(Json& header, Json& claims)> change;
    std::string want;
    // Rows that leave this field out expect "n-1". An empty string means that no nonce is
    // expected, and then whatever the token carries is accepted.
    std::string nonce = "n-1";
  };
  // The leeway is 60 s with its end included: exp = kNow - 60 still passes and kNow - 61 is
  // refused. A missing exp gives the same error as an expired one.
  const std::vector<Case> cases = {
      {"exp 59 s ago is within the leeway", [](Json&, Json& c) { c["exp"] = kNow - 59; }, ""},
      {"exp 60 s ago is still within it", [](Json&, Json& c) { c["exp"] = kNow - 60; }, ""},
      {"exp 61 s ago", [](Json&, Json& c) { c["exp"] = kNow - 61; }, "ID token vypršel"},
      {"no exp", [](Json&, Json& c) { c.erase("exp"); }, "ID token vypršel"},
      {"aud list with us",
       [](Json&, Json& c) {
         // The client id stands second, so looking at the first entry alone would refuse this
         // token.
         c["aud"] = {"other", kClient};
       },
       ""},
      {"aud list without us",
       [](Json&, Json& c) {
         c["aud"] = {"other", "third"};
       },
       "ID token není pro tuto aplikaci (aud)"},
      {"aud string of another", [](Json&, Json& c) { c["aud"] = "other"; }, "ID token není pro tuto aplikaci (aud)"},
      {"aud a number", [](Json&, Json& c) { c["aud"] = 5; }, "ID token není pro tuto aplikaci (aud)"},
      {"iss of another", [](Json&, Json& c) { c["iss"] = "https://evil.example"; },
       "ID token od jiného vydavatele \"https://evil.example\""},
      {"iss with a trailing slash", [](Json&, Json& c) { c["iss"] = std::string(kIssuer) + "/"; },
       "ID token od jiného vydavatele \"https://idp.example/realms/r/\""},
      {"wrong nonce", [](Json&, Json& c) { c["nonce"] = "n-2"; }, "ID token nepatří k tomuto přihlášení (nonce)"},
      {"no nonce expected", [](Json&, Json& c) { c["nonce"] = "anything"; }, "", ""},
      {"no sub", [](Json&, Json& c) { c.erase("sub"); }, "ID token bez sub"},
      {"future iat and nbf are not checked",
       [](Json&, Json& c) {
         // An hour ahead is far beyond the 60 s leeway, so acceptance shows that neither claim is
         // held against the clock.
         c["iat"] = kNow + 3600;
         c["nbf"] = kNow + 3600;
       },
       ""},
      {"alg none", [](Json& h, Json&) { h["alg"] = "none"; }, "ID token podepsaný \"none\", čekám RS256"},
      {"alg HS256", [](Json& h, Json&) { h["alg"] = "HS256"; }, "ID token podepsaný \"HS256\", čekám RS256"},
      {"alg in lower case", [](Json& h, Json&) { h["alg"] = "rs256"; }, "ID token podepsaný \"rs256\", čekám RS256"},
      {"unknown kid", [](Json& h, Json&) { h["kid"] = "k9"; }, "klíč \"k9\" pro ID token v JWKS není"},
      {"no kid takes any signing key", [](Json& h, Json&) { h.erase("kid"); }, ""},
      {"claims checked after the signature: a bad iss with a bad alg",
       [](Json& h, Json& c) {
         // Both the algorithm and the issuer are wrong here, and the expected text tells which is
         // reported first.
         h["alg"] = "HS256";
         c["iss"] = "x";
       },
       "ID token podepsaný \"HS256\", čekám RS256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json h = header(), cl = claims();
    c.change(h, cl);
    // The token is signed after the change, so the signature covers the altered parts and a claims
    // row fails on its claim, not on the signature.
    auto id = verify(MakeJWT(h, cl, *key_), c.nonce);
    if (c.want.empty()) {
      EXPECT_TRUE(id) << id.error().Text();
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().Text(), c.want);
    }
  }
}

TEST_F(VerifyTest, RefusesMalformedTokens) {
  const std::string good = MakeJWT(header(), claims(), *key_);
  const auto parts = Split(good, ".");
  // These are exactly the bytes a signature covers. Signing them with other_ gives a well-formed
  // signature that fails only because the key is wrong.
  const std::string body = parts[0] + "." + parts[1];
  struct Case {
    std::string token;
    std::string want;  // the text, or its start when it ends with "*"
  };
  // The rows break the part count, the header, the signature's encoding, the signature itself and
  // the claims. The last row signs the payload "x" with the right key, so it gets past the
  // signature and fails only when the claims are read.
  const std::vector<Case> cases = {
      {"", "ID token nemá tři části"},
      {"a.b", "ID token nemá tři části"},
      {good + ".x", "ID token nemá tři části"},
      {"!!!." + parts[1] + "." + parts[2], "ID token: illegal base64 data at input byte 0"},
      {Base64URLEncode("[1]") + "." + parts[1] + "." + parts[2], "ID token: *"},
      {Base64URLEncode("{\"alg\":5}") + "." + parts[1] + "." + parts[2], "ID token: *"},
      {body + "." + parts[2] + "=", "illegal base64 data at input byte *"},
      {body + "." + Base64URLEncode(other_->Sign(body)), "podpis ID tokenu nesedí"},
      {body + "." + Base64URLEncode(std::string("short")), "podpis ID tokenu nesedí"},
      {parts[0] + "." + Base64URLEncode(std::string("x")) + "." +
           Base64URLEncode(key_->Sign(parts[0] + "." + Base64URLEncode(std::string("x")))),
       "ID token: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto id = verify(c.token);
    ASSERT_FALSE(id);
    // A star leaves the rest of the message open, such as the byte position after the padded
    // signature.
    if (c.want.ends_with("*"))
      EXPECT_TRUE(id.error().Text().starts_with(c.want.substr(0, c.want.size() - 1))) << id.error().Text();
    else
      EXPECT_EQ(id.error().Text(), c.want);
  }
}

TEST_F(VerifyTest, ChoosesTheSigningKey) {
  Json encKey = key_->JWK("enc");
  Json otherSig = other_->JWK();
  Json upper = Json::object();
  const Json plain = key_->JWK();
  // Only the member names change, "kid" to "KID" for example; the values stay. The loop runs over
  // a named object because items() refers to it and a temporary could be gone before the first
  // step.
  for (auto& [k, v] : plain.items()) upper[ToUpper(k)] = v;
  // It carries the wanted kid but no RSA modulus, so choosing by kid alone would stop at it.
  Json ec = Json{{"kty", "EC"}, {"kid", "k1"}, {"crv", "P-256"}};
  Json broken = key_->JWK();
  broken["n"] = "not base64!";
  Json plainOther = key_->JWK();
  // The modulus is still that of the signing key, so the signature would match; only the kid rules
  // this key out.
  plainOther["kid"] = "k2";

  struct Case {
    const char* name;
    std::vector<Json> keys;
    std::string want;
  };
  // Keys that do not qualify are passed over, but the first that does is final. With otherSig
  // ahead of the right key the check fails on the signature and does not go on to the second key.
  const std::vector<Case> cases = {
      {"an encryption key with the kid is skipped", {encKey}, "klíč \"k1\" pro ID token v JWKS není"},
      {"skipped for the signing key after it", {encKey, key_->JWK()}, ""},
      {"a key without use counts", {key_->JWK("")}, ""},
      {"member names in any case", {upper}, ""},
      {"other key types are skipped", {ec, key_->JWK()}, ""},
      {"undecodable modulus is skipped", {broken, key_->JWK()}, ""},
      {"the first qualifying key is taken", {otherSig, key_->JWK()}, "podpis ID tokenu nesedí"},
      {"another kid does not qualify", {plainOther}, "klíč \"k1\" pro ID token v JWKS není"},
      {"empty set", {}, "klíč \"k1\" pro ID token v JWKS není"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Swapping the set between rows works because each check fetches it again.
    keys(c.keys);
    auto id = verify(MakeJWT(header(), claims(), *key_));
    if (c.want.empty()) {
      EXPECT_TRUE(id) << id.error().Text();
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().Text(), c.want);
    }
  }
}

// The token is good throughout, so each failure comes from the key set's answer alone.
TEST_F(VerifyTest, KeySetFailures) {
  const std::string token = MakeJWT(header(), claims(), *key_);
  idp_->On("/certs", [](const FakeIdP::Seen&) { return FakeIdP::Answer{503, "down"}; });
  auto id = verify(token);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Text(), "klíče SSO: HTTP 503");

  // This is valid JSON with a number as kid. It fails the whole set, unlike an undecodable
  // modulus, which only costs that one key.
  idp_->On("/certs", [](const FakeIdP::Seen&) { return FakeIdP::Answer{200, "{\"keys\": [ {\"kid\": 7} ]}"}; });
  id = verify(token);
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().Text().starts_with("klíče SSO: ")) << id.error().Text();

  idp_->On("/certs", [](const FakeIdP::Seen&) { return FakeIdP::Answer{200, "{not json"}; });
  id = verify(token);
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().Text().starts_with("klíče SSO: ")) << id.error().Text();
}

TEST(SSOPieces, SecretsHaveTheirSizesAndDiffer) {
  // Base64 turns 3 bytes into 4 characters, so 24 bytes give 32 and 48 give 64. Both sizes divide
  // by 3, so no padding is needed.
  for (auto [bytes, chars] : {std::pair{24, 32}, {48, 64}}) {
    auto a = detail::random(bytes), b = detail::random(bytes);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), static_cast<size_t>(chars));
    EXPECT_NE(*a, *b);
    EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
}

TEST(SSOPieces, ChallengeIsTheS256OfTheVerifier) {
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(detail::challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(SSOPieces, ScopesAndAuthorizationAddress) {
  EXPECT_EQ(detail::scopeList({"profile", "email"}), "openid profile email");
  // openid moves to the front, the empty entry and the second email are dropped, and the others
  // keep their order.
  EXPECT_EQ(detail::scopeList({"", "email", "openid", "email", "profile"}), "openid email profile");
  EXPECT_EQ(detail::scopeList({}), "openid");
  EXPECT_EQ(detail::authURL("https://idp/auth", "a=1"), "https://idp/auth?a=1");
  // An address that already has a query is extended with "&", since a second "?" would become part
  // of the hint's value.
  EXPECT_EQ(detail::authURL("https://idp/auth?kc_idp_hint=x", "a=1"), "https://idp/auth?kc_idp_hint=x&a=1");
}

TEST(SSOPieces, ResultPage) {
  // A null error gives the success page; a pointer to an error gives the failure page with its
  // text.
  const std::string ok = detail::page(nullptr);
  EXPECT_NE(ok.find("<html lang=\"cs\">"), std::string::npos);
  EXPECT_NE(ok.find("<title>Kamvio Media Sync \u2014 Přihlášeno</title>"), std::string::npos);
  EXPECT_NE(ok.find("#2e7d32"), std::string::npos);
  EXPECT_NE(ok.find("Přihlášení přes SSO je hotové. Vrať se do aplikace Kamvio Media Sync, tohle okno můžeš zavřít."),
            std::string::npos);
  EXPECT_NE(ok.find("KMV"), std::string::npos);
  EXPECT_EQ(ok.find("<script"), std::string::npos);

  // The text holds the five characters that HTML treats specially, so each one's escaped form can
  // be checked below.
  const Error err("SSO přihlášení odmítlo: <b>\"x\" & 'y'</b> ");
  const std::string bad = detail::page(&err);
  EXPECT_NE(bad.find("<title>Kamvio Media Sync \u2014 Přihlášení se nepovedlo</title>"), std::string::npos);
  EXPECT_NE(bad.find("#c62828"), std::string::npos);
  EXPECT_NE(bad.find("SSO přihlášení odmítlo: &lt;b&gt;&#34;x&#34; &amp; &#39;y&#39;&lt;/b&gt; "), std::string::npos);
  EXPECT_EQ(bad.find("<b>"), std::string::npos);
}

// Shows the name with the email in brackets, or the name alone. Without a name it falls back to
// the email, then the username, then the subject.
TEST(SSOPieces, DisplayName) {
  struct Case {
    Identity id;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"s", "Jana", "j@x.cz", "jn", "", {}}, "Jana (j@x.cz)"},
      {{"s", "Jana", "", "jn", "", {}}, "Jana"},
      {{"s", "", "j@x.cz", "jn", "", {}}, "j@x.cz"},
      {{"s", "", "", "jn", "", {}}, "jn"},
      {{"s", "", "", "", "", {}}, "s"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.id.Display(), c.want);
}

TEST(SSOPieces, RecordsKeepTokensOutOfJSON) {
  // The 3600 s offset shows that the zone is kept: 22:13:20Z is written as 23:13:20+01:00.
  Tokens t{"access-secret", "refresh-secret", "id-secret", Time::Unix(kNow, 0, 3600)};
  // The whole text is compared, so a token that found its way into the JSON would fail here.
  EXPECT_EQ(DumpCompact(ToJson(t)), "{\"expiry\":\"2023-11-14T23:13:20+01:00\"}");
  // The empty name and username are left out of the JSON, not written as empty strings.
  Identity id{"u-1", "", "j@x.cz", "", kIssuer, Time::Unix(kNow)};
  EXPECT_EQ(DumpCompact(ToJson(id)),
            "{\"sub\":\"u-1\",\"email\":\"j@x.cz\",\"issuer\":\"https://idp.example/realms/r\","
            "\"expiry\":\"2023-11-14T22:13:20Z\"}");
}

TEST(SSOPieces, DecodePartWantsUnpaddedBase64URLAndAnObject) {
  EXPECT_TRUE(detail::decodePart(Base64URLEncode("{\"a\":1}")));
  EXPECT_FALSE(detail::decodePart(Base64URLEncode("{\"a\":1}") + "="));
  EXPECT_TRUE(detail::decodePart("e30"));    // "{}"
  EXPECT_FALSE(detail::decodePart("e30/"));  // '/' and '+' belong to the standard alphabet only
  EXPECT_FALSE(detail::decodePart("e30+"));
  // This decodes and is valid JSON, but a string is not an object.
  EXPECT_FALSE(detail::decodePart(Base64URLEncode("\"text\"")));
}

}  // namespace
}  // namespace kms::sso
