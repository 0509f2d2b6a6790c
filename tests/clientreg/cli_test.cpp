// kamvio-sync registry against the stand-in server: the command registers,
// pings and shows the state; a second process keeps the installation and
// its device but opens a new session.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../appsvc/support.h"
#include "base/json.h"
#include "cli/cli.h"

namespace kms::cli {
namespace {

using kms::testing::TempDir;
using ::testing::HasSubstr;

// What one run of the command left behind; the code starts at -1 so that a run that never happened
// cannot pass for a success.
struct Ran {
  int code = -1;
  std::string out, err;
};

// Goes back to the start first, because the command left the position at the end of what it wrote.
// It also closes the file, so the caller must not use `f` again.
std::string readAll(std::FILE* f) {
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

// Calls the command's entry point inside the test process, each call standing for a new process.
// What carries over between calls is the data folder in `home_` and the state of `srv_`.
class RegistryCLI : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = kms::testing::startServer();
    // The access code for every credential read: the keychain is not touched.
    ::setenv("KAMVIO_TOKEN", kms::testing::kToken, 1);
    ASSERT_EQ(run({"instances", "add", "test", srv_->BaseURL()}).code, 0);
  }
  void TearDown() override { ::unsetenv("KAMVIO_TOKEN"); }

  Ran run(std::vector<std::string> args) {
    // Put before the command name, so all runs in one test share the same data folder.
    args.insert(args.begin(), {"--dir", home_.path()});
    // Empty input: a command that tried to read an answer would get end of file and not wait.
    std::FILE* in = std::tmpfile();
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    Ran r;
    r.code = kms::cli::Run(args, in, out, err);
    std::fclose(in);
    r.out = readAll(out);
    r.err = readAll(err);
    return r;
  }

  TempDir home_;
  std::unique_ptr<devserver::Server> srv_;
};

TEST_F(RegistryCLI, RegistersPingsAndShows) {
  Ran r = run({"registry", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = ParseJson(r.out);
  ASSERT_TRUE(j) << r.out;
  EXPECT_EQ((*j)["state"], "registered");
  EXPECT_EQ((*j)["server"], srv_->BaseURL());
  // One command makes both calls, a registration and then one ping.
  EXPECT_EQ((*j)["pings"], 1);
  ASSERT_EQ(srv_->RegistryReports().size(), 1u);
  EXPECT_EQ((*j)["session_uuid"], srv_->RegistryReports()[0].session_uuid);
  EXPECT_EQ((*j)["report"]["app"]["key"], "kamvio-uploader");
  EXPECT_EQ((*j)["ping"]["metrics"]["queue"]["files"], 0);
  ASSERT_EQ(srv_->RegistryPings().size(), 1u);

  // The next process: the same installation and device, a new session.
  r = run({"registry"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Stav:"));
  EXPECT_THAT(r.out, HasSubstr("ohlášeno"));
  EXPECT_THAT(r.out, HasSubstr((*j)["install_id"].get<std::string>()));
  EXPECT_THAT(r.out, HasSubstr((*j)["device_uuid"].get<std::string>()));
  ASSERT_EQ(srv_->RegistryReports().size(), 2u);
  EXPECT_THAT(r.out, HasSubstr(srv_->RegistryReports()[1].session_uuid));
  EXPECT_NE(srv_->RegistryReports()[1].session_uuid, srv_->RegistryReports()[0].session_uuid);
  // The second registration sends the device UUID that the first one received, so it must have
  // been saved in the data folder between the runs.
  EXPECT_EQ(srv_->RegistryReports()[1].body["device"]["device_uuid"], (*j)["device_uuid"]);
}

TEST_F(RegistryCLI, ServerWithoutRegistryAndFailures) {
  srv_->SetRegistry({.unsupported = true, .ping_every = 0});
  Ran r = run({"registry"});
  // A server that keeps no registry is a normal state, not a failure, so the exit code is 0.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("server zatím klienty neeviduje"));

  // Turns the registry back on, so the error below can come only from the fault.
  srv_->SetRegistry({});
  devserver::Fault f;
  f.path_prefix = "/api/v1/client-sessions";
  f.times = 0;
  f.status = 500;
  srv_->AddFault(f);
  r = run({"registry", "--json"});
  EXPECT_EQ(r.code, 1);
  // The JSON is printed even when the command fails, so a script can read the reason as well as
  // the exit code.
  auto j = ParseJson(r.out);
  ASSERT_TRUE(j) << r.out;
  EXPECT_EQ((*j)["state"], "error");
  EXPECT_EQ((*j)["last_error"], "registr klientů: HTTP 500");
}

TEST_F(RegistryCLI, HelpAndUsage) {
  Ran r = run({"registry", "--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, HasSubstr("registry [--json]"));
  r = run({"registry", "extra"});
  EXPECT_EQ(r.code, 2);
  // Neither the help nor the wrong argument may get as far as registering with the server.
  EXPECT_TRUE(srv_->RegistryReports().empty());
}

}  // namespace
}  // namespace kms::cli
