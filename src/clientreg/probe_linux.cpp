// The platform interface of the device report on Linux: the probe (files
// under a root, uname, sysinfo), the network interfaces (getifaddrs), volume
// space (statvfs) and the host name.
#include "clientreg/probe_linux.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/strings.h"

namespace kms::clientreg {

namespace {

// The first readable file of `names` under `root`, trimmed; "" when none.
std::string readFirst(const std::string& root, std::initializer_list<const char*> names) {
  // Trailing slashes are cut and a root of "/" becomes empty, so both "/" and "" lead to
  // "/etc/os-release", and "/r/" leads to "/r/etc/os-release".
  std::string base = root;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base == "/") base.clear();
  for (const char* n : names) {
    auto data = ReadFile(base + "/" + n);
    // The first file that can be read decides, even when it is empty; later names are tried only
    // after a failed read.
    if (data) return std::string(TrimSpace(*data));
  }
  return "";
}

std::string unameRelease() {
  struct utsname u {};
  // A failed call gives "", and probeLinux then leaves the "kernel" detail out.
  if (::uname(&u) != 0) return "";
  return u.release;
}

int64_t sysinfoMemory() {
  struct sysinfo si {};
  if (::sysinfo(&si) != 0) return 0;
  // totalram counts units of mem_unit bytes. Both are widened before multiplying, so the product
  // does not overflow where the native type has 32 bits.
  return static_cast<int64_t>(si.totalram) * static_cast<int64_t>(si.mem_unit);
}

// MemTotal of /proc/meminfo in bytes; 0 when absent.
int64_t memTotal(std::string_view meminfo) {
  // For "MemTotal:   16384 kB" the 9-character label is cut, the rest is trimmed and split at the
  // space, and 16384 * 1024 gives 16777216 bytes. A number that is missing, malformed or not
  // positive gives 0, which sends probeLinux to sysinfo.
  for (const auto& line : Split(meminfo, "\n")) {
    std::string_view l = line;
    if (!l.starts_with("MemTotal:")) continue;
    auto fields = Split(TrimSpace(l.substr(9)), " ");
    if (fields.empty()) return 0;
    auto kb = ParseInt(fields[0]);
    if (!kb || *kb <= 0) return 0;
    // The kernel writes "kB" meaning KiB.
    return *kb * 1024;
  }
  return 0;
}

// The locale name as a locale setting gives it: cut before the character
// set ("cs_CZ.UTF-8" -> "cs_CZ"); "" for "C" and "POSIX".
std::string localeName(std::string v) {
  // A dot at the very start is not cut, the same rule as in locale().
  if (auto dot = v.find('.'); dot != std::string::npos && dot > 0) v.resize(dot);
  if (v == "C" || v == "POSIX") return "";
  return v;
}

}  // namespace

// Finds the value of `key` in a file of shell assignments without running it; variables and
// substitutions are not expanded. Gives "" when the key does not occur.
std::string shellValue(std::string_view text, std::string_view key) {
  std::string found;
  for (const auto& raw : Split(text, "\n")) {
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    // `export LANG=x` is treated like `LANG=x`; 7 is the length of "export " with its space.
    if (line.starts_with("export ")) line = TrimSpace(line.substr(7));
    auto eq = line.find('=');
    // The whole name must match, so a search for "VERSION" does not pick up "VERSION_ID".
    if (eq == std::string_view::npos || TrimSpace(line.substr(0, eq)) != key) continue;
    std::string_view v = TrimSpace(line.substr(eq + 1));
    std::string out;
    // The size test keeps a lone quote character from counting as both the opening and the closing
    // one.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
      v = v.substr(1, v.size() - 2);
      for (size_t i = 0; i < v.size(); i++) {
        // A backslash is dropped and the next character taken as it is, so \" gives a quote. One
        // at the very end has nothing to escape and is kept.
        if (v[i] == '\\' && i + 1 < v.size()) i++;
        out.push_back(v[i]);
      }
    } else if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
      // Single quotes keep their content literally, backslashes included, as in a shell.
      out = std::string(v.substr(1, v.size() - 2));
    } else {
      out = std::string(v);
    }
    // A later assignment wins, as when the file is sourced.
    found = std::move(out);
  }
  return found;
}

// Files are read relative to src.root, and src.kernel and src.sysMemory, when set, take the place
// of the system calls. A source that cannot be read leaves its field empty or 0 and does not stop
// the others.
Machine probeLinux(const LinuxSources& src) {
  Machine m;
  m.Family = "linux";

  const std::string osRelease = readFirst(src.root, {"etc/os-release", "usr/lib/os-release"});
  m.Version = shellValue(osRelease, "VERSION_ID");
  m.Name = shellValue(osRelease, "PRETTY_NAME");
  if (std::string variant = shellValue(osRelease, "VARIANT_ID"); !variant.empty()) m.Details["edition"] = variant;
  if (std::string kernel = src.kernel ? src.kernel() : unameRelease(); !kernel.empty()) m.Details["kernel"] = kernel;

  m.MachineID = readFirst(src.root, {"etc/machine-id", "var/lib/dbus/machine-id"});
  m.Vendor = readFirst(src.root, {"sys/class/dmi/id/sys_vendor"});
  m.Model = readFirst(src.root, {"sys/class/dmi/id/product_name"});

  m.MemoryBytes = memTotal(readFirst(src.root, {"proc/meminfo"}));
  // sysinfo is asked only when meminfo gave no usable total.
  if (m.MemoryBytes == 0) m.MemoryBytes = src.sysMemory ? src.sysMemory() : sysinfoMemory();

  const std::string localeConf = readFirst(src.root, {"etc/default/locale", "etc/locale.conf"});
  // Stored already cut, because locale() returns its systemDefault as given, without trimming the
  // character set.
  m.SystemLocale = localeName(shellValue(localeConf, "LANG"));
  return m;
}

// Empty sources select the defaults of LinuxSources and the real uname and sysinfo calls.
Machine probe() { return probeLinux({}); }

Result<std::vector<IfaceAddr>> interfaceAddrs() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(PathError("getifaddrs", "", errno));
  std::vector<IfaceAddr> out;
  for (struct ifaddrs* a = list; a; a = a->ifa_next) {
    // getifaddrs can list an interface that has no address, and its pointer is then null.
    if (!a->ifa_addr) continue;
    // INET6_ADDRSTRLEN is the longer of the two text limits, so one buffer serves both families.
    char buf[INET6_ADDRSTRLEN] = {};
    const int family = a->ifa_addr->sa_family;
    if (family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf, sizeof buf);
    } else {
      continue;  // link-layer (hardware) addresses are never reported
    }
    // The text is copied into the entry, so nothing in `out` points into the list once it is freed
    // below. Filtering by these flags is left to selectLocalIPs.
    out.push_back({.Up = (a->ifa_flags & IFF_UP) != 0, .Loopback = (a->ifa_flags & IFF_LOOPBACK) != 0, .IP = buf});
  }
  ::freeifaddrs(list);
  return out;
}

Result<Space> volumeSpace(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return Fail(PathError("statvfs", dir, errno));
  Space s;
  // f_bavail leaves out blocks reserved for privileged users, unlike f_bfree. Block counts are in
  // units of f_frsize: 1000 blocks of 4096 bytes are 4096000 bytes.
  s.Free = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
  s.Total = static_cast<int64_t>(st.f_blocks) * static_cast<int64_t>(st.f_frsize);
  return s;
}

std::string hostname() {
  char buf[256] = {};
  // The last byte of the zeroed buffer is never offered to the call, so the text stays terminated
  // even if a long name is cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace kms::clientreg
