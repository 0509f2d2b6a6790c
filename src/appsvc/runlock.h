// The run lock of a data directory: whoever runs an upload on the
// directory's queues holds it, from Start until the run ends, so that no two
// programs (the window, `kamvio-sync start`, a second window) run managers on
// one queue. Service::Start takes it, so every front end does.
//
// The lock is an open-file-description record lock (fcntl F_OFD_SETLK) on
// "run.lock" in the data directory. The kernel drops it when its holder ends,
// also by a crash, so a file left behind never blocks a later run; asking who
// holds it (F_OFD_GETLK) takes nothing, so it cannot refuse a run that starts
// at the same moment. The file is opened without following a link and only
// when it is a regular file of this user. The file names the holder ("PID PROGRAM"), so that a
// refusal can say which program uploads and `kamvio-sync pause` can reach it;
// it is emptied when the lock is let go.
//
// The lock belongs to an open file, not to a process: a second Acquire in
// the same process (a second Service on the same directory) is refused too.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/error.h"

namespace kms::appsvc {

// The refusal of a run while another one works on the same data directory;
// the error returned by Acquire wraps it and adds the holder when known.
inline const Error ErrRunLocked = Error::Sentinel("z této datové složky už nahrává jiný program");

// The process that holds a run lock, as it recorded itself.
struct RunHolder {
  pid_t pid = 0;        // 0: held, but the holder has not written its id yet
  std::string program;  // the holder's program name; may be empty
};

class RunLock {
 public:
  // Takes the lock of `dir` and records this process in it. Held elsewhere:
  // ErrRunLocked, followed by ": " and the holder (Describe) when known.
  static Result<RunLock> Acquire(const std::string& dir);
  // Who holds the lock of `dir`, or nullopt when nobody does.
  static std::optional<RunHolder> Holder(const std::string& dir);
  // The holder as messages name it: "kamvio-sync (proces 4242)",
  // "proces 4242", or empty when nothing is known.
  static std::string Describe(const RunHolder& h);

  RunLock(RunLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  RunLock& operator=(RunLock&& o) noexcept;
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;
  ~RunLock() { Release(); }

  // Empties the record and lets the lock go; idempotent.
  void Release();

 private:
  explicit RunLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kms::appsvc
