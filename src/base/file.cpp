/*
 * Wraps POSIX file calls; reading, writing and directory creation report failures as Error values.
 * They pass PathError an errno taken before any cleanup call can overwrite it. Replacing a file
 * goes through a temporary sibling, while the other helpers work on the given path directly.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kms {

const Error ErrNotExist = Error::Sentinel("file does not exist");

Error PathError(std::string_view op, const std::string& path, int errnum) {
  std::string text = std::string(op) + " " + path + ": " + std::strerror(errnum);
  // Lower-case the first letter of strerror's text, as the system's messages are usually shown.
  size_t p = op.size() + 1 + path.size() + 2;
  // For op "open" and path "/x", p is 4 + 1 + 2 + 2 = 9, the first character after "open /x: ".
  if (p < text.size() && text[p] >= 'A' && text[p] <= 'Z') text[p] = static_cast<char>(text[p] - 'A' + 'a');
  if (errnum == ENOENT) return Error::Wrap(std::move(text), ErrNotExist);
  return Error(std::move(text));
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t perm) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm);
  if (fd < 0) return Fail(PathError("open", tmp, errno));
  // The mode of an existing ".tmp" left behind is not changed by open.
  ::fchmod(fd, perm);
  size_t off = 0;
  // write may accept fewer bytes than asked, so off advances by the returned count; after EINTR
  // the same range is tried again.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(PathError("write", tmp, e));
    }
    off += static_cast<size_t>(n);
  }
  // Syncing comes before the rename so that the final name is not given to data that has yet to be
  // flushed.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(PathError("sync", tmp, e));
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(PathError("close", tmp, e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Fail(PathError("rename", tmp, e));
  }
  return OK();
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(PathError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status MkdirAll(const std::string& path, mode_t perm) {
  if (path.empty()) return OK();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return OK();
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  size_t slash = path.find_last_of('/');
  // Parents come first: "/a/b/c" recurses to "/a/b", then "/a", where slash is 0 and the recursion
  // ends.
  if (slash != std::string::npos && slash > 0) TRY(MkdirAll(path.substr(0, slash), perm));
  // EEXIST is accepted because another process may create the directory after the stat above.
  if (::mkdir(path.c_str(), perm) != 0 && errno != EEXIST) return Fail(PathError("mkdir", path, errno));
  return OK();
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace kms
