// The core of kamvio-sync: the table of commands, argument parsing, help
// texts and running one command. The commands themselves live in the
// cmd_<area>.cpp files.
#include "cli/cli.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "appsvc/runlock.h"
#include "appsvc/service.h"
#include "base/strings.h"
#include "cli/command.h"
#include "config/build.h"
#include "config/config.h"

namespace kms::cli {

// Returns the exit code after printing, so a command can end with `return fail(...)`.
int fail(Env& e, const Error& err) {
  fmt::print(e.err, "kamvio-sync: {}\n", err.Text());
  return kExitFail;
}

int fail(Env& e, std::string_view text) { return fail(e, Error(std::string(text))); }

// std::_Exit skips static destructors and does not flush stdio, so the streams are flushed by hand
// first. It is for ending the process while a thread of the service may still be running.
void exitNow(Env& e, int rc) {
  std::fflush(e.err);
  std::fflush(e.out);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(rc);
}

int usage(Env& e, const std::string& text) {
  fmt::print(e.err, "kamvio-sync: {}\n", text);
  return kExitUsage;
}

// Creates the service on the first call and keeps it in the Env, which owns it; callers only
// borrow the pointer. e.dir must be set by then, as Run does before it starts a command. Commands
// that never ask for the service do not open it.
Result<appsvc::Service*> service(Env& e) {
  if (!e.svc) {
    appsvc::Options o;
    o.Dir = e.dir;
    e.svc = TRY(appsvc::Service::New(std::move(o)));
  }
  return e.svc.get();
}

void printJson(Env& e, const Json& j) { fmt::print(e.out, "{}\n", DumpIndented(j)); }

namespace {

// ---- the table of commands: one line per group ----

const std::vector<Command>& commands() {
  // Built on first use and not changed afterwards, so the pointers findCommand returns stay valid.
  // The order of the groups is also the order in the overview text.
  static const std::vector<Command> list = [] {
    std::vector<Command> all;
    for (auto group : {QueueCommands, RunCommands, AccountCommands, SSOCommands, SettingsCommands, JournalCommands,
                       RegistryCommands, WorkspaceCommands, DownloadCommands, PowerCommands,
                       WatchCommands}) {
      auto cmds = group();
      all.insert(all.end(), std::make_move_iterator(cmds.begin()), std::make_move_iterator(cmds.end()));
    }
    return all;
  }();
  return list;
}

const Command* findCommand(const std::string& name) {
  for (const auto& c : commands())
    if (name == c.name) return &c;
  return nullptr;
}

std::string overview() {
  std::string s = fmt::format(
      "kamvio-sync {} — nahrávání fotek a videí do Kamvio z příkazové řádky\n\n"
      "použití: kamvio-sync [--dir SLOŽKA] PŘÍKAZ [ARGUMENTY]\n"
      "        kamvio-sync --help | --version\n\n"
      "příkazy:\n",
      config::AppVersion());
  for (const auto& c : commands()) s += fmt::format("  {}\n", c.usage);
  s += "\n--dir určuje datovou složku (jinak KAMVIO_UPLOADER_HOME nebo výchozí).\n"
       "kamvio-sync PŘÍKAZ --help vypíše nápovědu příkazu.\n"
       "Návratové kódy: 0 v pořádku, 1 chyba, 2 chybné použití.\n";
  return s;
}

int commandHelp(std::FILE* out, const Command& c) {
  fmt::print(out, "použití: kamvio-sync {}\n\n{}\n", c.usage, c.help);
  return kExitOK;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Splits the words and flags of a command. A flag that takes a value takes
// it as "--flag VALUE" or "--flag=VALUE"; an unknown flag, a missing value or
// a value given to a switch is a usage error.
std::optional<std::string> parse(const Command& c, const std::vector<std::string>& in, Args& out) {
  for (size_t i = 0; i < in.size(); i++) {
    const std::string& a = in[i];
    // Everything after "--" is a plain word, even if it starts with a dash.
    if (a == "--") {
      out.words.insert(out.words.end(), in.begin() + static_cast<std::ptrdiff_t>(i) + 1, in.end());
      break;
    }
    // A lone "-" is a word, not a flag.
    if (a.size() > 1 && a[0] == '-') {
      const auto eq = a.find('=');
      const std::string flag = a.substr(0, eq);
      if (contains(c.valueFlags, flag)) {
        if (eq != std::string::npos) {
          out.values[flag] = a.substr(eq + 1);
        } else if (i + 1 < in.size() && !in[i + 1].starts_with("--")) {
          out.values[flag] = in[++i];
        } else {
          return fmt::format("{}: přepínač {} potřebuje hodnotu", c.name, flag);
        }
        continue;
      }
      if (eq == std::string::npos && contains(c.flags, a)) {
        out.flags.insert(a);
        continue;
      }
      if (eq != std::string::npos && contains(c.flags, flag))
        return fmt::format("{}: přepínač {} nebere hodnotu", c.name, flag);
      return fmt::format("{}: neznámý přepínač {}", c.name, a);
    }
    out.words.push_back(a);
  }
  const int n = static_cast<int>(out.words.size());
  // A negative maxArgs means there is no upper limit.
  if (n < c.minArgs || (c.maxArgs >= 0 && n > c.maxArgs)) return fmt::format("použití: kamvio-sync {}", c.usage);
  return std::nullopt;
}

// Run asks this before parse, so help is shown even when required arguments are missing or other
// flags are wrong.
bool wantsHelp(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--") return false;
    if (a == "--help" || a == "-h") return true;
  }
  return false;
}

}  // namespace

int Run(const std::vector<std::string>& argv, std::FILE* in, std::FILE* out, std::FILE* err) {
  Env e{.args = {}, .dir = {}, .in = in, .out = out, .err = err, .svc = nullptr};
  size_t i = 0;
  std::string dirFlag;
  // Only options before the command name are handled here. In `--dir A download --dir B`, A is the
  // data directory and B is left for the command's own parsing.
  while (i < argv.size() && argv[i].starts_with("-")) {
    if (argv[i] == "--help" || argv[i] == "-h") {
      fmt::print(out, "{}", overview());
      return kExitOK;
    }
    if (argv[i] == "--version") {
      fmt::print(out, "kamvio-sync {} (revize {})\n", config::AppVersion(), config::SourceRevision());
      return kExitOK;
    }
    if (argv[i] == "--dir" && i + 1 < argv.size()) {
      dirFlag = argv[i + 1];
      i += 2;
      continue;
    }
    if (argv[i].starts_with("--dir=")) {
      dirFlag = argv[i].substr(6);
      i++;
      continue;
    }
    fmt::print(err, "kamvio-sync: neznámý přepínač {}\n\n{}", argv[i], overview());
    return kExitUsage;
  }
  // Without a command the overview is an error text, on err with the usage code; when asked for,
  // it goes to out with code 0.
  if (i >= argv.size()) {
    fmt::print(err, "{}", overview());
    return kExitUsage;
  }
  const std::string name = argv[i++];
  if (name == "help") {
    if (i < argv.size()) {
      // An unknown name after "help" falls through to the general overview.
      if (const Command* c = findCommand(argv[i])) return commandHelp(out, *c);
    }
    fmt::print(out, "{}", overview());
    return kExitOK;
  }
  const Command* c = findCommand(name);
  if (!c) {
    fmt::print(err, "kamvio-sync: neznámý příkaz {}\n\n{}", Quote(name), overview());
    return kExitUsage;
  }
  const std::vector<std::string> rest(argv.begin() + static_cast<std::ptrdiff_t>(i), argv.end());
  if (wantsHelp(rest)) return commandHelp(out, *c);
  // Parsing comes before the data directory is resolved, so a usage error is reported whatever
  // state that directory is in.
  if (auto bad = parse(*c, rest, e.args)) return usage(e, *bad);

  // An empty "--dir=" counts as not given.
  if (!dirFlag.empty()) {
    e.dir = dirFlag;
  } else {
    auto d = config::Dir();
    if (!d) return fail(e, d.error());
    e.dir = *d;
  }
  // changesWhen, if set, decides from the parsed arguments and overrides changes: `download`
  // counts as a change only with its own --dir, because that saves a setting.
  const bool changes = c->changesWhen ? c->changesWhen(e.args) : c->changes;
  if (changes) {
    // Two programs must not edit one queue while one of them uploads it.
    if (auto holder = appsvc::RunLock::Holder(e.dir)) {
      const std::string who = appsvc::RunLock::Describe(*holder);
      // The holder may have no description; the message then leaves out who is uploading.
      if (who.empty()) return fail(e, appsvc::kErrRunningText);
      return fail(e, fmt::format("{}; nahrává {}", appsvc::kErrRunningText, who));
    }
  }
  int rc = c->run(e);
  // The service exists only if the command asked for it. When Close reports false, its work did
  // not stop in time, so the process ends through exitNow with the command's own exit code instead
  // of returning into static destruction.
  if (e.svc && !e.svc->Close()) exitNow(e, rc);
  return rc;
}

}  // namespace kms::cli
