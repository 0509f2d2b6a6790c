// The queue commands: add, status, retry, clear, hold, resume, remove, detail.
#include <fmt/format.h>

#include "base/strings.h"
#include "cli/cli.h"
#include "cli/command.h"
#include "cli/format.h"

namespace kms::cli {

namespace {

// Turns each queue command into one call on the shared Service and prints its outcome. Every
// handler first gets the service from service(e) and gives up through fail when that does not
// work. The commands that alter existing items return a number, which count prints; add, status
// and detail format their own results. QueueCommands ties the handlers to their names and argument
// limits, and cmdDetail relies on those limits.
int cmdAdd(Env& e) {
  auto svc = service(e);
  if (!svc) return fail(e, svc.error());
  auto r = (*svc)->AddPaths(e.args.words);
  if (!r) return fail(e, r.error());
  fmt::print(e.out, "přidáno {} · už ve frontě {} · nepodporováno {}\n", r->added, r->duplicates, r->unsupported);
  return kExitOK;
}

int cmdStatus(Env& e) {
  auto svc = service(e);
  if (!svc) return fail(e, svc.error());
  // One View serves the whole command, so the table and the pause reason below it describe the
  // same moment.
  appsvc::View v = (*svc)->View();
  if (e.args.has("--json")) {
    printJson(e, appsvc::ToJson(v));
  } else {
    fmt::print(e.out, "{}", Table(v));
    // Why nothing moves: a run of this data directory waits for a network that is not metered.
    if (!v.PauseReason.empty()) fmt::print(e.out, "{}\n", v.PauseReason);
  }
  return kExitOK;
}

// Shared ending of retry, clear, hold, resume and remove: a failed result goes to fail, anything
// else is printed after its label. Zero is a success too, so a clear that found nothing prints
// "odebráno hotových: 0" and exits with kExitOK.
int count(Env& e, const Result<int>& r, std::string_view what) {
  if (!r) return fail(e, r.error());
  fmt::print(e.out, "{}: {}\n", what, *r);
  return kExitOK;
}

int cmdRetry(Env& e) {
  auto svc = service(e);
  if (!svc) return fail(e, svc.error());
  // The ID is optional, so the list is tested before words[0] is read.
  return count(e, (*svc)->Retry(e.args.words.empty() ? "" : e.args.words[0]), "znovu zařazeno");
}

int cmdClear(Env& e) {
  auto svc = service(e);
  if (!svc) return fail(e, svc.error());
  return count(e, (*svc)->ClearFinished(), "odebráno hotových");
}

int cmdHold(Env& e) {
  auto svc = service(e);
  if (!svc) return fail(e, svc.error());
  return count(e, (*svc)->HoldItems(e.args.words), "podrženo");
}

int cmdResume(Env& e) {
  auto svc = service(e);
  if (!svc) return fail(e, svc.error());
  return count(e, (*svc)->ResumeItems(e.args.words), "uvolněno");
}

int cmdRemove(Env& e) {
  auto svc = service(e);
  if (!svc) return fail(e, svc.error());
  return count(e, (*svc)->RemoveItems(e.args.words), "odebráno");
}

int cmdDetail(Env& e) {
  auto svc = service(e);
  if (!svc) return fail(e, svc.error());
  // Reads words[0] without a test, which holds only as long as the table below keeps minArgs = 1
  // for detail.
  auto d = (*svc)->ItemDetail(e.args.words[0]);
  if (!d) return fail(e, fmt::format("položka {} ve frontě není", Quote(e.args.words[0])));
  printJson(e, Json(*d));
  return kExitOK;
}

}  // namespace

// The entries that alter the queue set changes; status and detail only read it and leave the flag
// out. A maxArgs of -1 goes with the commands whose usage takes an open list.
std::vector<Command> QueueCommands() {
  return {
      {.name = "add",
       .usage = "add CESTA...",
       .help = "Zařadí soubory a složky (složky i s podsložkami) do fronty aktivní instance.",
       .minArgs = 1,
       .maxArgs = -1,
       .changes = true,
       .run = cmdAdd},
      {.name = "status",
       .usage = "status [--json]",
       .help = "Vypíše frontu; s --json jako záznam pro skripty.",
       .flags = {"--json"},
       .run = cmdStatus},
      {.name = "retry",
       .usage = "retry [ID]",
       .help = "Vrátí chybné soubory do fronty (bez ID všechny).",
       .maxArgs = 1,
       .changes = true,
       .run = cmdRetry},
      {.name = "clear",
       .usage = "clear",
       .help = "Odebere z fronty hotové a přeskočené soubory.",
       .changes = true,
       .run = cmdClear},
      {.name = "hold",
       .usage = "hold ID...",
       .help = "Podrží soubory ve frontě, dokud je neuvolníš.",
       .minArgs = 1,
       .maxArgs = -1,
       .changes = true,
       .run = cmdHold},
      {.name = "resume",
       .usage = "resume ID...",
       .help = "Uvolní podržené soubory.",
       .minArgs = 1,
       .maxArgs = -1,
       .changes = true,
       .run = cmdResume},
      {.name = "remove",
       .usage = "remove ID...",
       .help = "Odebere soubory z fronty.",
       .minArgs = 1,
       .maxArgs = -1,
       .changes = true,
       .run = cmdRemove},
      {.name = "detail",
       .usage = "detail ID",
       .help = "Vypíše podrobnosti souboru ve frontě (JSON).",
       .minArgs = 1,
       .maxArgs = 1,
       .run = cmdDetail},
  };
}

}  // namespace kms::cli
