#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/file.h"
#include "hashing/hasher.h"

namespace kms::hashing {
namespace {

// Closes the descriptor on every way out of File.
struct FD {
  int fd = -1;
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string> Hasher::File(const Context& ctx, const std::string& path,
                                 const std::optional<Partial>& from) const {
  FD f;
  do {
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (f.fd < 0 && errno == EINTR);
  if (f.fd < 0) return Fail(PathError("open", path, errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return Fail(PathError("stat", path, errno));
  const int64_t size = st.st_size;
  const Time mod_time = Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).Local();
  // The file is read once, front to back.
  (void)::posix_fadvise(f.fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  Sha256 h;
  int64_t done = 0;
  if (Fits(from, size, mod_time)) {
    // A state that does not load, or that covers a different number of bytes
    // than the checkpoint claims, would give a wrong digest: start afresh.
    Sha256 resumed;
    if (resumed.UnmarshalState(from->State) && resumed.Len() == static_cast<uint64_t>(from->Done) &&
        ::lseek(f.fd, static_cast<off_t>(from->Done), SEEK_SET) == static_cast<off_t>(from->Done)) {
      h = resumed;
      done = from->Done;
    } else {
      (void)::lseek(f.fd, 0, SEEK_SET);
    }
  }

  const int64_t every = Checkpoint < 1 ? kDefaultCheckpoint : Checkpoint;
  int64_t next = every * (done / every + 1);
  auto checkpoint = [&] {
    if (!Save || done <= 0) return;
    Save(done, h.MarshalState(), size, mod_time);
  };

  auto buf = std::make_unique_for_overwrite<unsigned char[]>(kReadBuffer);
  for (;;) {
    if (auto err = ctx.Err()) {
      checkpoint();
      return Fail(*err);
    }
    ssize_t n;
    do {
      n = ::read(f.fd, buf.get(), kReadBuffer);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(PathError("read", path, errno));
    if (n == 0) return h.SumHex();
    h.Write(buf.get(), static_cast<size_t>(n));
    done += n;
    if (Progress) Progress(done);
    if (done >= next) {
      checkpoint();
      next = every * (done / every + 1);
    }
  }
}

}  // namespace kms::hashing
