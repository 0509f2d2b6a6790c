// The run commands: `start` uploads the queue in this process, `pause` asks
// the running `start` of the same data directory to pause.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "appsvc/power.h"
#include "appsvc/runlock.h"
#include "base/file.h"
#include "cli/cli.h"
#include "cli/command.h"
#include "cli/format.h"

namespace kms::cli {

namespace {

std::atomic<int> interrupts{0};
extern "C" void onInterrupt(int) { interrupts.fetch_add(1); }

int cmdStart(Env& e) {
  auto svc = transferService(e, true);  // also makes the data directory on a first start
  if (!svc) return fail(e, svc.error());
  appsvc::Service& s = **svc;

  // Ctrl+C pauses the run; a second one ends the process at once.
  interrupts = 0;
  struct sigaction sa = {}, oldInt = {}, oldTerm = {};
  sa.sa_handler = onInterrupt;
  sa.sa_flags = SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &oldInt);
  sigaction(SIGTERM, &sa, &oldTerm);

  auto restoreSignals = [&] {
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
  };

  // Start takes the data directory's run lock; another program uploading
  // from it (the window, another start) makes it fail with its name.
  const syncer::Totals before = s.View().Snapshot.Totals;
  auto st = s.Start();
  if (!st) {
    restoreSignals();
    return fail(e, st.error());
  }
  const bool tty = ::isatty(::fileno(e.err)) != 0;
  bool paused = false;
  auto nextLine = std::chrono::steady_clock::now();
  std::string said;  // the power line last printed
  // A run paused for a metered network is still this command's: it waits
  // for the network to change (or for Ctrl+C).
  while (s.Running() || (!paused && s.Power().PausedRun)) {
    if (std::string line = s.Power().Line; line != said) {
      if (!line.empty()) fmt::print(e.err, "{}{}\n", tty ? "\r\33[K" : "", line);
      said = line;
    }
    if (!paused && interrupts.load() > 0) {
      paused = true;
      if (tty) fmt::print(e.err, "\n");
      fmt::print(e.err, "pozastavuji…\n");
      // Pauses and waits at most the close time-out for the run to wind down.
      if (!s.Close()) {
        // A run that does not stop (a file read that never returns, say)
        // must not keep the process: it ends here, without the run's
        // threads and without static destructors beside them.
        fmt::print(e.err,
                   "kamvio-sync: nahrávání se nezastavilo včas — končím; nedokončené soubory pokračují "
                   "při příštím startu\n");
        exitNow(e, kExitFail);
      }
    }
    if (tty && std::chrono::steady_clock::now() >= nextLine) {
      fmt::print(e.err, "\r\33[K{}", ProgressLine(s.View().Snapshot.Totals));
      std::fflush(e.err);
      nextLine += std::chrono::milliseconds(500);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  s.Wait();
  restoreSignals();

  appsvc::View v = s.View();
  if (tty) fmt::print(e.err, "\r\33[K{}\n", ProgressLine(v.Snapshot.Totals));
  NotifyRunEnd(e, e.args.has("--notify"),
               {.Before = before, .After = v.Snapshot.Totals, .Error = v.LastError, .Paused = paused});
  if (!v.LastError.empty()) return fail(e, v.LastError);
  if (paused) return fail(e, "nahrávání pozastaveno — pokračuj příkazem start");
  if (v.Snapshot.Totals.Failed > 0)
    return fail(e, fmt::format("{} souborů skončilo chybou (podrobnosti: status)", v.Snapshot.Totals.Failed));
  return kExitOK;
}

int cmdPause(Env& e) {
  auto holder = appsvc::RunLock::Holder(e.dir);
  if (!holder) {
    // A start waiting for a network that is not metered runs nothing yet,
    // but would upload once the network changes: it is paused too.
    if (const pid_t waiting = appsvc::PausedProcess(e.dir); waiting > 0) {
      std::string comm;
      if (auto c = ReadFile(fmt::format("/proc/{}/comm", waiting))) comm = *c;
      while (!comm.empty() && comm.back() == '\n') comm.pop_back();
      if (comm != program_invocation_short_name)
        return fail(e, fmt::format("z této datové složky čeká na jiné než měřené připojení proces {} ({}); "
                                   "pozastav ho tam",
                                   waiting, comm));
      if (::kill(waiting, SIGINT) != 0) return fail(e, "běh nelze zastihnout, zkus to znovu");
      fmt::print(e.out, "pozastavuji běh (proces {})\n", waiting);
      return kExitOK;
    }
    fmt::print(e.out, "fronta neběží\n");
    return kExitOK;
  }
  // Only a `start` of this program takes SIGINT as a pause; the window
  // would close on it.
  if (holder->pid > 0 && holder->program != program_invocation_short_name)
    return fail(e, fmt::format("z této datové složky nahrává {}; pozastav ho tam", appsvc::RunLock::Describe(*holder)));
  if (holder->pid <= 0 || ::kill(holder->pid, SIGINT) != 0) return fail(e, "běh nelze zastihnout, zkus to znovu");
  fmt::print(e.out, "pozastavuji běh (proces {})\n", holder->pid);
  return kExitOK;
}

}  // namespace

std::vector<Command> RunCommands() {
  return {
      {.name = "start",
       .usage = "start [--wait] [--notify]",
       .help = "Nahrává frontu v tomto procesu, dokud není hotová; Ctrl+C (nebo příkaz pause z jiného terminálu) ji "
               "pozastaví a nedokončené soubory pokračují při příštím startu. Proces je během, takže start vždy "
               "čeká; --wait je tu pro skripty. Na terminálu ukazuje průběh: soubory, data, rychlost a zbývající "
               "čas. Skončí kódem 1, když běh skončil chybou, byl pozastaven nebo některé soubory selhaly. Když "
               "nastavení (power --metered off) zakazuje nahrávat přes měřené připojení, na něm počká, až měřené "
               "nebude, a pak pokračuje. --notify pošle na konci oznámení na plochu.",
       .flags = {"--wait", "--notify"},
       .run = cmdStart},
      {.name = "pause",
       .usage = "pause",
       .help = "Požádá běžící start téže datové složky o pozastavení.",
       .run = cmdPause},
  };
}

}  // namespace kms::cli
