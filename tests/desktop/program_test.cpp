// The real programs on one data directory, the window program in browser
// mode (no display needed) and kamvio-sync, against the stand-in server:
// closing with an upload that is stuck ends the process within the close
// time-out, and while one program uploads the other refuses to start a
// second run on the same queue and says which program holds it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "../appsvc/support.h"
#include "appsvc/service.h"
#include "base/json.h"
#include "secret/store.h"

namespace kms::desktop {
namespace {

using kms::testing::eventually;
using kms::testing::TempDir;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Whether a thread of process `pid` is inside read() on its descriptor of
// `path` (x86-64 and arm64 number read 0 and 63). Opening a pipe's write end
// only shows that a reader has opened it; the reader may still be on its way
// to the read, and a stop request meanwhile ends it at once.
bool blockedReading(pid_t pid, const std::string& path) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
    std::ifstream f(task.path() / "syscall");
    long nr = -1;
    std::string fdHex;
    if (!(f >> nr >> fdHex)) continue;
#if defined(__aarch64__)
    if (nr != 63) continue;
#else
    if (nr != 0) continue;
#endif
    const long fd = std::strtol(fdHex.c_str(), nullptr, 16);
    std::error_code linkErr;
    if (fs::read_symlink(proc / "fd" / std::to_string(fd), linkErr) == fs::path(path)) return true;
  }
  return false;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A program started with the test's data directory and the access code in
// KAMVIO_TOKEN; its output goes to files.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& home, const std::string& out, const std::string& err)
      : out_(out), err_(err) {
    // Everything is made before fork: only async-signal-safe calls may follow
    // it in a process with threads.
    std::vector<std::string> env = {"KAMVIO_UPLOADER_HOME=" + home + "/data",
                                    std::string("KAMVIO_TOKEN=") + kms::testing::kToken, "XDG_DATA_HOME=" + home,
                                    "XDG_CACHE_HOME=" + home, "XDG_CONFIG_HOME=" + home};
    for (char** e = environ; *e; e++) {
      std::string_view v(*e);
      if (!v.starts_with("KAMVIO_") && !v.starts_with("XDG_") && !v.starts_with("DISPLAY=")) env.emplace_back(v);
    }
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvs = args;
    std::vector<char*> argv;
    for (auto& a : argvs) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int n = ::open("/dev/null", O_RDONLY);
      ::dup2(n, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }

  // The exit status once the process has ended within `limit`, else nullopt.
  std::optional<int> waitFor(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = st;
        break;
      }
      if (std::chrono::steady_clock::now() >= end) break;
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::string out_, err_;
  std::optional<int> status_;
};

// The window program in browser mode, with the bridge's address read from
// its output.
struct BrowserApp {
  std::unique_ptr<Child> child;
  int port = 0;
  std::string token;

  httplib::Result call(const std::string& method, const std::string& args = "[]") {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(10, 0);
    return c.Post(("/call/" + method).c_str(), {{"X-Kms-Token", token}}, args, "application/json");
  }
};

class Programs : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = kms::testing::startServer();
    fs::create_directories(home_ / "data");
  }

  // The stand-in server as the active instance and one photo in the queue;
  // returns the photo's path.
  std::string prepare() {
    appsvc::Options o;
    o.Dir = home_ / "data";
    o.Secrets = std::make_shared<secret::MemoryStore>();
    auto s = appsvc::Service::New(o);
    EXPECT_TRUE(s) << s.error().Text();
    if (!s) return "";
    EXPECT_TRUE((*s)->AddInstance("test", srv_->BaseURL()));
    const std::string photo = tmp_ / "photos/IMG_0001.jpg";
    kms::testing::writeFile(photo, 400000, 1);
    auto r = (*s)->AddPaths({photo});
    EXPECT_TRUE(r && r->added == 1);
    return photo;
  }

  BrowserApp startBrowserApp() {
    BrowserApp app;
    const std::string tag = "app" + std::to_string(spawned_++);
    app.child = std::make_unique<Child>(std::vector<std::string>{KMS_APP, "--browser"}, home_.path(),
                                        tmp_ / (tag + ".out"), tmp_ / (tag + ".err"));
    const std::string prefix = "Otevři v prohlížeči: http://127.0.0.1:";
    std::string line;
    EXPECT_TRUE(eventually([&] {
      line = app.child->out();
      return line.find('\n') != std::string::npos;
    })) << app.child->err();
    auto at = line.find(prefix);
    EXPECT_NE(at, std::string::npos) << line;
    if (at == std::string::npos) return app;
    std::string rest = line.substr(at + prefix.size());
    app.port = std::stoi(rest);
    auto tok = rest.find("#token=");
    if (tok != std::string::npos) app.token = rest.substr(tok + 7, rest.find('\n') - tok - 7);
    return app;
  }

  // Runs kamvio-sync to its end.
  struct Ran {
    int code = -1;
    std::string out, err;
  };
  Ran cli(const std::vector<std::string>& args) {
    const std::string tag = "cli" + std::to_string(spawned_++);
    std::vector<std::string> argv{KMS_CLI_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c(argv, home_.path(), tmp_ / (tag + ".out"), tmp_ / (tag + ".err"));
    auto st = c.waitFor(60s);
    Ran r;
    r.code = st && WIFEXITED(*st) ? WEXITSTATUS(*st) : -1;
    r.out = c.out();
    r.err = c.err();
    return r;
  }

  TempDir home_, tmp_;
  std::unique_ptr<devserver::Server> srv_;
  int spawned_ = 0;
};

// The photo is swapped for a named pipe once queued: the engine's read of it
// then never returns and does not heed the pause, like a read from a hung
// network share. The stall faults of the stand-in server cannot stand in for
// this: a paused run cuts a stalled request at once.
TEST_F(Programs, ClosingWithAStuckUploadEndsWithinTheCloseTimeout) {
  const std::string photo = prepare();
  ASSERT_FALSE(photo.empty());
  ASSERT_EQ(::unlink(photo.c_str()), 0);
  ASSERT_EQ(::mkfifo(photo.c_str(), 0600), 0);

  BrowserApp app = startBrowserApp();
  ASSERT_GT(app.port, 0);
  auto started = app.call("Start");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;

  // Opening the write end succeeds once the program reads the pipe; holding
  // it open without writing keeps that read waiting.
  int writer = -1;
  ASSERT_TRUE(eventually([&] {
    writer = ::open(photo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return writer >= 0;
  })) << "the program never read the file";
  ASSERT_TRUE(eventually([&] { return blockedReading(app.child->pid(), photo); }))
      << "the program opened the file but does not wait in reading it";

  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(app.child->pid(), SIGTERM), 0);
  auto status = app.child->waitFor(15s);
  const auto took = std::chrono::steady_clock::now() - t0;
  ::close(writer);
  ASSERT_TRUE(status) << "the program did not end after its window closed";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n" << app.child->err();
  // The close time-out is 5 s; a little more for the shut-down around it.
  EXPECT_LT(took, 8s);
  EXPECT_GE(took, 4s) << "the run stopped at once: the test no longer covers a stuck run";
}

TEST_F(Programs, TheWindowAndTheCommandLineShareTheRunLock) {
  ASSERT_FALSE(prepare().empty());
  // Every upload request waits at the server, so the window's run goes on.
  devserver::Fault f;
  f.method = "PATCH";
  f.path_prefix = "/files/";
  f.kind = devserver::FaultKind::Delay;
  f.duration = 30s;
  f.times = 0;
  srv_->AddFault(f);

  BrowserApp app = startBrowserApp();
  ASSERT_GT(app.port, 0);
  auto started = app.call("Start");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  const std::string holder = "kamvio-media-sync (proces " + std::to_string(app.child->pid()) + ")";

  Ran r = cli({"start"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("z této datové složky už nahrává jiný program: " + holder));
  r = cli({"add", tmp_ / "photos"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("fronta běží — nejdřív ji pozastav"));
  EXPECT_THAT(r.err, HasSubstr(holder));
  // `pause` signals only a `start` of its own kind: a signal would close the window.
  r = cli({"pause"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr(holder));
  EXPECT_FALSE(app.child->waitFor(0ms)) << "the window was ended";

  // Paused in the window, the directory is free for the command line.
  auto paused = app.call("Pause");
  ASSERT_TRUE(paused);
  ASSERT_TRUE(eventually([&] {
    auto v = app.call("View");
    return v && v->status == 200 && !Json::parse(v->body)["result"]["totals"]["running"].get<bool>();
  }));
  srv_->ClearFaults();
  r = cli({"start"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(srv_->StoredFiles().size(), 1u);

  ::kill(app.child->pid(), SIGTERM);
  auto st = app.child->waitFor(15s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
}

}  // namespace
}  // namespace kms::desktop
