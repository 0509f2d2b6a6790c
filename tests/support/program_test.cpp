// The fixture the command-line suites run their program with: what the
// program receives (arguments, data folder, access code, input, no other
// KAMVIO_ variables of the test's environment), what a run gives back (exit
// code, minus the signal that ended it, both output streams), and that a
// child still running when the fixture goes is killed and reaped.
#include <errno.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/program.h"

namespace kms::testing {
namespace {

// Prints its arguments, the KAMVIO_ variables it got and its input, writes a
// line to its errors, then does what its last argument asks: exit=N, kill=N
// (that signal to itself) or wait (until it is killed).
constexpr const char* kScript = R"(#!/bin/sh
for a in "$@"; do printf 'arg=%s\n' "$a"; done
env | grep '^KAMVIO_' | sort
cat
echo "to errors" >&2
for last in "$@"; do :; done
case "$last" in
  exit=*) exit "${last#exit=}" ;;
  kill=*) kill "-${last#kill=}" $$; sleep 5 ;;
  wait) while :; do sleep 1; done ;;
esac
)";

// The fixture outside a gtest run, so that a test can see what its end does.
class Probe : public ProgramTest {
 public:
  explicit Probe(ProgramOptions o) : ProgramTest(std::move(o)) {}
  using ProgramTest::finish;
  using ProgramTest::home_;
  using ProgramTest::run;
  using ProgramTest::spawn;
  void TestBody() override {}
};

class ProgramFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(script_) << kScript;
    ASSERT_EQ(::chmod(script_.c_str(), 0700), 0);
  }

  TempDir dir_;
  const std::string script_ = dir_ / "program.sh";
};

TEST_F(ProgramFixture, RunsGiveTheExitCodeOrSignalBothStreamsAndTheInput) {
  // A variable of the test's own environment never reaches the program.
  ASSERT_EQ(::setenv("KAMVIO_LEFTOVER", "x", 1), 0);
  Probe p({.bin = script_, .token = "tok-test"});
  const std::string env = "KAMVIO_TOKEN=tok-test\nKAMVIO_UPLOADER_HOME=" + p.home_.path() + "\n";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string out;
  };
  const Case cases[] = {
      {{"exit=0"}, "", 0, "arg=exit=0\n" + env},
      {{"a b", "exit=3"}, "typed\nlines\n", 3, "arg=a b\narg=exit=3\n" + env + "typed\nlines\n"},
      {{"kill=9"}, "", -9, "arg=kill=9\n" + env},
      {{"kill=15"}, "x", -15, "arg=kill=15\n" + env + "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    Ran r = p.run(c.args, c.input);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "to errors\n");
  }
  ::unsetenv("KAMVIO_LEFTOVER");
}

TEST_F(ProgramFixture, TheDataFolderByFlagAndNoAccessCode) {
  Probe p({.bin = script_, .dir_flag = true});
  Ran r = p.run({"exit=0"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "arg=--dir\narg=" + p.home_.path() + "\narg=exit=0\n");
}

TEST_F(ProgramFixture, ABackgroundRunIsFinishedByTag) {
  Probe p({.bin = script_, .token = "t"});
  pid_t a = p.spawn({"exit=4"}, "a");
  pid_t b = p.spawn({"exit=5"}, "b");
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_EQ(p.finish(b, "b").code, 5);
  Ran r = p.finish(a, "a");
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.out.substr(0, 11), "arg=exit=4\n");
}

TEST_F(ProgramFixture, AChildStillRunningAtTheEndIsKilledAndReaped) {
  pid_t pid = -1;
  {
    Probe p({.bin = script_, .token = "t"});
    pid = p.spawn({"wait"}, "w");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the child runs";
  }
  // Reaped: no child of that pid is left, running or ended.
  errno = 0;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace kms::testing
