// Checking the ID token: its RS256 signature under the provider's key
// (OpenSSL's EVP interface does the RSA work), then the claims.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

#include "base/strings.h"
#include "sso/sso.h"

namespace kms::sso {

namespace {

// Added to "exp" to allow for clocks that disagree: a token with exp 1000 still passes at 1060 and
// is refused after that.
constexpr auto kLeeway = std::chrono::seconds(60);

// Unpadded base64url; the error names the first byte that does not belong.
Result<std::string> decodeRaw(std::string_view s) {
  // Only the URL-safe alphabet passes, so "+", "/" and the padding "=" are errors too.
  auto bad = [](char c) {
    return !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_');
  };
  for (size_t i = 0; i < s.size(); i++)
    if (bad(s[i])) return Fail(Errorf("illegal base64 data at input byte {}", i));
  // Four characters carry three bytes; two or three left over carry one or two bytes, but a single
  // one has just 6 bits and cannot form a byte. A text of 5 characters is reported at byte 4.
  if (s.size() % 4 == 1) return Fail(Errorf("illegal base64 data at input byte {}", s.size() - 1));
  auto out = Base64URLDecode(s);
  if (!out) return Fail(Error("illegal base64 data at input byte 0"));
  return *out;
}

// The member `name` of a key-set object: an exact match first, else one that
// differs only in letter case (the key set's names are matched that way).
const Json* member(const Json& obj, std::string_view name) {
  // The exact name has to win, or an object with both "N" and "n" could give the wrong one. The
  // returned pointer leads into obj and is valid only as long as obj lives unchanged.
  auto it = obj.find(std::string(name));
  if (it != obj.end()) return &*it;
  for (auto m = obj.begin(); m != obj.end(); ++m)
    if (EqualFold(m.key(), name)) return &*m;
  return nullptr;
}

// An absent or null member is no error and leaves out untouched, which is why jwk reads an empty
// field as "not given".
Status memberString(const Json& obj, std::string_view name, std::string& out) {
  const Json* v = member(obj, name);
  if (!v || v->is_null()) return OK();
  if (!v->is_string()) return Fail(Errorf("pole {} musí být text", Quote(name)));
  out = v->get<std::string>();
  return OK();
}

// Both strings hold raw bytes, zeros included, so their size counts and not a terminator. The
// common exponent "AQAB" decodes to 01 00 01, which is 65537.
struct RSAKey {
  std::string n;  // modulus, unsigned big-endian
  std::string e;  // exponent, unsigned big-endian
};

// The signing key named `kid` (any key when empty) from the provider's key set.
Result<RSAKey> jwk(const Context& ctx, const net::Client& h, const std::string& url, const std::string& kid) {
  auto set = detail::getJSON(ctx, h, url);
  if (!set) return Fail(Errorf("klíče SSO: {}", set.error()));
  if (!set->is_object()) return Fail(Error("klíče SSO: sada klíčů není objekt JSON"));
  const Json* keys = member(*set, "keys");
  // A missing or null "keys" is not a format error; it ends in the "key not found" error at the
  // bottom, as an empty list does.
  if (keys && !keys->is_null() && !keys->is_array()) return Fail(Error("klíče SSO: pole \"keys\" musí být seznam"));
  if (keys && keys->is_array()) {
    // Every key is decoded first, as one document: a malformed member anywhere fails the key set.
    struct Entry {
      std::string kid, kty, use, alg, n, e;
    };
    std::vector<Entry> entries;
    for (const auto& k : *keys) {
      if (!k.is_object()) return Fail(Error("klíče SSO: klíč není objekt JSON"));
      Entry en;
      for (auto [name, field] : {std::pair{"kid", &en.kid},
                                 {"kty", &en.kty},
                                 {"use", &en.use},
                                 {"alg", &en.alg},
                                 {"n", &en.n},
                                 {"e", &en.e}})
        if (auto st = memberString(k, name, *field); !st) return Fail(Errorf("klíče SSO: {}", st.error()));
      entries.push_back(std::move(en));
    }
    for (const auto& en : entries) {
      if (en.kty != "RSA") continue;
      // A token without a kid takes the first RSA key that passes the other checks, in the order
      // of the set.
      if (!kid.empty() && en.kid != kid) continue;
      // "use" is optional: a key without it qualifies, one marked "enc" is passed over.
      if (!en.use.empty() && en.use != "sig") continue;
      auto n = decodeRaw(en.n);
      auto e = decodeRaw(en.e);
      // Bad base64 in n or e skips just this key, and a later one may still match; a member of the
      // wrong type has already failed the whole set above.
      if (!n || !e) continue;
      return RSAKey{std::move(*n), std::move(*e)};
    }
  }
  return Fail(Errorf("klíč {} pro ID token v JWKS není", Quote(kid)));
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The public key from its modulus and exponent; null when OpenSSL refuses them.
Pkey publicKey(const RSAKey& k) {
  BIGNUM* n = BN_bin2bn(reinterpret_cast<const unsigned char*>(k.n.data()), static_cast<int>(k.n.size()), nullptr);
  BIGNUM* e = BN_bin2bn(reinterpret_cast<const unsigned char*>(k.e.data()), static_cast<int>(k.e.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* pctx = nullptr;
  EVP_PKEY* pkey = nullptr;
  // Each step runs only if the one before succeeded, and any failure falls through to the shared
  // cleanup with pkey null. The builder refers to n and e until OSSL_PARAM_BLD_to_param has run,
  // so they must not be freed earlier.
  if (n && e && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) && (params = OSSL_PARAM_BLD_to_param(bld)) &&
      (pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) && EVP_PKEY_fromdata_init(pctx) == 1) {
    if (EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) != 1) pkey = nullptr;
  }
  // These free functions accept null, so one sequence serves every way out. The finished key holds
  // its own copy of the numbers and does not need them any more.
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return Pkey(pkey);
}

// RSA PKCS #1 v1.5 with SHA-256 over `data`.
bool verifyRS256(const RSAKey& k, std::string_view data, std::string_view sig) {
  Pkey key = publicKey(k);
  if (!key) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // EVP_DigestVerify gives 1 for a match, 0 for a mismatch and may give a negative value on other
  // errors, so the result must be compared with 1 and not used as a truth value. No padding is set
  // because PKCS #1 v1.5 is OpenSSL's default for RSA keys.
  bool ok = md && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

}  // namespace

namespace detail {

// Serves both the header and the claims of a token. The object check comes last because the
// callers look members up by name.
Result<Json> decodePart(std::string_view part) {
  auto raw = TRY(decodeRaw(part));
  auto j = TRY(ParseJson(raw));
  if (!j.is_object()) return Fail(Error("část tokenu není objekt JSON"));
  return j;
}

}  // namespace detail

Result<Identity> Verify(const Context& ctx, const net::Client& h, const std::string& clientID,
                        const std::string& idToken, const std::string& nonce, const Provider& prov,
                        const Clock& clock) {
  // The parts are header, claims and signature, in this order.
  const auto parts = Split(idToken, ".");
  if (parts.size() != 3) return Fail(Error("ID token nemá tři části"));

  auto header = detail::decodePart(parts[0]);
  if (!header) return Fail(Errorf("ID token: {}", header.error()));
  std::string alg, kid;
  for (auto [name, field] : {std::pair{"alg", &alg}, {"kid", &kid}})
    if (auto st = GetString(*header, name, *field); !st) return Fail(Errorf("ID token: {}", st.error()));
  // Checked before the key set is fetched, so a token naming "none" or "HS256" costs no request.
  // The token's alg never selects the method: verifyRS256 is fixed to RSA with SHA-256.
  if (alg != "RS256") return Fail(Errorf("ID token podepsaný {}, čekám RS256", Quote(alg)));

  const RSAKey key = TRY(jwk(ctx, h, prov.JWKSURL, kid));
  const std::string sig = TRY(decodeRaw(parts[2]));
  // The signature covers the first two parts as they were received, still encoded and joined by
  // the dot. Decoding and encoding them again could change bytes and break the match.
  if (!verifyRS256(key, parts[0] + "." + parts[1], sig)) return Fail(Error("podpis ID tokenu nesedí"));

  // The claims are decoded only now, so nothing below works with content whose signature has not
  // been checked.
  auto claims = detail::decodePart(parts[1]);
  if (!claims) return Fail(Errorf("ID token: {}", claims.error()));
  std::string iss, sub, claimNonce, name, email, username;
  // An exp left at 0 would mean 1970 and fail the expiry check.
  int64_t exp = 0;
  for (auto [n, field] : {std::pair{"iss", &iss},
                          {"sub", &sub},
                          {"nonce", &claimNonce},
                          {"name", &name},
                          {"email", &email},
                          {"preferred_username", &username}})
    if (auto st = GetString(*claims, n, *field); !st) return Fail(Errorf("ID token: {}", st.error()));
  if (auto st = GetInt(*claims, "exp", exp); !st) return Fail(Errorf("ID token: {}", st.error()));
  // "aud" is a list of strings or a single string.
  std::vector<std::string> aud;
  // Any other shape, including a list with one element that is not a string, leaves aud empty, and
  // the client id check below then refuses the token.
  if (auto it = claims->find("aud"); it != claims->end()) {
    if (it->is_string()) {
      aud.push_back(it->get<std::string>());
    } else if (it->is_array() && std::all_of(it->begin(), it->end(), [](const Json& a) { return a.is_string(); })) {
      for (const auto& a : *it) aud.push_back(a.get<std::string>());
    }
  }

  if (iss != prov.Issuer) return Fail(Errorf("ID token od jiného vydavatele {}", Quote(iss)));
  // One match is enough: with aud ["a", "b"] the client "b" is accepted.
  if (std::find(aud.begin(), aud.end(), clientID) == aud.end())
    return Fail(Error("ID token není pro tuto aplikaci (aud)"));
  const Time expiry = Time::Unix(exp);
  if (clock.Now().After(expiry.Add(kLeeway))) return Fail(Error("ID token vypršel"));
  // An empty nonce argument skips the comparison; otherwise an empty nonce claim fails it.
  if (!nonce.empty() && claimNonce != nonce) return Fail(Error("ID token nepatří k tomuto přihlášení (nonce)"));
  if (sub.empty()) return Fail(Error("ID token bez sub"));

  Identity id;
  id.Subject = sub;
  id.Name = name;
  id.Email = email;
  id.Username = username;
  id.Issuer = iss;
  // The moment stored is exp itself, without the leeway.
  id.Expiry = expiry.Local();
  return id;
}

}  // namespace kms::sso
