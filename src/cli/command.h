// Inside of kamvio-sync: the shape of one command and the helpers its work
// shares. The core (cli.cpp) parses the command line, prints help and runs
// the command; each group of commands lives in a cmd_<area>.cpp of its own
// with a function that returns its list, and the table in cli.cpp joins the
// lists. Adding a group: one cmd_<area>.cpp, its function declared below and
// one line in the table.
//
// A process runs one command on one thread; nothing here is shared between
// threads.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "appsvc/service.h"
#include "base/error.h"
#include "base/json.h"

namespace kms::cli {

// The parsed command line of one command: its words, its switches and the
// flags given with a value ("--status open" or "--status=open").
struct Args {
  std::vector<std::string> words;
  std::set<std::string> flags;
  std::map<std::string, std::string> values;  // flag -> value (the last one given)

  bool has(const std::string& f) const { return flags.contains(f) || values.contains(f); }
  std::optional<std::string> value(const std::string& f) const {
    auto it = values.find(f);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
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
  int minArgs = 0;
  int maxArgs = 0;                           // -1: any number
  std::vector<std::string> flags = {};       // accepted switches (no value)
  std::vector<std::string> valueFlags = {};  // accepted flags that take a value
  bool changes = false;                      // refused while a `start` runs on the same data directory
  // When set, decides `changes` from the parsed words (a listing changes
  // nothing, its `set` form does).
  std::function<bool(const Args&)> changesWhen = nullptr;
  Handler run;
};

// Prints "kamvio-sync: TEXT" on standard error; returns the failure code.
int fail(Env& e, const Error& err);
int fail(Env& e, std::string_view text);
// Prints "kamvio-sync: TEXT" on standard error; returns the usage code.
int usage(Env& e, const std::string& text);
// The service of the data directory, opened on first use.
Result<appsvc::Service*> service(Env& e);
// The same with client-registry reporting on, for the commands that keep
// the service running (start) or show the registry (cmd_registry.cpp).
Result<appsvc::Service*> reportingService(Env& e);
// The service of the transfer commands, watching the computer's power and
// network (reporting too when `report`); cmd_power.cpp.
Result<appsvc::Service*> transferService(Env& e, bool report);
void printJson(Env& e, const Json& j);
// Flushes the standard streams and ends the process at once with `rc`: for
// a service whose Close gave up on a stuck run, so none of the run's threads
// meets the static destructors.
[[noreturn]] void exitNow(Env& e, int rc);

// The groups of commands, in the order of the overview.
std::vector<Command> QueueCommands();      // cmd_queue.cpp
std::vector<Command> RunCommands();        // cmd_run.cpp
std::vector<Command> AccountCommands();    // cmd_account.cpp
std::vector<Command> SSOCommands();        // cmd_sso.cpp
std::vector<Command> SettingsCommands();   // cmd_settings.cpp
std::vector<Command> JournalCommands();    // cmd_journal.cpp
std::vector<Command> WorkspaceCommands();  // cmd_workspace.cpp
std::vector<Command> RegistryCommands();   // cmd_registry.cpp
std::vector<Command> DownloadCommands();   // cmd_download.cpp
std::vector<Command> PowerCommands();      // cmd_power.cpp
std::vector<Command> WatchCommands();      // cmd_watch.cpp

// With `want`, sends the desktop notification of a run that ended; nothing
// for a paused run or one that changed nothing (cmd_watch.cpp).
void NotifyRunEnd(Env& e, bool want, const appsvc::RunEnd& end);

}  // namespace kms::cli
