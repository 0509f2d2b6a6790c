// The journal command: lists the HTTP journal after a number, or clears it.
#include <fmt/format.h>

#include "base/strings.h"
#include "cli/cli.h"
#include "cli/command.h"

namespace kms::cli {

namespace {

// Prints the HTTP journal as one compact JSON object per line, or empties it when the only word is
// "clear". Without a word the listing asks Journal for what comes after 0.
int cmdJournal(Env& e) {
  auto svc = service(e);
  if (!svc) return fail(e, svc.error());
  const auto& w = e.args.words;
  if (!w.empty() && w[0] == "clear" && w.size() == 1) {
    if (auto st = (*svc)->ClearJournal(); !st) return fail(e, st.error());
    return kExitOK;
  }
  int64_t after = 0;
  if (!w.empty()) {
    // More than one word becomes nullopt here, so `journal 5 6` ends in the same usage message as
    // a word that ParseInt refuses.
    auto v = w.size() == 1 ? ParseInt(w[0]) : std::nullopt;
    if (!v) return usage(e, "journal [ČÍSLO | clear]");
    after = *v;
  }
  for (const auto& entry : (*svc)->Journal(after)) fmt::print(e.out, "{}\n", DumpCompact(journal::ToJson(entry)));
  return kExitOK;
}

}  // namespace

std::vector<Command> JournalCommands() {
  return {
      {.name = "journal",
       .usage = "journal [ČÍSLO | clear]",
       .help = "Vypíše záznamy deníku HTTP po daném čísle (řádky JSON), nebo deník vymaže.",
       .maxArgs = 1,
       .run = cmdJournal},
  };
}

}  // namespace kms::cli
