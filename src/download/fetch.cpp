// Fetching one file: its place, the transfer with resumption from the
// ".part" file, verification and the final rename.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/file.h"
#include "base/strings.h"
#include "download/download.h"
#include "kamvio/client.h"

namespace kms::download {

const Error ErrSHAMismatch = Error::Sentinel("stažený soubor má jiný SHA-256 než na serveru");
const Error ErrUnexpectedEOF = Error::Sentinel("unexpected EOF");

namespace {

constexpr int kDefaultRetries = 5;
// Bytes per read of the body, per write of the file and per hashing step.
constexpr size_t kChunk = 1 << 20;
// Buffers in flight between receiving and hashing.
constexpr int kBuffers = 4;
// Bytes written before their write-back to disk is started.
constexpr int64_t kWriteBack = 8 << 20;

class fdGuard {
 public:
  explicit fdGuard(int fd) : fd_(fd) {}
  ~fdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  fdGuard(const fdGuard&) = delete;
  fdGuard& operator=(const fdGuard&) = delete;

 private:
  int fd_;
};

class sha256 {
 public:
  sha256() : c_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(c_, EVP_sha256(), nullptr); }
  ~sha256() { EVP_MD_CTX_free(c_); }
  sha256(const sha256&) = delete;
  sha256& operator=(const sha256&) = delete;
  void update(const char* d, size_t n) { EVP_DigestUpdate(c_, d, n); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(c_, md, &n);
    return HexEncode(std::span<const uint8_t>(md, n));
  }

 private:
  EVP_MD_CTX* c_;
};

// Hashes a file while it is being written, on a thread of its own: first the
// bytes already in the file before the transfer, then every buffer the
// receiver hands over, in order. Verifying then needs no second pass over the
// file, and a large download takes about max(transfer, hash) instead of their
// sum: the benchmark's 1 GiB file took 6.0-6.7 s instead of 9.5-10.3 s with
// the hash on the receiving thread (a CPU without SHA extensions, where
// SHA-256 runs at about 170 MB/s and is the bound).
//
// While the hasher reads back the bytes already in the file, the receiver
// soon waits for free buffers; that reading stops when `ctx` ends, so a
// resume of a large file cancelled meanwhile ends after one more chunk
// instead of after hashing everything on disk (the digest is then lost, and
// the transfer fails on its cancelled body).
//
// Lock rules: mu_ guards the buffer lists and the flags; the hashing itself
// runs outside it on the hasher's thread only.
class pipeHash {
 public:
  // Buffers of `bufSize` bytes (at most kChunk), left uninitialised: a small
  // file touches only the pages it fills.
  pipeHash(const Context& ctx, int fd, int64_t prefix, size_t bufSize) : ctx_(ctx), fd_(fd), prefix_(prefix) {
    for (int i = 0; i < kBuffers; i++) {
      storage_.push_back(std::make_unique_for_overwrite<char[]>(bufSize));
      free_.push_back(storage_.back().get());
    }
    thread_ = std::jthread([this] { run(); });
  }
  ~pipeHash() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  }
  pipeHash(const pipeHash&) = delete;
  pipeHash& operator=(const pipeHash&) = delete;

  // An empty buffer of kChunk bytes; waits while all are queued (the hasher
  // always makes progress, so the wait is bounded).
  char* take() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !free_.empty(); });
    char* b = free_.back();
    free_.pop_back();
    return b;
  }
  // Queues the first n bytes of a buffer from take().
  void submit(char* b, size_t n) {
    {
      std::lock_guard lk(mu_);
      queue_.emplace_back(b, n);
    }
    cv_.notify_all();
  }
  // Gives back a buffer from take() that holds nothing to hash.
  void giveBack(char* b) {
    {
      std::lock_guard lk(mu_);
      free_.push_back(b);
    }
    cv_.notify_all();
  }
  // Waits until everything queued is hashed: the digest, or empty when the
  // bytes already in the file could not be read back.
  std::string finish() {
    std::unique_lock lk(mu_);
    closing_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return finished_; });
    return digest_;
  }

 private:
  void run() {
    sha256 h;
    bool ok = hashPrefix(h);
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || closing_ || !queue_.empty(); });
      if (stop_) return;
      if (queue_.empty()) break;  // closing and nothing left
      auto [b, n] = queue_.front();
      queue_.pop_front();
      lk.unlock();
      if (ok) h.update(b, n);
      lk.lock();
      free_.push_back(b);
      cv_.notify_all();
    }
    digest_ = ok ? h.hex() : "";
    finished_ = true;
    cv_.notify_all();
  }

  bool hashPrefix(sha256& h) {
    if (prefix_ <= 0) return true;
    auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
    for (int64_t off = 0; off < prefix_;) {
      {
        std::lock_guard lk(mu_);
        if (stop_) return false;
      }
      if (ctx_.IsDone()) return false;
      const size_t want = static_cast<size_t>(std::min<int64_t>(kChunk, prefix_ - off));
      ssize_t n = ::pread(fd_, buf.get(), want, off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      h.update(buf.get(), static_cast<size_t>(n));
      off += n;
    }
    return true;
  }

  const Context ctx_;
  const int fd_;
  const int64_t prefix_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<char[]>> storage_;
  std::vector<char*> free_;                     // mu_
  std::deque<std::pair<char*, size_t>> queue_;  // mu_
  bool closing_ = false;                        // mu_: nothing more comes
  bool stop_ = false;                           // mu_: give up
  bool finished_ = false;                       // mu_
  std::string digest_;                          // mu_, once finished_
  std::jthread thread_;                         // last: joined before the members it uses go
};

Status writeAll(int fd, const char* d, size_t n, int64_t at, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, d, n, at);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    d += w;
    n -= static_cast<size_t>(w);
    at += w;
  }
  return OK();
}

// One transfer attempt into `part`: continues the bytes there (a longer file
// than expected starts over), opening the asset at that offset with the
// SHA-256 as If-Range; a whole-file answer cuts the file to 0 first. Copies
// at most the missing bytes, reporting progress after every write, then
// syncs the file. Gives the SHA-256 of the whole file as it was written, or
// empty when no transfer was needed or the hash could not be kept.
Result<std::string> resume(const Context& ctx, const Opener& open, const kamvio::RemoteFile& f, const std::string& part,
                           int64_t size, const std::string& sha, const Progress& progress, int64_t& transferred) {
  const int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(PathError("open", part, errno));
  fdGuard guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", part, errno));
  int64_t have = st.st_size;
  if (have > size) have = 0;
  if (have == size && size > 0) return std::string();

  kamvio::Content c = TRY(open(ctx, f.ID, have, sha));
  const int64_t start = c.Offset;
  if (::ftruncate(fd, start) != 0) {
    c.Body->Close();
    return Fail(PathError("truncate", part, errno));
  }

  const size_t bufSize = static_cast<size_t>(std::clamp<int64_t>(size - start, 1, kChunk));
  pipeHash hash(ctx, fd, start, bufSize);
  int64_t done = start;
  int64_t queued = start;  // written back to disk up to here (asked for)
  std::optional<Error> readErr;
  bool eof = false;
  while (done < size && !readErr && !eof) {
    char* b = hash.take();
    const size_t limit = static_cast<size_t>(std::min<int64_t>(bufSize, size - done));
    size_t n = 0;
    while (n < limit) {
      auto r = c.Body->Read(std::span<char>(b + n, limit - n));
      if (!r) {
        readErr = r.error();
        break;
      }
      if (*r == 0) {
        eof = true;
        break;
      }
      n += *r;
    }
    if (n == 0) {
      hash.giveBack(b);
      continue;
    }
    if (auto w = writeAll(fd, b, n, done, part); !w) {
      hash.giveBack(b);
      c.Body->Close();
      return Fail(w.error());
    }
    hash.submit(b, n);
    done += static_cast<int64_t>(n);
    transferred += static_cast<int64_t>(n);
    if (done - queued >= kWriteBack) {
      // Start writing the new bytes to disk now instead of leaving them all
      // to the final fsync (errors show there): the benchmark's 1 GiB file
      // took 6.8-7.0 s instead of 8.2-9.9 s.
      (void)::sync_file_range(fd, queued, done - queued, SYNC_FILE_RANGE_WRITE);
      queued = done;
    }
    if (progress) progress(done, size);
  }
  c.Body->Close();
  if (readErr) return Fail(*readErr);
  if (done < size) return Fail(ErrUnexpectedEOF);
  if (::fsync(fd) != 0) return Fail(PathError("sync", part, errno));
  return hash.finish();
}

// Renames the verified ".part" file to `dest` without replacing a file that
// appeared there during the transfer: then the next free place is taken (or,
// when an identical file appeared, the ".part" file is dropped). Gives the
// path where the file now is.
Result<std::string> install(const Context& ctx, const std::string& part, const std::string& planned, std::string dest,
                            int64_t size, const std::string& sha) {
  for (int i = 0; i < kMaxCandidates; i++) {
    if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) return dest;
    if (errno == EINVAL || errno == ENOSYS) {
      // A file system without the no-replace rename: the place was free
      // when it was chosen.
      if (::rename(part.c_str(), dest.c_str()) == 0) return dest;
      return Fail(PathError("rename", part, errno));
    }
    if (errno != EEXIST) return Fail(PathError("rename", part, errno));
    Place p = TRY(placeFor(ctx, planned, size, sha));
    if (p.Present) {
      ::unlink(part.c_str());
      return p.Path;
    }
    dest = p.Path;
  }
  return Fail(Errorf("pro {} není volné jméno", planned));
}

void setTimes(const std::string& path, const Time& t) {
  if (t.IsZero()) return;
  struct timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(t.UnixSec());
  ts[0].tv_nsec = static_cast<long>(t.UnixNanoPart());
  ts[1] = ts[0];
  // The times are a courtesy; a file system that refuses them keeps the file.
  (void)::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

}  // namespace

Result<std::string> fileSHA(const Context& ctx, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  fdGuard guard(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  sha256 h;
  auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
  for (;;) {
    TRY(CheckContext(ctx));
    ssize_t n = ::read(fd, buf.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    h.update(buf.get(), static_cast<size_t>(n));
  }
  return h.hex();
}

Status verify(const Context& ctx, const std::string& part, int64_t size, const std::string& sha,
              const std::string& known) {
  struct stat st {};
  if (::stat(part.c_str(), &st) != 0) return Fail(PathError("stat", part, errno));
  if (st.st_size != size) return Fail(Errorf("stažený soubor má {} B, server hlásí {} B", st.st_size, size));
  std::string got = known.empty() ? TRY(fileSHA(ctx, part)) : known;
  if (got != sha) return Fail(ErrSHAMismatch);
  return OK();
}

Result<Place> placeFor(const Context& ctx, const std::string& planned, int64_t size, const std::string& sha) {
  for (int n = 1; n <= kMaxCandidates; n++) {
    std::string cand = candidateName(planned, n);
    struct stat st {};
    if (::stat(cand.c_str(), &st) != 0) {
      if (errno == ENOENT) return Place{.Path = cand, .Present = false};
      return Fail(PathError("stat", cand, errno));
    }
    if (!S_ISREG(st.st_mode) || st.st_size != size) continue;
    auto got = fileSHA(ctx, cand);
    if (got && *got == sha) return Place{.Path = cand, .Present = true};
    TRY(CheckContext(ctx));
  }
  return Fail(Errorf("pro {} není volné jméno", planned));
}

Outcome<Fetched> Fetch(const Context& ctx, const Opener& open, int retries, const Backoff& backoff,
                       const Progress& progress, const Item& item) {
  const kamvio::RemoteFile& f = item.File;
  if (!f.Downloadable) return Fail(kamvio::ErrNoOriginal);
  if (!f.Size || !f.SHA256) return Fail(Errorf("server neposlal velikost nebo SHA-256 souboru {}", f.Name));
  const int64_t size = *f.Size;
  const std::string sha = ToLower(*f.SHA256);
  if (retries <= 0) retries = kDefaultRetries;

  Fetched out;
  auto place = placeFor(ctx, item.Dest, size, sha);
  if (!place) return {out, place.error()};
  if (place->Present) return Fetched{.Outcome = kSkipped, .Path = place->Path, .Bytes = 0};
  out.Path = place->Path;
  const std::string dir = std::filesystem::path(place->Path).parent_path().string();
  if (!dir.empty()) {
    if (auto st = MkdirAll(dir, 0755); !st) return {out, st.error()};
  }
  const std::string part = place->Path + ".part";

  for (int n = 0;;) {
    auto got = resume(ctx, open, f, part, size, sha, progress, out.Bytes);
    if (got) {
      if (auto v = verify(ctx, part, size, sha, *got); !v) {
        if (ctx.IsDone()) return {out, *ctx.Err()};
        ::unlink(part.c_str());
        return {out, v.error()};
      }
      auto path = install(ctx, part, item.Dest, place->Path, size, sha);
      if (!path) return {out, path.error()};
      setTimes(*path, f.CreatedAt);
      out.Outcome = kFetched;
      out.Path = *path;
      return out;
    }
    const Error& err = got.error();
    if (ctx.IsDone()) return {out, *ctx.Err()};
    if (err.Is(kamvio::ErrUnauthorized) || err.Is(kamvio::ErrNoOriginal) || err.Is(ErrSHAMismatch)) return {out, err};
    if (n >= retries) return {out, err};
    n++;
    const Duration wait = backoff ? backoff(n) : Duration(std::chrono::seconds(n));
    if (auto s = Sleep(ctx, wait); !s) return {out, s.error()};
  }
}

}  // namespace kms::download
