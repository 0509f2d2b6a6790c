// The identity file (load, save, device UUIDs) and UUIDs.
#include "clientreg/identity.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>

#include "base/file.h"
#include "base/json.h"
#include "base/strings.h"

namespace kms::clientreg {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Decodes the file's object into its parts; unknown members are ignored, a
// member of the wrong type fails (null counts as absent).
kms::Status decodeIdentity(const Json& j, std::string& installID, std::map<std::string, std::string>& devices) {
  // A file holding just null leaves the installation ID empty, and LoadIdentity then makes a new
  // one.
  if (j.is_null()) return OK();
  if (!j.is_object()) return Fail(Error("očekává se objekt JSON"));
  TRY(GetString(j, "install_id", installID));
  auto it = j.find("devices");
  if (it == j.end() || it->is_null()) return OK();
  if (!it->is_object()) return Fail(Error("devices: očekává se objekt JSON"));
  for (const auto& [server, uuid] : it->items()) {
    if (uuid.is_null()) continue;
    // Entries read so far stay in `devices` on failure; LoadIdentity returns the error and drops
    // the half-filled object.
    if (!uuid.is_string()) return Fail(Errorf("devices: {}: očekává se text", Quote(server)));
    devices[server] = uuid.get<std::string>();
  }
  return OK();
}

}  // namespace

Result<std::string> NewUUID() {
  std::array<unsigned char, 16> b{};
  // RAND_bytes reports success only with 1, so every other result counts as failure and no ID is
  // made from the zeroed array.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return Fail(Errorf("náhodná čísla nejsou k dispozici: {}", buf));
  }
  // The high half of byte 6 becomes the version 4, so 0xA7 turns into 0x47. The top two bits of
  // byte 8 become the variant 10, so 0xFF turns into 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string hex = HexEncode(std::span<const uint8_t>(b.data(), b.size()));
  // The 32 digits are cut into groups of 8, 4, 4, 4 and 12, which with four dashes gives the 36
  // characters IsUUID expects.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

bool IsUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); i++) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!isHex(s[i])) {
      return false;
    }
  }
  return true;
}

Result<std::shared_ptr<Identity>> LoadIdentity(const std::string& dir) {
  auto id = std::make_shared<Identity>();
  id->dir_ = dir;
  id->path_ = dir.empty() ? std::string(kIdentityFile) : dir + "/" + kIdentityFile;

  auto data = ReadFile(id->path_);
  if (!data) {
    // Only a missing file counts as a first start. Any other read error must stop here, since
    // going on would replace an existing installation ID with a new one.
    if (!data.error().Is(ErrNotExist)) return Fail(data.error());
  } else {
    auto decoded = [&]() -> kms::Status {
      Json j = TRY(ParseJson(*data));
      return decodeIdentity(j, id->installID_, id->devices_);
    }();
    // A file that does not decode is reported and left as it is, not overwritten with a fresh
    // identity.
    if (!decoded) return Fail(Errorf("{}: {}", kIdentityFile, decoded.error()));
  }

  // Covers a missing file, an absent member and a malformed ID in one test; device UUIDs already
  // read are kept and saved with the new ID.
  if (!IsUUID(id->installID_)) {
    id->installID_ = TRY(NewUUID());
    // No other thread can see `id` yet; the lock is taken to keep saveLocked's rule that its
    // caller holds mu_.
    std::lock_guard lk(id->mu_);
    TRY(id->saveLocked());
  }
  return id;
}

std::string Identity::InstallID() const {
  // The copy is made under the lock, so callers never hold a reference into guarded state.
  std::lock_guard lk(mu_);
  return installID_;
}

std::string Identity::Device(const std::string& server) const {
  std::lock_guard lk(mu_);
  auto it = devices_.find(server);
  return it == devices_.end() ? "" : it->second;
}

std::string DeviceOf(const Identity* id, const std::string& server) { return id ? id->Device(server) : ""; }

kms::Status Identity::SetDevice(const std::string& server, const std::string& deviceUUID) {
  // A server that sends no usable UUID is ignored with success, and the one stored earlier stays.
  if (!IsUUID(deviceUUID)) return OK();
  std::lock_guard lk(mu_);
  auto it = devices_.find(server);
  // Repeating a known UUID, as when registering again, writes no file.
  if (it != devices_.end() && it->second == deviceUUID) return OK();
  devices_[server] = deviceUUID;
  return saveLocked();
}

std::string Identity::Encode() const {
  // mu_ is not recursive, so saveLocked, which runs with it held, must call encodeLocked and not
  // this method.
  std::lock_guard lk(mu_);
  return encodeLocked();
}

std::string Identity::encodeLocked() const {
  Json j = Json::object();
  j["install_id"] = installID_;
  if (!devices_.empty()) {
    Json d = Json::object();
    for (const auto& [k, v] : devices_) d[k] = v;
    j["devices"] = std::move(d);
  }
  return DumpIndented(j, 2);
}

kms::Status Identity::saveLocked() const {
  if (path_.empty()) return OK();
  // The directory has to exist before the file is written into it, which matters on the first
  // save.
  if (!dir_.empty()) TRY(MkdirAll(dir_, 0700));
  return WriteFileAtomic(path_, encodeLocked(), 0600);
}

}  // namespace kms::clientreg
