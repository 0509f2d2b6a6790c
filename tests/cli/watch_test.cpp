// kamvio-sync watch end to end: the real program against the stand-in
// server, with its desktop notifications going to dunst on a private
// session bus (with_dunst.sh records the calls in $KMS_NOTIFY_LOG).
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../appsvc/support.h"
#include "support/program.h"

namespace kms::cli {
namespace {

using kms::testing::eventually;
using kms::testing::fileText;
using kms::testing::Ran;
using kms::testing::writeFile;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Runs the program as separate processes against a server living inside the test process, so a
// test can read stored files and add faults while the watcher runs.
class WatchCLI : public kms::testing::ProgramTest {
 protected:
  WatchCLI() : ProgramTest({.bin = KMS_CLI_BIN, .token = kms::testing::kToken}) {}
  void SetUp() override {
    srv_ = kms::testing::startServer();
    // Has to exist before `watch add`, which refuses a missing folder with exit code 1, as the
    // first test shows.
    std::filesystem::create_directories(watched_);
  }

  // Leaves one instance and one destination configured. It returns void because the ASSERT_ macros
  // need that; a failed one ends this helper only.
  void prepare() {
    Ran r = run({"instances", "add", "test", srv_->BaseURL()});
    ASSERT_EQ(r.code, 0) << r.err;
    r = run({"dest", "set", "p1", "--label", "Svatba"});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  // Reads the whole log again on each call, so it can be polled; an unset variable gives an empty
  // string.
  static std::string notifications() {
    const char* log = std::getenv("KMS_NOTIFY_LOG");
    return log ? fileText(log) : "";
  }

  std::string watched_ = tmp_ / "karta";
  std::unique_ptr<devserver::Server> srv_;
};

TEST_F(WatchCLI, AddListAndRemove) {
  prepare();
  Ran r = run({"watch", "list"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("žádná sledovaná složka"));
  r = run({"watch", "add", watched_, "--auto-start"});
  EXPECT_EQ(r.code, 0) << r.err;
  r = run({"watch", "list"});
  EXPECT_THAT(r.out, HasSubstr(watched_ + "  → Svatba · nahrává sama"));
  r = run({"watch", "add", tmp_ / "neni"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("neexistuje"));
  r = run({"watch", "bogus"});
  EXPECT_EQ(r.code, 2);
  r = run({"watch", "--settle", "nic"});
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, HasSubstr("--settle"));
  r = run({"watch", "remove", watched_});
  EXPECT_EQ(r.code, 0) << r.err;
  // `remove` prints the remaining list itself, so no second `list` is run.
  EXPECT_THAT(r.out, HasSubstr("žádná sledovaná složka"));
  r = run({"watch"});
  EXPECT_EQ(r.code, 1) << "nothing to watch";
}

TEST_F(WatchCLI, ForegroundWatchUploadsNewFilesNotifiesAndStopsOnCtrlC) {
  if (!std::getenv("KMS_NOTIFY_LOG")) GTEST_SKIP() << "needs with_dunst.sh";
  prepare();
  ASSERT_EQ(run({"watch", "add", watched_}).code, 0);
  writeFile(watched_ + "/IMG_0001.jpg", 120000, 1);  // there before the start
  pid_t w = spawn({"watch", "--settle", "0.2", "--notify"}, "watch");
  ASSERT_TRUE(eventually([&] { return srv_->StoredFiles().size() == 1; }, 30s)) << fileText(tmp_ / "watch.err");
  ASSERT_TRUE(eventually([&] { return notifications().find("Nahráno: 1 ·") != std::string::npos; }, 20s))
      << notifications();
  EXPECT_THAT(notifications(), HasSubstr("Nahrávání dokončeno"));

  // A file that fails to upload ends its run with a notification of failures.
  devserver::Fault f;
  f.method = "PATCH";
  f.path_prefix = "/files/";
  f.status = 400;
  f.body = "odmítnuto";
  f.times = 0;
  srv_->AddFault(f);
  // Written only after the fault is in place and the first upload is done, so this file alone
  // meets the 400. Its subfolder was not there when the watch began.
  writeFile(watched_ + "/den2/IMG_0002.jpg", 90000, 2);
  ASSERT_TRUE(eventually([&] { return notifications().find("chyb: 1") != std::string::npos; }, 30s))
      << notifications() << fileText(tmp_ / "watch.err");
  EXPECT_THAT(notifications(), HasSubstr("Nahrávání skončilo s chybami"));

  ::kill(w, SIGINT);
  // Exit code 0 means that the program caught SIGINT and ended by itself; the default action would
  // have killed it.
  Ran r = finish(w, "watch");
  EXPECT_EQ(r.code, 0) << r.err;
  // The count is 1, not 2, because the files were found in separate passes.
  EXPECT_THAT(r.err, HasSubstr("přidáno 1 nových souborů"));
  EXPECT_THAT(r.err, HasSubstr("končím"));
}

}  // namespace
}  // namespace kms::cli
