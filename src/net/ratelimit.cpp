#include "net/ratelimit.h"

#include <algorithm>

namespace kms::net {

namespace {

constexpr int64_t kSecond = 1000000000;

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int64_t LimitPolicy::RateAt(int minute) const {
  if (!schedule) return rate;
  const LimitSchedule& s = *schedule;
  bool day;
  if (s.day_start == s.day_end)
    day = false;
  else if (s.day_start < s.day_end)
    day = minute >= s.day_start && minute < s.day_end;
  else
    day = minute >= s.day_start || minute < s.day_end;
  return day ? s.day_rate : s.night_rate;
}

RateLimit::RateLimit(const Clock* wall, std::function<int64_t()> mono)
    : wall_(wall ? wall : &SystemClock()), mono_(mono ? std::move(mono) : std::function<int64_t()>(steadyNanos)) {
  last_ = mono_();
}

void RateLimit::Set(LimitPolicy p) {
  std::lock_guard lk(mu_);
  policy_ = std::move(p);
  rateCheckedAt_ = 0;
  rateLocked(mono_());
}

LimitPolicy RateLimit::Policy() const {
  std::lock_guard lk(mu_);
  return policy_;
}

int64_t RateLimit::rateLocked(int64_t now) {
  // Tokens earned so far count at the rate they were earned at.
  if (rate_ > 0 && now > last_) {
    double earned = static_cast<double>(rate_) * static_cast<double>(now - last_) / kSecond;
    tokens_ = std::min(static_cast<double>(rate_), tokens_ + earned);
  }
  last_ = now;

  int64_t r = rate_;
  if (!policy_.schedule) {
    r = policy_.rate;
  } else if (rateCheckedAt_ == 0 || now - rateCheckedAt_ >= kSecond) {
    Time::Civil c = wall_->Now().ToCivil();
    r = policy_.RateAt(c.hour * 60 + c.minute);
    rateCheckedAt_ = now;
  }
  if (!policy_.schedule) rateCheckedAt_ = 0;
  r = std::max<int64_t>(r, 0);
  if (r != rate_) {
    // A limit that begins starts from an empty bucket; a changed one keeps
    // at most one second of its new rate. Reservations at the old rate are
    // void (their debt goes with them): their holders reserve again.
    tokens_ = rate_ == 0 ? 0.0 : std::clamp(tokens_, 0.0, static_cast<double>(r));
    rate_ = r;
    epoch_++;
  }
  return rate_;
}

int64_t RateLimit::Rate() {
  std::lock_guard lk(mu_);
  return rateLocked(mono_());
}

RateLimit::Grant RateLimit::Take(size_t want, Turn& turn) {
  if (want == 0) return {};
  std::lock_guard lk(mu_);
  const int64_t now = mono_();
  const int64_t rate = rateLocked(now);
  if (rate == 0) {
    turn = {};
    return {want, Duration::zero()};
  }
  auto waitFor = [](int64_t ns) {
    return std::clamp<Duration>(Duration(ns), std::chrono::milliseconds(1), kMaxWait);
  };
  if (turn.bytes > 0 && turn.epoch == epoch_) {
    if (now < turn.ready) return {0, waitFor(turn.ready - now)};
    // Due: what the transfer does not take now goes back to the bucket.
    size_t g = std::min(want, turn.bytes);
    tokens_ = std::min(static_cast<double>(rate), tokens_ + static_cast<double>(turn.bytes - g));
    turn = {};
    return {g, Duration::zero()};
  }
  turn = {};
  // Pieces of about 1/20 s of the rate keep the flow smooth at any rate.
  size_t piece = static_cast<size_t>(std::clamp<int64_t>(rate / 20, 1, kMaxPiece));
  size_t need = std::min(want, piece);
  if (tokens_ >= static_cast<double>(need)) {
    size_t g = std::min({want, static_cast<size_t>(tokens_), kMaxPiece});
    tokens_ -= static_cast<double>(g);
    return {g, Duration::zero()};
  }
  // Reserve the piece: the bucket goes into debt, and the piece is due once
  // the refill has paid for it (and for every reservation made before).
  tokens_ -= static_cast<double>(need);
  int64_t due = static_cast<int64_t>(-tokens_ / static_cast<double>(rate) * kSecond) + 1;
  turn = {need, now + due, epoch_};
  return {0, waitFor(due)};
}

}  // namespace kms::net
