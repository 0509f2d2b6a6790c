#include "appsvc/runlock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/strings.h"

namespace kms::appsvc {

namespace {

constexpr size_t kMaxProgram = 64;  // longer names are cut in the record

std::string lockPath(const std::string& dir) { return dir + "/run.lock"; }

// A program name as the record keeps it: printable ASCII without blanks, at
// most kMaxProgram bytes.
std::string cleanName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (out.size() >= kMaxProgram) break;
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u > 0x20 && u < 0x7f ? c : '_');
  }
  return out;
}

// "PID PROGRAM" as written by Acquire; a record being written or emptied
// gives what can be read of it.
RunHolder parseRecord(std::string_view text) {
  RunHolder h;
  text = TrimSpace(text);
  const size_t blank = text.find(' ');
  if (auto pid = ParseInt(text.substr(0, blank)); pid && *pid > 0 && *pid <= INT32_MAX)
    h.pid = static_cast<pid_t>(*pid);
  if (blank != std::string_view::npos) h.program = cleanName(TrimSpace(text.substr(blank + 1)));
  return h;
}

// Opens "run.lock" of `dir` without following a symbolic link, and only
// when it is a regular file of this user: the directory may be shared, and
// the record must not be written through a link into another file.
Result<int> openLock(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return Fail(PathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return Fail(PathError("stat", path, e));
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return Fail(Errorf("{}: není obyčejný soubor tohoto uživatele", path));
  }
  return fd;
}

// A write lock of the whole file, owned by the open file (an OFD lock).
struct flock wholeFile(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  return fl;
}

}  // namespace

Result<RunLock> RunLock::Acquire(const std::string& dir) {
  const std::string path = lockPath(dir);
  const int fd = TRY(openLock(path, O_RDWR | O_CREAT));
  struct flock fl = wholeFile(F_WRLCK);
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    const int e = errno;
    ::close(fd);
    if (e != EAGAIN && e != EACCES) return Fail(PathError("lock", path, e));
    std::string who;
    if (auto h = Holder(dir)) who = Describe(*h);
    if (who.empty()) return Fail(ErrRunLocked);
    return Fail(Errorf("{}: {}", ErrRunLocked, who));
  }
  RunLock lock(fd);
  const std::string record = std::to_string(::getpid()) + " " + cleanName(program_invocation_short_name) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, record.data(), record.size(), 0) != static_cast<ssize_t>(record.size()))
    return Fail(PathError("write", path, errno));
  return lock;
}

std::optional<RunHolder> RunLock::Holder(const std::string& dir) {
  auto fd = openLock(lockPath(dir), O_RDONLY);
  if (!fd) return std::nullopt;
  std::optional<RunHolder> holder;
  // F_OFD_GETLK only asks whether a write lock could be had; it takes
  // nothing, so a look at the holder never refuses a run that starts meanwhile.
  struct flock fl = wholeFile(F_WRLCK);
  if (::fcntl(*fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) {
    char buf[128] = {};
    const ssize_t n = ::pread(*fd, buf, sizeof buf - 1, 0);
    holder = n > 0 ? parseRecord(std::string_view(buf, static_cast<size_t>(n))) : RunHolder{};
  }
  ::close(*fd);
  return holder;
}

std::string RunLock::Describe(const RunHolder& h) {
  if (h.pid <= 0) return h.program;
  if (h.program.empty()) return "proces " + std::to_string(h.pid);
  return h.program + " (proces " + std::to_string(h.pid) + ")";
}

RunLock& RunLock::operator=(RunLock&& o) noexcept {
  if (this != &o) {
    Release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void RunLock::Release() {
  if (fd_ < 0) return;
  // Emptied first, so that a reader never takes the record of a holder that
  // is gone for the one that comes next. A failure leaves the old record, as
  // a crash would. (A cast to void does not silence warn_unused_result,
  // which glibc's _FORTIFY_SOURCE puts on ftruncate.)
  [[maybe_unused]] const int emptied = ::ftruncate(fd_, 0);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace kms::appsvc
