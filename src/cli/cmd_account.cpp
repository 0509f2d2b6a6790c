// The sign-in commands: login and logout.
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "base/strings.h"
#include "cli/cli.h"
#include "cli/command.h"

namespace kms::cli {

namespace {

// Reads one line from `in`; on a terminal without echo, after a prompt.
std::string readCode(Env& e) {
  // Prompt and echo handling apply only to a terminal; piped input is read silently.
  const int fd = ::fileno(e.in);
  const bool tty = ::isatty(fd) != 0;
  termios old = {};
  if (tty) {
    fmt::print(e.err, "Přístupový kód: ");
    // The prompt has no newline, so it is flushed explicitly. It goes to err, leaving out for
    // results.
    std::fflush(e.err);
    if (::tcgetattr(fd, &old) == 0) {
      termios quiet = old;
      // Only echo is turned off; line editing such as backspace keeps working.
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
  }
  std::string line;
  // c is an int so that EOF stays distinct from byte 0xFF. Input that ends at once gives an empty
  // code.
  for (int c; (c = std::fgetc(e.in)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
  if (tty) {
    ::tcsetattr(fd, TCSAFLUSH, &old);
    // The user's Enter was not echoed, so the line is ended here.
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
  // A variable that is set but empty counts as unset.
  if (const char* env = std::getenv("KAMVIO_TOKEN"); env && *env) {
    code = env;
  } else {
    code = readCode(e);
  }
  // The 30 seconds start after the code was read, so slow typing does not use them up.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  CancelGuard guard(cancel);
  // words[0] exists because minArgs is 1 and parse has checked it.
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

}  // namespace

// Both commands set changes, so Run refuses them while another program uploads from the same data
// directory.
std::vector<Command> AccountCommands() {
  return {
      {.name = "login",
       .usage = "login ADRESA",
       .help = "Přihlásí se k serveru přístupovým kódem. Kód se čte z proměnné KAMVIO_TOKEN, jinak ze standardního "
               "vstupu (na terminálu bez zobrazení), nikdy z příkazové řádky.",
       .minArgs = 1,
       .maxArgs = 1,
       .changes = true,
       .run = cmdLogin},
      {.name = "logout",
       .usage = "logout",
       .help = "Odhlásí se a smaže uložený kód i klíč dodavatele aktivní instance.",
       .changes = true,
       .run = cmdLogout},
  };
}

}  // namespace kms::cli
