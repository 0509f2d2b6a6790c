// The installation's persistent identity in "identity.json": a random
// installation ID made once, and the device UUID each registry server gave
// this installation. Only this file survives a restart; sessions do not.
//
// An Identity has its own lock around lookups, changes and saving; callers
// may hold their own lock while calling it, never the other way round.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kms::clientreg {

inline constexpr const char* kIdentityFile = "identity.json";

class Identity {
 public:
  // The installation ID (a UUID).
  std::string InstallID() const;
  // The device UUID stored for `server`, or "".
  std::string Device(const std::string& server) const;
  // Stores `deviceUUID` for `server` and saves, when it is a UUID and differs
  // from the stored one; only saving fails.
  kms::Status SetDevice(const std::string& server, const std::string& deviceUUID);

  // The file's JSON form, indented by two spaces: install_id, devices (left
  // out when empty).
  std::string Encode() const;

 private:
  friend Result<std::shared_ptr<Identity>> LoadIdentity(const std::string& dir);
  std::string encodeLocked() const;
  // Writes the file atomically (directory 0700, file 0600); nothing without a path.
  kms::Status saveLocked() const;

  mutable std::mutex mu_;
  std::string installID_;
  std::map<std::string, std::string> devices_;  // server URL -> device UUID
  std::string dir_;                             // empty: never saved
  std::string path_;
};

// Reads "identity.json" in `dir` (a missing file gives a fresh identity). An
// installation ID that is not a UUID is replaced by a new one and saved at
// once. Fails on an unreadable file, on one that does not decode
// ("identity.json: %w"), or when a new ID cannot be made or saved.
Result<std::shared_ptr<Identity>> LoadIdentity(const std::string& dir);

// The device UUID stored in `id` for `server`; "" for an absent identity.
std::string DeviceOf(const Identity* id, const std::string& server);

// A random version 4 UUID in lower-case hexadecimal, or the random source's error.
Result<std::string> NewUUID();
// Exactly 36 characters: "-" at 8, 13, 18 and 23, hexadecimal digits of
// either case everywhere else.
bool IsUUID(std::string_view s);

}  // namespace kms::clientreg
