/*
 * Reads a file at explicit offsets through one descriptor, which the object owns from Open until
 * its destructor, and reports system failures with the path.
 */
#include "tus/reader_at.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "base/file.h"

namespace kms::tus {

Result<std::unique_ptr<FileReaderAt>> FileReaderAt::Open(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from leaking into programs this process executes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return std::unique_ptr<FileReaderAt>(new FileReaderAt(fd, path));
}

FileReaderAt::~FileReaderAt() { ::close(fd_); }

Result<size_t> FileReaderAt::ReadAt(int64_t offset, std::span<char> buf) {
  for (;;) {
    // May return fewer bytes than asked; callers advance by the result.
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    // A signal interrupted the call before any data was read.
    if (errno == EINTR) continue;
    return Fail(PathError("read", path_, errno));
  }
}

Result<int64_t> FileReaderAt::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(PathError("stat", path_, errno));
  return static_cast<int64_t>(st.st_size);
}

}  // namespace kms::tus
