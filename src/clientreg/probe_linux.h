// The Linux device probe, reading the files it needs under a root directory
// so that tests can point it at a fixture tree:
//   etc/os-release (or usr/lib/os-release)   VERSION_ID, PRETTY_NAME, VARIANT_ID
//   etc/machine-id (or var/lib/dbus/machine-id)
//   sys/class/dmi/id/sys_vendor, sys/class/dmi/id/product_name
//   proc/meminfo                             MemTotal
//   etc/default/locale (or etc/locale.conf)  LANG, the system's default locale
// plus the kernel release from uname. Every value it cannot read stays empty.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "clientreg/device.h"

namespace kms::clientreg {

struct LinuxSources {
  std::string root = "/";
  // The kernel release ("6.1.0-18-amd64"); null: uname().
  std::function<std::string()> kernel;
  // Total memory when proc/meminfo gives none; null: sysinfo().
  std::function<int64_t()> sysMemory;
};

Machine probeLinux(const LinuxSources& src);

// The value of KEY in a shell-style KEY=VALUE file (os-release, locale.conf):
// single or double quotes removed, backslash escapes inside double quotes
// resolved; "" when absent.
std::string shellValue(std::string_view text, std::string_view key);

}  // namespace kms::clientreg
