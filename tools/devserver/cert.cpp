// The self-signed certificate of a TLS stand-in server: made at start for
// 127.0.0.1, ::1 and localhost, its PEM written to the data directory so that
// clients can trust exactly this server. The private key stays in memory.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>

#include "devserver/impl.h"

namespace kms::devserver {

namespace {

// Builds a P-256 key and a certificate signed with that same key. addExt turns one text value into
// an X.509v3 extension, with the certificate as both issuer and subject of the context, which is
// where "hash" finds the public key. So MakeCertificate sets key and names first, then the
// extensions, and signs last, because the signature covers everything before it. The caller owns
// both objects on success and gets neither on failure.
bool addExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

std::expected<void, std::string> Server::Impl::MakeCertificate(X509** certOut, EVP_PKEY** keyOut) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return std::unexpected("cannot make a TLS key");
  X509* cert = X509_new();
  // Frees both objects on every error path; X509_free accepts null, so a failed X509_new can use
  // it too.
  auto fail = [&](const char* what) -> std::expected<void, std::string> {
    X509_free(cert);
    EVP_PKEY_free(key);
    return std::unexpected(std::string("cannot make the TLS certificate: ") + what);
  };
  if (cert == nullptr) return fail("X509_new");
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  std::string serialHex = RandomHex(16);
  serialHex[0] = '1';  // positive and of full length
  BIGNUM* bn = nullptr;
  if (BN_hex2bn(&bn, serialHex.c_str()) == 0) return fail("serial");
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // Starting an hour back tolerates clients whose clock runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Kamvio devserver"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Copies the name, so both entries must already be in it.
  X509_set_issuer_name(cert, name);
  if (!addExt(cert, NID_basic_constraints, "critical,CA:TRUE") ||
      !addExt(cert, NID_key_usage, "critical,digitalSignature,keyCertSign") ||
      !addExt(cert, NID_ext_key_usage, "serverAuth") || !addExt(cert, NID_subject_key_identifier, "hash") ||
      !addExt(cert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1")) {
    return fail("extensions");
  }
  if (X509_sign(cert, key, EVP_sha256()) == 0) return fail("signing");

  std::string path = (std::filesystem::path(opts.data_dir) / "devserver-ca.pem").string();
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return fail("cannot write the PEM file");
  bool ok = PEM_write_X509(f, cert) == 1;
  // fclose comes first so that it runs even after a failed write; it flushes, so a full disk may
  // show only here.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) return fail("cannot write the PEM file");
  ca_file = path;
  *certOut = cert;
  *keyOut = key;
  return {};
}

}  // namespace kms::devserver
