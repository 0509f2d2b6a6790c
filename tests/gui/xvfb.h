// A private X display for window tests: starts Xvfb on a free display number
// and stops it again.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace kms::testing {

class Xvfb {
 public:
  Xvfb() {
    // The starting number depends on the process id and lies between 140 and 339, so parallel test
    // processes rarely try the same one; process id 1234 starts at 174.
    for (int n = 140 + getpid() % 200; n < 400 && pid_ <= 0; n++) {
      std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
      std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      if (std::filesystem::exists(sock) || std::filesystem::exists(lock)) continue;
      display_ = ":" + std::to_string(n);
      pid_t pid = fork();
      if (pid == 0) {
        execlp("Xvfb", "Xvfb", display_.c_str(), "-screen", "0", "1280x900x24", "-nolisten", "tcp", nullptr);
        // Reached only when exec fails. _exit ends the child without running the exit handlers it
        // inherited from the test process.
        _exit(127);
      }
      // Waits at most 200 times 25 ms, about 5 seconds, and gives up early once the child has
      // exited.
      for (int i = 0; i < 200 && !std::filesystem::exists(sock); i++) {
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
      if (std::filesystem::exists(sock)) pid_ = pid;
    }
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return pid_ > 0; }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace kms::testing
