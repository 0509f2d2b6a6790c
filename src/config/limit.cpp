// The upload limit settings: checks, clock times and the policy the tus
// client applies.
#include "config/config.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"

namespace kms::config {

namespace {
constexpr int kMaxLimitKBps = 1000000;
// Turns the kB/s of the settings into the policy's rates: 500 becomes 512000.
constexpr int64_t kKB = 1024;
}  // namespace

// Returns minutes since midnight, 0 to 1439: "06:30" gives 6 * 60 + 30 = 390. Both digits are
// required, so "6:30" fails, as does "24:00".
Result<int> ParseClockTime(std::string_view s) {
  auto bad = [&] { return Fail(Errorf("čas {} není ve tvaru HH:MM", Quote(s))); };
  // The length is checked first because the fixed indexes below rely on exactly five characters.
  if (s.size() != 5 || s[2] != ':') return bad();
  for (size_t i : {0, 1, 3, 4})
    if (s[i] < '0' || s[i] > '9') return bad();
  int h = (s[0] - '0') * 10 + (s[1] - '0');
  int m = (s[3] - '0') * 10 + (s[4] - '0');
  if (h > 23 || m > 59) return bad();
  return h * 60 + m;
}

// A start later than the end passes, for example 22:00 to 06:00; only equal times are refused.
Status ValidateUploadLimit(int kbps, const std::optional<UploadSchedule>& schedule) {
  auto inRange = [](int v) { return v >= 0 && v <= kMaxLimitKBps; };
  const std::string rangeText = fmt::format("omezení odesílání musí být 0 až {} kB/s", kMaxLimitKBps);
  if (!inRange(kbps)) return Fail(Error(rangeText));
  if (!schedule) return OK();
  if (!inRange(schedule->DayKBps) || !inRange(schedule->NightKBps)) return Fail(Error(rangeText));
  int start = TRY(ParseClockTime(schedule->DayStart));
  int end = TRY(ParseClockTime(schedule->DayEnd));
  if (start == end) return Fail(Error("denní omezení musí začínat jindy, než končí"));
  return OK();
}

net::LimitPolicy Config::UploadLimit() const {
  net::LimitPolicy p;
  // Negative values count as 0. The product is 64-bit because the setting may not have passed
  // ValidateUploadLimit: 3000000 gives 3072000000, too large for a 32-bit int.
  p.rate = static_cast<int64_t>(std::max(UploadLimitKBps, 0)) * kKB;
  if (UploadSchedule) {
    auto start = ParseClockTime(UploadSchedule->DayStart);
    auto end = ParseClockTime(UploadSchedule->DayEnd);
    // A schedule that does not validate leaves the plain limit in force.
    if (!start || !end) return p;
    net::LimitSchedule s;
    s.day_start = *start;
    s.day_end = *end;
    s.day_rate = static_cast<int64_t>(std::max(UploadSchedule->DayKBps, 0)) * kKB;
    s.night_rate = static_cast<int64_t>(std::max(UploadSchedule->NightKBps, 0)) * kKB;
    p.schedule = s;
  }
  return p;
}

}  // namespace kms::config
