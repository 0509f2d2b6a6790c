// The reporter: one step (Tick) with registration and ping, the loop (Run),
// the status for the page and the session transport.
#include "clientreg/reporter.h"

#include <chrono>

#include "clientreg/device.h"
#include "net/curl_transport.h"
#include "net/url.h"

namespace kms::clientreg {

namespace {

constexpr Duration kDefaultTick = std::chrono::seconds(5);
constexpr Duration kDefaultPingBusy = std::chrono::seconds(60);
constexpr Duration kDefaultPingIdle = std::chrono::seconds(300);
constexpr Duration kDefaultRetry = std::chrono::seconds(60);
constexpr Duration kDefaultUnsupported = std::chrono::hours(6);
// Longest wait for one registry call.
constexpr Duration kCallTimeout = std::chrono::seconds(20);

// Replaces zero and negative values alike. Run depends on this: with a Tick of zero its catch-up
// loop would never get past the current time.
void orDefault(Duration& d, Duration def) {
  if (d <= Duration::zero()) d = def;
}

// Sets the session header on requests to the registered server and removes
// it from every other one, so the session never reaches another host.
class sessionTransport : public net::Transport {
 public:
  sessionTransport(std::shared_ptr<const Reporter> r, std::shared_ptr<net::Transport> base)
      : r_(std::move(r)), base_(std::move(base)) {}

  Result<net::Response> RoundTrip(const net::Request& req) override {
    const std::string sid = r_->SessionFor(req.url.host);
    // A request that needs no change goes on without being copied. The rest work on a clone, since
    // the caller's request is const and keeps its own headers.
    if (sid.empty() && !req.header.Has(kSessionHeader)) return base_->RoundTrip(req);
    net::Request clone = req;  // shallow: same context and body
    if (sid.empty()) {
      clone.header.Del(kSessionHeader);
    } else {
      clone.header.Set(kSessionHeader, sid);
    }
    return base_->RoundTrip(clone);
  }

 private:
  std::shared_ptr<const Reporter> r_;
  std::shared_ptr<net::Transport> base_;
};

}  // namespace

// Other source files see only an incomplete type and cannot create the token, so New is their one
// way to a Reporter. It is then owned by a shared_ptr, which shared_from_this in Transport needs.
struct Reporter::Private {};

std::shared_ptr<Reporter> Reporter::New(Config cfg) { return std::make_shared<Reporter>(Private{}, std::move(cfg)); }

Reporter::Reporter(Private, Config cfg) : cfg_(std::move(cfg)) {
  orDefault(cfg_.Tick, kDefaultTick);
  orDefault(cfg_.PingBusy, kDefaultPingBusy);
  orDefault(cfg_.PingIdle, kDefaultPingIdle);
  orDefault(cfg_.Retry, kDefaultRetry);
  orDefault(cfg_.Unsupported, kDefaultUnsupported);
  if (!cfg_.Now) cfg_.Now = &SystemClock();
  if (!cfg_.Server) cfg_.Server = [] { return std::string(); };
  if (!cfg_.Token) cfg_.Token = [](const std::string&) { return std::string(); };
  if (!cfg_.Busy) cfg_.Busy = [] { return false; };
  if (!cfg_.Measure) cfg_.Measure = [](const Time&) { return Measurement{}; };
  if (!cfg_.PingContext) cfg_.PingContext = [](const Context& c) { return c; };
  if (!cfg_.Collect) {
    cfg_.Collect = [dir = cfg_.DataDir, app = cfg_.App](const Identity* id, const std::string& server) {
      return clientreg::Collect(id, server, dir, app);
    };
  }
  started_ = cfg_.Now->Now();
  auto id = LoadIdentity(cfg_.DataDir);
  if (id) {
    id_ = std::move(*id);
  } else {
    // id_ stays null after a failure; step returns on idErr_ before registerWith could dereference
    // it.
    idErr_ = id.error();
  }
}

// The caller holds mu_. A period the server asked for wins over the busy signal: 120 gives 120 s
// either way, while 0 gives 60 s when busy and 300 s when idle under the defaults.
Duration Reporter::intervalLocked(bool busy) const {
  if (every_ > 0) return std::chrono::seconds(every_);
  return busy ? cfg_.PingBusy : cfg_.PingIdle;
}

void Reporter::Run(const Context& ctx) {
  using steady = std::chrono::steady_clock;
  Tick(ctx);
  auto next = steady::now() + cfg_.Tick;
  while (!ctx.Done().WaitUntil(next)) {
    Tick(ctx);
    // A step longer than the period skips the ticks it overran.
    const auto now = steady::now();
    // Moving the deadline in whole periods keeps the rhythm. With a 5 s period and a deadline at
    // 5, a step that ends at 12 moves it to 10 and then 15, so the next step starts at 15.
    do next += cfg_.Tick;
    while (next <= now);
  }
}

void Reporter::Tick(const Context& ctx) {
  {
    std::lock_guard tick(tickMu_);
    step(ctx);
  }
  stepped_.Fire();
}

void Reporter::step(const Context& ctx) {
  if (ctx.IsDone()) return;
  // One reading of the clock serves the whole step, so the retry and unsupported periods count
  // from its start, not from the end of a slow call.
  const Time now = cfg_.Now->Now();
  const std::string url = cfg_.Server();
  const bool busy = cfg_.Busy();

  bool need = false;
  {
    std::lock_guard lk(mu_);
    if (url.empty() || idErr_) {
      server_ = url;
      host_.clear();
      sess_ = {};
      api_.reset();
      return;
    }
    need = stale_ || url != server_ || sess_.SessionUUID.empty();
    if (need) {
      // Reset leaves unsup_ alone, so a new sign-in does not cut this wait short.
      if (auto it = unsup_.find(url); it != unsup_.end() && it->second.After(now)) return;
      if (url == server_ && now.Before(nextTry_)) return;
    }
  }
  if (need && !registerWith(ctx, url, now)) return;

  std::optional<API> api;
  std::string sid;
  {
    std::lock_guard lk(mu_);
    // A new registration is followed by a ping in the same step. Otherwise both waits must be
    // over: with an idle interval of 300 s and a ping that failed at 300, the interval is due at
    // 305, but nextTry_ holds the ping back until 360.
    const bool due = need || (now.Sub(lastPing_) >= intervalLocked(busy) && !now.Before(nextTry_));
    // Reset may have emptied api_ since the registration above; the next tick then registers
    // again.
    if (!due || !api_) return;
    api = api_;
    sid = sess_.SessionUUID;
  }

  Measurement m = cfg_.Measure(now);
  clientreg::Ping p;
  p.ReportVersion = 1;
  p.SentAt = now.UTC();
  p.UptimeS = std::chrono::duration_cast<std::chrono::seconds>(now.Sub(started_)).count();
  p.State = std::move(m.State);
  p.Metrics = std::move(m.Metrics);

  auto [pctx, cancel] = WithTimeout(cfg_.PingContext(ctx), kCallTimeout);
  CancelGuard guard(cancel);
  auto every = api->Ping(pctx, sid, p);

  std::lock_guard lk(mu_);
  if (!every) {
    lastErr_ = every.error().Text();
    if (every.error().Is(errSessionUnknown)) {
      // The next tick registers again at once.
      sess_ = {};
      host_.clear();
      api_.reset();
    } else {
      // The session is kept, so requests still carry it; only the next ping is put off.
      nextTry_ = now.Add(cfg_.Retry);
    }
    return;
  }
  lastPing_ = now;
  pings_++;
  ping_ = std::move(p);
  lastErr_.clear();
  // Zero or less leaves the period from the registration or an earlier ping in force.
  if (*every > 0) every_ = *every;
}

bool Reporter::registerWith(const Context& ctx, const std::string& url, const Time& now) {
  const std::string token = cfg_.Token(url);
  if (token.empty()) {
    // Without a credential there is nothing to register; the next tick asks again.
    std::lock_guard lk(mu_);
    server_ = url;
    host_.clear();
    sess_ = {};
    api_.reset();
    lastErr_.clear();
    return false;
  }

  API api{.Server = url, .Token = token, .UserAgent = cfg_.UserAgent, .HTTP = cfg_.HTTP};
  Report report = cfg_.Collect(id_.get(), url);
  Result<Session> sess = [&] {
    auto [rctx, cancel] = WithTimeout(ctx, kCallTimeout);
    CancelGuard guard(cancel);
    return api.Register(rctx, report);
  }();
  std::string host;
  // An address that does not parse leaves host empty, and SessionFor then matches no request.
  if (auto u = net::URL::Parse(url)) host = u->host;

  std::lock_guard lk(mu_);
  server_ = url;
  report_ = std::move(report);
  if (!sess) {
    sess_ = {};
    host_.clear();
    api_.reset();
    if (sess.error().Is(errUnsupported)) {
      // This outcome counts as settled, not as an error: under the default of 6 h, an answer at
      // 08:00 keeps the registry from being asked again until 14:00.
      unsup_[url] = now.Add(cfg_.Unsupported);
      lastErr_.clear();
      stale_ = false;
    } else {
      lastErr_ = sess.error().Text();
      nextTry_ = now.Add(cfg_.Retry);
    }
    return false;
  }
  unsup_.erase(url);
  host_ = std::move(host);
  sess_ = std::move(*sess);
  api_ = std::move(api);
  regAt_ = now;
  lastErr_.clear();
  stale_ = false;
  // Overwrites even with 0, so a period another server asked for does not carry over.
  every_ = sess_.PingEvery;
  // A failure here is only noted in the status; the session stays in use.
  if (auto st = id_->SetDevice(url, sess_.DeviceUUID); !st) lastErr_ = "identity.json: " + st.error().Text();
  return true;
}

void Reporter::Reset() {
  std::lock_guard lk(mu_);
  // Hides the session from SessionUUID and SessionFor at once, though sess_ itself stays until a
  // later step replaces or clears it.
  stale_ = true;
  api_.reset();
  nextTry_ = Time();
}

std::string Reporter::SessionUUID() const {
  std::lock_guard lk(mu_);
  return stale_ ? "" : sess_.SessionUUID;
}

std::string Reporter::SessionFor(std::string_view host) const {
  std::lock_guard lk(mu_);
  if (stale_ || host_.empty() || host != host_) return "";
  return sess_.SessionUUID;
}

std::shared_ptr<net::Transport> Reporter::Transport(std::shared_ptr<net::Transport> base) {
  if (!base) base = net::DefaultTransport();
  return std::make_shared<sessionTransport>(shared_from_this(), std::move(base));
}

clientreg::Status Reporter::Status() const {
  const std::string url = cfg_.Server();
  const bool busy = cfg_.Busy();
  const Time now = cfg_.Now->Now();

  std::lock_guard lk(mu_);
  clientreg::Status s;
  s.Server = server_;
  s.InstallID = id_ ? id_->InstallID() : "";
  s.DeviceUUID = !sess_.DeviceUUID.empty() ? sess_.DeviceUUID : DeviceOf(id_.get(), url);
  s.InstanceUUID = sess_.InstanceUUID;
  s.SessionUUID = sess_.SessionUUID;
  s.IPSeen = sess_.IPSeen;
  s.RegisteredAt = regAt_;
  s.LastPing = lastPing_;
  s.Pings = pings_;
  s.LastError = lastErr_;
  s.Report = report_;
  s.Ping = ping_;

  // The order matters: an identity error outranks the rest, and an unsupported server must be
  // caught before the test for an empty session, which would also match it and report idle.
  if (idErr_) {
    s.State = "error";
    s.LastError = "identity.json: " + idErr_->Text();
  } else if (url.empty() || url != server_) {
    s.State = "idle";
  } else if (auto it = unsup_.find(url); it != unsup_.end() && it->second.After(now)) {
    s.State = "unsupported";
  } else if (sess_.SessionUUID.empty() || stale_) {
    s.State = lastErr_.empty() ? "idle" : "error";
  } else {
    s.State = "registered";
    s.NextPing = lastPing_.Add(intervalLocked(busy));
  }
  return s;
}

Json ToJson(const Status& s) {
  Json j = Json::object();
  j["state"] = s.State;
  PutOmit(j, "server", s.Server);
  PutOmit(j, "install_id", s.InstallID);
  PutOmit(j, "device_uuid", s.DeviceUUID);
  PutOmit(j, "instance_uuid", s.InstanceUUID);
  PutOmit(j, "session_uuid", s.SessionUUID);
  PutOmit(j, "ip_seen", s.IPSeen);
  j["registered_at"] = TimeJson(s.RegisteredAt);
  j["last_ping"] = TimeJson(s.LastPing);
  j["next_ping"] = TimeJson(s.NextPing);
  j["pings"] = s.Pings;
  PutOmit(j, "last_error", s.LastError);
  if (s.Report) j["report"] = ToJson(*s.Report);
  if (s.Ping) j["ping"] = ToJson(*s.Ping);
  return j;
}

}  // namespace kms::clientreg
