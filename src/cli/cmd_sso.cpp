// The single sign-on commands: `sso` shows the state of the active
// instance, `sso login` signs in in the system browser (the address is
// printed, and opened when there is a display), `sso logout` forgets the
// sign-in. Ctrl+C (or SIGTERM) cancels a sign-in that waits for the browser.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "cli/cli.h"
#include "cli/command.h"

namespace kms::cli {

namespace {

// The write end of the pipe that carries interrupts to the watcher thread;
// the handler only writes one byte (async-signal-safe).
int interruptFd = -1;
extern "C" void onSSOInterrupt(int) {
  if (interruptFd >= 0) {
    const char b = 'i';
    (void)!::write(interruptFd, &b, 1);
  }
}

// Cancels the sign-in on Ctrl+C or SIGTERM while it lives; a second signal
// ends the process as usual.
class InterruptWatch {
 public:
  explicit InterruptWatch(CancelFunc cancel) {
    if (::pipe2(fds_, O_CLOEXEC) != 0) return;
    interruptFd = fds_[1];
    struct sigaction sa = {};
    sa.sa_handler = onSSOInterrupt;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &oldInt_);
    sigaction(SIGTERM, &sa, &oldTerm_);
    watcher_ = std::jthread([fd = fds_[0], cancel = std::move(cancel)] {
      char b = 0;
      while (::read(fd, &b, 1) < 0 && errno == EINTR) {
      }
      if (b == 'i') cancel();
    });
  }
  ~InterruptWatch() {
    if (!watcher_.joinable()) return;
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
    interruptFd = -1;
    const char q = 'q';
    (void)!::write(fds_[1], &q, 1);
    watcher_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

 private:
  int fds_[2] = {-1, -1};
  struct sigaction oldInt_ = {}, oldTerm_ = {};
  std::jthread watcher_;
};

bool haveDisplay() {
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* d = std::getenv(v); d && *d) return true;
  return false;
}

// Hands the address to the desktop's handler (xdg-open) without a shell and
// without waiting for it: xdg-open may stay until the browser ends, so it
// runs as a grandchild that the system reaps.
bool openInBrowser(const std::string& url) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::setsid();
    if (::fork() == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
      }
      const char* argv[] = {"xdg-open", url.c_str(), nullptr};
      ::execvp(argv[0], const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void printState(Env& e, const appsvc::SSOState& s) {
  if (e.args.has("--json")) return printJson(e, appsvc::ToJson(s));
  if (!s.Available) {
    fmt::print(e.out, "SSO: aktivní instance ho nemá\n");
    return;
  }
  fmt::print(e.out, "SSO: {}\n", s.Issuer);
  if (s.SignedIn)
    fmt::print(e.out, "přihlášen: {}\n", s.User.empty() ? "ano" : s.User);
  else
    fmt::print(e.out, "nepřihlášen{}\n", s.User.empty() ? "" : " (naposledy " + s.User + ")");
}

int cmdLogin(Env& e, appsvc::Service& s) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  CancelGuard guard(cancel);
  InterruptWatch watch(cancel);

  auto url = s.SSOBegin(ctx);
  if (!url) return fail(e, url.error());
  fmt::print(e.out, "Otevři v prohlížeči tuto adresu a přihlas se:\n{}\n", *url);
  std::fflush(e.out);
  if (haveDisplay() && !openInBrowser(*url)) fmt::print(e.err, "prohlížeč se nepodařilo spustit, otevři adresu sám\n");
  fmt::print(e.err, "čekám na přihlášení v prohlížeči (Ctrl+C zruší)…\n");
  std::fflush(e.err);

  auto st = s.SSOFinish(ctx);
  if (!st) return fail(e, st.error());
  fmt::print(e.out, "přihlášen přes SSO: {}\n", st->User);
  return kExitOK;
}

int cmdSSO(Env& e) {
  auto svc = service(e);
  if (!svc) return fail(e, svc.error());
  appsvc::Service& s = **svc;
  const std::string sub = e.args.words.empty() ? "" : e.args.words[0];
  if (sub.empty()) {
    printState(e, s.SSO());
    return kExitOK;
  }
  if (sub == "login") return cmdLogin(e, s);
  if (sub == "logout") {
    if (auto st = s.SSOLogout(); !st) return fail(e, st.error());
    fmt::print(e.out, "odhlášeno ze SSO\n");
    return kExitOK;
  }
  return usage(e, fmt::format("sso: neznámý příkaz {}, čekám login nebo logout", sub));
}

}  // namespace

std::vector<Command> SSOCommands() {
  return {
      {.name = "sso",
       .usage = "sso [login|logout] [--json]",
       .help = "Jednotné přihlášení (SSO) aktivní instance. Bez dalšího slova vypíše stav, --json jako JSON.\n"
               "login vypíše adresu přihlášení, na ploše ji otevře v prohlížeči a počká na návrat z prohlížeče\n"
               "(nejvýš 5 minut, Ctrl+C přihlášení zruší). logout zapomene přihlášení této instance.",
       .minArgs = 0,
       .maxArgs = 1,
       .flags = {"--json"},
       .changesWhen = [](const Args& a) { return !a.words.empty(); },
       .run = cmdSSO},
  };
}

}  // namespace kms::cli
