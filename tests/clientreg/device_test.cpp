// The device report and its pieces: fingerprint, addresses, locale, disk
// space, the Linux probe against a fixture tree and once against this machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "clientreg/device.h"
#include "clientreg/probe_linux.h"
#include "support/testing.h"

namespace kms::clientreg {
namespace {

using kms::testing::TempDir;

App app(std::string key, std::string version) {
  App a;
  a.Key = std::move(key);
  a.Version = std::move(version);
  return a;
}

// Makes the parent folders first. The stream is a temporary that closes at the end of the
// statement, so the data is on disk before the next line runs.
void put(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

TEST(MachineFP, KeyedHashOfTheTrimmedLowerCasedID) {
  // Pinned: every client of one registry must compute the same fingerprint
  // (printf 'b9a7…' | openssl dgst -sha256 -hmac 'kamvio-clientregistry-1').
  const std::string want = "95323fc6b338439970aa195298a65685cbf805815d875653aaa03c7b8a47c715";
  EXPECT_EQ(MachineFP("b9a7c5f3e1d24c6a8e0f2b4d6c8a0e1f"), want);
  // Spaces, the line end and the case must not matter, because the ID is read from files as it
  // stands and normalised only here.
  EXPECT_EQ(MachineFP("  B9A7C5F3E1D24C6A8E0F2B4D6C8A0E1F\n"), want);
  // No ID has to give no fingerprint. A hash of the empty text would make all machines without an
  // ID look like the same one.
  EXPECT_EQ(MachineFP(""), "");
  EXPECT_EQ(MachineFP(" \t\n"), "");
  // Differs from the first ID in its last digit only.
  EXPECT_NE(MachineFP("b9a7c5f3e1d24c6a8e0f2b4d6c8a0e1e"), want);
}

TEST(LocalIPs, PrivateAddressesOfLiveInterfacesOnly) {
  std::vector<IfaceAddr> in = {
      {true, false, "192.168.1.20"},     // kept
      {true, false, "10.1.2.3"},         // kept
      {true, false, "172.16.0.1"},       // kept: lowest of 172.16/12
      {true, false, "172.31.255.254"},   // kept: highest of 172.16/12
      {true, false, "172.15.0.1"},       // public
      {true, false, "172.32.0.1"},       // public
      {true, false, "8.8.8.8"},          // public
      {true, false, "169.254.10.10"},    // link-local
      {true, false, "127.0.0.1"},        // loopback address on a normal interface
      {true, true, "10.9.9.9"},          // loopback interface
      {false, false, "10.8.8.8"},        // interface down
      {true, false, "FD12:3456::1"},     // kept, in standard form
      {true, false, "fc00::5"},          // kept
      {true, false, "fe80::1"},          // link-local
      {true, false, "2001:db8::1"},      // not private
      {true, false, "::1"},              // loopback
      {true, false, "::ffff:10.7.7.7"},  // IPv4-mapped: reported as IPv4
      {true, false, "garbage"},
  };
  EXPECT_EQ(selectLocalIPs(in), (std::vector<std::string>{"10.1.2.3", "10.7.7.7", "172.16.0.1", "172.31.255.254",
                                                          "192.168.1.20", "fc00::5", "fd12:3456::1"}));
}

TEST(LocalIPs, NineGiveTheFirstEightInTextOrder) {
  std::vector<IfaceAddr> in;
  for (int i = 1; i <= 9; i++) in.push_back({true, false, "10.0.0." + std::to_string(i * 11 % 13)});
  // 11 9 7 5 3 1 12 10 8 as text: "10.0.0.1" "10.0.0.10" "10.0.0.11" "10.0.0.12" "10.0.0.3" ...
  EXPECT_EQ(selectLocalIPs(in), (std::vector<std::string>{"10.0.0.1", "10.0.0.10", "10.0.0.11", "10.0.0.12", "10.0.0.3",
                                                          "10.0.0.5", "10.0.0.7", "10.0.0.8"}));
}

TEST(LocalIPs, ThisMachineGivesOnlyPrivateAddresses) {
  // Passing each address through the filter alone must give it back unchanged. A machine with no
  // such address passes without a check.
  for (const auto& ip : localIPs()) EXPECT_EQ(selectLocalIPs({{true, false, ip}}), std::vector<std::string>{ip});
}

// LC_ALL and LC_MESSAGES go before LANG, and the system's value is used only when none of them
// will do. "C" and "POSIX" are passed over. Only the part from the dot on is cut, so "de_DE@euro"
// keeps its ending while "en_GB.ISO-8859-1" becomes "en_GB".
TEST(Locale, FirstUsableVariableThenTheSystem) {
  struct {
    std::map<std::string, std::string> env;
    std::string system;
    std::string want;
  } cases[] = {
      {{{"LANG", "cs_CZ.UTF-8"}}, "", "cs_CZ"},
      {{{"LC_ALL", "C.UTF-8"}, {"LANG", "sk_SK.UTF-8"}}, "", "sk_SK"},  // "C" before the dot is skipped
      {{{"LC_ALL", "POSIX"}, {"LC_MESSAGES", "de_DE@euro"}, {"LANG", "cs_CZ"}}, "", "de_DE@euro"},
      {{{"LC_ALL", "en_GB.ISO-8859-1"}, {"LANG", "cs_CZ"}}, "", "en_GB"},
      {{{"LANG", ".UTF-8"}}, "", ".UTF-8"},  // a dot at the start is not cut
      {{{"LANG", "C"}}, "cs_CZ", "cs_CZ"},
      {{}, "pl_PL", "pl_PL"},
      {{}, "", ""},
  };
  for (const auto& c : cases) {
    // Gives an empty string for a name that is not in the map, so the code under test sees an
    // unset variable as an empty one.
    auto env = [&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(locale(env, c.system), c.want) << c.want;
  }
}

TEST(DiskSpace, MissingFolderReportsItsVolume) {
  TempDir t;
  auto here = DiskSpace(t.path());
  ASSERT_TRUE(here) << here.error().Text();
  EXPECT_GT(here->Total, 0);
  EXPECT_LE(here->Free, here->Total);
  // None of the three folders exists, so the answer has to come from the nearest one that does,
  // the temporary folder.
  auto missing = DiskSpace(t / "not/yet/there");
  ASSERT_TRUE(missing) << missing.error().Text();
  // Compares the totals and not the free space, which other programs can change between the two
  // calls.
  EXPECT_EQ(missing->Total, here->Total);
  // A file's volume is its folder's.
  put(t / "f", "x");
  auto file = DiskSpace(t / "f");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Total, here->Total);
  // An empty path and a relative one that does not exist must also find a volume and not fail.
  EXPECT_TRUE(DiskSpace(""));
  EXPECT_TRUE(DiskSpace("relative/missing"));
}

TEST(LinuxProbe, ReadsTheFixtureTree) {
  TempDir root;
  // The escaped quotes in PRETTY_NAME and the comment line are there for the parser; VARIANT_ID is
  // what the report later calls "edition".
  put(root / "etc/os-release",
      "# comment\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 \\\"bookworm\\\"\"\n"
      "VARIANT_ID=workstation\nID=debian\n");
  // In upper case on purpose: the probe only trims it, and MachineFP is what lowers the case.
  put(root / "etc/machine-id", "B9A7C5F3E1D24C6A8E0F2B4D6C8A0E1F\n");
  put(root / "sys/class/dmi/id/sys_vendor", "LENOVO\n");
  put(root / "sys/class/dmi/id/product_name", "ThinkPad X1 Carbon Gen 11\n");
  // Planted so that the check at the end can show that it never gets into the report.
  put(root / "sys/class/dmi/id/product_serial", "PF-SECRET-123\n");
  // MemTotal is on the second line, so it has to be found by name. The value is in kB: 16318480
  // times 1024 gives 16710123520 bytes.
  put(root / "proc/meminfo", "MemFree:  100 kB\nMemTotal:       16318480 kB\n");
  put(root / "etc/default/locale", "LANG=cs_CZ.UTF-8\n");

  // The kernel name and the memory size are passed in as functions, so the result does not depend
  // on the machine running the test. The memory function gives 0, so the size checked below can
  // come only from meminfo.
  Machine m = probeLinux({.root = root.path(),
                          .kernel = [] { return std::string("6.1.0-18-amd64"); },
                          .sysMemory = [] { return int64_t{0}; }});
  EXPECT_EQ(m.Family, "linux");
  EXPECT_EQ(m.Version, "12");
  EXPECT_EQ(m.Name, "Debian GNU/Linux 12 \"bookworm\"");
  EXPECT_EQ(m.Details, (std::map<std::string, std::string>{{"edition", "workstation"}, {"kernel", "6.1.0-18-amd64"}}));
  EXPECT_EQ(m.MachineID, "B9A7C5F3E1D24C6A8E0F2B4D6C8A0E1F");
  EXPECT_EQ(m.Vendor, "LENOVO");
  EXPECT_EQ(m.Model, "ThinkPad X1 Carbon Gen 11");
  EXPECT_EQ(m.MemoryBytes, int64_t{16318480} * 1024);
  EXPECT_EQ(m.SystemLocale, "cs_CZ");

  // The report carries the fingerprint only, never the raw identifier or the serial.
  auto id = LoadIdentity(root / "data");
  ASSERT_TRUE(id);
  Facts f;
  f.Machine = m;
  Report r = BuildReport(f, id->get(), "http://a.test", app("kamvio-uploader", "0.6.1"));
  const std::string text = ToJson(r).dump();
  EXPECT_EQ(text.find("B9A7C5F3"), std::string::npos);
  // The whole text is lowered first, so the ID would be found in any mix of cases.
  EXPECT_EQ(ToLower(text).find("b9a7c5f3"), std::string::npos);
  EXPECT_EQ(text.find("PF-SECRET"), std::string::npos);
  EXPECT_EQ(r.Device.MachineFP, MachineFP("b9a7c5f3e1d24c6a8e0f2b4d6c8a0e1f"));
}

// Only the second-choice files are present here, so each value that is found shows that its
// fallback works.
TEST(LinuxProbe, FallbackFilesAndMissingValues) {
  TempDir root;
  put(root / "usr/lib/os-release", "PRETTY_NAME='Arch Linux'\n");
  put(root / "var/lib/dbus/machine-id", "abc\n");
  put(root / "etc/locale.conf", "LANG=C.UTF-8\n");
  Machine m = probeLinux(
      {.root = root.path(), .kernel = [] { return std::string(); }, .sysMemory = [] { return int64_t{4096}; }});
  EXPECT_EQ(m.Family, "linux");
  EXPECT_EQ(m.Version, "");
  EXPECT_EQ(m.Name, "Arch Linux");
  // An empty kernel name and a missing VARIANT_ID leave their keys out altogether, not present
  // with empty values.
  EXPECT_TRUE(m.Details.empty());
  EXPECT_EQ(m.MachineID, "abc");
  EXPECT_EQ(m.Vendor, "");
  EXPECT_EQ(m.MemoryBytes, 4096);  // from sysinfo when meminfo is missing
  EXPECT_EQ(m.SystemLocale, "");   // "C" is no locale

  TempDir empty;
  Machine none = probeLinux(
      {.root = empty.path(), .kernel = [] { return std::string(); }, .sysMemory = [] { return int64_t{0}; }});
  // The family is the one field that the probe sets without reading any file.
  EXPECT_EQ(none.Family, "linux");
  // The joined text is empty only if each of the parts is.
  EXPECT_EQ(none.Name + none.Version + none.MachineID + none.Vendor + none.Model + none.SystemLocale, "");
  EXPECT_EQ(none.MemoryBytes, 0);
}

TEST(ShellValue, QuotesAndEscapes) {
  // Later lines win, so A is "later". In D the escapes are undone, giving q"x\y, and C keeps its
  // $x as written. The space and the word export before E are skipped, and the commented F counts
  // as missing.
  const std::string text = "A=plain\nB=\"two words\"\nC='single $x'\nD=\"q\\\"x\\\\y\"\n export E=e\n#F=no\nA=later\n";
  EXPECT_EQ(shellValue(text, "A"), "later");
  EXPECT_EQ(shellValue(text, "B"), "two words");
  EXPECT_EQ(shellValue(text, "C"), "single $x");
  EXPECT_EQ(shellValue(text, "D"), "q\"x\\y");
  EXPECT_EQ(shellValue(text, "E"), "e");
  EXPECT_EQ(shellValue(text, "F"), "");
}

TEST(Collect, ReportFromFacts) {
  TempDir t;
  auto id = *LoadIdentity(t.path());
  // Stored for the first server only, since a device UUID belongs to the server that gave it.
  ASSERT_TRUE(id->SetDevice("http://a.test", "11111111-2222-4333-8444-555555555555"));
  Facts f;
  f.Machine.Details = {{"kernel", "6.1"}};
  f.Machine.MemoryBytes = 8 << 20;
  f.Locale = "cs_CZ";
  f.Hostname = "ateliér";
  f.CPUs = 12;
  f.Disk = Space{.Free = 10, .Total = 100};
  App a = app("kamvio-uploader", "0.6.1");
  a.Build = "abc123";
  a.Name = "Kamvio Media Sync";

  Report r = BuildReport(f, id.get(), "http://a.test", a);
  // The facts leave family and version empty, and the report puts fixed words in their place so
  // that neither is sent empty.
  EXPECT_EQ(r.OS.Family, "other");  // the probe found nothing
  EXPECT_EQ(r.OS.Version, "unknown");
  // The probe's own details are kept, and the architecture and the locale are added to them.
  EXPECT_EQ(r.OS.Details, (std::map<std::string, std::string>{
                              {"arch", std::string(Arch())}, {"kernel", "6.1"}, {"locale", "cs_CZ"}}));
  EXPECT_EQ(r.App.Details.at("arch"), Arch());
  EXPECT_EQ(r.App.Details.at("compiler"), Toolchain());
  EXPECT_EQ(r.App.Build, "abc123");
  EXPECT_EQ(r.Device.DeviceUUID, "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(r.Device.InstallID, id->InstallID());
  // The facts hold no machine ID, so the report has no fingerprint.
  EXPECT_EQ(r.Device.MachineFP, "");
  EXPECT_EQ(r.Device.CPUs, 12);
  EXPECT_FALSE(r.Network);  // no local addresses: left out
  EXPECT_EQ(r.Metrics, (Json{{"free_disk_bytes", 10}, {"disk_bytes", 100}}));

  // Another server has no device UUID yet; without an identity there is no install ID.
  Report other = BuildReport(f, nullptr, "http://b.test", a);
  EXPECT_EQ(other.Device.DeviceUUID, "");
  EXPECT_EQ(other.Device.InstallID, "");
  EXPECT_TRUE(ToJson(other)["device"]["device_uuid"].is_null());
}

// Runs on the real machine, so it can check only what holds on any Linux: values present, in
// range, and no raw ID in the report.
TEST(Collect, ThisMachine) {
  TempDir t;
  auto id = *LoadIdentity(t.path());
  Machine m = probe();
  EXPECT_EQ(m.Family, "linux");
  Report r = Collect(id.get(), "http://a.test", t.path(), app("kamvio-uploader", "0.6.1"));
  EXPECT_EQ(r.OS.Family, "linux");
  EXPECT_FALSE(r.OS.Version.empty());
  EXPECT_EQ(r.Device.InstallID, id->InstallID());
  EXPECT_GT(r.Device.CPUs, 0);
  EXPECT_TRUE(r.Metrics.contains("disk_bytes"));
  // Some systems, such as small containers, have no machine ID; the fingerprint is then not
  // checked.
  if (!m.MachineID.empty()) {
    // A SHA-256 hash has 32 bytes, written as 64 hexadecimal digits.
    EXPECT_EQ(r.Device.MachineFP.size(), 64u);
    EXPECT_EQ(ToJson(r).dump().find(m.MachineID), std::string::npos);
  }
}

}  // namespace
}  // namespace kms::clientreg
