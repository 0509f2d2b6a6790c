// Resumable SHA-256 of files.
//
// Sha256 is a SHA-256 computation whose intermediate state can be saved in
// the standard 108-byte form and loaded back:
//   0..3    "sha" 0x03
//   4..35   the chaining values h0..h7, each big-endian
//   36..99  the pending input block: its first (length mod 64) bytes, then zeros
//   100..107 the number of input bytes so far, big-endian
//
// Hasher hashes one file in one sequential pass with a single 4 MiB buffer,
// hands out checkpoints of the state at every multiple of the checkpoint
// interval (and when cancelled), and continues from a fitting checkpoint.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "hashing/partial.h"

namespace kms::hashing {

inline constexpr int64_t kDefaultCheckpoint = 64LL << 20;  // 64 MiB
inline constexpr size_t kReadBuffer = 4u << 20;            // 4 MiB
inline constexpr size_t kStateSize = 108;

// One SHA-256 computation (the hardware-accelerated OpenSSL block function).
class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256&);
  Sha256& operator=(const Sha256&);
  ~Sha256();

  void Reset();
  void Write(const void* data, size_t n);
  void Write(std::string_view s) { Write(s.data(), s.size()); }
  // Number of bytes written so far.
  uint64_t Len() const;
  // The digest of everything written so far; the computation is not changed.
  std::array<uint8_t, 32> Sum() const;
  std::string SumHex() const;

  // The state in the 108-byte form above.
  std::string MarshalState() const;
  // Loads a state in the 108-byte form; a wrong magic or length is an error
  // and leaves the computation unchanged.
  Status UnmarshalState(std::string_view state);

 private:
  alignas(8) std::array<unsigned char, 112> ctx_;  // holds OpenSSL's SHA256_CTX
};

// Configures one file hash.
struct Hasher {
  // Checkpoint interval in bytes; values below 1 mean kDefaultCheckpoint.
  int64_t Checkpoint = 0;
  // Called after every read with the bytes hashed so far (on the calling thread).
  std::function<void(int64_t done)> Progress;
  // Called to keep a checkpoint: bytes covered, the state, and the size and
  // modification time the file had when it was opened.
  std::function<void(int64_t done, const std::string& state, int64_t size, const Time& mod_time)> Save;

  // Hashes the file at `path` and returns its digest as 64 lower-case hex
  // digits. A checkpoint that fits the open file's size and modification
  // time (and whose state loads and covers exactly its Done bytes) is resumed;
  // otherwise the whole file is read. Cancellation is observed between reads:
  // a checkpoint of the position reached is saved and the context's error
  // returned. Read errors return the error without a checkpoint.
  Result<std::string> File(const Context& ctx, const std::string& path,
                           const std::optional<Partial>& from = std::nullopt) const;
};

}  // namespace kms::hashing
