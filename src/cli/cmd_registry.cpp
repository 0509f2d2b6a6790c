// The registry command: registers this installation with the current
// server's client registry, sends the first ping and shows what the
// registry knows of it (or, with --json, the whole status with the report
// and the ping that were sent).
#include <fmt/format.h>

#include "cli/cli.h"
#include "cli/command.h"
#include "cli/format.h"

namespace kms::cli {

namespace {

// The longest wait for the registration and the first ping (each registry
// call is limited to 20 s).
constexpr auto kStepLimit = std::chrono::seconds(45);

// Gives the Czech text for a state; one not listed here is returned unchanged, so it still shows
// up in the output. Only the text output uses the labels: cmdRegistry compares the raw state for
// its exit code.
std::string stateLabel(const std::string& state) {
  if (state == "off") return "vypnuto";
  if (state == "idle") return "čeká na přihlášení";
  if (state == "unsupported") return "server zatím klienty neeviduje";
  if (state == "registered") return "ohlášeno";
  if (state == "error") return "chyba";
  return state;
}

// Drops the line when the value is empty, which lets printStatus pass optional fields without
// testing them. The colon joins the key before padding, so "Stav:" is followed by 23 spaces and
// the values line up at column 28.
void row(Env& e, const char* key, const std::string& value) {
  if (!value.empty()) fmt::print(e.out, "{:<28}{}\n", std::string(key) + ":", value);
}

void printStatus(Env& e, const clientreg::Status& s) {
  row(e, "Stav", stateLabel(s.State));
  row(e, "Server", s.Server);
  if (s.Report) {
    const clientreg::Report& r = *s.Report;
    std::string os = r.OS.Name;
    // Family and version stand in only when there is no name; if the family is empty too, os stays
    // empty and row prints nothing.
    if (os.empty() && !r.OS.Family.empty()) os = r.OS.Family + " " + r.OS.Version;
    row(e, "Systém", os);
    if (!r.Device.Model.empty()) {
      // The model is required, vendor and hostname are optional: vendor V, model M and hostname h
      // give "V M (h)", the model alone gives "M".
      std::string pc = r.Device.Vendor.empty() ? r.Device.Model : r.Device.Vendor + " " + r.Device.Model;
      if (!r.Device.Hostname.empty()) pc += " (" + r.Device.Hostname + ")";
      row(e, "Počítač", pc);
    }
    // A zero would be formatted as non-empty text and get past the test in row, so it is stopped
    // here; the ping time below is tested for the same reason.
    if (r.Device.MemoryBytes > 0) row(e, "Paměť", Bytes(r.Device.MemoryBytes));
  }
  row(e, "Instalace", s.InstallID);
  row(e, "Zařízení na serveru", s.DeviceUUID);
  row(e, "Ohlášení", s.SessionUUID);
  row(e, "Adresa, jak ji vidí server", s.IPSeen);
  if (!s.LastPing.IsZero()) row(e, "Poslední ping", fmt::format("{} (celkem {})", s.LastPing.Format(), s.Pings));
  row(e, "Poslední chyba", s.LastError);
  if (s.Report) {
    std::string v = s.Report->App.Key + " " + s.Report->App.Version;
    if (!s.Report->App.Build.empty()) v += " (" + s.Report->App.Build + ")";
    row(e, "Hlášená verze", v);
  }
}

int cmdRegistry(Env& e) {
  auto svc = reportingService(e);
  if (!svc) return fail(e, svc.error());
  auto [ctx, cancel] = WithTimeout(Context::Background(), kStepLimit);
  CancelGuard guard(cancel);
  const clientreg::Status s = (*svc)->ClientRegistryAfterFirstStep(ctx);
  if (e.args.has("--json")) {
    printJson(e, clientreg::ToJson(s));
  } else {
    printStatus(e, s);
  }
  // Decided after printing, so a failed registration still shows its details. States such as "off"
  // or "unsupported" count as success.
  return s.State == "error" ? kExitFail : kExitOK;
}

}  // namespace

// Reporting is chosen only when the service is created: if e.svc already exists, it is returned
// with the options it was made with. A command that needs reporting must therefore call this
// before anything else fills e.svc. The pointer is borrowed, e.svc stays the owner.
Result<appsvc::Service*> reportingService(Env& e) {
  if (!e.svc) {
    appsvc::Options o;
    o.Dir = e.dir;
    o.Report = appsvc::ReportOptions{};
    e.svc = TRY(appsvc::Service::New(std::move(o)));
  }
  return e.svc.get();
}

std::vector<Command> RegistryCommands() {
  return {
      {.name = "registry",
       .usage = "registry [--json]",
       .help = "Ohlásí tento počítač registru klientů aktivního serveru, pošle první ping a vypíše, co o něm\n"
               "registr ví: stav, instalaci, zařízení a relaci. S --json vypíše celý stav včetně hlášení a pingu,\n"
               "které klient poslal. Skončí kódem 1, když ohlášení selhalo.",
       .flags = {"--json"},
       .run = cmdRegistry},
  };
}

}  // namespace kms::cli
