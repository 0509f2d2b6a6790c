// Client-registry reporting of the service: the reporter with its inputs
// (server, credential, busy signal, metrics), the session transport in the
// service's HTTP chain, its resets, its status and the ping's metrics.
#include "appsvc/report.h"

#include <shared_mutex>

#include "appsvc/service.h"
#include "clientreg/device.h"
#include "config/build.h"
#include "net/curl_transport.h"

namespace kms::appsvc {

namespace {

constexpr const char* kSupplierSuffix = "#supplier";

double perSecond(int64_t grown, double seconds) { return static_cast<double>(grown) / seconds; }

}  // namespace

clientreg::Measurement MeasurePing(Meter& m, const syncer::Snapshot& queue, const DownloadFigures& dl,
                                   const journal::Stats& net, std::optional<int64_t> freeDisk, const Time& now) {
  const syncer::Totals& t = queue.Totals;

  int64_t files = 0, bytes = 0, held = 0, announced = 0;
  Json byStatus = Json::object();
  for (const auto& it : queue.Items) {
    files++;
    bytes += it.Size;
    Json& c = byStatus[it.Status];
    if (c.is_null()) c = Json{{"files", 0}, {"bytes", 0}};
    c["files"] = c["files"].get<int64_t>() + 1;
    c["bytes"] = c["bytes"].get<int64_t>() + it.Size;
    if (it.Held) held++;
    if (it.Announced) announced++;
  }

  double dlSpeed = 0, sentBPS = 0, receivedBPS = 0;
  if (!m.at.IsZero()) {
    const double secs = ToSeconds(now.Sub(m.at));
    if (secs > 0) {
      if (dl.Running && dl.Started.Equal(m.dlStarted) && dl.BytesDone >= m.dlBytes)
        dlSpeed = perSecond(dl.BytesDone - m.dlBytes, secs);
      if (net.sent >= m.sent && net.received >= m.received) {
        sentBPS = perSecond(net.sent - m.sent, secs);
        receivedBPS = perSecond(net.received - m.received, secs);
      }
    }
  }
  m = Meter{.at = now, .dlBytes = dl.BytesDone, .dlStarted = dl.Started, .sent = net.sent, .received = net.received};

  Json upload = {{"speed_bps", JsonNumber(t.Speed)}, {"active", t.Active}};
  PutOmit(upload, "eta_s", t.ETA);

  Json metrics = Json::object();
  metrics["queue"] = {{"files", files}, {"bytes", bytes},         {"bytes_done", t.BytesDone},
                      {"held", held},   {"announced", announced}, {"by_status", std::move(byStatus)}};
  metrics["upload"] = std::move(upload);
  metrics["download"] = {{"running", dl.Running},     {"speed_bps", JsonNumber(dlSpeed)},
                         {"files", dl.Files},         {"done", dl.Done},
                         {"failed", dl.Failed},       {"bytes", dl.Bytes},
                         {"bytes_done", dl.BytesDone}};
  metrics["network"] = {{"sent_bytes", net.sent},          {"received_bytes", net.received},
                        {"requests", net.requests},        {"failed", net.failed},
                        {"sent_bps", JsonNumber(sentBPS)}, {"received_bps", JsonNumber(receivedBPS)}};
  if (freeDisk) metrics["free_disk_bytes"] = *freeDisk;

  clientreg::Measurement out;
  out.State = {{"queue_running", t.Running}, {"download_running", dl.Running}};
  out.Metrics = std::move(metrics);
  return out;
}

std::string Service::reportServer() {
  std::lock_guard lk(mu_);
  return cfg_.ServerURL;
}

std::string Service::reportToken(secret::Store& secrets, const std::string& server) {
  // The access code, else the supplier key; either signs the installation in.
  for (const std::string& key : {server, server + kSupplierSuffix}) {
    auto v = secrets.Get(key);
    if (v && !v->empty()) return *v;
  }
  return "";
}

DownloadFigures Service::downloadFigures() {
  const appsvc::DownloadStatus st = DownloadStatus();
  DownloadFigures d;
  d.Running = st.Running;
  d.Started = st.Started;
  d.Files = st.Files;
  d.Done = st.Done;
  d.Failed = st.Failed;
  d.Bytes = st.Bytes;
  d.BytesDone = st.BytesDone;
  return d;
}

clientreg::Measurement Service::measure(const Time& now) {
  const appsvc::View v = View();
  std::optional<int64_t> freeDisk;
  if (auto d = clientreg::DiskSpace(dir_)) freeDisk = d->Free;
  return MeasurePing(meter_, v.Snapshot, downloadFigures(), journal_->Stats(), freeDisk, now);
}

net::Client Service::startReporter(const net::Client& base) {
  const ReportOptions& ro = *opt_.Report;
  clientreg::Config c;
  c.App.Key = "kamvio-uploader";
  c.App.Version = std::string(config::AppVersion());
  if (const std::string_view rev = config::SourceRevision(); rev != "unknown") c.App.Build = std::string(rev);
  c.App.Name = "Kamvio Media Sync";
  c.DataDir = dir_;
  c.UserAgent = config::UserAgent();
  // Registrations go through the journal (and are recorded); pings are
  // counted there but not recorded. The registry's own calls need no
  // session header.
  c.HTTP = http_;
  // The reporter reaches the service only through the link, as a run does:
  // one stuck in the keychain past Close is let go by the destructor (see
  // ~Service) and then gets nothing from a service that is gone. The
  // keychain call itself holds no lock of the link, so it never keeps the
  // destructor waiting; the store is the reporter's own.
  c.Server = [link = link_] {
    std::shared_lock l(link->mu);
    return link->svc ? link->svc->reportServer() : std::string();
  };
  c.Token = [secrets = opt_.Secrets](const std::string& server) { return reportToken(*secrets, server); };
  c.Busy = [link = link_] {
    std::shared_lock l(link->mu);
    return link->svc && (link->svc->Running() || link->svc->downloadFigures().Running);
  };
  c.Measure = [link = link_](const Time& now) {
    std::shared_lock l(link->mu);
    return link->svc ? link->svc->measure(now) : clientreg::Measurement{};
  };
  c.PingContext = [](const Context& ctx) { return journal::Quiet(ctx); };
  c.Tick = ro.Tick;
  c.PingBusy = ro.PingBusy;
  c.PingIdle = ro.PingIdle;
  c.Retry = ro.Retry;
  c.Unsupported = ro.Unsupported;
  c.Now = opt_.Now;
  rep_ = clientreg::Reporter::New(std::move(c));

  // Every service API request passes the journal, then the session
  // transport, then the base transport: the journal records each request as
  // its caller built it, without the session header.
  net::Client session = base;
  session.transport = rep_->Transport(base.transport ? base.transport : net::DefaultTransport());
  net::Client wrapped = journal_->Client(&session);

  auto [ctx, cancel] = WithCancel(Context::Background());
  repCancel_ = cancel;
  // Closing the service cancels the reporter's context: a registry call in
  // flight ends at once and Run returns.
  quit_.Subscribe(cancel);
  repTask_ = std::jthread([rep = rep_, ctx = ctx, done = repDone_] {
    rep->Run(ctx);
    done.Fire();
  });
  return wrapped;
}

void Service::cancelReport() {
  if (repCancel_) repCancel_();
}

bool Service::waitReportUntil(std::chrono::steady_clock::time_point deadline) {
  if (!rep_) return true;
  // Cancelled when Close began, the reporter has ended long before unless a
  // step is stuck outside the network (a keychain that does not answer).
  cancelReport();
  return repDone_.WaitUntil(deadline);
}

void Service::resetReport() {
  if (rep_) rep_->Reset();
}

clientreg::Status Service::ClientRegistry() {
  if (!rep_) {
    clientreg::Status s;
    s.State = "off";
    return s;
  }
  return rep_->Status();
}

clientreg::Status Service::ClientRegistryAfterFirstStep(const Context& ctx) {
  if (rep_) WaitAny({rep_->Stepped(), ctx.Done()});
  return ClientRegistry();
}

}  // namespace kms::appsvc
