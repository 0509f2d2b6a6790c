// The run lock of a data directory: the `start` of one process holds it for
// its whole run, so that other processes know a run is going there and
// `pause` can reach it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/error.h"

namespace kms::cli {

class RunLock {
 public:
  // Takes the lock of `dir` and records this process in it. Fails with the
  // refusal text when another process holds it.
  static Result<RunLock> Acquire(const std::string& dir);
  // The process holding the lock of `dir` (0 when it is held but the holder
  // is not known yet), or nullopt when none holds it.
  static std::optional<pid_t> Holder(const std::string& dir);

  RunLock(RunLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  RunLock& operator=(RunLock&&) = delete;
  ~RunLock();

 private:
  explicit RunLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kms::cli
