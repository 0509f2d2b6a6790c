// kamvio-sync and the computer's power and network: the `power` settings,
// and a `start` on a metered network that waits, says why (also to a
// `status` of another process) and uploads once the network is no longer
// metered. The run needs with_dbusmock.sh; the settings do not.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "mocks.h"
#include "support.h"
#include "support/program.h"

namespace kms {
namespace {

using kms::testing::eventually;
using kms::testing::fileText;
using kms::testing::Ran;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

class PowerCLI : public kms::testing::ProgramTest {
 protected:
  PowerCLI() : ProgramTest({.bin = KMS_CLI_BIN, .token = kms::testing::kToken}) {}
  void SetUp() override { srv_ = kms::testing::startServer(); }

  // `n` photos (IMG_<number>.jpg on, of the patterns `seed` on) queued for the
  // stand-in server, uploads over a metered network turned off, and a `start`
  // that has said it waits for the network: its pid in `start`.
  void startOnMeteredNetwork(int n, int number, int seed, pid_t& start) {
    Ran r = run({"instances", "add", "test", srv_->BaseURL()});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string folder = tmp_ / "photos";
    for (int i = 0; i < n; i++)
      kms::testing::writeFile(folder + "/IMG_" + std::to_string(number + i) + ".jpg", 200000, seed + i);
    ASSERT_EQ(run({"add", folder}).code, 0);
    ASSERT_EQ(run({"power", "--metered", "off"}).code, 0);

    start = spawn({"start"}, "start");
    ASSERT_TRUE(eventually([&] { return fileText(tmp_ / "start.err").find("pozastaveno: připojení je měřené") !=
                                        std::string::npos; }))
        << fileText(tmp_ / "start.err");
  }

  std::unique_ptr<devserver::Server> srv_;
};

TEST_F(PowerCLI, SettingsAreShownCheckedAndStored) {
  Ran r = run({"power", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = ParseJson(r.out);
  ASSERT_TRUE(j) << r.out;
  EXPECT_EQ((*j)["keep_awake"], true);
  EXPECT_EQ((*j)["keep_awake_battery"], 10);
  EXPECT_EQ((*j)["metered_uploads"], true) << "the command line transfers over a metered network by default";

  r = run({"power", "--metered", "off", "--battery", "25", "--keep-awake", "off"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("nahrávat i přes měřené připojení: ne"));
  auto cfg = ParseJson(fileText(home_ / "config.json"));
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)["metered_uploads"], false);
  EXPECT_EQ((*cfg)["keep_awake_battery"], 25);
  EXPECT_EQ((*cfg)["no_keep_awake"], true);

  struct bad {
    std::vector<std::string> args;
    int code;
    std::string text;
  };
  for (const bad& b : std::vector<bad>{
           {{"power", "--battery", "101"}, 1, "práh baterie musí být 0 až 100 %"},
           {{"power", "--battery", "deset"}, 2, "--battery čeká počet procent"},
           {{"power", "--metered", "snad"}, 2, "--metered čeká on nebo off"},
       }) {
    r = run(b.args);
    EXPECT_EQ(r.code, b.code) << b.args[2];
    EXPECT_THAT(r.err, HasSubstr(b.text));
  }
  r = run({"power", "--json"});
  EXPECT_EQ(ParseJson(r.out)->at("keep_awake_battery"), 25) << "a refused change stores nothing";
}

TEST_F(PowerCLI, StartWaitsForANetworkThatIsNotMetered) {
  if (!kms::testing::haveMocks()) GTEST_SKIP() << "needs with_dbusmock.sh";
  kms::testing::mocks m;
  m.setMetered(1);
  pid_t start = -1;
  ASSERT_NO_FATAL_FAILURE(startOnMeteredNetwork(2, 3000, 0, start));
  Ran r = run({"status"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("pozastaveno: připojení je měřené")) << "another process shows why nothing moves";
  r = run({"status", "--json"});
  EXPECT_EQ(ParseJson(r.out)->value("pause_reason", ""), "pozastaveno: připojení je měřené");
  EXPECT_TRUE(srv_->Uploads().empty()) << "nothing went over the metered network";

  m.setMetered(2);
  Ran s = finish(start, "start");
  EXPECT_EQ(s.code, 0) << s.err;
  EXPECT_EQ(srv_->StoredFiles().size(), 2u);
  r = run({"status", "--json"});
  EXPECT_FALSE(ParseJson(r.out)->contains("pause_reason"));
}

// A start waiting on a metered network holds no run; `pause` from another
// terminal still reaches it, and the network coming back uploads nothing.
TEST_F(PowerCLI, PauseFromAnotherTerminalReachesAStartWaitingOnAMeteredNetwork) {
  if (!kms::testing::haveMocks()) GTEST_SKIP() << "needs with_dbusmock.sh";
  kms::testing::mocks m;
  m.setMetered(1);
  pid_t start = -1;
  ASSERT_NO_FATAL_FAILURE(startOnMeteredNetwork(1, 3100, 1, start));
  Ran r = run({"pause"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("pozastavuji běh"));
  if (r.out.find("pozastavuji běh") == std::string::npos) ::kill(start, SIGINT);  // fail, do not hang
  Ran s = finish(start, "start");
  EXPECT_EQ(s.code, 1) << s.err;
  EXPECT_THAT(s.err, HasSubstr("nahrávání pozastaveno"));
  m.setMetered(2);
  EXPECT_TRUE(srv_->Uploads().empty());
  r = run({"status", "--json"});
  EXPECT_FALSE(ParseJson(r.out)->contains("pause_reason"));
}

}  // namespace
}  // namespace kms
