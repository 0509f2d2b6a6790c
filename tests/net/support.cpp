#include "support.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "base/strings.h"

namespace kms::net::testing {

CertFiles MakeSelfSignedCert(const std::string& dir) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("key generation failed");
  X509* x = X509_new();
  X509_set_version(x, 2);
  uint8_t serial[8];
  RandomBytes(serial);
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("kms test"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] :
       std::initializer_list<std::pair<int, const char*>>{{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                                                          {NID_basic_constraints, "critical,CA:TRUE"},
                                                          {NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(x, key, EVP_sha256());

  CertFiles out{dir + "/cert.pem", dir + "/key.pem"};
  FILE* f = std::fopen(out.cert.c_str(), "wb");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(out.key.c_str(), "wb");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }
void Sha256::Update(const void* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }
std::string Sha256::Hex() {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, md, &len);
  EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
  return HexEncode(std::span<const uint8_t>(md, len));
}

std::string PatternSha256(uint64_t size) {
  Sha256 sha;
  std::vector<char> buf(1 << 20);
  for (uint64_t off = 0; off < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - off));
    FillPattern(buf.data(), n, off);
    sha.Update(buf.data(), n);
    off += n;
  }
  return sha.Hex();
}

Result<size_t> PatternBody::Read(std::span<char> buf) {
  uint64_t off = off_.load();
  size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size_ - off));
  FillPattern(buf.data(), n, off);
  sha_.Update(buf.data(), n);
  off_.store(off + n);
  if (hook_ && off + n >= hook_at_) {
    auto fn = std::move(hook_);
    hook_ = nullptr;
    fn();
  }
  return n;
}

LocalServer::LocalServer(std::unique_ptr<httplib::Server> srv, bool tls) : srv_(std::move(srv)), tls_(tls) {
  port_ = srv_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("bind failed");
  th_ = std::thread([this] { srv_->listen_after_bind(); });
  // stop() only works on a running server: wait until the accept loop runs.
  while (!srv_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LocalServer::~LocalServer() {
  srv_->stop();
  th_.join();
}

std::string LocalServer::Base() const { return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", port_); }
std::string LocalServer::BaseLocalhost() const {
  return fmt::format("{}://localhost:{}", tls_ ? "https" : "http", port_);
}

std::unique_ptr<httplib::Server> NewTLSServer(const CertFiles& cert, int max_version) {
  return std::make_unique<httplib::SSLServer>([cert, max_version](SSL_CTX& ctx) {
    if (SSL_CTX_use_certificate_file(&ctx, cert.cert.c_str(), SSL_FILETYPE_PEM) != 1) return false;
    if (SSL_CTX_use_PrivateKey_file(&ctx, cert.key.c_str(), SSL_FILETYPE_PEM) != 1) return false;
    if (max_version) SSL_CTX_set_max_proto_version(&ctx, max_version);
    return true;
  });
}

ReadOutcome ReadAndHash(Body& b) {
  ReadOutcome out;
  Sha256 sha;
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto n = b.Read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      out.err = n.error();
      break;
    }
    if (*n == 0) break;
    sha.Update(buf.data(), *n);
    out.bytes += *n;
  }
  out.sha = sha.Hex();
  return out;
}

}  // namespace kms::net::testing
