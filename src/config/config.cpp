// Settings validation, server addresses and the instance list.
#include "config/config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/strings.h"
#include "config/build.h"
#include "net/url.h"

namespace kms::config {

namespace {
constexpr int kMaxParallel = 3;
constexpr int kMaxHashParallel = 8;
}  // namespace

std::vector<config::Instance> Presets() {
  config::Instance prod;
  prod.ID = "prod";
  prod.Name = "PROD";
  prod.URL = NormalizeServerURL(ProdServer());
  prod.Preset = true;
  prod.SSOIssuer = std::string(SSOIssuer());
  prod.SSOClientID = std::string(SSOClientID());
  // Copying prod gives dev the Preset flag and the same single sign-on settings; only the id, name
  // and address differ.
  config::Instance dev = prod;
  dev.ID = "dev";
  dev.Name = "DEV";
  dev.URL = NormalizeServerURL(DevServer());
  return {std::move(prod), std::move(dev)};
}

Config Defaults() {
  Config c;
  c.fillDefaults();
  c.ensureInstances();
  return c;
}

// Only zero and empty count as unset; a negative number passes through for Validate to refuse.
void Config::fillDefaults() {
  if (Parallel == 0) Parallel = 2;
  if (GapThresholdGB == 0) GapThresholdGB = 5;
  if (ChunkMiB == 0) ChunkMiB = 50;
  if (QueueMode.empty()) QueueMode = "pipeline";
  if (HashParallel == 0) HashParallel = 4;
  if (Order.empty()) Order = "ends";
}

void Config::ensureInstances() {
  // Presets come first, so an older file whose ServerURL is a preset's address finds that preset
  // below and does not gain a vlastni-1 with the same address.
  for (auto& preset : Presets()) {
    auto* in = Instance(preset.ID);
    if (!in) {
      Instances.push_back(std::move(preset));
    } else if (in->SSOIssuer.empty()) {
      in->SSOIssuer = preset.SSOIssuer;
      in->SSOClientID = preset.SSOClientID;
    }
  }
  if (!ServerURL.empty()) {
    // An older file knew one server and no instance list.
    std::string id;
    if (auto* in = InstanceByURL(ServerURL)) {
      id = in->ID;
    } else {
      auto added = AddInstance("", ServerURL);
      if (!added) return;
      id = *added;
    }
    if (Active.empty()) {
      Active = id;
      // Looked up again by id, since AddInstance appends to Instances and may move its elements.
      auto* in = Instance(id);
      if (in->User.empty()) in->User = User;
    }
  }
  if (auto* in = ActiveInstance()) {
    ServerURL = in->URL;
    User = in->User;
  } else {
    Active.clear();
  }
}

Status Config::Validate() const {
  if (!ServerURL.empty()) TRY(ValidateServerURL(ServerURL));
  if (Parallel < 1 || Parallel > kMaxParallel)
    return Fail(Errorf("počet souběžných souborů musí být 1 až {}", kMaxParallel));
  // Zero passes here, as do an empty QueueMode and Order below, because they stand for the
  // default. Zero for Parallel or ChunkMiB fails, so fillDefaults has to run first.
  if (HashParallel < 0 || HashParallel > kMaxHashParallel)
    return Fail(Errorf("počet souběžně hashovaných souborů musí být 1 až {}", kMaxHashParallel));
  if (!QueueMode.empty() && QueueMode != "pipeline" && QueueMode != "sequential")
    return Fail(Error("režim fronty musí být souběžně, nebo postupně"));
  if (!Order.empty() && Order != "ends" && Order != "fifo" && Order != "large" && Order != "small")
    return Fail(Error("neznámé pořadí souborů"));
  if (GapThresholdGB < 0) return Fail(Error("práh gap analýzy nesmí být záporný"));
  if (ChunkMiB < 5 || ChunkMiB > 200) return Fail(Error("chunk musí být 5 až 200 MiB"));
  if (KeepAwakeBattery && (*KeepAwakeBattery < 0 || *KeepAwakeBattery > 100))
    return Fail(Error("práh baterie musí být 0 až 100 %"));
  TRY(ValidateUploadLimit(UploadLimitKBps, UploadSchedule));
  return OK();
}

int64_t Config::GapThresholdBytes() const {
  double bytes = GapThresholdGB * 1e9;
  // Out-of-range values saturate instead of overflowing the conversion.
  if (std::isnan(bytes)) return 0;
  // The bounds lie a little inside the int64_t range, about 9.223e18, because INT64_MAX itself has
  // no exact double.
  if (bytes >= 9.2e18) return INT64_MAX;
  if (bytes <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(bytes);
}

// Widened before multiplying: 50 gives 52428800, but 2048 would already overflow a 32-bit int.
int64_t Config::ChunkBytes() const { return static_cast<int64_t>(ChunkMiB) * 1048576; }

std::string Config::DownloadRoot() const { return DownloadDir.empty() ? DefaultDownloadDir() : DownloadDir; }

void Config::SetUser(std::string user) {
  // The instance takes its copy first; after the move below, user can no longer be relied on to
  // hold the name.
  if (auto* in = ActiveInstance()) in->User = user;
  User = std::move(user);
}

config::Instance* Config::Instance(std::string_view id) {
  for (auto& in : Instances)
    if (in.ID == id) return &in;
  return nullptr;
}
const config::Instance* Config::Instance(std::string_view id) const { return const_cast<Config*>(this)->Instance(id); }

config::Instance* Config::InstanceByURL(std::string_view address) {
  // Normalised like the stored addresses, so one typed with a trailing slash or in capitals still
  // finds its entry. The comparison ignores case in the path too.
  std::string want = NormalizeServerURL(address);
  for (auto& in : Instances)
    if (EqualFold(in.URL, want)) return &in;
  return nullptr;
}
const config::Instance* Config::InstanceByURL(std::string_view address) const {
  return const_cast<Config*>(this)->InstanceByURL(address);
}

Status Config::Activate(std::string_view id) {
  auto* in = Instance(id);
  if (!in) return Fail(Errorf("instance {} neexistuje", Quote(id)));
  Active = in->ID;
  ServerURL = in->URL;
  User = in->User;
  return OK();
}

Result<std::string> Config::AddInstance(std::string_view name, std::string_view address) {
  std::string url = NormalizeServerURL(address);
  TRY(ValidateServerURL(url));
  if (InstanceByURL(url)) return Fail(Errorf("instance s adresou {} už je v seznamu", url));
  std::string label(TrimSpace(name));
  if (label.empty()) {
    auto parsed = net::URL::Parse(url);
    if (parsed) label = parsed->host;
  }
  std::string id;
  // Takes the lowest free number: with vlastni-1 and vlastni-3 in the list the new one is
  // vlastni-2, so the id of a removed instance can come back.
  for (int n = 1;; n++) {
    id = "vlastni-" + std::to_string(n);
    if (!Instance(id)) break;
  }
  config::Instance in;
  in.ID = id;
  in.Name = std::move(label);
  in.URL = std::move(url);
  Instances.push_back(std::move(in));
  return id;
}

Status Config::RemoveInstance(std::string_view id) {
  auto it = std::find_if(Instances.begin(), Instances.end(), [&](const auto& in) { return in.ID == id; });
  if (it == Instances.end()) return Fail(Errorf("instance {} neexistuje", Quote(id)));
  if (it->Preset) return Fail(Error("předvolenou instanci nelze odebrat"));
  // Noted before erase, which makes the iterator invalid.
  bool wasActive = it->ID == Active;
  Instances.erase(it);
  if (wasActive) {
    // All three are cleared together. A ServerURL left behind would make ensureInstances add the
    // removed server again and activate it.
    Active.clear();
    ServerURL.clear();
    User.clear();
  }
  return OK();
}

// Only trims; an address of nothing but slashes becomes empty, and ValidateServerURL refuses it.
std::string NormalizeServerURL(std::string_view address) {
  std::string_view s = TrimSpace(address);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

Status ValidateServerURL(std::string_view address) {
  auto u = net::URL::Parse(address);
  if (!u || u->host.empty()) return Fail(Errorf("adresa serveru {} není platná URL", Quote(address)));
  if (u->scheme == "https") return OK();
  if (u->scheme == "http") {
    // Hostname leaves out the port that host includes, so plain http to localhost:8080 passes.
    if (isLoopback(u->Hostname())) return OK();
    return Fail(Error("server musí používat https (http jen pro localhost)"));
  }
  return Fail(Errorf("nepodporované schéma {}", Quote(u->scheme)));
}

bool isLoopback(std::string_view host) {
  if (EqualFold(host, "localhost")) return true;
  std::string h(host);
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    static const unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(buf, kLoop6, 16) == 0) return true;
    // An IPv4 address written in its IPv6-mapped form (::ffff:127.x.y.z).
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(buf, kMapped, 12) == 0 && buf[12] == 127;
  }
  return false;
}

}  // namespace kms::config
