// Credential storage: access codes, supplier keys and sign-on credentials,
// kept by key in the system credential store and never in a file of ours.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"

namespace kms::secret {

// The store has no entry for the key.
extern const Error ErrNotFound;

// The service name under which every entry is kept.
inline constexpr const char* kServiceName = "kamvio-uploader";
// Longest value the store accepts, in bytes.
inline constexpr size_t kMaxValueBytes = 2560;

class Store {
 public:
  virtual ~Store() = default;
  // The value stored under `key`; ErrNotFound (wrapped) when there is none.
  virtual Result<std::string> Get(const std::string& key) = 0;
  // Stores `value` under `key`, replacing an earlier one.
  virtual Status Set(const std::string& key, const std::string& value) = 0;
  // Removes the entry; a missing entry is no error.
  virtual Status Delete(const std::string& key) = 0;
};

// The system credential store (the Secret Service over D-Bus on Linux).
// When the environment variable KAMVIO_TOKEN is set and not empty, Get
// answers its value for every key without touching the store.
std::shared_ptr<Store> NewKeychain();

// An in-memory store for tests, with the same size limit as the keychain.
class MemoryStore : public Store {
 public:
  Result<std::string> Get(const std::string& key) override;
  Status Set(const std::string& key, const std::string& value) override;
  Status Delete(const std::string& key) override;

 private:
  std::mutex mu_;
  std::map<std::string, std::string> m_;
};

// The error for a value over kMaxValueBytes.
Error TooBigError();

}  // namespace kms::secret
