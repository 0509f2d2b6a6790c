// The watch command: the list of watched folders of the active instance
// (add, list, remove) and the foreground watcher that queues and uploads
// what appears in them until Ctrl+C.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "cli/cli.h"
#include "cli/command.h"
#include "cli/format.h"
#include "notify/notify.h"

namespace kms::cli {

namespace {

// Counts stop signals. The handler does nothing but this atomic increment, and runForeground polls
// the count in its loop.
std::atomic<int> stopRequests{0};
extern "C" void onStop(int) { stopRequests.fetch_add(1); }

// Shared by the foreground start and the list, add and remove forms. After a change the callers
// pass a fresh view, so the user sees the list as the service now has it.
void printFolders(Env& e, const appsvc::WatchView& v) {
  if (v.Folders.empty()) {
    fmt::print(e.out, "žádná sledovaná složka — přidej ji příkazem watch add SLOŽKA\n");
    return;
  }
  for (const auto& f : v.Folders) {
    std::string dest = f.DestLabel.empty() ? f.ProjectID : f.DestLabel;
    fmt::print(e.out, "{}  → {}{}{}\n", f.Path, dest, f.AutoStart ? " · nahrává sama" : "",
               f.Present ? "" : " · složka teď chybí");
  }
}

}  // namespace

// Sends the end-of-run notification when asked to; a missing notification
// service is reported and changes nothing else.
void NotifyRunEnd(Env& e, bool want, const appsvc::RunEnd& end) {
  if (!want || end.Paused) return;
  // RunEnded works from the totals before and after the run and may give no message; then nothing
  // is sent.
  auto msg = notify::RunEnded({.Before = end.Before, .After = end.After, .Error = end.Error});
  if (!msg) return;
  auto st = notify::Send(*msg);
  if (!st) fmt::print(e.err, "kamvio-sync: {}\n", st.error().Text());
}

namespace {

// Without the flag this gives 3 seconds. The number must use up the whole text, so "1.5x" is
// refused; an empty text is tested apart because strtod would also stop at its end. The range test
// is negated so that NaN, which fails both comparisons, is refused too.
Result<kms::Duration> settleOf(const Args& a) {
  auto v = a.value("--settle");
  if (!v) return kms::Duration(std::chrono::seconds(3));
  char* end = nullptr;
  const double s = std::strtod(v->c_str(), &end);
  if (v->empty() || *end != '\0' || !(s >= 0.05 && s <= 3600))
    return Fail(Errorf("--settle: čekej 0,05 až 3600 sekund, ne {}", Quote(*v)));
  return std::chrono::duration_cast<kms::Duration>(std::chrono::duration<double>(s));
}

// Checks the flag and the folder list before touching signals, then uploads the queue, starts
// watching and polls until a signal comes. The return value is the exit code.
int runForeground(Env& e, appsvc::Service& s) {
  auto settle = settleOf(e.args);
  if (!settle) return usage(e, settle.error().Text());
  const bool wantNotify = e.args.has("--notify");
  if (s.Watch().Folders.empty()) return fail(e, "žádná sledovaná složka — přidej ji příkazem watch add SLOŽKA");

  // Reset before the handlers go in, so a count left from earlier cannot end the loop at once.
  stopRequests = 0;
  struct sigaction sa = {}, oldInt = {}, oldTerm = {};
  sa.sa_handler = onStop;
  // The first signal puts its default action back, so a second one of the same kind ends the
  // process even if the loop is stuck.
  sa.sa_flags = SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, &oldInt);
  sigaction(SIGTERM, &sa, &oldTerm);

  // Every run that ends, also one a folder with auto start began: told on
  // the run's task, printed and notified here.
  std::mutex mu;
  std::vector<appsvc::RunEnd> ended;
  s.OnRunEnd([&](const appsvc::RunEnd& end) {
    std::lock_guard lk(mu);
    ended.push_back(end);
  });
  // What is queued already goes up first; a missing sign-in ends here.
  if (auto st = s.Start(); !st) {
    // Every way out after the handlers were installed puts the previous ones back.
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    return fail(e, st.error());
  }
  // Every folder uploads what it hands over, as with auto start.
  if (auto st = s.StartWatching(*settle, true); !st) {
    sigaction(SIGINT, &oldInt, nullptr);
    sigaction(SIGTERM, &oldTerm, nullptr);
    return fail(e, st.error());
  }
  printFolders(e, s.Watch());
  fmt::print(e.err, "sleduji složky — Ctrl+C skončí\n");

  int added = 0;
  std::string lastError;
  // A signal is noticed after the current pass, so the 100 ms sleep bounds the idle delay.
  while (stopRequests.load() == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<appsvc::RunEnd> done;
    {
      std::lock_guard lk(mu);
      // Swapped out under the lock and handled after it, so slow printing or a notification does
      // not hold up the task that reports a run's end.
      done.swap(ended);
    }
    for (const auto& end : done) {
      fmt::print(e.err, "{}\n", ProgressLine(end.After));
      if (!end.Error.empty()) fmt::print(e.err, "kamvio-sync: {}\n", end.Error);
      NotifyRunEnd(e, wantNotify, end);
    }
    const appsvc::WatchView w = s.Watch();
    // Added is a running total, so the difference is what is new: going from 5 to 8 prints 3.
    if (w.Added > added) {
      fmt::print(e.err, "přidáno {} nových souborů ze sledovaných složek\n", w.Added - added);
      added = w.Added;  // the service starts their run (StartWatching with startAll)
    }
    // An error that stays the same is printed once, not ten times a second. Once it clears,
    // lastError becomes empty and the same text would be printed again.
    if (!w.LastError.empty() && w.LastError != lastError) fmt::print(e.err, "kamvio-sync: {}\n", w.LastError);
    lastError = w.LastError;
  }
  // Restored before the shutdown, so Ctrl+C during a slow Close acts as it did before the command.
  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGTERM, &oldTerm, nullptr);
  fmt::print(e.err, "končím…\n");
  // Watching stops before Close, so the folders do not hand over new files while the run is being
  // stopped.
  s.StopWatching();
  if (!s.Close()) {
    fmt::print(e.err, "kamvio-sync: nahrávání se nezastavilo včas — končím; nedokončené soubory pokračují příště\n");
    exitNow(e, kExitFail);
  }
  return kExitOK;
}

// No word means the foreground watcher, which takes the reporting service; the short forms take
// the plain one. Each form checks its exact word count, so "list x" passes the table's limit of
// two and ends in the usage text.
int cmdWatch(Env& e) {
  auto svc = e.args.words.empty() ? reportingService(e) : service(e);
  if (!svc) return fail(e, svc.error());
  appsvc::Service& s = **svc;
  const auto& w = e.args.words;
  if (w.empty()) return runForeground(e, s);
  const std::string& sub = w[0];
  if (sub == "list" && w.size() == 1) {
    printFolders(e, s.Watch());
    return kExitOK;
  }
  if (sub == "add" && w.size() == 2) {
    if (auto st = s.AddWatchFolder(w[1], e.args.has("--auto-start")); !st) return fail(e, st.error());
    printFolders(e, s.Watch());
    return kExitOK;
  }
  if (sub == "remove" && w.size() == 2) {
    if (auto st = s.RemoveWatchFolder(w[1]); !st) return fail(e, st.error());
    printFolders(e, s.Watch());
    return kExitOK;
  }
  return usage(e, "použití: kamvio-sync watch [add SLOŽKA [--auto-start] | list | remove SLOŽKA]");
}

}  // namespace

// Only the list form counts as no change. The foreground form has no words but works on the queue,
// so it counts as a change too.
std::vector<Command> WatchCommands() {
  return {
      {.name = "watch",
       .usage = "watch [add SLOŽKA [--auto-start] | list | remove SLOŽKA] [--settle S] [--notify]",
       .help = "Sledované složky aktivní instance. watch add přidá složku s nynějším cílem nahrávání (--auto-start: "
               "nové soubory se začnou nahrávat samy i v okně), watch list je vypíše, watch remove sledování "
               "zruší. Samotné watch běží v popředí: nahraje frontu, sleduje složky, nové a změněné soubory "
               "přidá do fronty, jakmile se --settle sekund (výchozí 3) nemění, a nahraje je; Ctrl+C skončí. "
               "--notify pošle po každém běhu oznámení na plochu.",
       .minArgs = 0,
       .maxArgs = 2,
       .flags = {"--auto-start", "--notify"},
       .valueFlags = {"--settle"},
       .changesWhen = [](const Args& a) { return a.words.empty() || a.words[0] != "list"; },
       .run = cmdWatch},
  };
}

}  // namespace kms::cli
