// Test support for the HTTP tests: loopback servers (plain and TLS), a
// certificate made at test time, deterministic streaming bodies and SHA-256.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "net/http.h"
#include "support/testing.h"

namespace kms::net::testing {

// A temporary directory removed with its contents at destruction.
using kms::testing::TempDir;

// Writes a self-signed certificate for 127.0.0.1 and localhost (cert.pem)
// with its key (key.pem) into `dir`.
struct CertFiles {
  std::string cert;
  std::string key;
};
CertFiles MakeSelfSignedCert(const std::string& dir);

// Incremental SHA-256, hex output.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  void Update(const void* data, size_t n);
  std::string Hex();

 private:
  EVP_MD_CTX* ctx_;
};

// The deterministic byte at offset i of the test stream.
inline void FillPattern(char* out, size_t n, uint64_t offset) {
  for (size_t i = 0; i < n; ++i) {
    uint64_t x = offset + i;
    out[i] = static_cast<char>((x * 2654435761u) >> 13 ^ (x >> 7));
  }
}
std::string PatternSha256(uint64_t size);

// A request body of `size` pattern bytes that hashes what it hands out and
// can be told to fail or to cancel something after a number of bytes.
class PatternBody : public Body {
 public:
  explicit PatternBody(uint64_t size) : size_(size) {}
  Result<size_t> Read(std::span<char> buf) override;
  void Close() override { closed_ = true; }
  uint64_t produced() const { return off_.load(); }
  std::string Hex() { return sha_.Hex(); }
  // Called once when `after` bytes have been handed out.
  void OnProgress(uint64_t after, std::function<void()> fn) {
    hook_at_ = after;
    hook_ = std::move(fn);
  }
  bool closed() const { return closed_; }

 private:
  uint64_t size_;
  std::atomic<uint64_t> off_{0};
  Sha256 sha_;
  uint64_t hook_at_ = 0;
  std::function<void()> hook_;
  std::atomic<bool> closed_{false};
};

// A pattern body paced like an upload under a limit: before each piece of at
// most `piece` bytes it answers ReadLater with `wait` once.
class PacedBody : public Body {
 public:
  PacedBody(uint64_t size, size_t piece, std::chrono::nanoseconds wait) : inner_(size), piece_(piece), wait_(wait) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (!ready_) {
      ready_ = true;
      laters_++;
      return Fail(ReadLaterError(wait_));
    }
    ready_ = false;
    return inner_.Read(buf.first(std::min(buf.size(), piece_)));
  }
  void Close() override { inner_.Close(); }
  uint64_t produced() const { return inner_.produced(); }
  std::string Hex() { return inner_.Hex(); }
  int laters() const { return laters_.load(); }

 private:
  PatternBody inner_;
  size_t piece_;
  std::chrono::nanoseconds wait_;
  bool ready_ = false;
  std::atomic<int> laters_{0};
};

// A gate that handlers wait on; opening it releases every waiter.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard g(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // True when opened, false after `max` without it.
  bool Wait(std::chrono::milliseconds max = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, max, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Runs an httplib server on 127.0.0.1 on a free port until destruction.
class LocalServer {
 public:
  explicit LocalServer(std::unique_ptr<httplib::Server> srv, bool tls = false);
  ~LocalServer();
  httplib::Server& srv() { return *srv_; }
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (or https).
  std::string Base() const;
  // The same server named "localhost" (another host name for the redirect rules).
  std::string BaseLocalhost() const;

 private:
  std::unique_ptr<httplib::Server> srv_;
  bool tls_;
  int port_ = 0;
  std::thread th_;
};

// A TLS server for the certificate; max_version limits the TLS version (0: none).
std::unique_ptr<httplib::Server> NewTLSServer(const CertFiles& cert, int max_version = 0);

// Reads a whole body, hashing it; returns the hex digest or the error text.
struct ReadOutcome {
  uint64_t bytes = 0;
  std::string sha;
  std::optional<Error> err;
};
ReadOutcome ReadAndHash(Body& b);

}  // namespace kms::net::testing
