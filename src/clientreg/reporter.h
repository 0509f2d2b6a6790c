// The Reporter keeps this installation registered with the client registry
// of the current server and pings it periodically with the owner's state and
// metrics; its session transport tags the application's own requests to
// that server with the session ("X-Client-Session").
//
// Its owner feeds it the current server URL, the credential for a server, a
// busy signal and a metrics function, runs Run on a task of its own until
// the owner closes (cancelling Run's context ends it promptly, also in the
// middle of a registry call), and calls Reset after every sign-in change.
//
// Lock rules: mu_ guards every field below it. Registry calls, Collect and
// Measure run outside it; Server, Token, Busy and Now (which may take the
// owner's own lock) are called before taking it. While holding mu_ the
// reporter takes the identity's lock, never the other way round. Ticks are
// serialised by tickMu_, which is held across a whole step and never taken
// by the readers (Status, SessionFor, SessionUUID, Reset), so a slow
// registry never blocks them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/signal.h"
#include "base/time.h"
#include "clientreg/api.h"
#include "clientreg/identity.h"
#include "net/http.h"

namespace kms::clientreg {

// What Measure gives for a ping: its state (null: none) and metrics.
struct Measurement {
  Json State;
  Json Metrics = Json::object();
};

struct Config {
  clientreg::App App;                   // the app record of the report
  std::string DataDir;                  // identity file, disk space
  std::string UserAgent;                // of registry calls
  std::optional<net::Client> HTTP;      // of registry calls; none: the platform's default client
  std::function<std::string()> Server;  // the current server URL ("" = none)
  std::function<std::string(const std::string& server)> Token;  // the bearer credential ("" = none)
  std::function<bool()> Busy;                                   // transfers are running; null: never
  std::function<Measurement(const Time& now)> Measure;          // null: no state, empty metrics
  std::function<Context(const Context&)> PingContext;           // null: the context unchanged
  Duration Tick{0};                                             // <= 0: 5 s
  Duration PingBusy{0};                                         // <= 0: 60 s
  Duration PingIdle{0};                                         // <= 0: 300 s
  Duration Retry{0};                                            // <= 0: 60 s
  Duration Unsupported{0};                                      // <= 0: 6 h
  const Clock* Now = nullptr;                                   // null: the system clock
  // Makes the device report; null: Collect of this computer.
  std::function<Report(const Identity* id, const std::string& server)> Collect;
};

// The reporter's state for the page. JSON: state, server, install_id,
// device_uuid, instance_uuid, session_uuid, ip_seen (these left out when
// empty), registered_at, last_ping, next_ping (always; the zero time when
// none), pings, last_error, report, ping (these three left out when empty).
struct Status {
  std::string State;  // "error", "idle", "unsupported", "registered"; "off" without a reporter
  std::string Server;
  std::string InstallID;
  std::string DeviceUUID;
  std::string InstanceUUID;
  std::string SessionUUID;
  std::string IPSeen;
  Time RegisteredAt;
  Time LastPing;
  Time NextPing;
  int64_t Pings = 0;
  std::string LastError;
  std::optional<clientreg::Report> Report;  // the last registration report
  std::optional<clientreg::Ping> Ping;      // the last ping sent successfully
};
Json ToJson(const Status& s);

// The header that carries the session on the application's requests.
inline constexpr const char* kSessionHeader = "X-Client-Session";

class Reporter : public std::enable_shared_from_this<Reporter> {
 public:
  // Fills the defaults, notes the start time and loads the identity (its
  // error is kept: the reporter then stays inactive and says so in Status).
  static std::shared_ptr<Reporter> New(Config cfg);

  // One step at once, then one every Tick until the context ends.
  void Run(const Context& ctx);
  // One step: register when needed, ping when due.
  void Tick(const Context& ctx);
  // Asks for a new registration at the next tick.
  void Reset();

  // The current session UUID, or "" while stale.
  std::string SessionUUID() const;
  // The session UUID when `host` is exactly the registered server's host
  // (with port) and the session is not stale; else "".
  std::string SessionFor(std::string_view host) const;
  // A transport over `base` (the platform default when null) that sets the
  // session header on requests to the registered server and removes it from
  // every other request.
  std::shared_ptr<net::Transport> Transport(std::shared_ptr<net::Transport> base);

  clientreg::Status Status() const;
  // Fired once the first step has ended, whatever its outcome (a one-shot
  // command waits for it before it shows the status).
  const Signal& Stepped() const { return stepped_; }

  const Config& config() const { return cfg_; }

  struct Private;  // construction token
  Reporter(Private, Config cfg);

 private:
  void step(const Context& ctx);
  // Registers with `url`; false when there is no session afterwards.
  bool registerWith(const Context& ctx, const std::string& url, const Time& now);
  Duration intervalLocked(bool busy) const;

  Config cfg_;
  std::shared_ptr<Identity> id_;
  std::optional<Error> idErr_;
  Time started_;

  std::mutex tickMu_;  // one step at a time
  Signal stepped_;

  mutable std::mutex mu_;
  bool stale_ = false;
  std::string server_;  // server URL of the last attempt
  std::string host_;    // host (with port) of the registered server
  std::optional<API> api_;
  Session sess_;
  Time regAt_;
  Time lastPing_;
  int64_t every_ = 0;  // seconds the server asked for; 0: the defaults
  Time nextTry_;
  std::map<std::string, Time> unsup_;  // server URL -> without registry until then
  std::string lastErr_;
  int64_t pings_ = 0;
  std::optional<clientreg::Report> report_;
  std::optional<clientreg::Ping> ping_;
};

}  // namespace kms::clientreg
