// `kamvio-sync sso`, `sso login` and `sso logout` as a user runs them: the
// real program against the stand-in server's provider, with the real
// keychain (this suite runs inside a private D-Bus session with its own
// gnome-keyring daemon).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "secret/store.h"
#include "sso/support.h"

// Handed to the spawned program, so the variables SetUp clears are gone there too, while those of
// the private D-Bus session still reach it.
extern char** environ;

namespace kms::sso {
namespace {

using namespace testing;

// A running kamvio-sync with pipes on its standard streams.
class Program {
 public:
  // Starts the program with its output on two pipes and its input on /dev/null, so a read from
  // standard input ends at once instead of waiting for a terminal. The file actions run in the
  // child in the order they were added.
  explicit Program(const std::vector<std::string>& args) {
    int out[2], err[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, err[0]);
    std::vector<std::string> full = {KMS_CLI_BIN};
    full.insert(full.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into the strings of full, which must not change or go away before
    // posix_spawn has returned. The list has to end with a null pointer.
    for (auto& a : full) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, KMS_CLI_BIN, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The parent gives up its write ends; while it held them, the reads in Line and Wait would
    // never see the end of the streams.
    close(out[1]);
    close(err[1]);
    out_ = fdopen(out[0], "r");
    err_ = fdopen(err[0], "r");
  }
  // Kills a program that a test left running, for example after a failed assertion. Wait sets pid_
  // to -1, so one that has already been waited for is not signalled again.
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    fclose(out_);
    fclose(err_);
  }

  // The next line of standard output ("" at its end).
  std::string Line() {
    std::string line;
    for (int c; (c = fgetc(out_)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
    // Kept here as well, so that out() after Wait also holds the lines already taken.
    stdout_ += line + "\n";
    return line;
  }
  // Only for use before Wait: afterwards pid_ is -1, which kill takes as every process the caller
  // may signal.
  void Signal(int sig) { kill(pid_, sig); }
  // Waits for the end; the exit code, with the rest of both streams read.
  int Wait() {
    // Output is read before waitpid, because a child blocked on a full pipe would not exit.
    for (int c; (c = fgetc(out_)) != EOF;) stdout_.push_back(static_cast<char>(c));
    for (int c; (c = fgetc(err_)) != EOF;) stderr_.push_back(static_cast<char>(c));
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // A death by signal is reported the way a shell does it: SIGKILL, number 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string& out() const { return stdout_; }
  const std::string& err() const { return stderr_; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  FILE* err_ = nullptr;
  std::string stdout_, stderr_;
};

class CliSSOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("KMS_KEYRING")) GTEST_SKIP() << "needs the keychain session of with_keyring.sh";
    // With this variable set the keychain would answer every key with its value, and the program
    // would find a token without any sign-in.
    unsetenv("KAMVIO_TOKEN");
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    devserver::Options o;
    o.read_timeout = std::chrono::seconds(2);
    srv_ = std::make_unique<devserver::Server>(o);
    ASSERT_TRUE(srv_->Start());
    url_ = srv_->BaseURL();
    writeConfig(dir_.path(), url_, srv_->SSOIssuer());
  }
  // The keyring outlives the test, unlike dir_ and srv_, so the token is removed here even when a
  // test stops before its own logout.
  void TearDown() override {
    if (keychain_) (void)keychain_->Delete("sso|" + url_);
  }

  // Runs the program to its end in the test's data directory. The text is all of standard output
  // followed by all of standard error, whatever order they were written in.
  std::pair<int, std::string> run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--dir", dir_.path()});
    Program p(args);
    int code = p.Wait();
    return {code, p.out() + p.err()};
  }
  // Starts `sso login` and reads the address it prints.
  std::pair<std::unique_ptr<Program>, std::string> login() {
    auto p = std::make_unique<Program>(std::vector<std::string>{"--dir", dir_.path(), "sso", "login"});
    EXPECT_EQ(p->Line(), "Otevři v prohlížeči tuto adresu a přihlas se:");
    std::string url = p->Line();
    return {std::move(p), url};
  }

  kms::testing::TempDir dir_;
  std::unique_ptr<devserver::Server> srv_;
  std::string url_;
  std::shared_ptr<secret::Store> keychain_ = secret::NewKeychain();
};

TEST_F(CliSSOTest, LoginShowAndLogout) {
  auto [code, text] = run({"sso"});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(text, "SSO: " + srv_->SSOIssuer() + "\nnepřihlášen\n");

  auto [p, addr] = login();
  EXPECT_TRUE(addr.starts_with(srv_->SSOIssuer() + "/auth?")) << addr;
  // Has to come before Wait, which would otherwise block on a program that is itself waiting for
  // this visit.
  auto page = browse(addr);
  EXPECT_NE(page.second.find("Přihlášeno"), std::string::npos);
  EXPECT_EQ(p->Wait(), 0) << p->err();
  EXPECT_NE(p->out().find("přihlášen přes SSO: Jana Nováková (jana@example.invalid)\n"), std::string::npos);
  EXPECT_NE(p->err().find("Ctrl+C"), std::string::npos);

  // The refresh token went to the keychain, and nowhere into the data directory.
  auto stored = keychain_->Get("sso|" + url_);
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_TRUE(stored->starts_with("rt-"));
  EXPECT_FALSE(anyFileContains(dir_.path(), *stored));
  EXPECT_EQ(p->out().find(*stored), std::string::npos);

  // Each run is a new process, so the user shown here comes from what the login saved.
  std::tie(code, text) = run({"sso"});
  EXPECT_EQ(text, "SSO: " + srv_->SSOIssuer() + "\npřihlášen: Jana Nováková (jana@example.invalid)\n");
  std::tie(code, text) = run({"sso", "--json"});
  EXPECT_EQ(text, DumpIndented(Json{{"available", true},
                                    {"issuer", srv_->SSOIssuer()},
                                    {"signed_in", true},
                                    {"user", "Jana Nováková (jana@example.invalid)"}}) +
                      "\n");

  std::tie(code, text) = run({"sso", "logout"});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(text, "odhlášeno ze SSO\n");
  EXPECT_TRUE(keychain_->Get("sso|" + url_).error().Is(secret::ErrNotFound));
  std::tie(code, text) = run({"sso"});
  EXPECT_EQ(text, "SSO: " + srv_->SSOIssuer() + "\nnepřihlášen\n");
}

TEST_F(CliSSOTest, CtrlCCancelsTheWait) {
  auto [p, addr] = login();
  p->Signal(SIGINT);
  // Exit code 1 shows that the program handled the interrupt itself; death by SIGINT, number 2,
  // would give 130.
  EXPECT_EQ(p->Wait(), 1);
  EXPECT_NE(p->err().find("kamvio-sync: přihlášení přes SSO bylo zrušeno\n"), std::string::npos) << p->err();
  EXPECT_FALSE(portOpen(callbackPort(addr)));
  // The wait ended before any code was exchanged for a token.
  EXPECT_EQ(srv_->Requests("POST", "/sso/token"), 0);
}

TEST_F(CliSSOTest, FailuresAndUsage) {
  devserver::SSOScript script;
  script.client_id = "not-ours";
  srv_->SetSSO(script);
  auto [code, text] = run({"sso", "login"});
  EXPECT_EQ(code, 1);
  // The text is compared whole, so the login must fail before it prints an address to open.
  EXPECT_EQ(text, "kamvio-sync: " + clientMissingText() + "\n");

  std::tie(code, text) = run({"sso", "later"});
  // Misuse of the command line gives 2, as opposed to 1 for a sign-in that failed; a surplus
  // argument counts as misuse too.
  EXPECT_EQ(code, 2);
  EXPECT_NE(text.find("sso: neznámý příkaz later"), std::string::npos);
  std::tie(code, text) = run({"sso", "login", "now"});
  EXPECT_EQ(code, 2);
}

}  // namespace
}  // namespace kms::sso
