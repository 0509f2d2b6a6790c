// kamvio-sync end to end: the real program against the stand-in server on a
// temporary data directory, with the access code from KAMVIO_TOKEN.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../appsvc/support.h"
#include "base/json.h"
#include "support/program.h"

namespace kms::cli {
namespace {

using kms::testing::eventually;
using kms::testing::Ran;
using kms::testing::writeFile;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Gives each test its own server and runs the built program as separate processes. Instances,
// queue and settings carry over from one run call to the next only through the data directory, so
// the order of commands within a test matters.
class CLI : public kms::testing::ProgramTest {
 protected:
  CLI() : ProgramTest({.bin = KMS_CLI_BIN, .token = kms::testing::kToken}) {}
  void SetUp() override { srv_ = kms::testing::startServer(); }

  // The stand-in server as the active instance, and `n` photos in a folder.
  std::string prepare(int n, size_t size) {
    Ran r = run({"instances", "add", "test", srv_->BaseURL()});
    // Failures are recorded with EXPECT because the ASSERT macros need a function that returns
    // void, and this one returns the folder.
    EXPECT_EQ(r.code, 0) << r.err;
    const std::string folder = tmp_ / "photos";
    // Numbering starts at 2000, so prepare(1, ...) creates IMG_2000.jpg, a name the stuck-start
    // test relies on.
    for (int i = 0; i < n; i++) writeFile(folder + "/IMG_" + std::to_string(2000 + i) + ".jpg", size, 40 + i);
    r = run({"add", folder});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("přidáno " + std::to_string(n)));
    return folder;
  }

  std::unique_ptr<devserver::Server> srv_;
};

TEST_F(CLI, AddStartWaitAndStatus) {
  prepare(3, 150000);
  Ran r = run({"start", "--wait"});
  EXPECT_EQ(r.code, 0) << r.err;

  r = run({"status", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = ParseJson(r.out);
  ASSERT_TRUE(j) << r.out;
  ASSERT_EQ((*j)["items"].size(), 3u);
  for (const auto& it : (*j)["items"]) EXPECT_EQ(it["status"], "done") << it.dump();
  EXPECT_EQ((*j)["totals"]["done"], 3);
  EXPECT_EQ((*j)["totals"]["running"], false);
  // The server is asked as well, so "done" in the status output must match files that really
  // arrived.
  EXPECT_EQ(srv_->StoredFiles().size(), 3u);

  const std::string id = (*j)["items"][0]["id"];
  r = run({"detail", id});
  ASSERT_EQ(r.code, 0) << r.err;
  auto d = ParseJson(r.out);
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["id"], id);
  EXPECT_FALSE((*d)["sha256"].get<std::string>().empty());

  r = run({"clear"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("3"));
  r = run({"status", "--json"});
  EXPECT_TRUE(ParseJson(r.out)->at("items").empty());
  // The journal is read after clear on purpose: emptying the finished items must not remove the
  // record of their requests.
  r = run({"journal"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, HasSubstr("/api/v1/uploads"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr(kms::testing::kToken))) << "the journal hides the access code";
}

TEST_F(CLI, ExitCodes) {
  // Exit code 2 means the command line could not be understood, 1 that a well-formed command was
  // refused or failed, and 0 success. For example, parallel=x is not a number and gives 2, while
  // parallel=9 parses but is out of range and gives 1.
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* text;  // expected on standard error (or output for help)
  } cases[] = {
      {{}, 2, "použití"},
      {{"bogus"}, 2, "neznámý příkaz"},
      {{"--bogus", "status"}, 2, "neznámý přepínač"},
      {{"add"}, 2, "add CESTA"},
      {{"status", "--bogus"}, 2, "neznámý přepínač --bogus"},
      {{"detail"}, 2, "detail ID"},
      {{"detail", "a", "b"}, 2, "detail ID"},
      {{"settings", "set", "nic=1"}, 2, "neznámé nastavení"},
      {{"settings", "set", "parallel=x"}, 2, "celé číslo"},
      {{"instances", "rename"}, 2, "instances ["},
      {{"journal", "x"}, 2, "journal ["},
      {{"settings", "set", "parallel=9"}, 1, "počet souběžných souborů"},
      {{"settings", "set", "upload_schedule=8-18"}, 2, "OD-DO,DEN,NOC"},
      {{"settings", "set", "upload_limit_kbps=fast"}, 2, "celé číslo"},
      {{"settings", "set", "upload_schedule=08:00-08:00,1,2"}, 1, "denní omezení musí začínat jindy"},
      {{"detail", "0000000000000000"}, 1, "ve frontě není"},
      {{"start"}, 1, "nejdřív se přihlas k serveru Kamvio"},
      {{"instances", "select", "nope"}, 1, "instance \"nope\" neexistuje"},
      {{"add", "/nonexistent/kms-photos"}, 1, "/nonexistent/kms-photos"},
      {{"hold", "--help"}, 0, "použití: kamvio-sync hold ID..."},
      {{"start", "--help"}, 0, "Ctrl+C"},
      {{"help", "login"}, 0, "KAMVIO_TOKEN"},
      {{"--version"}, 0, "kamvio-sync " KMS_APP_VERSION " (revize "},
      {{"--dir", "/nonexistent/kms-home", "--version"}, 0, "kamvio-sync " KMS_APP_VERSION},
      {{"pause"}, 0, "fronta neběží"},
  };
  // All cases share one data directory with no instance and an empty queue, which the start,
  // detail and pause rows depend on.
  for (const auto& c : cases) {
    Ran r = run(c.args);
    std::string args;
    for (const auto& a : c.args) args += a + " ";
    EXPECT_EQ(r.code, c.code) << args << "\n" << r.err;
    // Help and other successful output goes to standard output, while messages for codes 1 and 2
    // are expected on standard error.
    EXPECT_THAT(c.code == 0 ? r.out : r.err, HasSubstr(c.text)) << args;
  }
}

TEST_F(CLI, UploadLimitIsSetAndShown) {
  // The window crosses midnight. The two numbers after it are the day and night limits in kB/s,
  // and 0 means unlimited, as the text printed by show confirms.
  Ran r = run({"settings", "set", "upload_limit_kbps=500", "upload_schedule=22:00-06:00,100,0", "parallel=1"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = run({"settings", "show"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The newline in the pattern stops a value such as 10 from passing as 1.
  EXPECT_THAT(r.out, HasSubstr("parallel = 1\n"));
  EXPECT_THAT(r.out, HasSubstr("upload_limit_kbps = 500\n"));
  EXPECT_THAT(r.out, HasSubstr("upload_schedule = 22:00-06:00,100,0 (den 100 kB/s, noc bez omezení;"));
  r = run({"settings", "set", "upload_schedule=off", "upload_limit_kbps=0"});
  ASSERT_EQ(r.code, 0) << r.err;
  r = run({"settings", "show"});
  EXPECT_THAT(r.out, HasSubstr("upload_limit_kbps = 0\nupload_schedule = off\n"));

  // One refused value changes nothing, whichever of the two kinds it is.
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  // Each case puts an acceptable value before the refused one. If values were saved one at a time,
  // the first would stick, and show would print a limit of 300 or parallel = 2.
  const Case refused[] = {
      {{"settings", "set", "upload_limit_kbps=300", "parallel=9"}, "počet souběžných souborů"},
      {{"settings", "set", "parallel=2", "upload_schedule=08:00-08:00,1,2"}, "denní omezení musí začínat jindy"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.args.back());
    r = run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(r.err, HasSubstr(c.err));
    r = run({"settings", "show"});
    EXPECT_THAT(r.out, HasSubstr("parallel = 1\n"));
    EXPECT_THAT(r.out, HasSubstr("upload_limit_kbps = 0\nupload_schedule = off\n"));
  }
}

TEST_F(CLI, PauseReachesTheRunningStartAndChangesWaitForIt) {
  prepare(2, 150000);
  // Holding the upload requests for 30 s keeps the run busy while the commands below are tried
  // against it.
  devserver::Fault f;
  f.method = "PATCH";
  f.path_prefix = "/files/";
  f.kind = devserver::FaultKind::Delay;
  f.duration = 30s;
  f.times = 0;
  srv_->AddFault(f);

  pid_t start = spawn({"start"}, "start");
  // spawn returns before the program has done anything, so the test waits for a sign of it on the
  // server.
  ASSERT_TRUE(eventually([&] { return srv_->Requests("PATCH", "/files/") > 0 || !srv_->Uploads().empty(); }, 20s));
  // An upload still in the "created" state shows that the run is in the middle of its work, so the
  // refusals below meet an active queue.
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& u : srv_->Uploads())
          if (u.state == "created") return true;
        return false;
      },
      20s));

  Ran r = run({"add", tmp_ / "photos"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("fronta běží — nejdřív ji pozastav"));
  r = run({"status"});
  EXPECT_EQ(r.code, 0) << "reading is allowed during a run";
  // The running program would not see a limit saved now: refused, not saved.
  r = run({"settings", "set", "upload_limit_kbps=100"});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, HasSubstr("fronta běží — nejdřív ji pozastav"));
  // Reading the value back proves that the refused command left the old limit of 0 in place.
  EXPECT_THAT(run({"settings", "show"}).out, HasSubstr("upload_limit_kbps = 0\n"));

  r = run({"pause"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("pozastavuji"));
  const auto t0 = std::chrono::steady_clock::now();
  Ran s = finish(start, "start");
  // The delay lasts 30 s, so ending in under 10 s is possible only if the pause interrupts the
  // request instead of waiting for its answer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "the pause cut the stuck request short";
  EXPECT_EQ(s.code, 1);
  EXPECT_THAT(s.err, HasSubstr("pozastaveno"));
  // The delay is lifted before the queue is started again, so that the resumed uploads can finish
  // normally.
  srv_->ClearFaults();

  r = run({"start", "--wait"});
  EXPECT_EQ(r.code, 0) << r.err;
  r = run({"status", "--json"});
  auto j = ParseJson(r.out);
  ASSERT_TRUE(j);
  // Both photos finish in the second run, so a pause leaves interrupted items in the queue in a
  // state that can be resumed.
  EXPECT_EQ((*j)["totals"]["done"], 2);
}

TEST_F(CLI, PauseOfAStuckStartEndsItWithinTheCloseTimeout) {
  const std::string folder = prepare(1, 150000);
  // The queued photo becomes a named pipe: the run's read of it never
  // returns and does not heed the pause, as on a hung network share.
  const std::string photo = folder + "/IMG_2000.jpg";
  // The photo has to be removed first, because mkfifo fails if the path already exists.
  ASSERT_EQ(::unlink(photo.c_str()), 0);
  ASSERT_EQ(::mkfifo(photo.c_str(), 0600), 0);

  pid_t start = spawn({"start"}, "start");
  int writer = -1;
  ASSERT_TRUE(eventually([&] {
    // A non-blocking open of a pipe for writing fails until some process has it open for reading,
    // so success marks the moment the run has reached the file. The descriptor then stays open
    // without sending anything: closing it early would give the reader an end of file and free it.
    // O_CLOEXEC keeps programs started later from inheriting it.
    writer = ::open(photo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return writer >= 0;
  })) << "the run never read the file";

  Ran r = run({"pause"});
  EXPECT_EQ(r.code, 0) << r.err;
  const auto t0 = std::chrono::steady_clock::now();
  Ran s = finish(start, "start");
  const auto took = std::chrono::steady_clock::now() - t0;
  ::close(writer);
  EXPECT_EQ(s.code, 1);
  EXPECT_THAT(s.err, HasSubstr("nahrávání se nezastavilo včas"));
  EXPECT_LT(took, 8s) << "the close time-out is 5 s";
  // The clock starts only after the pause command has returned, so part of the 5 s may already be
  // gone. A lower bound of 4 s allows for that and still tells a timeout from a prompt stop.
  EXPECT_GE(took, 4s) << "the run stopped at once: the test no longer covers a stuck run";
  r = run({"pause"});
  EXPECT_THAT(r.out, HasSubstr("fronta neběží")) << "the lock went with the process";
}

}  // namespace
}  // namespace kms::cli
