// Test support for the sign-on tests: an RSA key made at test time, its JWK
// form, signed JWTs, and a transport that answers as an identity provider
// from memory.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "net/http.h"

namespace kms::sso::testing {

// An RSA key pair of 2048 bits with its key id.
class RSAKey {
 public:
  explicit RSAKey(std::string kid) : kid_(std::move(kid)), key_(EVP_RSA_gen(2048)) {}
  ~RSAKey() { EVP_PKEY_free(key_); }
  RSAKey(const RSAKey&) = delete;
  RSAKey& operator=(const RSAKey&) = delete;

  const std::string& kid() const { return kid_; }

  // The public key as a JWK: kty, kid, use, alg, n, e.
  Json JWK(const std::string& use = "sig") const {
    Json k = Json::object();
    k["kty"] = "RSA";
    k["kid"] = kid_;
    if (!use.empty()) k["use"] = use;
    k["alg"] = "RS256";
    k["n"] = Base64URLEncode(bignum(OSSL_PKEY_PARAM_RSA_N));
    k["e"] = Base64URLEncode(bignum(OSSL_PKEY_PARAM_RSA_E));
    return k;
  }

  // RSA PKCS #1 v1.5 with SHA-256.
  std::string Sign(std::string_view data) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t n = 0;
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key_);
    EVP_DigestSign(md, nullptr, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    std::string sig(n, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(md);
    sig.resize(n);
    return sig;
  }

 private:
  std::string bignum(const char* name) const {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key_, name, &bn);
    std::string out(static_cast<size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    BN_free(bn);
    return out;
  }

  std::string kid_;
  EVP_PKEY* key_;
};

// A JWT of `header` and `claims`: RS256 signed by `key`, HS256 with a fixed
// secret, or an empty signature for any other "alg".
inline std::string MakeJWT(const Json& header, const Json& claims, const RSAKey& key) {
  const std::string input = Base64URLEncode(DumpCompact(header)) + "." + Base64URLEncode(DumpCompact(claims));
  const std::string alg = header.value("alg", "");
  std::string sig;
  if (alg == "RS256") {
    sig = key.Sign(input);
  } else if (alg == "HS256") {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    const std::string secret = "shared-secret";
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), md, &n);
    sig.assign(reinterpret_cast<const char*>(md), n);
  }
  return input + "." + Base64URLEncode(sig);
}

// A transport that answers requests from handlers chosen by the URL's path
// and keeps every request it saw (method, URL, headers, body).
class FakeIdP : public net::Transport {
 public:
  struct Seen {
    std::string method;
    std::string url;
    net::Header header;
    std::string body;
  };
  struct Answer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers = {};
  };
  using Handler = std::function<Answer(const Seen&)>;

  void On(const std::string& path, Handler h) {
    std::lock_guard lk(mu_);
    routes_[path] = std::move(h);
  }
  void OnJSON(const std::string& path, Json j) {
    On(path, [j](const Seen&) { return Answer{200, DumpCompact(j)}; });
  }
  std::vector<Seen> Requests(const std::string& path) const {
    std::lock_guard lk(mu_);
    std::vector<Seen> out;
    for (const auto& s : seen_)
      if (auto u = net::URL::Parse(s.url); u && u->path == path) out.push_back(s);
    return out;
  }

  Result<net::Response> RoundTrip(const net::Request& req) override {
    Seen s{req.method, req.url.String(), req.header, ""};
    if (req.body) {
      auto all = net::ReadAll(*req.body);
      if (all) s.body = *all;
    }
    Handler h;
    {
      std::lock_guard lk(mu_);
      seen_.push_back(s);
      if (auto it = routes_.find(req.url.path); it != routes_.end()) h = it->second;
    }
    if (!h) h = [](const Seen&) { return Answer{404, "not found"}; };
    Answer a = h(s);
    net::Response r;
    r.status = a.status;
    r.proto = "HTTP/1.1";
    for (auto& [k, v] : a.headers) r.header.Add(k, v);
    r.body = net::StringBody(a.body);
    r.request = req;
    return r;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Handler> routes_;
  std::vector<Seen> seen_;
};

}  // namespace kms::sso::testing
