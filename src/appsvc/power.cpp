// The service and the computer's power and network: the keeper of the sleep
// inhibitor, the metered-network pause and resume, their settings and the
// status line (see power.h).
#include "appsvc/power.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "appsvc/service.h"
#include "base/file.h"

namespace kms::appsvc {

namespace {

constexpr const char* kReasonFile = "pause-reason";

std::string join(const std::string& dir, const char* name) { return dir + "/" + name; }

}  // namespace

Json ToJson(const PowerSettings& s) {
  Json j = Json::object();
  j["keep_awake"] = s.KeepAwake;
  j["keep_awake_battery"] = s.KeepAwakeBattery;
  j["metered_uploads"] = s.MeteredUploads;
  return j;
}

Status FromJson(const Json& j, PowerSettings& out) {
  if (!j.is_object()) return Fail(Error("nastavení musí být objekt JSON"));
  TRY(GetBool(j, "keep_awake", out.KeepAwake));
  TRY(GetInt(j, "keep_awake_battery", out.KeepAwakeBattery));
  TRY(GetBool(j, "metered_uploads", out.MeteredUploads));
  return OK();
}

Json ToJson(const PowerStatus& s) {
  Json j = Json::object();
  j["available"] = s.Available;
  j["held"] = s.Held;
  j["low_battery"] = s.LowBattery;
  j["metered"] = s.Metered;
  j["paused_run"] = s.PausedRun;
  j["paused_download"] = s.PausedDownload;
  PutOmit(j, "line", s.Line);
  return j;
}

namespace {

// The record's process and text, when that process is alive and is not this one.
std::optional<std::pair<pid_t, std::string>> readReason(const std::string& dir) {
  auto data = ReadFile(join(dir, kReasonFile));
  if (!data) return std::nullopt;
  const size_t nl = data->find('\n');
  if (nl == std::string::npos) return std::nullopt;
  char* end = nullptr;
  const long pid = std::strtol(data->c_str(), &end, 10);
  if (pid <= 0 || end != data->c_str() + nl || pid == ::getpid()) return std::nullopt;
  // A record left behind by a process that ended (also by a crash) says nothing.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return std::nullopt;
  return std::make_pair(static_cast<pid_t>(pid), data->substr(nl + 1));
}

}  // namespace

std::string ReadPauseReason(const std::string& dir) {
  auto r = readReason(dir);
  return r ? r->second : "";
}

pid_t PausedProcess(const std::string& dir) {
  auto r = readReason(dir);
  return r ? r->first : 0;
}

// ---- the service ----

void Service::startPower() {
  const PowerOptions& po = *opt_.Power;
  auto st = std::make_unique<PowerState>();
  st->meteredDefault = po.MeteredUploadsDefault;
  st->host = po.Host;
  if (!st->host) st->host = std::shared_ptr<power::Host>(power::System::Open(po.Bus));
  power::Keeper::Options ko = po.Keeper;
  ko.MinBattery = cfg_.KeepAwakeBattery.value_or(kDefaultKeepAwakeBattery);
  // The keeper's task reaches the service only through the link, like a run.
  ko.Changed = [link = link_] {
    std::shared_lock l(link->mu);
    if (link->svc) link->svc->changed();
  };
  st->keeper = std::make_unique<power::Keeper>(*st->host, std::move(ko));
  st->keeper->SetEnabled(!cfg_.NoKeepAwake);
  st->metered = st->host->Metered().value_or(false);
  power_ = std::move(st);
  power_->host->OnChange([this] { onPowerChange(); });
}

void Service::stopPower() {
  if (!power_) return;
  // OnChange waits for a change in progress (its waits are ended by Close),
  // so none reaches the service, nor the host and keeper reset below, after it.
  power_->host->OnChange(nullptr);
  power_->host.reset();
  power_->keeper.reset();
  std::lock_guard lk(mu_);
  power_->pausedRun = power_->pausedDownload = false;
  writePauseReasonLocked();
}

bool Service::meteredAllowedLocked() const {
  return cfg_.MeteredUploads.value_or(power_->meteredDefault);
}

void Service::writePauseReasonLocked() {
  const std::string path = join(dir_, kReasonFile);
  if (power_->pausedRun || power_->pausedDownload) {
    (void)WriteFileAtomic(path, fmt::format("{}\n{}", ::getpid(), kMeteredPauseText), 0600);
    return;
  }
  // Only our own record goes: another program on this directory (a start
  // waiting in another terminal) keeps its reason for status and pause.
  auto data = ReadFile(path);
  if (!data) return;
  char* end = nullptr;
  const long pid = std::strtol(data->c_str(), &end, 10);
  if (pid == ::getpid() && end != data->c_str() && *end == '\n') std::remove(path.c_str());
}

void Service::forgetMeteredPauseLocked() {
  if (!power_ || (!power_->pausedRun && !power_->pausedDownload)) return;
  power_->pausedRun = power_->pausedDownload = false;
  writePauseReasonLocked();
}

void Service::onPowerChange() {
  if (!power_ || closed_) return;
  power_->keeper->Recheck();
  // Read outside mu_: a bus call never runs under the service's lock.
  const bool metered = power_->host->Metered().value_or(false);
  CancelFunc stopRun, stopDownload;
  bool resumeRun = false, resumeDownload = false;
  std::optional<Signal> runEnded;
  std::shared_ptr<downloadJob> job;
  {
    std::lock_guard lk(mu_);
    power_->metered = metered;
    if (metered && !meteredAllowedLocked()) {
      // As the user's pause: the run's context is cancelled; unlike it, the
      // mark stays, so the network coming back starts the run again.
      if (running_ && !power_->pausedRun) {
        power_->pausedRun = true;
        stopRun = cancel_;
      }
      if (dl_ && !power_->pausedDownload && power_->download) {
        std::lock_guard jl(dl_->mu);
        if (dl_->st.Running) {
          power_->pausedDownload = true;
          stopDownload = dl_->cancel;
        }
      }
    } else {
      if (power_->pausedRun) {
        resumeRun = true;
        if (running_) runEnded = done_;
      }
      if (power_->pausedDownload) {
        resumeDownload = true;
        job = dl_;
      }
    }
    writePauseReasonLocked();
  }
  if (stopRun) stopRun();
  if (stopDownload) stopDownload();
  if (!resumeRun && !resumeDownload) {
    changed();
    return;
  }
  // The paused run or job may still be winding down: wait for its end
  // before starting anew (Close ends the wait), and start only when nothing
  // (the user's pause or cancel, the network again) took the mark away meanwhile.
  if (runEnded) (void)WaitAny({*runEnded, quit_});
  if (job) (void)WaitAny({job->done, quit_});
  std::optional<DownloadRequest> again;
  {
    std::lock_guard lk(mu_);
    const bool go = !closed_ && (!power_->metered || meteredAllowedLocked());
    if (resumeRun && go && power_->pausedRun && !running_) {
      power_->pausedRun = false;
      if (Status st = startLocked(); !st) lastErr_ = st.error().Text();
    }
    if (resumeDownload && go && power_->pausedDownload) {
      power_->pausedDownload = false;
      again = power_->download;
    }
    writePauseReasonLocked();
  }
  if (again) (void)DownloadStart(*again);
  changed();
}

power::Keeper::Token Service::awakeSession() {
  return power_ && power_->keeper ? power_->keeper->Session() : power::Keeper::Token{};
}

power::Keeper::Starter Service::transfers() {
  return power_ && power_->keeper ? power_->keeper->Transfers() : power::Keeper::Starter{};
}

appsvc::PowerSettings Service::PowerSettings() {
  std::lock_guard lk(mu_);
  appsvc::PowerSettings s;
  s.KeepAwake = !cfg_.NoKeepAwake;
  s.KeepAwakeBattery = cfg_.KeepAwakeBattery.value_or(kDefaultKeepAwakeBattery);
  s.MeteredUploads = cfg_.MeteredUploads.value_or(power_ ? power_->meteredDefault : false);
  return s;
}

Status Service::SetPowerSettings(const appsvc::PowerSettings& s) {
  {
    std::lock_guard lk(mu_);
    config::Config c = cfg_;
    c.NoKeepAwake = !s.KeepAwake;
    c.KeepAwakeBattery = s.KeepAwakeBattery;
    c.MeteredUploads = s.MeteredUploads;
    TRY(c.Validate());
    TRY(config::Save(dir_, c));
    cfg_ = std::move(c);
    if (power_ && power_->keeper) {
      power_->keeper->SetEnabled(s.KeepAwake);
      power_->keeper->SetMinBattery(s.KeepAwakeBattery);
    }
  }
  // Allowing metered transfers resumes what this feature paused; forbidding
  // them pauses what runs now.
  if (power_) onPowerChange();
  changed();
  return OK();
}

PowerStatus Service::Power() {
  PowerStatus out;
  bool busy = false;
  int battery = kDefaultKeepAwakeBattery;
  {
    std::lock_guard lk(mu_);
    if (!power_ || !power_->keeper) return out;
    out.Available = true;
    out.Metered = power_->metered;
    out.PausedRun = power_->pausedRun;
    out.PausedDownload = power_->pausedDownload;
    busy = running_;
    if (dl_) {
      std::lock_guard jl(dl_->mu);
      busy = busy || dl_->st.Running;
    }
    battery = cfg_.KeepAwakeBattery.value_or(kDefaultKeepAwakeBattery);
  }
  const power::KeeperState k = power_->keeper->State();
  out.Held = k.Held;
  out.LowBattery = k.LowBattery;
  if (out.PausedRun || out.PausedDownload) {
    out.Line = kMeteredPauseText;
  } else if (k.Held) {
    out.Line = "uspání počítače je blokováno, dokud přenos běží";
  } else if (k.LowBattery) {
    out.Line = fmt::format("baterie pod {} % — uspání počítače neblokuji", battery);
  } else if (!k.Note.empty() && busy) {
    out.Line = k.Note;
  }
  return out;
}

}  // namespace kms::appsvc
