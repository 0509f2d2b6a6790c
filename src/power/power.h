// Power and network conditions of the computer, as the transfers need them:
// a sleep inhibitor while bytes move, the battery level that forbids one, and
// whether the network is metered.
//
// System speaks to the system bus (its own connection, made from
// DBUS_SYSTEM_BUS_ADDRESS or the standard socket, so tests point it at a
// private bus): systemd-logind's Inhibit (the returned descriptor is the
// inhibitor; closing it lets it go), UPower's display device (Percentage,
// State) and NetworkManager's Metered property, followed through
// PropertiesChanged on a GLib main context run by a thread of its own. A
// service that is missing answers "unknown" and nothing fails.
//
// Keeper decides when to hold the inhibitor: while at least one transfer is
// moving bytes, unless the battery is low; it takes and lets go on a task of
// its own, so a transfer never waits for the bus.
//
// Locks: System keeps no readings (each one is a bus call); the lock of its
// change callback is held while the callback runs, so that OnChange waits
// for a call in progress. The keeper's
// lock (in its shared part, which tokens keep alive) guards the counters and
// its state; the inhibitor itself belongs to the keeper's task alone, and bus
// calls are made without the lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"

namespace kms::power {

// A held sleep inhibitor: the open descriptor logind gave; closing it
// releases the inhibitor. Move-only.
class Inhibitor {
 public:
  Inhibitor() = default;
  explicit Inhibitor(int fd) : fd_(fd) {}
  Inhibitor(Inhibitor&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Inhibitor& operator=(Inhibitor&& o) noexcept;
  Inhibitor(const Inhibitor&) = delete;
  Inhibitor& operator=(const Inhibitor&) = delete;
  ~Inhibitor() { Release(); }
  bool Held() const { return fd_ >= 0; }
  void Release();

 private:
  int fd_ = -1;
};

// The battery as UPower's display device reports it.
struct Battery {
  double Percent = 100;
  bool Discharging = false;  // State 2 (discharging) or 6 (pending discharge)
};

// What the keeper and the service need of the system; System is the real
// one, tests may give their own.
class Host {
 public:
  virtual ~Host() = default;
  // A "sleep" inhibitor in mode "block" for `who` with reason `why`.
  virtual Result<Inhibitor> Inhibit(const std::string& who, const std::string& why) = 0;
  // The display device's reading; nullopt without UPower or without a battery.
  virtual std::optional<power::Battery> Battery() = 0;
  // Whether the network is metered (NetworkManager's Metered is "yes" or
  // "guess yes"); nullopt without NetworkManager.
  virtual std::optional<bool> Metered() = 0;
  // Called (on the host's own thread) whenever Metered or the battery
  // changes; one callback, replaced by each call; empty removes it. A call
  // in progress is waited for, so once OnChange returns the old callback is
  // not running and never runs again (the callback must not call OnChange).
  virtual void OnChange(std::function<void()> fn) = 0;
};

class System final : public Host {
 public:
  // Connects to `address` (empty: DBUS_SYSTEM_BUS_ADDRESS, else the
  // standard system bus). No bus is no error: every reading is then unknown
  // and Inhibit fails with kErrNoLogin.
  static std::unique_ptr<System> Open(const std::string& address = "");
  ~System() override;

  Result<Inhibitor> Inhibit(const std::string& who, const std::string& why) override;
  std::optional<power::Battery> Battery() override;
  std::optional<bool> Metered() override;
  void OnChange(std::function<void()> fn) override;

  struct State;  // the GLib side (system.cpp)

 private:
  System() = default;
  std::shared_ptr<State> st_;
  std::jthread loop_;
};

// The status note when no login manager takes the inhibitor.
inline constexpr const char* kErrNoLogin = "uspání nelze zablokovat: správce přihlášení neodpovídá";

// What the keeper reports to its owner.
struct KeeperState {
  bool Held = false;        // an inhibitor is held now
  bool LowBattery = false;  // transfers move, but the battery is below the threshold
  std::string Note;         // the error of the latest failed take (cleared by one that succeeds)
  bool operator==(const KeeperState&) const = default;
};

class Keeper {
  struct Shared;

 public:
  struct Options {
    std::string Who = "Kamvio Media Sync";
    double MinBattery = 10;  // percent; below it, on battery, nothing is held
    // How long a run or job that is still going keeps the inhibitor after
    // its last transfer ended (the next file of a queue follows within it).
    std::chrono::milliseconds Linger{2000};
    std::function<void()> Changed;  // after every change of State (on the keeper's task)
  };
  Keeper(Host& host, Options opt);
  ~Keeper();  // lets go of the inhibitor and joins the task
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  // A token that counts for as long as it lives: a transfer moving bytes,
  // or a run or job going on (which keeps the inhibitor between its
  // transfers for Linger). Tokens may outlive the keeper; they then count
  // for nothing.
  class Token {
   public:
    Token() = default;
    Token(Token&& o) noexcept = default;
    Token& operator=(Token&& o) noexcept;
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() { End(); }
    void End();

   private:
    friend class Keeper;
    Token(std::shared_ptr<Shared> sh, bool transfer) : sh_(std::move(sh)), transfer_(transfer) {}
    std::shared_ptr<Shared> sh_;
    bool transfer_ = false;
  };
  // What a transfer calls when its bytes start to move; `what` (Czech:
  // "nahrávání souborů") goes into the reason. Usable on any thread, also
  // after the keeper is gone.
  using Starter = std::function<Token(const std::string& what)>;
  Starter Transfers();
  // A run or job going on, for as long as the token lives.
  Token Session();

  // On (the default) or off: off lets go at once and takes nothing.
  void SetEnabled(bool on);
  void SetMinBattery(double percent);
  // Looks at the battery again (the host's change callback calls it).
  void Recheck();
  KeeperState State();

 private:
  void loop(std::stop_token stop);

  Host& host_;
  Options opt_;
  std::shared_ptr<Shared> sh_;
  Inhibitor held_;  // used only by the task (and the destructor after it)
  std::jthread task_;
};

}  // namespace kms::power
