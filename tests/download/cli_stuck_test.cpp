// kamvio-sync download in this process (a death test: the command ends the
// process) with a job that is stuck where no cancel reaches it: Ctrl+C
// then ends the command within the close time-out.
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "cli/cli.h"
#include "cli/command.h"
#include "net/curl_transport.h"
#include "secret/store.h"
#include "support.h"

namespace kms {
namespace {

using namespace std::chrono_literals;
using kms::testing::AssetServer;
using kms::testing::kDLToken;
using kms::testing::pattern;
using kms::testing::spit;
using kms::testing::TempDir;

// Passes every request on, except the content request of one asset: that
// one waits, deaf to its context, like a read from a disk or share that
// never answers. It gives up after `giveUp` so that a command that waits
// for it without a limit still ends (and fails the test) instead of hanging.
class stuckAssetTransport : public net::Transport {
 public:
  stuckAssetTransport(std::string path, Duration giveUp) : path_(std::move(path)), giveUp_(giveUp) {}
  Result<net::Response> RoundTrip(const net::Request& req) override {
    if (req.url.path != path_) return inner_->RoundTrip(req);
    entered.Fire();
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, giveUp_, [] { return false; });
    return Fail(Error("spojení přerušeno"));
  }
  Signal entered;

 private:
  std::shared_ptr<net::Transport> inner_ = net::NewCurlTransport();
  std::string path_;
  Duration giveUp_;
  std::mutex mu_;
  std::condition_variable cv_;
};

// Runs `download` on a project of one photo whose content request is stuck
// and presses Ctrl+C once the job is inside it; returns the command's code
// (only when the command returns instead of ending the process).
int stuckDownloadInterrupted() {
  AssetServer s;
  auto f = s.add({.name = "zaseklá.jpg", .content = pattern(1000, 3)});
  TempDir home, downloads;
  Json in = {{"id", "t"},
             {"name", "TEST"},
             {"url", s.srv->BaseURL()},
             {"tenant", "t1"},
             {"tenant_name", "Studio Jana"},
             {"project", kms::testing::kProjectID}};
  Json cfg = {{"server_url", s.srv->BaseURL()},
              {"active", "t"},
              {"instances", Json::array({in})},
              {"download_dir", downloads.path()}};
  spit(home.file("config.json"), DumpIndented(cfg));

  auto stuck = std::make_shared<stuckAssetTransport>("/api/v1/assets/" + f.ID, 30s);
  appsvc::Options o;
  o.Dir = home.path();
  auto secrets = std::make_shared<secret::MemoryStore>();
  (void)secrets->Set(s.srv->BaseURL(), kDLToken);
  o.Secrets = secrets;
  net::Client http;
  http.timeout = 60s;
  http.transport = stuck;
  o.HTTP = http;
  o.CloseWait = 300ms;
  auto svc = appsvc::Service::New(std::move(o));
  if (!svc) return 100;

  cli::Env e{.args = {}, .dir = home.path(), .in = stdin, .out = stdout, .err = stderr, .svc = std::move(*svc)};
  std::thread ctrlC([&] {
    if (stuck->entered.WaitFor(20s)) ::kill(::getpid(), SIGINT);
  });
  int rc = 101;
  for (const auto& c : cli::DownloadCommands())
    if (std::string_view(c.name) == "download") rc = c.run(e);
  ctrlC.join();
  return rc;
}

TEST(DownloadCLIStuck, CtrlCEndsTheProcessWhenTheJobDoesNotStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(stuckDownloadInterrupted()), ::testing::ExitedWithCode(cli::kExitFail),
              "stahování se nezastavilo včas — končím");
}

}  // namespace
}  // namespace kms
