// tus 1.0.0 client (core protocol only): HEAD to learn the server's offset,
// PATCH to append bytes at an offset. Server uploads are created and removed
// through the service's own API, never here.
//
// Upload sends a file in chunks, one PATCH per chunk, cancels a PATCH whose
// body stops moving (the stall watch), classifies every failure into a Kind,
// retries transient failures with back-off and re-synchronises with HEAD after
// every failed chunk: the server's offset always wins. Every request is
// reported to the target's observer as a ChunkStat.
//
// A Client holds no mutable state of its own and is shared by all upload
// workers; the rate limit it may point to is shared with them on purpose.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "net/http.h"
#include "net/ratelimit.h"
#include "tus/reader_at.h"

namespace kms::tus {

// The class of a failure.
enum class Kind : int {
  Transient = 0,       // network failure, stall, HTTP 429 or 5xx: back off, HEAD, go on
  OffsetMismatch = 1,  // HTTP 409 or service code 10029: HEAD at once, go on
  Gone = 2,            // the upload no longer exists or is not ours: the caller creates a new one
  TooLarge = 3,        // HTTP 413 or service code 10014
  Rejected = 4,        // anything else
};

// "transient", "offset-mismatch", "gone", "too-large", "rejected"; any other
// value prints as "rejected".
std::string_view String(Kind k);

// The typed payload of every failure of this package; find it with
// kms::As<tus::Error>(err).
struct Error {
  Kind kind = Kind::Rejected;
  int status = 0;  // HTTP status or 0
  int code = 0;    // the service's error code from the body, or 0
  std::string msg;
  std::optional<kms::Error> err;  // the underlying failure

  // "tus <kind>[ (HTTP <status>[, kód <code>])][: <msg>][: <err>]"
  std::string Text() const;
  // The error value carrying this payload (and `err` as its cause).
  kms::Error ToError() const;
};

// The kind of any error: the kind of its tus Error, else Transient.
Kind KindOf(const kms::Error& err);

// One request as the observer sees it.
struct ChunkStat {
  std::string kind;        // "head" or "patch"
  int64_t offset = 0;      // PATCH: chunk start; HEAD: offset the server reported (0 on failure)
  int64_t bytes = 0;       // PATCH: chunk length; HEAD: 0
  int64_t sent = 0;        // PATCH: body bytes read by the HTTP client
  int64_t new_offset = 0;  // successful PATCH: the server's new offset
  Time started;
  Duration duration{0};  // up to the response or the failure
  int status = 0;        // HTTP status; without a response the tus error's status, else 0
  std::string proto;     // "HTTP/1.1", "HTTP/2.0"
  std::string err;       // failure text; empty on success
};

// One server upload.
struct Target {
  std::string url;
  net::Header header;                             // added to every request (e.g. the bearer authorisation)
  std::function<void(const ChunkStat&)> observe;  // optional
};

using BackoffFunc = std::function<Duration(int retry)>;

// min(base * 2^(n-1), max); n <= 1 gives base (not above max).
BackoffFunc ExpBackoff(Duration base, Duration max);

// Progress: the absolute byte position read so far (may run on the HTTP
// client's thread). Offset: a confirmed server offset (caller's thread).
using ProgressFunc = std::function<void(int64_t position)>;
using OffsetFunc = std::function<void(int64_t offset)>;

struct UploadResult {
  int64_t offset = 0;             // offset reached
  std::optional<kms::Error> err;  // none on success
  bool ok() const { return !err.has_value(); }
};

struct HeadResult {
  int64_t offset = 0;
  int64_t length = -1;  // -1 when the server did not say
};

class Client {
 public:
  net::Client http;                                   // no overall time limit: chunks are large; redirects
                                                      // are never followed (a 3xx is "rejected")
  Duration stall_timeout = std::chrono::seconds(90);  // <= 0 turns the watch off
  int max_retries = 12;                               // per Upload call, shared by HEAD and PATCH
  BackoffFunc backoff;                                // wait before retry n
  std::string user_agent;                             // used when the target's headers have none
  const Clock* clock = &SystemClock();                // source of ChunkStat::started
  std::shared_ptr<net::RateLimit> limit;              // paces PATCH bodies; none: no limit

  // Sends bytes [start, size) of `file`. A start offset below 0 asks the
  // server first. Returns the offset reached and the failure, if any.
  UploadResult Upload(const Context& ctx, const Target& t, ReaderAt& file, int64_t size, int64_t chunk_size,
                      int64_t start, const ProgressFunc& progress, const OffsetFunc& on_offset) const;

  // One HEAD, no retry.
  Result<HeadResult> Head(const Context& ctx, const Target& t) const;

  // One PATCH of bytes [offset, offset+length), no retry; the new offset.
  Result<int64_t> Patch(const Context& ctx, const Target& t, ReaderAt& file, int64_t offset, int64_t length,
                        const ProgressFunc& progress) const;

 private:
  struct Outcome;
  Result<net::Request> newRequest(const Context& ctx, std::string method, const Target& t) const;
  // Sends one request through `http` without following redirects.
  Result<net::Response> send(net::Request req) const;
  Outcome headOnce(const Context& ctx, const Target& t) const;
  Result<int64_t> headWithRetry(const Context& ctx, const Target& t, int& retries) const;
  Outcome patch(const Context& ctx, const Target& t, ReaderAt& file, int64_t offset, int64_t length,
                const ProgressFunc& progress) const;
};

// I/O threads of the transport that New makes: each upload worker's PATCH
// then has a thread of its own (up to this many workers). The request body
// is read on that thread, so with one thread a slow read of one worker's
// file (a network drive, a disk busy elsewhere) held every other worker's
// transfer as well.
constexpr int kIOThreads = 4;

// A client with the defaults: `http` when given, else a client on a fresh
// platform transport with kIOThreads I/O threads, a 120 s response-header
// time-out and no overall limit; stall watch 90 s, 12 retries,
// ExpBackoff(1 s, 60 s).
Client New(std::optional<net::Client> http = std::nullopt);

}  // namespace kms::tus
