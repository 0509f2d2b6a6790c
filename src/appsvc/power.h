// The service's side of the computer's power and network: the settings of
// the sleep inhibitor and of metered networks as the page and the command
// line see them, and the state the service keeps for them (power.cpp).
//
// Keep awake: while an upload run or a download job moves bytes the service
// holds logind's sleep inhibitor (power::Keeper), unless the battery is
// below the threshold; nothing is held while idle.
//
// Metered network: when NetworkManager reports the network as metered and
// transfers over it are not allowed, a running upload run is paused as the
// user's pause does, and so is a download job; once the network is no
// longer metered, what this feature paused (and only that) is started again.
// A user's pause or cancel forgets the mark, so the network coming back
// never undoes it. The reason is shown with the queue (View::PauseReason)
// and recorded in the data directory ("pause-reason": "PID\nTEXT"), so
// another program on the same directory (`kamvio-sync status`) shows it too.
//
// Locks: PowerState's fields are guarded by the service's mu_, except the
// host and the keeper, which are set once in New and lock for themselves.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <sys/types.h>

#include "appsvc/download.h"
#include "base/error.h"
#include "base/json.h"
#include "power/power.h"

namespace kms::appsvc {

inline constexpr const char* kMeteredPauseText = "pozastaveno: připojení je měřené";
inline constexpr int kDefaultKeepAwakeBattery = 10;

// What the front end passes to New to watch the computer's power and network.
struct PowerOptions {
  // Whether transfers go on over a metered network when config.json does
  // not say: the window pauses them (false), the command line, often run by
  // scripts on machines whose network is wrongly reported as metered, does not (true).
  bool MeteredUploadsDefault = false;
  std::string Bus{};                    // the system bus address; empty: the system's
  std::shared_ptr<power::Host> Host{};  // given: used instead of the system bus (tests)
  power::Keeper::Options Keeper{};      // Who, Linger; MinBattery and Changed are the service's
};

// The power settings. JSON: keep_awake, keep_awake_battery, metered_uploads.
struct PowerSettings {
  bool KeepAwake = true;
  int KeepAwakeBattery = kDefaultKeepAwakeBattery;
  bool MeteredUploads = false;  // "nahrávat i přes měřené připojení"
};
Json ToJson(const PowerSettings& s);
// Absent keys keep the field; a wrong type fails.
Status FromJson(const Json& j, PowerSettings& out);

// What the status line shows. JSON: available, held, low_battery, metered,
// paused_run, paused_download, line (omitted when empty).
struct PowerStatus {
  bool Available = false;  // the service watches the computer at all
  bool Held = false;
  bool LowBattery = false;
  bool Metered = false;
  bool PausedRun = false;       // the upload run waits for a network that is not metered
  bool PausedDownload = false;  // so does the download job
  std::string Line;             // the status line's text, Czech
};
Json ToJson(const PowerStatus& s);

// The service's state for it (fields under the service's mu_).
struct PowerState {
  std::shared_ptr<power::Host> host;
  std::unique_ptr<power::Keeper> keeper;
  bool meteredDefault = false;
  bool metered = false;      // as last read
  bool pausedRun = false;    // this feature paused the run (or held back its start)
  bool pausedDownload = false;
  std::optional<DownloadRequest> download;  // the request of the job it paused
  std::string noted;         // the keeper's note already shown once
};

// The pause reason another process recorded in `dir`, when that process is
// alive and is not this one; else empty.
std::string ReadPauseReason(const std::string& dir);
// The process of that record (0: none): a `start` waiting for a network
// that is not metered holds no run lock, so a pause from another terminal
// finds it here.
pid_t PausedProcess(const std::string& dir);

}  // namespace kms::appsvc
