/*
 * Keeps a data directory to one running process with an flock on a file in it. Acquire takes the
 * lock and writes the process id, Holder probes the same file, and the destructor closes the
 * descriptor, which frees the lock. The file stays behind, so its text means something only while
 * the lock is held.
 */
#include "cli/runlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "appsvc/service.h"
#include "base/file.h"
#include "base/strings.h"

namespace kms::cli {

namespace {
std::string RunLockPath(const std::string& dir) { return dir + "/kamvio-sync-cli.lock"; }
}  // namespace

Result<RunLock> RunLock::Acquire(const std::string& dir) {
  const std::string path = RunLockPath(dir);
  // Opened without truncation, so a process that loses the race cannot wipe the holder's id.
  // Close-on-exec keeps started programs from holding the lock on.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(PathError("open", path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return Fail(Error(appsvc::kErrRunningText));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    int e = errno;
    ::close(fd);
    return Fail(PathError("write", path, e));
  }
  return RunLock(fd);
}

std::optional<pid_t> RunLock::Holder(const std::string& dir) {
  const std::string path = RunLockPath(dir);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<pid_t> holder;
  // Whoever holds the lock is alive: the lock ends with its process.
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    holder = 0;  // held, by a process that has not written its id yet
    char buf[32] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n > 0) {
      // "4321" and its newline are trimmed and parsed to 4321; unusable text leaves the 0.
      if (auto v = ParseInt(TrimSpace(std::string_view(buf, static_cast<size_t>(n)))); v && *v > 0)
        holder = static_cast<pid_t>(*v);
    }
  }
  ::close(fd);
  return holder;
}

RunLock::~RunLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kms::cli
