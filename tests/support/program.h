// A test fixture for the suites that run a program of the project (mostly
// kamvio-sync) as a child process: a private data folder (home_), a folder
// for the test's own files (tmp_), and runs whose standard output and errors
// are kept in files of tmp_ (so a full pipe never blocks the program).
// A child still running when the test ends is killed and reaped, so a failed
// ASSERT between spawn and finish leaves no process behind.
// Lock rules: none; one test thread drives the fixture.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/spawn.h"
#include "support/testing.h"

namespace kms::testing {

// What one run of the program gave.
struct Ran {
  int code = -1;  // the exit code; minus the signal's number when a signal ended it
  std::string out, err;
};

// The whole content of a file; "" when it cannot be read.
inline std::string fileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// How a suite runs the program.
struct ProgramOptions {
  std::string bin = {};    // the program's path
  std::string token = {};  // given in KAMVIO_TOKEN; "" gives none (the keychain answers)
  // The data folder named by "--dir HOME" before the arguments; otherwise by
  // KAMVIO_UPLOADER_HOME.
  bool dir_flag = false;
};

class ProgramTest : public ::testing::Test {
 protected:
  explicit ProgramTest(ProgramOptions o) : o_(std::move(o)) {}
  ~ProgramTest() override {
    for (pid_t pid : running_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // Starts the program with `args` and `input` on its standard input
  // (/dev/null when empty); its output and errors go to tmp_/TAG.out and
  // tmp_/TAG.err. Gives the child's pid, or -1 (a test failure) when it did
  // not start.
  pid_t spawn(std::vector<std::string> args, const std::string& tag, const std::string& input = "") {
    std::vector<std::string> env;
    if (o_.dir_flag) {
      args.insert(args.begin(), {"--dir", home_.path()});
    } else {
      env.push_back("KAMVIO_UPLOADER_HOME=" + home_.path());
    }
    if (!o_.token.empty()) env.push_back("KAMVIO_TOKEN=" + o_.token);
    std::string in = "/dev/null";
    if (!input.empty()) {
      in = tmp_ / (tag + ".in");
      std::ofstream(in, std::ios::binary | std::ios::trunc) << input;
    }
    const pid_t pid = SpawnLogged(o_.bin, args, std::move(env), tmp_ / (tag + ".out"), tmp_ / (tag + ".err"), in);
    if (pid < 0) {
      ADD_FAILURE() << "could not start " << o_.bin;
    } else {
      running_.insert(pid);
    }
    return pid;
  }

  // Waits for the program started as `tag` to end; its exit code and output.
  Ran finish(pid_t pid, const std::string& tag) {
    Ran r;
    // waitpid of -1 would reap any child; a run that did not start has none.
    if (pid > 0 && running_.erase(pid) == 1) {
      int status = 0;
      if (::waitpid(pid, &status, 0) == pid) {
        if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) r.code = -WTERMSIG(status);
      }
    } else {
      ADD_FAILURE() << "no running program " << pid << " (" << tag << ")";
    }
    r.out = fileText(tmp_ / (tag + ".out"));
    r.err = fileText(tmp_ / (tag + ".err"));
    return r;
  }

  // Runs the program to its end.
  Ran run(const std::vector<std::string>& args, const std::string& input = "") {
    const std::string tag = "run" + std::to_string(runs_++);
    return finish(spawn(args, tag, input), tag);
  }

  TempDir home_, tmp_;

 private:
  ProgramOptions o_;
  std::set<pid_t> running_;
  int runs_ = 0;
};

}  // namespace kms::testing
