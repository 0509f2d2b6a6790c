// The data directory, config.json reading and writing, the download folder.
#include <cstdlib>
#include <string>

#include "base/file.h"
#include "base/json.h"
#include "config/config.h"

namespace kms::config {
namespace {

// An unset variable and one set to an empty string both come back as "", so callers need a single
// test for empty.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Adds a slash only where one is lacking: "/a" and "/a/" joined with "b" both give "/a/b". An
// empty dir gives the bare name, a relative path.
std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// The user's configuration directory after the XDG rules: $XDG_CONFIG_HOME
// when it is an absolute path (relative values are ignored), else ~/.config.
Result<std::string> userConfigDir() {
  std::string xdg = env("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  std::string home = env("HOME");
  if (home.empty()) return Fail(Error("není nastavena proměnná $XDG_CONFIG_HOME ani $HOME"));
  return join(home, ".config");
}

}  // namespace

// A set KAMVIO_UPLOADER_HOME is returned as it stands, relative or not, and without
// "kamvio-uploader" appended.
Result<std::string> Dir() {
  if (std::string home = env("KAMVIO_UPLOADER_HOME"); !home.empty()) return home;
  auto base = userConfigDir();
  if (!base) return Fail(Errorf("adresář pro nastavení nelze určit: {}", base.error()));
  return join(*base, "kamvio-uploader");
}

// Without HOME the result is the relative path "Kamvio", which then depends on the working
// directory.
std::string DefaultDownloadDir() {
  std::string home = env("HOME");
  if (home.empty()) return "Kamvio";
  return join(join(home, "Pictures"), "Kamvio");
}

// The caller gets a usable Config in each case: a missing file is no error, while one that cannot
// be read or decoded gives the defaults together with the error.
Loaded Load(const std::string& dir) {
  Config defaults = Defaults();
  auto data = ReadFile(join(dir, "config.json"));
  if (!data) {
    if (data.error().Is(ErrNotExist)) return {std::move(defaults), std::nullopt};
    return {std::move(defaults), data.error()};
  }
  // Decoding goes into a copy, because FromJson may fail after it has already changed some fields;
  // `defaults` stays whole for the error return.
  Config cfg = defaults;
  // The lambda gives TRY a function returning Status to leave, since Load itself returns Loaded.
  auto decoded = [&]() -> Status {
    Json j = TRY(ParseJson(*data));
    return FromJson(j, cfg);
  }();
  if (!decoded) return {std::move(defaults), Errorf("config.json je poškozený: {}", decoded.error())};
  cfg.fillDefaults();
  cfg.ensureInstances();
  return {std::move(cfg), std::nullopt};
}

// The directory is created first so that a first save works. The modes 0700 and 0600 keep both
// directory and file to the owning user.
Status Save(const std::string& dir, const Config& cfg) {
  TRY(MkdirAll(dir, 0700));
  std::string text = DumpIndented(ToJson(cfg), 2);
  text.push_back('\n');
  return WriteFileAtomic(join(dir, "config.json"), text, 0600);
}

}  // namespace kms::config
