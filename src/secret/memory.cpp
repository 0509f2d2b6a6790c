/*
 * Keeps credentials in a map under one mutex, so calls from several threads take turns. A lookup
 * hands back a copy, and an oversized value is refused before the lock, leaving any earlier entry
 * unchanged.
 */
#include "secret/store.h"

namespace kms::secret {

const Error ErrNotFound = Error::Sentinel("token pro tento server není uložený — přihlas se");

Error TooBigError() { return Error("data passed to Set was too big"); }

Result<std::string> MemoryStore::Get(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = m_.find(key);
  if (it == m_.end()) return Fail(ErrNotFound);
  return it->second;
}

Status MemoryStore::Set(const std::string& key, const std::string& value) {
  if (value.size() > kMaxValueBytes) return Fail(TooBigError());
  std::lock_guard lk(mu_);
  m_[key] = value;
  return OK();
}

Status MemoryStore::Delete(const std::string& key) {
  std::lock_guard lk(mu_);
  m_.erase(key);
  return OK();
}

}  // namespace kms::secret
