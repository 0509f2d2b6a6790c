// The power commands: `power` shows and sets keeping the computer awake
// while transferring and transferring over a metered network; the service
// of the transfer commands (start, download), which watches both.
#include <charconv>

#include <fmt/format.h>

#include "base/strings.h"
#include "cli/cli.h"
#include "cli/command.h"
#include "cli/format.h"

namespace kms::cli {

Result<appsvc::Service*> transferService(Env& e, bool report) {
  if (!e.svc) {
    appsvc::Options o;
    o.Dir = e.dir;
    if (report) o.Report = appsvc::ReportOptions{};
    // The command line transfers over a metered network unless the
    // settings say otherwise: it often runs in scripts and on servers whose
    // connection the system reports as metered by a guess.
    o.Power = appsvc::PowerOptions{.MeteredUploadsDefault = true};
    e.svc = TRY(appsvc::Service::New(std::move(o)));
  }
  return e.svc.get();
}

namespace {

Result<bool> onOff(const std::string& v, const char* flag) {
  if (v == "on" || v == "ano") return true;
  if (v == "off" || v == "ne") return false;
  return Fail(Errorf("{} čeká on nebo off, ne {}", flag, Quote(v)));
}

int cmdPower(Env& e) {
  auto svc = transferService(e, false);
  if (!svc) return fail(e, svc.error());
  appsvc::Service& s = **svc;
  appsvc::PowerSettings ps = s.PowerSettings();
  bool change = false;
  if (auto v = e.args.value("--keep-awake")) {
    auto b = onOff(*v, "--keep-awake");
    if (!b) return usage(e, b.error().Text());
    ps.KeepAwake = *b;
    change = true;
  }
  if (auto v = e.args.value("--battery")) {
    int n = -1;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec != std::errc() || p != v->data() + v->size()) return usage(e, "--battery čeká počet procent 0 až 100");
    ps.KeepAwakeBattery = n;
    change = true;
  }
  if (auto v = e.args.value("--metered")) {
    auto b = onOff(*v, "--metered");
    if (!b) return usage(e, b.error().Text());
    ps.MeteredUploads = *b;
    change = true;
  }
  if (change) {
    if (auto st = s.SetPowerSettings(ps); !st) return fail(e, st.error());
  }
  if (e.args.has("--json")) {
    printJson(e, appsvc::ToJson(s.PowerSettings()));
    return kExitOK;
  }
  ps = s.PowerSettings();
  fmt::print(e.out, "bránit uspání během přenosu: {}\n", ps.KeepAwake ? "ano" : "ne");
  fmt::print(e.out, "na baterii pod: {} %\n", ps.KeepAwakeBattery);
  fmt::print(e.out, "nahrávat i přes měřené připojení: {}\n", ps.MeteredUploads ? "ano" : "ne");
  return kExitOK;
}

}  // namespace

std::vector<Command> PowerCommands() {
  return {
      {.name = "power",
       .usage = "power [--keep-awake on|off] [--battery N] [--metered on|off] [--json]",
       .help = "Ukáže a změní, zda počítač během nahrávání a stahování neusne (--keep-awake; ne na baterii pod N %, "
               "výchozí 10) a zda se nahrává i přes měřené připojení (--metered). Okno na měřeném připojení "
               "přenosy ve výchozím stavu pozastaví a po jeho konci v nich pokračuje; příkazová řádka ve výchozím "
               "stavu nahrává dál, protože často běží ve skriptech a na serverech, jejichž připojení systém za "
               "měřené jen odhaduje. Bez správce přihlášení (kontejner, jiný init) nebo bez NetworkManageru se nic "
               "neblokuje ani nepozastavuje a přenos běží dál.",
       .flags = {"--json"},
       .valueFlags = {"--keep-awake", "--battery", "--metered"},
       .changesWhen = [](const Args& a) {
         return a.has("--keep-awake") || a.has("--battery") || a.has("--metered");
       },
       .run = cmdPower},
  };
}

}  // namespace kms::cli
