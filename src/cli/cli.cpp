// The commands of kamvio-sync: argument parsing, help texts and each
// command's work on the application service.
#include "cli/cli.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "appsvc/service.h"
#include "base/strings.h"
#include "cli/format.h"
#include "cli/runlock.h"
#include "config/build.h"
#include "config/config.h"

namespace kms::cli {

namespace {

// The parsed command line of one command: its words and its --flags.
struct Args {
  std::vector<std::string> words;
  std::set<std::string> flags;
  bool has(const std::string& f) const { return flags.contains(f); }
};

struct Env {
  Args args;
  std::string dir;  // the data directory
  std::FILE* in;
  std::FILE* out;
  std::FILE* err;
  std::unique_ptr<appsvc::Service> svc;  // made on demand
};

using Handler = std::function<int(Env&)>;

struct Command {
  const char* name;
  const char* usage;
  const char* help;
  int minArgs;
  int maxArgs;                     // -1: any number
  std::vector<std::string> flags;  // accepted flags, none of which takes a value
  bool changes;                    // refused while a `start` runs on the same data directory
  Handler run;
};

int fail(Env& e, const Error& err) {
  fmt::print(e.err, "kamvio-sync: {}\n", err.Text());
  return kExitFail;
}

int fail(Env& e, std::string_view text) { return fail(e, Error(std::string(text))); }

Result<appsvc::Service*> service(Env& e) {
  if (!e.svc) {
    appsvc::Options o;
    o.Dir = e.dir;
    e.svc = TRY(appsvc::Service::New(std::move(o)));
  }
  return e.svc.get();
}

void printJson(Env& e, const Json& j) { fmt::print(e.out, "{}\n", DumpIndented(j)); }

// ---- start ----

std::atomic<int> interrupts{0};
extern "C" void onInterrupt(int) { interrupts.fetch_add(1); }

int cmdStart(Env& e) {
  auto svc = service(e);  // also makes the data directory on a first start
  if (!svc) return fail(e, svc.error());
  appsvc::Service& s = **svc;
  auto lock = RunLock::Acquire(e.dir);
  if (!lock) return fail(e, lock.error());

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

  auto st = s.Start();
  if (!st) {
    restoreSignals();
    return fail(e, st.error());
  }
  const bool tty = ::isatty(::fileno(e.err)) != 0;
  bool paused = false;
  auto nextLine = std::chrono::steady_clock::now();
  while (s.Running()) {
    if (!paused && interrupts.load() > 0) {
      paused = true;
      if (tty) fmt::print(e.err, "\n");
      fmt::print(e.err, "pozastavuji…\n");
      s.Pause();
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
  if (!v.LastError.empty()) return fail(e, v.LastError);
  if (paused) return fail(e, "nahrávání pozastaveno — pokračuj příkazem start");
  if (v.Snapshot.Totals.Failed > 0)
    return fail(e, fmt::format("{} souborů skončilo chybou (podrobnosti: status)", v.Snapshot.Totals.Failed));
  return kExitOK;
}

int cmdPause(Env& e) {
  auto holder = RunLock::Holder(e.dir);
  if (!holder) {
    fmt::print(e.out, "fronta neběží\n");
    return kExitOK;
  }
  if (*holder <= 0 || ::kill(*holder, SIGINT) != 0) return fail(e, "běh nelze zastihnout, zkus to znovu");
  fmt::print(e.out, "pozastavuji běh (proces {})\n", *holder);
  return kExitOK;
}

// ---- queue ----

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
  appsvc::View v = (*svc)->View();
  if (e.args.has("--json")) {
    printJson(e, appsvc::ToJson(v));
  } else {
    fmt::print(e.out, "{}", Table(v));
  }
  return kExitOK;
}

int count(Env& e, const Result<int>& r, std::string_view what) {
  if (!r) return fail(e, r.error());
  fmt::print(e.out, "{}: {}\n", what, *r);
  return kExitOK;
}

int cmdRetry(Env& e) {
  auto svc = service(e);
  if (!svc) return fail(e, svc.error());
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
  auto d = (*svc)->ItemDetail(e.args.words[0]);
  if (!d) return fail(e, fmt::format("položka {} ve frontě není", Quote(e.args.words[0])));
  printJson(e, Json(*d));
  return kExitOK;
}

// ---- sign-in ----

// Reads one line from `in`; on a terminal without echo, after a prompt.
std::string readCode(Env& e) {
  const int fd = ::fileno(e.in);
  const bool tty = ::isatty(fd) != 0;
  termios old = {};
  if (tty) {
    fmt::print(e.err, "Přístupový kód: ");
    std::fflush(e.err);
    if (::tcgetattr(fd, &old) == 0) {
      termios quiet = old;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
  }
  std::string line;
  for (int c; (c = std::fgetc(e.in)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
  if (tty) {
    ::tcsetattr(fd, TCSAFLUSH, &old);
    fmt::print(e.err, "\n");
  }
  return std::string(TrimSpace(line));
}

int cmdLogin(Env& e) {
  auto svc = service(e);
  if (!svc) return fail(e, svc.error());
  // The code never comes from the command line, where other users and the
  // shell history would see it.
  std::string code;
  if (const char* env = std::getenv("KAMVIO_TOKEN"); env && *env) {
    code = env;
  } else {
    code = readCode(e);
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  CancelGuard guard(cancel);
  auto user = (*svc)->Login(ctx, e.args.words[0], code);
  if (!user) return fail(e, user.error());
  fmt::print(e.out, "přihlášen: {}\n", *user);
  return kExitOK;
}

int cmdLogout(Env& e) {
  auto svc = service(e);
  if (!svc) return fail(e, svc.error());
  if (auto st = (*svc)->Logout(); !st) return fail(e, st.error());
  fmt::print(e.out, "odhlášeno\n");
  return kExitOK;
}

// ---- instances and settings ----

int usage(Env& e, const std::string& text);

int cmdInstances(Env& e) {
  auto svc = service(e);
  if (!svc) return fail(e, svc.error());
  appsvc::Service& s = **svc;
  const auto& w = e.args.words;
  const std::string sub = w.empty() ? "list" : w[0];
  if (sub == "list" && w.size() <= 1) {
    auto st = s.Settings();
    if (e.args.has("--json")) {
      Json list = Json::array();
      for (const auto& in : st.Instances) list.push_back(appsvc::ToJson(in));
      printJson(e, list);
      return kExitOK;
    }
    for (const auto& in : st.Instances) {
      fmt::print(e.out, "{} {:<12} {:<24} {}", in.ID == st.Active ? '*' : ' ', in.ID, in.Name, in.URL);
      if (!in.User.empty()) fmt::print(e.out, "  [{}]", in.User);
      if (in.Connected) fmt::print(e.out, "  (připojeno)");
      fmt::print(e.out, "\n");
    }
    return kExitOK;
  }
  if (sub == "add" && w.size() == 3) {
    auto id = s.AddInstance(w[1], w[2]);
    if (!id) return fail(e, id.error());
    fmt::print(e.out, "{}\n", *id);
    return kExitOK;
  }
  if (sub == "remove" && w.size() == 2) {
    if (auto st = s.RemoveInstance(w[1]); !st) return fail(e, st.error());
    return kExitOK;
  }
  if (sub == "select" && w.size() == 2) {
    if (auto st = s.SelectInstance(w[1]); !st) return fail(e, st.error());
    return kExitOK;
  }
  return usage(e, "instances [list [--json] | add NÁZEV ADRESA | remove ID | select ID]");
}

Status setSetting(appsvc::Settings& s, const std::string& key, const std::string& value) {
  auto integer = [&](int& out) -> Status {
    auto v = ParseInt(value);
    if (!v || *v < INT32_MIN || *v > INT32_MAX) return Fail(Errorf("{}: čekám celé číslo, ne {}", key, Quote(value)));
    out = static_cast<int>(*v);
    return OK();
  };
  if (key == "parallel") return integer(s.Parallel);
  if (key == "chunk_mib") return integer(s.ChunkMiB);
  if (key == "hash_parallel") return integer(s.HashParallel);
  if (key == "queue_mode") {
    s.QueueMode = value;
    return OK();
  }
  if (key == "order") {
    s.Order = value;
    return OK();
  }
  if (key == "gap_threshold_gb") {
    char* end = nullptr;
    double v = std::strtod(value.c_str(), &end);
    if (value.empty() || !end || *end != '\0') return Fail(Errorf("{}: čekám číslo, ne {}", key, Quote(value)));
    s.GapThresholdGB = v;
    return OK();
  }
  return Fail(Errorf("neznámé nastavení {} (parallel, gap_threshold_gb, chunk_mib, queue_mode, hash_parallel, order)",
                     Quote(key)));
}

int cmdSettings(Env& e) {
  auto svc = service(e);
  if (!svc) return fail(e, svc.error());
  appsvc::Service& s = **svc;
  const auto& w = e.args.words;
  if (w.empty() || (w[0] == "show" && w.size() == 1)) {
    appsvc::Settings st = s.Settings();
    if (e.args.has("--json")) {
      printJson(e, appsvc::ToJson(st));
      return kExitOK;
    }
    Json j = appsvc::ToJson(st);
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key() == "instances") continue;
      fmt::print(e.out, "{} = {}\n", it.key(),
                 it.value().is_string() ? it.value().get<std::string>() : it.value().dump());
    }
    return kExitOK;
  }
  if (w[0] == "set" && w.size() >= 2) {
    appsvc::Settings st = s.Settings();
    for (size_t i = 1; i < w.size(); i++) {
      auto eq = w[i].find('=');
      if (eq == std::string::npos) return usage(e, "settings set KLÍČ=HODNOTA...");
      if (auto r = setSetting(st, w[i].substr(0, eq), w[i].substr(eq + 1)); !r) return usage(e, r.error().Text());
    }
    if (auto r = s.SaveSettings(st); !r) return fail(e, r.error());
    return kExitOK;
  }
  return usage(e, "settings [show [--json] | set KLÍČ=HODNOTA...]");
}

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
    auto v = w.size() == 1 ? ParseInt(w[0]) : std::nullopt;
    if (!v) return usage(e, "journal [ČÍSLO | clear]");
    after = *v;
  }
  for (const auto& entry : (*svc)->Journal(after)) fmt::print(e.out, "{}\n", DumpCompact(journal::ToJson(entry)));
  return kExitOK;
}

// ---- the table of commands ----

const std::vector<Command>& commands() {
  static const std::vector<Command> list = {
      {"add",
       "add CESTA...",
       "Zařadí soubory a složky (složky i s podsložkami) do fronty aktivní instance.",
       1,
       -1,
       {},
       true,
       cmdAdd},
      {"start",
       "start [--wait]",
       "Nahrává frontu v tomto procesu, dokud není hotová; Ctrl+C (nebo příkaz pause z jiného terminálu) ji "
       "pozastaví a nedokončené soubory pokračují při příštím startu. Proces je během, takže start vždy čeká; "
       "--wait je tu pro skripty. Na terminálu ukazuje průběh: soubory, data, rychlost a zbývající čas. "
       "Skončí kódem 1, když běh skončil chybou, byl pozastaven nebo některé soubory selhaly.",
       0,
       0,
       {"--wait"},
       false,
       cmdStart},
      {"pause", "pause", "Požádá běžící start téže datové složky o pozastavení.", 0, 0, {}, false, cmdPause},
      {"status",
       "status [--json]",
       "Vypíše frontu; s --json jako záznam pro skripty.",
       0,
       0,
       {"--json"},
       false,
       cmdStatus},
      {"retry", "retry [ID]", "Vrátí chybné soubory do fronty (bez ID všechny).", 0, 1, {}, true, cmdRetry},
      {"clear", "clear", "Odebere z fronty hotové a přeskočené soubory.", 0, 0, {}, true, cmdClear},
      {"hold", "hold ID...", "Podrží soubory ve frontě, dokud je neuvolníš.", 1, -1, {}, true, cmdHold},
      {"resume", "resume ID...", "Uvolní podržené soubory.", 1, -1, {}, true, cmdResume},
      {"remove", "remove ID...", "Odebere soubory z fronty.", 1, -1, {}, true, cmdRemove},
      {"detail", "detail ID", "Vypíše podrobnosti souboru ve frontě (JSON).", 1, 1, {}, false, cmdDetail},
      {"login",
       "login ADRESA",
       "Přihlásí se k serveru přístupovým kódem. Kód se čte z proměnné KAMVIO_TOKEN, jinak ze standardního "
       "vstupu (na terminálu bez zobrazení), nikdy z příkazové řádky.",
       1,
       1,
       {},
       true,
       cmdLogin},
      {"logout",
       "logout",
       "Odhlásí se a smaže uložený kód i klíč dodavatele aktivní instance.",
       0,
       0,
       {},
       true,
       cmdLogout},
      {"instances",
       "instances [list [--json] | add NÁZEV ADRESA | remove ID | select ID]",
       "Vypíše, přidá, odebere nebo vybere instanci serveru.",
       0,
       3,
       {"--json"},
       true,
       cmdInstances},
      {"settings",
       "settings [show [--json] | set KLÍČ=HODNOTA...]",
       "Vypíše nebo změní nastavení: parallel, gap_threshold_gb, chunk_mib, queue_mode, hash_parallel, order.",
       0,
       -1,
       {"--json"},
       true,
       cmdSettings},
      {"journal",
       "journal [ČÍSLO | clear]",
       "Vypíše záznamy deníku HTTP po daném čísle (řádky JSON), nebo deník vymaže.",
       0,
       1,
       {},
       false,
       cmdJournal},
  };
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
      "použití: kamvio-sync [--dir SLOŽKA] PŘÍKAZ [ARGUMENTY]\n\n"
      "příkazy:\n",
      config::AppVersion());
  for (const auto& c : commands()) s += fmt::format("  {}\n", c.usage);
  s += "\n--dir určuje datovou složku (jinak KAMVIO_UPLOADER_HOME nebo výchozí).\n"
       "kamvio-sync PŘÍKAZ --help vypíše nápovědu příkazu.\n"
       "Návratové kódy: 0 v pořádku, 1 chyba, 2 chybné použití.\n";
  return s;
}

int usage(Env& e, const std::string& text) {
  fmt::print(e.err, "kamvio-sync: {}\n", text);
  return kExitUsage;
}

int commandHelp(std::FILE* out, const Command& c) {
  fmt::print(out, "použití: kamvio-sync {}\n\n{}\n", c.usage, c.help);
  return kExitOK;
}

// Splits the words and flags of a command; an unknown flag or a missing
// value is a usage error.
std::optional<std::string> parse(const Command& c, const std::vector<std::string>& in, Args& out) {
  for (size_t i = 0; i < in.size(); i++) {
    const std::string& a = in[i];
    if (a == "--") {
      out.words.insert(out.words.end(), in.begin() + static_cast<std::ptrdiff_t>(i) + 1, in.end());
      break;
    }
    if (a.size() > 1 && a[0] == '-') {
      if (std::find(c.flags.begin(), c.flags.end(), a) == c.flags.end())
        return fmt::format("{}: neznámý přepínač {}", c.name, a);
      out.flags.insert(a);
      continue;
    }
    out.words.push_back(a);
  }
  const int n = static_cast<int>(out.words.size());
  if (n < c.minArgs || (c.maxArgs >= 0 && n > c.maxArgs)) return fmt::format("použití: kamvio-sync {}", c.usage);
  return std::nullopt;
}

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
  while (i < argv.size() && argv[i].starts_with("-")) {
    if (argv[i] == "--help" || argv[i] == "-h") {
      fmt::print(out, "{}", overview());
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
  if (i >= argv.size()) {
    fmt::print(err, "{}", overview());
    return kExitUsage;
  }
  const std::string name = argv[i++];
  if (name == "help") {
    if (i < argv.size()) {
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
  if (auto bad = parse(*c, rest, e.args)) return usage(e, *bad);

  if (!dirFlag.empty()) {
    e.dir = dirFlag;
  } else {
    auto d = config::Dir();
    if (!d) return fail(e, d.error());
    e.dir = *d;
  }
  // Listing instances or settings changes nothing.
  bool changes = c->changes;
  const auto& w = e.args.words;
  if (name == "instances") changes = !w.empty() && w[0] != "list";
  if (name == "settings") changes = !w.empty() && w[0] == "set";
  if (changes && RunLock::Holder(e.dir)) return fail(e, appsvc::kErrRunningText);
  int rc = c->run(e);
  if (e.svc) e.svc->Close();
  return rc;
}

}  // namespace kms::cli
