// The keychain on the freedesktop Secret Service (gnome-keyring, KWallet's
// bridge, KeePassXC) through libsecret. Each entry is one item of the default
// collection with the attributes service = "kamvio-uploader" and key = the
// entry's key; the secret is the value's UTF-8 bytes.
#include <libsecret/secret.h>

#include <cstdlib>

#include "secret/store.h"

namespace kms::secret {

namespace {

const SecretSchema* Schema() {
  static const SecretSchema schema = {"cz.kamvio.MediaSync.Credential",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

// Turns a GError from libsecret into our error and frees it. Failures to reach
// the service itself say so, since the user has to start one.
Error FromGError(GError* err, const char* what) {
  std::string msg = err && err->message ? err->message : "neznámá chyba";
  bool unreachable = err && (err->domain == G_DBUS_ERROR || err->domain == G_IO_ERROR);
  if (err) g_error_free(err);
  if (unreachable) return Errorf("úložiště přihlašovacích údajů (Secret Service) není dostupné: {}", msg);
  return Errorf("úložiště přihlašovacích údajů: {} selhalo: {}", what, msg);
}

class Keychain : public Store {
 public:
  Result<std::string> Get(const std::string& key) override {
    if (const char* env = std::getenv("KAMVIO_TOKEN"); env && *env) return std::string(env);
    GError* err = nullptr;
    gchar* pw =
        secret_password_lookup_sync(Schema(), nullptr, &err, "service", kServiceName, "key", key.c_str(), nullptr);
    if (err) return Fail(FromGError(err, "čtení"));
    if (!pw) return Fail(ErrNotFound);
    std::string value(pw);
    secret_password_free(pw);
    return value;
  }

  Status Set(const std::string& key, const std::string& value) override {
    if (value.size() > kMaxValueBytes) return Fail(TooBigError());
    GError* err = nullptr;
    std::string label = std::string(kServiceName) + ":" + key;
    gboolean ok = secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                                             &err, "service", kServiceName, "key", key.c_str(), nullptr);
    if (err) return Fail(FromGError(err, "zápis"));
    if (!ok) return Fail(Error("úložiště přihlašovacích údajů: zápis selhal"));
    return OK();
  }

  Status Delete(const std::string& key) override {
    GError* err = nullptr;
    secret_password_clear_sync(Schema(), nullptr, &err, "service", kServiceName, "key", key.c_str(), nullptr);
    if (err) return Fail(FromGError(err, "mazání"));
    return OK();
  }
};

}  // namespace

std::shared_ptr<Store> NewKeychain() { return std::make_shared<Keychain>(); }

}  // namespace kms::secret
