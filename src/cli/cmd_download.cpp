// The project commands: `tree` shows the selected project with what is on
// disk and what is missing, `download` runs a download job of it to its end
// in this process (Ctrl+C cancels; the ".part" files stay for the next run).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "base/strings.h"
#include "cli/cli.h"
#include "cli/command.h"
#include "cli/format.h"

namespace kms::cli {

namespace {

// As in the window: listing a large project may take this long.
constexpr auto kTreeTimeout = std::chrono::seconds(300);
constexpr auto kProgressEvery = std::chrono::milliseconds(500);

std::atomic<int> interrupts{0};
extern "C" void onDownloadInterrupt(int) { interrupts.fetch_add(1); }

Result<appsvc::ProjectTree> readTree(appsvc::Service& s, bool refresh) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kTreeTimeout);
  CancelGuard guard(cancel);
  return s.ProjectTree(ctx, refresh);
}

void printTree(Env& e, const appsvc::ProjectTree& t) {
  fmt::print(e.out, "zakázka: {} ({}), obsah načten {}\n", t.Title, t.ProjectID, t.FetchedAt.Local().Format());
  fmt::print(e.out, "složka: {}\n", t.ProjectDir);
  for (const auto& c : t.Collections) {
    fmt::print(e.out, "\n{} — fotek: {}, {}", c.Title, c.Photos.size(), Bytes(c.Bytes));
    if (c.Missing > 0) fmt::print(e.out, ", chybí: {} ({})", c.Missing, Bytes(c.MissingBytes));
    fmt::print(e.out, "\n");
    for (const auto& p : c.Photos) {
      if (!p.Downloadable) {
        fmt::print(e.out, "  × {}  nelze stáhnout{}\n", p.Name, p.Reason.empty() ? "" : " (" + p.Reason + ")");
      } else {
        fmt::print(e.out, "  {} {}  {}\n", p.OnDisk ? "✓" : "·", p.Name, Bytes(p.Size));
      }
    }
  }
  fmt::print(e.out, "\ncelkem fotek: {}, {}; na disku: {}, chybí: {} ({}), nelze stáhnout: {}\n", t.Photos,
             Bytes(t.Bytes), t.Photos - t.Missing - t.Unavailable, t.Missing, Bytes(t.MissingBytes), t.Unavailable);
  fmt::print(e.out, "(✓ na disku, · chybí, × nelze stáhnout)\n");
}

int cmdTree(Env& e) {
  auto svc = service(e);
  if (!svc) return fail(e, svc.error());
  auto t = readTree(**svc, e.args.has("--refresh"));
  if (!t) return fail(e, t.error());
  if (e.args.has("--json")) {
    printJson(e, appsvc::ToJson(*t));
  } else {
    printTree(e, *t);
  }
  return kExitOK;
}

// "soubory 3/10 · 1.2 GiB / 4.0 GiB · IMG_0001.jpg"
std::string progressLine(const appsvc::DownloadStatus& s) {
  std::string line = fmt::format("soubory {}/{} · {} / {}", s.Done + s.Failed + s.Unavailable, s.Files,
                                 Bytes(s.BytesDone), Bytes(s.Bytes));
  if (!s.Current.empty()) line += " · " + s.Current;
  return line;
}

Result<appsvc::DownloadRequest> request(const Args& a) {
  appsvc::DownloadRequest r;
  const int scopes = a.has("--collection") + a.has("--unassigned") + a.has("--photos");
  if (scopes > 1) return Fail(Error("download: vyber jen jedno z --collection, --unassigned a --photos"));
  r.Scope = "project";
  if (auto c = a.value("--collection")) {
    r.Scope = "collection";
    r.CollectionID = *c;
  } else if (a.has("--unassigned")) {
    r.Scope = "collection";
    r.Unassigned = true;
  } else if (auto p = a.value("--photos")) {
    r.Scope = "photos";
    for (const auto& id : Split(*p, ",")) {
      std::string t(TrimSpace(id));
      if (!t.empty()) r.PhotoIDs.push_back(t);
    }
    if (r.PhotoIDs.empty()) return Fail(Error("download: --photos potřebuje ID fotek oddělená čárkou"));
  }
  r.Role = a.value("--role").value_or("");
  return r;
}

int cmdDownload(Env& e) {
  auto req = request(e.args);
  if (!req) return usage(e, req.error().Text());
  auto svc = transferService(e, false);
  if (!svc) return fail(e, svc.error());
  appsvc::Service& s = **svc;
  if (auto dir = e.args.value("--dir")) {
    std::error_code ec;
    const std::string abs = std::filesystem::absolute(*dir, ec).lexically_normal().string();
    if (auto st = s.SetDownloadDir(ec ? *dir : abs); !st) return fail(e, st.error());
  }
  // The job works from the metadata cache; a first download lists the project.
  if (auto t = readTree(s, false); !t) return fail(e, t.error());

  interrupts = 0;
  struct sigaction sa = {}, oldInt = {}, oldTerm = {};
  sa.sa_handler = onDownloadInterrupt;
  sa.sa_flags = SA_RESETHAND;  // a second Ctrl+C ends the process at once
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &oldInt);
  sigaction(SIGTERM, &sa, &oldTerm);
  auto restore = [&] {
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
  };
  if (auto st = s.DownloadStart(*req); !st) {
    restore();
    return fail(e, st.error());
  }
  const bool tty = ::isatty(::fileno(e.err)) != 0;
  bool cancelling = false;
  auto next = std::chrono::steady_clock::now();
  // The wait ends when the job does; in between it wakes for the progress
  // line and for Ctrl+C (noted by the signal handler).
  while (!s.DownloadWaitFor(kProgressEvery / 5)) {
    if (!cancelling && interrupts.load() > 0) {
      cancelling = true;
      if (tty) fmt::print(e.err, "\n");
      fmt::print(e.err, "ruším stahování…\n");
      // Cancels the job and waits at most the close time-out for it.
      if (!s.Close()) {
        // A job that does not stop (a write to a disk that never answers,
        // say) must not keep the process: it ends here, without the job's
        // thread meeting the static destructors.
        fmt::print(e.err,
                   "kamvio-sync: stahování se nezastavilo včas — končím; příkaz download naváže, kde skončilo\n");
        exitNow(e, kExitFail);
      }
    }
    if (tty && std::chrono::steady_clock::now() >= next) {
      fmt::print(e.err, "\r\33[K{}", progressLine(s.DownloadStatus()));
      std::fflush(e.err);
      next = std::chrono::steady_clock::now() + kProgressEvery;
    }
  }
  restore();

  const appsvc::DownloadStatus st = s.DownloadStatus();
  if (tty) fmt::print(e.err, "\r\33[K{}\n", progressLine(st));
  for (const auto& err : st.Errors) fmt::print(e.err, "chyba: {}\n", err);
  if (st.Failed > static_cast<int>(st.Errors.size()))
    fmt::print(e.err, "… a {} dalších chyb\n", st.Failed - static_cast<int>(st.Errors.size()));
  fmt::print(e.out, "{}: staženo {}, už na disku {}, nelze stáhnout {}, chyby {} · {}\n", st.Label, st.Fetched,
             st.Skipped, st.Unavailable, st.Failed, st.Dir);
  if (st.Canceled) return fail(e, "stahování zrušeno — příkaz download naváže, kde skončilo");
  if (st.Failed > 0) return fail(e, fmt::format("{} souborů se nepodařilo stáhnout", st.Failed));
  return kExitOK;
}

}  // namespace

std::vector<Command> DownloadCommands() {
  return {
      {.name = "tree",
       .usage = "tree [--refresh] [--json]",
       .help = "Vypíše obsah vybrané zakázky (příkaz project): kolekce a fotky, co už je ve složce pro stažené "
               "soubory a co chybí. Obsah se ze serveru načte jen poprvé nebo s --refresh, jinak z mezipaměti.",
       .flags = {"--refresh", "--json"},
       .run = cmdTree},
      {.name = "download",
       .usage = "download [--collection ID | --unassigned | --photos ID,ID…] [--role ROLE] [--dir SLOŽKA]",
       .help = "Stáhne vybranou zakázku celou, jednu kolekci, fotky mimo kolekce nebo vybrané fotky do složky pro "
               "stažené soubory (--dir ji nastaví a uloží, jako volba složky v okně). Každý soubor se ověří podle "
               "velikosti a SHA-256; co už ve složce je, se nestahuje znovu, a rozstahovaný soubor pokračuje ze "
               "svého .part souboru. --role stáhne jiný soubor fotek než originál (např. thumb_standard). Na "
               "terminálu ukazuje průběh; Ctrl+C stahování zruší a .part soubory nechá. Skončí kódem 1, když "
               "některý soubor selhal nebo bylo stahování zrušeno.",
       .flags = {"--unassigned"},
       .valueFlags = {"--collection", "--photos", "--role", "--dir"},
       .changesWhen = [](const Args& a) { return a.has("--dir"); },
       .run = cmdDownload},
  };
}

}  // namespace kms::cli
