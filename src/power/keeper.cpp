// Keeper: holds the sleep inhibitor while transfers move bytes.
//
// Tokens only count; the keeper's task compares what is wanted with what is
// held and takes or lets go, so a transfer never waits for the bus and a
// count that drops and rises again before the task looks costs no call.
#include <condition_variable>

#include "power/power.h"

namespace kms::power {

struct Keeper::Shared {
  std::mutex mu;
  std::condition_variable_any cv;
  int moving = 0;    // live transfer tokens
  int sessions = 0;  // live session tokens
  std::chrono::steady_clock::time_point lastEnd{};  // when the latest transfer ended
  std::string what;  // what the latest transfer that began moves
  bool enabled = true;
  double minBattery = 10;
  bool dirty = true;  // something to look at again
  KeeperState state;

  void poke() {
    {
      std::lock_guard lk(mu);
      dirty = true;
    }
    cv.notify_all();
  }
};

Keeper::Token& Keeper::Token::operator=(Token&& o) noexcept {
  if (this != &o) {
    End();
    sh_ = std::move(o.sh_);
    transfer_ = o.transfer_;
  }
  return *this;
}

void Keeper::Token::End() {
  if (!sh_) return;
  {
    std::lock_guard lk(sh_->mu);
    if (transfer_) {
      sh_->moving--;
      sh_->lastEnd = std::chrono::steady_clock::now();
    } else {
      sh_->sessions--;
    }
    sh_->dirty = true;
  }
  sh_->cv.notify_all();
  sh_.reset();
}

Keeper::Keeper(Host& host, Options opt) : host_(host), opt_(std::move(opt)), sh_(std::make_shared<Shared>()) {
  sh_->minBattery = opt_.MinBattery;
  task_ = std::jthread([this](std::stop_token st) { loop(st); });
}

Keeper::~Keeper() {
  task_.request_stop();
  sh_->cv.notify_all();
  if (task_.joinable()) task_.join();
  held_.Release();
}

Keeper::Starter Keeper::Transfers() {
  return [sh = sh_](const std::string& what) {
    {
      std::lock_guard lk(sh->mu);
      sh->moving++;
      sh->what = what;
      sh->dirty = true;
    }
    sh->cv.notify_all();
    return Token(sh, true);
  };
}

Keeper::Token Keeper::Session() {
  {
    std::lock_guard lk(sh_->mu);
    sh_->sessions++;
  }
  return Token(sh_, false);
}

void Keeper::SetEnabled(bool on) {
  {
    std::lock_guard lk(sh_->mu);
    sh_->enabled = on;
  }
  sh_->poke();
}

void Keeper::SetMinBattery(double percent) {
  {
    std::lock_guard lk(sh_->mu);
    sh_->minBattery = percent;
  }
  sh_->poke();
}

void Keeper::Recheck() { sh_->poke(); }

KeeperState Keeper::State() {
  std::lock_guard lk(sh_->mu);
  return sh_->state;
}

void Keeper::loop(std::stop_token stop) {
  Shared& sh = *sh_;
  std::unique_lock lk(sh.mu);
  while (!stop.stop_requested()) {
    // Between the transfers of a run that goes on the inhibitor stays for
    // Linger; the wait wakes when it is over.
    const bool lingering = sh.moving == 0 && sh.sessions > 0 && held_.Held();
    const auto until = sh.lastEnd + opt_.Linger;
    if (lingering && std::chrono::steady_clock::now() < until) {
      sh.cv.wait_until(lk, stop, until, [&] { return sh.dirty; });
    } else {
      sh.cv.wait(lk, stop, [&] { return sh.dirty; });
    }
    if (stop.stop_requested()) break;
    sh.dirty = false;
    const auto now = std::chrono::steady_clock::now();
    bool want = sh.enabled && (sh.moving > 0 || (sh.sessions > 0 && held_.Held() && now < sh.lastEnd + opt_.Linger));
    const std::string what = sh.what;
    const double minBattery = sh.minBattery;
    KeeperState next = sh.state;
    lk.unlock();

    next.LowBattery = false;
    if (want) {
      // An unclean power-off on an empty battery is worse than a paused transfer.
      if (auto b = host_.Battery(); b && b->Discharging && b->Percent < minBattery) {
        want = false;
        next.LowBattery = true;
      }
    }
    if (want && !held_.Held()) {
      auto r = host_.Inhibit(opt_.Who, "Probíhá " + what + " — uspání by přenos přerušilo");
      if (r) {
        held_ = std::move(*r);
        next.Note.clear();
      } else {
        next.Note = r.error().Text();
      }
    } else if (!want && held_.Held()) {
      held_.Release();
    }
    next.Held = held_.Held();

    lk.lock();
    // After a take that failed the next poke tries again; waiting on
    // nothing new here keeps a missing login manager from being asked in a loop.
    const bool changed = !(next == sh.state);
    sh.state = next;
    if (changed && opt_.Changed) {
      lk.unlock();
      opt_.Changed();
      lk.lock();
    }
  }
}

}  // namespace kms::power
