// The upload limit: the settings panel's record, and saving it during a run.
#include "appsvc/service.h"

namespace kms::appsvc {

// Moves the upload limit between the settings panel's JSON, the stored configuration and the
// limiter. Reading combines the configured values, copied under mu_, with the limiter's rate at
// that moment. Saving goes from validation through the file to memory and the limiter.
Json ToJson(const UploadLimitView& v) {
  Json j = Json::object();
  j["kbps"] = v.KBps;
  j["schedule"] = v.Schedule ? config::ToJson(*v.Schedule) : Json();
  j["now_kbps"] = v.NowKBps;
  return j;
}

// A missing "schedule" leaves out.Schedule as it was, while null clears it; "now_kbps" is not read
// back.
Status FromJson(const Json& j, UploadLimitView& out) {
  if (!j.is_object()) return Fail(Error("omezení odesílání musí být objekt JSON"));
  TRY(GetInt(j, "kbps", out.KBps));
  if (auto it = j.find("schedule"); it != j.end()) {
    if (it->is_null()) {
      out.Schedule.reset();
    } else {
      config::UploadSchedule s;
      TRY(config::FromJson(*it, s));
      out.Schedule = std::move(s);
    }
  }
  return OK();
}

UploadLimitView Service::UploadLimit() {
  UploadLimitView v;
  {
    std::lock_guard lk(mu_);
    v.KBps = cfg_.UploadLimitKBps;
    v.Schedule = cfg_.UploadSchedule;
  }
  v.NowKBps = static_cast<int>(limit_->Rate() / 1024);
  return v;
}

Status Service::SetUploadLimit(const UploadLimitView& v) {
  std::lock_guard lk(mu_);
  TRY(config::ValidateUploadLimit(v.KBps, v.Schedule));
  config::Config c = cfg_;
  c.UploadLimitKBps = v.KBps;
  c.UploadSchedule = v.Schedule;
  // Saved before cfg_ and the limiter change, so a failed write leaves both at the old limit.
  TRY(config::Save(dir_, c));
  cfg_ = std::move(c);
  limit_->Set(cfg_.UploadLimit());
  return OK();
}

}  // namespace kms::appsvc
