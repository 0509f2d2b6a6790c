// The scripted OpenID Connect provider of the stand-in server, under
// "/sso": discovery, an authorization endpoint that signs the user in at
// once and redirects back with a code, the code exchange of a public client
// with PKCE (S256), and the key set with one RSA key made at first use.
//
// It behaves as a correct provider unless the script (SSOScript) asks for
// one of the answers a real provider would not give: another issuer, no
// S256, a changed state or an error on the redirect, an ID token with other
// header or claims, a signature by a key outside the set, a key set whose key
// is marked for encryption or named otherwise.
//
// Lock: SSOProvider::mu guards the script, the keys and the issued codes; it
// is never held together with Server::Impl::mu.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "devserver/routes.h"

namespace kms::devserver {

using nlohmann::json;

namespace {

// Checked in token() with ">", so a code exactly five minutes old still passes. Issue and check
// both read now(), so moving the server's clock ages codes too.
constexpr auto kCodeTTL = std::chrono::minutes(5);
// In seconds. It feeds both the "exp" claim and "expires_in"; a script that patches "exp" leaves
// "expires_in" as it is.
constexpr int64_t kTokenTTL = 300;
constexpr const char* kKid = "devserver-rs256";
constexpr const char* kHMACSecret = "devserver-shared-secret";

// Base64url without "=" padding, the form that JWT parts, JWK numbers and PKCE challenges use.
// Three bytes give four characters, a rest of one gives two, a rest of two gives three: "M" (0x4D)
// becomes "TQ", and a 32-byte digest becomes 43 characters.
std::string b64url(std::string_view data) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // The step through unsigned char matters where char is signed: a byte from 0x80 up would
  // otherwise sign-extend and spill ones over its neighbours in `v`.
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    for (int s : {18, 12, 6, 0}) out.push_back(a[v >> s & 63]);
  }
  if (data.size() - i == 1) {
    uint32_t v = b(i) << 16;
    for (int s : {18, 12}) out.push_back(a[v >> s & 63]);
  } else if (data.size() - i == 2) {
    uint32_t v = b(i) << 16 | b(i + 1) << 8;
    for (int s : {18, 12, 6}) out.push_back(a[v >> s & 63]);
  }
  return out;
}

// Returns the 32 raw bytes, not hex, because the PKCE challenge is the base64url of the digest
// itself.
std::string sha256(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), n);
}

// Big-endian bytes without leading zeros, as a JWK wants "n" and "e": the usual exponent 65537
// gives 01 00 01, which b64url turns into "AQAB". OpenSSL allocates the number because `bn` starts
// as null, so it is freed here.
std::string bignum(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

// RSA with SHA-256 and the default PKCS#1 v1.5 padding, which is what RS256 means. The first
// EVP_DigestSign call has no buffer and only asks for the size. If the setup fails, the result is
// an empty string.
std::string rsaSign(EVP_PKEY* key, std::string_view data) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t n = 0;
  std::string sig;
  if (EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestSign(md, nullptr, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1) {
    sig.resize(n);
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    // The first call gave an upper bound; `n` now holds the length really written.
    sig.resize(n);
  }
  EVP_MD_CTX_free(md);
  return sig;
}

// Merges `patch` into `base`: members replace, null members remove.
void merge(json& base, const json& patch) {
  // A patch that is not an object changes nothing. The merge is one level deep: a nested object in
  // the patch replaces the old value whole.
  if (!patch.is_object()) return;
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    if (it->is_null())
      base.erase(it.key());
    else
      base[it.key()] = *it;
  }
}

// "a=1&b=x+y" with percent escapes; the first value of each key.
std::map<std::string, std::string> parseForm(const std::string& body) {
  auto unescape = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
      if (s[i] == '+') {
        // A "%" without two hex digits after it is kept as it stands, so "%4" stays "%4" while
        // "a%20b" becomes "a b".
        out.push_back(' ');
      } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(s[i]);
      }
    }
    return out;
  };
  std::map<std::string, std::string> out;
  size_t start = 0;
  // "<=" lets an empty body or one ending in "&" run a last round with an empty part, which is
  // skipped before the loop breaks.
  while (start <= body.size()) {
    size_t amp = body.find('&', start);
    std::string_view part(body.data() + start, (amp == std::string::npos ? body.size() : amp) - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      // The part is split before unescaping, so an escaped "&" or "=" inside a value does not cut
      // it. A part without "=" is a key with an empty value.
      std::string k = unescape(part.substr(0, eq));
      std::string v = eq == std::string_view::npos ? "" : unescape(part.substr(eq + 1));
      // emplace does not overwrite, which is what makes the first value of a repeated key win.
      out.emplace(std::move(k), std::move(v));
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

// The counterpart of parseForm's unescape. It works on bytes, so a UTF-8 "á" becomes "%C3%A1"; the
// unsigned loop variable keeps `ch >> 4` within the 16 hex digits.
std::string queryEscape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else if (ch == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[ch >> 4]);
      out.push_back(hex[ch & 15]);
    }
  }
  return out;
}

// A loopback redirect of a native client: http://127.0.0.1:PORT/callback.
bool loopbackCallback(const std::string& uri) {
  const std::string prefix = "http://127.0.0.1:";
  if (!uri.starts_with(prefix) || !uri.ends_with("/callback")) return false;
  std::string port = uri.substr(prefix.size(), uri.size() - prefix.size() - std::string("/callback").size());
  return !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), ::isdigit);
}

// `text` goes into the markup unescaped, so pass fixed text without markup characters.
void replyPage(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content("<!DOCTYPE html><html><body><p>" + text + "</p></body></html>", "text/html; charset=utf-8");
}

}  // namespace

// What must outlive a single request. Handlers keep `mu` for as long as they use any of it, so SSO
// requests run one at a time from that point on.
struct SSOProvider {
  struct Code {
    // token() wants exactly this string again as "redirect_uri".
    std::string redirect;
    std::string challenge;
    std::string nonce;
    Clock::time_point issued;
  };

  std::mutex mu;
  SSOScript script;
  EVP_PKEY* key = nullptr;    // signs the ID tokens; its public half is in the key set
  EVP_PKEY* other = nullptr;  // for signatures the key set cannot check
  // authorize() adds an entry; token() removes it at the first lookup.
  std::map<std::string, Code> codes;

  ~SSOProvider() {
    // Either key may never have been made; EVP_PKEY_free accepts null.
    EVP_PKEY_free(key);
    EVP_PKEY_free(other);
  }
  // Made at first use: a 2048-bit key takes a few hundred milliseconds.
  EVP_PKEY* signingKeyLocked() {
    // The caller must hold `mu`; otherwise two first requests could each make a key, and a token
    // might be signed by one that jwks() does not publish.
    if (!key) key = EVP_RSA_gen(2048);
    return key;
  }
  EVP_PKEY* otherKeyLocked() {
    if (!other) other = EVP_RSA_gen(2048);
    return other;
  }
};

namespace {

SSOProvider& providerOf(Server::Impl& m) {
  // This guard ends on return, before the caller locks the provider's own `mu`; that keeps the two
  // mutexes from being held together.
  std::lock_guard lk(m.mu);
  if (!m.sso) m.sso = std::make_shared<SSOProvider>();
  return *m.sso;
}

// Has no data of its own: one is built around the endpoint for each request, and lasting state
// sits in SSOProvider.
struct SSO : Endpoint {
  std::string issuer() const {
    std::string host = m.opts.host;
    // An IPv6 host needs brackets in a URL, or its colons would run into the port: "::1" becomes
    // "[::1]".
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return std::string(m.opts.tls ? "https://" : "http://") + host + ":" + std::to_string(m.port) + "/sso";
  }

  void discovery() {
    SSOProvider& p = providerOf(m);
    std::lock_guard lk(p.mu);
    const std::string iss = issuer();
    // A scripted issuer changes this one member. The endpoint URLs and the "iss" claim still come
    // from issuer(), so a client sees a mismatch unless the claims are patched as well. In the
    // same way `pkce_methods` changes only what is advertised; authorize() insists on S256
    // regardless.
    json doc = {{"issuer", p.script.issuer.empty() ? iss : p.script.issuer},
                {"authorization_endpoint", iss + "/auth"},
                {"token_endpoint", iss + "/token"},
                {"end_session_endpoint", iss + "/logout"},
                {"jwks_uri", iss + "/jwks"},
                {"response_types_supported", {"code"}},
                {"subject_types_supported", {"public"}},
                {"id_token_signing_alg_values_supported", {"RS256"}},
                {"token_endpoint_auth_methods_supported", {"none"}},
                {"code_challenge_methods_supported", p.script.pkce_methods}};
    ReplyJSON(c.res, 200, doc);
  }

  void authorize() {
    const auto& q = c.req;
    SSOProvider& p = providerOf(m);
    std::lock_guard lk(p.mu);
    // Until client and redirect are accepted, nothing may be sent to the redirect address, so
    // refusals are pages rather than redirects.
    if (q.get_param_value("client_id") != p.script.client_id) return replyPage(c.res, 400, "unknown client");
    const std::string redirect = q.get_param_value("redirect_uri");
    if (!loopbackCallback(redirect)) return replyPage(c.res, 400, "redirect_uri not allowed");
    if (q.get_param_value("response_type") != "code" || q.get_param_value("code_challenge_method") != "S256" ||
        q.get_param_value("code_challenge").empty())
      return replyPage(c.res, 400, "invalid request: code flow with PKCE S256 only");

    // A scripted state that is set but empty differs from an unset one: it drops the parameter
    // from the redirect altogether.
    const std::string state = p.script.state ? *p.script.state : q.get_param_value("state");
    // loopbackCallback() made sure the address ends in "/callback", so it has no query yet and "?"
    // is right.
    std::string location = redirect + "?";
    if (!p.script.error.empty()) {
      location += "error=" + queryEscape(p.script.error);
      if (!p.script.error_description.empty())
        location += "&error_description=" + queryEscape(p.script.error_description);
    } else {
      const std::string code = RandomHex(16);
      // Binds the code to this redirect, challenge and nonce; token() checks the first two and
      // copies the nonce into the ID token.
      p.codes[code] = {redirect, q.get_param_value("code_challenge"), q.get_param_value("nonce"), now()};
      location += "code=" + code;
    }
    if (!state.empty()) location += "&state=" + queryEscape(state);
    c.res.status = 302;
    c.res.set_header("Location", location);
  }

  void token() {
    // Read before taking the provider's lock, so a slow or stalled body does not hold up other SSO
    // requests.
    auto body = m.ReadAll(c, 1 << 20);
    if (!body) return ReplyError(c.res, 413, "too_large", "tělo požadavku je příliš velké nebo neúplné");
    auto form = parseForm(*body);
    auto oauthError = [&](int status, const char* code, const std::string& text) {
      ReplyJSON(c.res, status, {{"error", code}, {"error_description", text}});
    };
    SSOProvider& p = providerOf(m);
    std::lock_guard lk(p.mu);
    // operator[] yields an empty string for a missing field, which then fails the comparison. For
    // "client_secret" count() is used instead, so even an empty secret is refused.
    if (form["grant_type"] != "authorization_code")
      return oauthError(400, "unsupported_grant_type", "only authorization_code");
    // A public client proves nothing but the code verifier.
    if (!c.req.get_header_value("Authorization").empty() || form.count("client_secret"))
      return oauthError(401, "invalid_client", "public client sends no secret");
    if (form["client_id"] != p.script.client_id) return oauthError(401, "invalid_client", "unknown client");
    auto it = p.codes.find(form["code"]);
    if (it == p.codes.end()) return oauthError(400, "invalid_grant", "unknown or used code");
    // A copy, because the erase below invalidates `it`.
    const SSOProvider::Code code = it->second;
    // Erased before the checks that follow, so a wrong verifier or redirect also uses up the code,
    // and a retry gets "unknown or used code".
    p.codes.erase(it);  // a code is used once
    if (now() - code.issued > kCodeTTL) return oauthError(400, "invalid_grant", "code expired");
    if (form["redirect_uri"] != code.redirect) return oauthError(400, "invalid_grant", "redirect_uri mismatch");
    if (b64url(sha256(form["code_verifier"])) != code.challenge)
      return oauthError(400, "invalid_grant", "PKCE verification failed");

    const int64_t t = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
    json header = {{"alg", "RS256"}, {"kid", kKid}, {"typ", "JWT"}};
    // Merged before signing, so the signature covers the altered header and claims, and a client's
    // signature check does not hide the scripted fault.
    merge(header, p.script.header);
    json claims = {{"iss", issuer()},
                   {"sub", "user-1"},
                   {"aud", p.script.client_id},
                   {"exp", t + kTokenTTL},
                   {"iat", t},
                   {"nonce", code.nonce},
                   {"name", "Jana Nováková"},
                   {"email", "jana@example.invalid"},
                   {"preferred_username", "jana"}};
    merge(claims, p.script.claims);
    const std::string input = b64url(header.dump()) + "." + b64url(claims.dump());
    // Taken from the merged header, so the script picks the signing method. With "alg" removed or
    // unknown, `sig` stays empty and the token ends in a bare ".".
    const std::string alg = header.value("alg", "");
    std::string sig;
    if (alg == "RS256") {
      // The header keeps its "kid" even with the other key, so a client finds the published key
      // and fails at the signature, not at the lookup.
      sig = rsaSign(p.script.sign_with_other_key ? p.otherKeyLocked() : p.signingKeyLocked(), input);
    } else if (alg == "HS256") {
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned n = 0;
      HMAC(EVP_sha256(), kHMACSecret, static_cast<int>(std::strlen(kHMACSecret)),
           reinterpret_cast<const unsigned char*>(input.data()), input.size(), md, &n);
      sig.assign(reinterpret_cast<const char*>(md), n);
    }
    // The access and refresh tokens are random text that is not recorded here.
    json out = {{"access_token", "at-" + RandomHex(16)}, {"token_type", "Bearer"}, {"expires_in", kTokenTTL}};
    if (p.script.refresh_token) out["refresh_token"] = "rt-" + RandomHex(24);
    if (p.script.id_token) out["id_token"] = input + "." + b64url(sig);
    ReplyJSON(c.res, 200, out);
  }

  void jwks() {
    SSOProvider& p = providerOf(m);
    std::lock_guard lk(p.mu);
    // The first call here or in token() makes the key while holding `mu`; other SSO requests wait
    // meanwhile.
    EVP_PKEY* key = p.signingKeyLocked();
    json k = {{"kty", "RSA"},
              {"kid", p.script.jwk_kid.empty() ? std::string(kKid) : p.script.jwk_kid},
              {"alg", "RS256"},
              {"n", b64url(bignum(key, OSSL_PKEY_PARAM_RSA_N))},
              {"e", b64url(bignum(key, OSSL_PKEY_PARAM_RSA_E))}};
    if (!p.script.jwk_use.empty()) k["use"] = p.script.jwk_use;
    ReplyJSON(c.res, 200, {{"keys", json::array({k})}});
  }
};

}  // namespace

void AddSSORoutes(Router& r) {
  r.Add("GET", "/sso/.well-known/openid-configuration", [](Endpoint& e) { SSO{e}.discovery(); });
  r.Add("GET", "/sso/auth", [](Endpoint& e) { SSO{e}.authorize(); });
  r.Add("POST", "/sso/token", [](Endpoint& e) { SSO{e}.token(); });
  r.Add("GET", "/sso/jwks", [](Endpoint& e) { SSO{e}.jwks(); });
}

void Server::SetSSO(SSOScript s) {
  SSOProvider& p = providerOf(*impl_);
  std::lock_guard lk(p.mu);
  // Replaces the whole script, so fields left out return to their defaults. Keys and issued codes
  // stay: a code from before is exchanged under the new script.
  p.script = std::move(s);
}

// Must give the same text as SSO::issuer(), since clients compare the issuer they were configured
// with against discovery and "iss".
std::string Server::SSOIssuer() const { return BaseURL() + "/sso"; }

}  // namespace kms::devserver
