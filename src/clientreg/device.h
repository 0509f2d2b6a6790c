// The device report: what the client tells the registry about the computer
// it runs on (Collect), and the pieces it is made of.
//
// The operating-system services behind it (the probe, network interfaces,
// volume space, host name) form the platform interface at the bottom of this
// header; each platform implements it in one file (probe_linux.cpp). Every
// value the platform cannot read stays empty and nothing fails the report.
//
// A report never carries the raw machine identifier (only its keyed hash),
// a serial number, a hardware address or a public IP address. Everything
// here may run on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clientreg/api.h"
#include "clientreg/identity.h"

namespace kms::clientreg {

// What the platform's probe reads of this computer; every value may be empty.
struct Machine {
  std::string Family;                          // "linux", "windows"
  std::string Version;                         // the system's version
  std::string Name;                            // the marketing name
  std::map<std::string, std::string> Details;  // platform extras (e.g. "kernel")
  std::string MachineID;                       // raw: only its fingerprint leaves the computer
  std::string Vendor;                          // system manufacturer (firmware description)
  std::string Model;                           // system product name
  int64_t MemoryBytes = 0;                     // total physical memory; 0: unknown
  std::string SystemLocale;                    // the system's default locale name
};

// Free and total bytes of a volume.
struct Space {
  int64_t Free = 0;  // available to the calling user
  int64_t Total = 0;
};

// One address of a network interface, as listed by the platform.
struct IfaceAddr {
  bool Up = false;
  bool Loopback = false;  // the interface is a loopback interface
  std::string IP;         // numeric text
};

// Everything Collect reads from the computer, before it becomes a report.
struct Facts {
  clientreg::Machine Machine;
  std::string Locale;
  std::string Hostname;
  int64_t CPUs = 0;
  std::vector<std::string> LocalIPs;
  std::optional<Space> Disk;  // of the data directory's volume
};

// The report for `server`: the app fields as given (with "arch" and the
// tool chain added to the details), the OS ("other"/"unknown" when the probe
// found nothing), the device with the identity's installation ID and the
// device UUID stored for this server, the network when local addresses
// exist, and the disk metrics of `dataDir` when known.
Report Collect(const Identity* id, const std::string& server, const std::string& dataDir, const App& app);
// Reads the computer (probe, locale, host name, processors, addresses, disk).
Facts Gather(const std::string& dataDir);
// The report made of gathered facts.
Report BuildReport(const Facts& f, const Identity* id, const std::string& server, const App& app);

// The machine fingerprint: HMAC-SHA-256 of the trimmed, lower-cased machine
// identifier under the registry protocol's fixed key, as 64 hex digits; ""
// for an empty identifier.
std::string MachineFP(std::string_view machineID);

// The private addresses of interfaces that are up and not loopback (IPv4
// 10/8, 172.16/12, 192.168/16; IPv6 fc00::/7; never loopback or link-local),
// in standard text form, sorted as text, at most 8.
std::vector<std::string> selectLocalIPs(const std::vector<IfaceAddr>& addrs);
// selectLocalIPs of this computer's interfaces; none when they cannot be listed.
std::vector<std::string> localIPs();

// The locale: the first of LC_ALL, LC_MESSAGES, LANG that, cut before its
// first "." (unless the dot starts it), is not empty, "C" or "POSIX";
// otherwise `systemDefault`.
std::string locale(const std::function<std::string(const char*)>& getenv, const std::string& systemDefault);

// Free and total bytes of the volume holding `path` (or its nearest existing
// ancestor; "." when empty).
Result<Space> DiskSpace(const std::string& path);

// The processor architecture this program was built for ("amd64", "arm64").
std::string_view Arch();
// The tool chain that built this program, e.g. "g++ 12.2.0".
std::string_view Toolchain();

// ---- the platform interface (probe_linux.cpp on Linux) ----

// The probe of this computer.
Machine probe();
// Every address of every network interface; an error when they cannot be listed.
Result<std::vector<IfaceAddr>> interfaceAddrs();
// Free and total bytes of the volume holding the existing directory `dir`.
Result<Space> volumeSpace(const std::string& dir);
// The computer's host name, or "".
std::string hostname();

}  // namespace kms::clientreg
