// The device report (Collect) and its portable pieces: the machine
// fingerprint, the choice of local addresses, the locale rule and the disk
// space of the nearest existing folder.
#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/strings.h"
#include "clientreg/device.h"

namespace kms::clientreg {

namespace {

// The fingerprint's key: a fixed label naming the registry protocol and its
// version. Every client reporting to one registry uses the same label, so
// the same computer gives the same fingerprint whichever client reports it.
constexpr std::string_view kFingerprintKey = "kamvio-clientregistry-1";
// Changing the key would change every machine's fingerprint. This check catches only a change of
// length, not an edit that keeps it at 23 characters.
static_assert(kFingerprintKey.size() == 23);

constexpr size_t kMaxLocalIPs = 8;

// A parsed address: 4 bytes for IPv4 (also an IPv4-mapped IPv6 address), 16 for IPv6.
struct ip {
  // An IPv4 address uses the first 4 bytes; `n` says how many count, and the rest must not be read
  // as part of it.
  std::array<uint8_t, 16> b{};
  size_t n = 0;
};

// Tries IPv4, then IPv6, and gives nullopt for text that is neither.
std::optional<ip> parseIP(const std::string& text) {
  ip a;
  if (::inet_pton(AF_INET, text.c_str(), a.b.data()) == 1) {
    a.n = 4;
    return a;
  }
  if (::inet_pton(AF_INET6, text.c_str(), a.b.data()) != 1) return std::nullopt;
  a.n = 16;
  static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.b.data(), mapped, 12) == 0) {
    std::memmove(a.b.data(), a.b.data() + 12, 4);
    a.n = 4;
  }
  return a;
}

bool loopbackOrLinkLocal(const ip& a) {
  if (a.n == 4) return a.b[0] == 127 || (a.b[0] == 169 && a.b[1] == 254);
  static constexpr uint8_t one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(a.b.data(), one, 16) == 0) return true;
  // The mask keeps the top two bits of the second byte, so fe80 to febf match and fec0 does not.
  return a.b[0] == 0xfe && (a.b[1] & 0xc0) == 0x80;  // fe80::/10
}

bool private_(const ip& a) {
  if (a.n == 4) {
    // For 172.16/12 the mask keeps the high half of the second byte: 31 (0x1f) gives 16 and
    // matches, 32 (0x20) gives 32 and does not.
    return a.b[0] == 10 || (a.b[0] == 172 && (a.b[1] & 0xf0) == 16) || (a.b[0] == 192 && a.b[1] == 168);
  }
  return (a.b[0] & 0xfe) == 0xfc;  // fc00::/7
}

std::string format(const ip& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(a.n == 4 ? AF_INET : AF_INET6, a.b.data(), buf, sizeof buf);
  return buf;
}

std::string envValue(const char* name) {
  // getenv returns null for an unset variable, which a std::string must not be built from; unset
  // and empty thus look the same to locale().
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

// Chosen when the program is compiled, so a 32-bit build on a 64-bit system reports its own
// architecture, not the system's.
std::string_view Arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "other";
#endif
}

// clang also defines __GNUC__, so it has to be tested first. The pieces join into one string
// literal, which keeps the returned view valid for the whole run.
std::string_view Toolchain() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "g++ " __VERSION__;
#else
  return "unknown";
#endif
}

std::string MachineFP(std::string_view machineID) {
  // Normalising first means a trailing newline or upper-case digits do not give the same computer
  // a second fingerprint.
  const std::string id = ToLower(TrimSpace(machineID));
  // Without this, all computers lacking an identifier would share the fingerprint of the empty
  // string.
  if (id.empty()) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!HMAC(EVP_sha256(), kFingerprintKey.data(), static_cast<int>(kFingerprintKey.size()),
            reinterpret_cast<const unsigned char*>(id.data()), id.size(), md, &n))
    return "";
  // `n` is 32 for SHA-256, so only that part of the larger buffer is encoded, giving 64 digits.
  return HexEncode(std::span<const uint8_t>(md, n));
}

std::vector<std::string> selectLocalIPs(const std::vector<IfaceAddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) {
    if (!a.Up || a.Loopback) continue;
    auto parsed = parseIP(a.IP);
    if (!parsed || loopbackOrLinkLocal(*parsed) || !private_(*parsed)) continue;
    // Formatting from the parsed bytes gives one spelling per address, whatever form the platform
    // listed.
    out.push_back(format(*parsed));
  }
  std::sort(out.begin(), out.end());
  if (out.size() > kMaxLocalIPs) out.resize(kMaxLocalIPs);
  return out;
}

std::vector<std::string> localIPs() {
  auto addrs = interfaceAddrs();
  if (!addrs) return {};
  return selectLocalIPs(*addrs);
}

std::string locale(const std::function<std::string(const char*)>& getenv, const std::string& systemDefault) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string v = getenv(name);
    // "cs_CZ.UTF-8" becomes "cs_CZ". "C.UTF-8" becomes "C", which the next test rejects, so the
    // search goes on to the next variable.
    if (auto dot = v.find('.'); dot != std::string::npos && dot > 0) v.resize(dot);
    if (!v.empty() && v != "C" && v != "POSIX") return v;
  }
  return systemDefault;
}

Result<Space> DiskSpace(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path p = path.empty() ? fs::path(".") : fs::path(path);
  std::error_code ec;
  // Climbs until a directory exists. For "data/new" with neither part present it tries "data",
  // whose parent is empty, and so ends at ".". A regular file is also stepped over to its folder.
  while (!fs::is_directory(p, ec)) {
    fs::path parent = p.parent_path();
    if (parent.empty()) parent = p.is_absolute() ? p.root_path() : fs::path(".");
    if (parent == p) break;  // the root, or "."
    p = parent;
  }
  return volumeSpace(p.string());
}

Facts Gather(const std::string& dataDir) {
  Facts f;
  f.Machine = probe();
  f.Locale = locale(envValue, f.Machine.SystemLocale);
  f.Hostname = hostname();
  // hardware_concurrency may return 0 when the count is not known, which matches the "unknown"
  // value of the field.
  f.CPUs = static_cast<int64_t>(std::thread::hardware_concurrency());
  f.LocalIPs = localIPs();
  // A failure leaves Disk unset, and BuildReport then sends no disk metrics instead of zeros.
  if (auto d = DiskSpace(dataDir)) f.Disk = *d;
  return f;
}

// Reads nothing from the computer itself, so given facts can be turned into a report without the
// platform. `id` may be null; the device UUID and installation ID are then empty.
Report BuildReport(const Facts& f, const Identity* id, const std::string& server, const App& app) {
  Report r;
  r.ReportVersion = 1;
  r.App = app;
  r.App.Details["arch"] = std::string(Arch());
  r.App.Details["compiler"] = std::string(Toolchain());

  const Machine& m = f.Machine;
  r.OS.Family = m.Family.empty() ? "other" : m.Family;
  r.OS.Version = m.Version.empty() ? "unknown" : m.Version;
  r.OS.Name = m.Name;
  r.OS.Details["arch"] = std::string(Arch());
  // Later writes win: a probe detail named "arch" would replace the one above, and a known locale
  // is written last.
  for (const auto& [k, v] : m.Details) r.OS.Details[k] = v;
  if (!f.Locale.empty()) r.OS.Details["locale"] = f.Locale;

  Device& d = r.Device;
  d.DeviceUUID = DeviceOf(id, server);
  // The raw identifier goes no further than this call; the report gets only the hash.
  d.MachineFP = MachineFP(m.MachineID);
  d.InstallID = id ? id->InstallID() : "";
  d.Kind = "workstation";
  d.Hostname = f.Hostname;
  d.Vendor = m.Vendor;
  d.Model = m.Model;
  d.CPUs = f.CPUs;
  d.MemoryBytes = m.MemoryBytes;

  if (!f.LocalIPs.empty()) r.Network = Network{f.LocalIPs};
  if (f.Disk) {
    r.Metrics["free_disk_bytes"] = f.Disk->Free;
    r.Metrics["disk_bytes"] = f.Disk->Total;
  }
  return r;
}

Report Collect(const Identity* id, const std::string& server, const std::string& dataDir, const App& app) {
  return BuildReport(Gather(dataDir), id, server, app);
}

}  // namespace kms::clientreg
