// The HTTP model: Request, Response, streaming bodies, Transport and Client.
//
// A Transport performs one round trip. Wrapping transports (the journal, a
// session header) take another Transport. A Client adds an overall time-out
// (covering the reading of the response body) and the redirect rules.
//
// Bodies stream both ways: a request body is a reader (optionally replayable
// through a factory), and a response body is read by the caller and closed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/url.h"

namespace kms::net {

// Canonical header key form: "content-type" -> "Content-Type".
std::string CanonicalHeaderKey(std::string_view key);

// Header names map to one or more values; keys are kept canonical, iteration is sorted by key.
class Header {
 public:
  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  // First value or "".
  std::string Get(std::string_view key) const;
  const std::vector<std::string>* Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Del(std::string_view key);
  bool empty() const { return m_.empty(); }
  auto begin() const { return m_.begin(); }
  auto end() const { return m_.end(); }

 private:
  std::map<std::string, std::vector<std::string>> m_;
};

// A byte stream. Read returns the number of bytes read; 0 means the end.
// Read may return fewer bytes than asked.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

// A body: a Reader that is closed when no longer needed. Close is idempotent
// and also happens on destruction.
class Body : public Reader {
 public:
  virtual void Close() = 0;
};

// The payload of a Read failure that only means "no bytes yet, ask again
// after `wait`": a body paced by a rate limit (see net/ratelimit.h). The curl
// transport pauses the transfer for that time instead of blocking its I/O
// thread; ReadAll and ReadUpTo sleep for it and read on.
struct ReadLater {
  std::chrono::nanoseconds wait{0};
};
Error ReadLaterError(std::chrono::nanoseconds wait);

// Reads a body to its end, or its first `limit` bytes when limit >= 0.
Result<std::string> ReadAll(Reader& r, int64_t limit = -1);
// Reads at most `limit` bytes; a read error ends the reading and what was read is kept.
std::string ReadUpTo(Reader& r, int64_t limit);
// Reads and discards up to `limit` bytes, then closes.
void DrainAndClose(Body& b, int64_t limit = 65536);

// An in-memory body.
std::unique_ptr<Body> StringBody(std::string data);

// Factory of fresh copies of a request body (for replay: redirects, retries,
// the journal's copy of small bodies).
using BodyFactory = std::function<Result<std::unique_ptr<Body>>()>;

struct Request {
  Context ctx;
  std::string method = "GET";
  URL url;
  Header header;
  // The body, or null for none. Shared so that a request can be cloned
  // shallowly by wrapping transports.
  std::shared_ptr<Body> body;
  // When set, produces a fresh copy of the body.
  BodyFactory get_body;
  // Declared body length: 0 with no body, -1 when unknown.
  int64_t content_length = 0;

  // Sets an in-memory body with its factory and length.
  void SetBody(std::string data);
  // Sets a streaming body of `length` bytes (-1 unknown); not replayable.
  void SetBody(std::shared_ptr<Body> body, int64_t length);
};

// Builds a request for `method` and the absolute `url`; a URL that does not
// parse, or lacks scheme or host, is an error.
Result<Request> NewRequest(const Context& ctx, std::string method, std::string_view url);

struct Response {
  int status = 0;           // e.g. 200
  std::string status_text;  // e.g. "200 OK"
  std::string proto;        // "HTTP/1.1", "HTTP/2.0"
  Header header;
  int64_t content_length = -1;  // -1 when unknown
  // TLS protocol version of the connection (0x0303 TLS 1.2, 0x0304 TLS 1.3); 0 over plain HTTP.
  uint16_t tls_version = 0;
  std::unique_ptr<Body> body;  // never null in a returned response
  Request request;             // the request that produced this response (after redirects)
};

class Transport {
 public:
  virtual ~Transport() = default;
  // One exchange. Returns once the response headers are in; the body is read
  // later by the caller. An error means no response. The request's context
  // cancels the exchange at any moment, also while the body is read.
  virtual Result<Response> RoundTrip(const Request& req) = 0;
};

// Redirect handling chosen per client.
struct RedirectPolicy {
  bool follow = true;  // false: the 3xx response is returned as it is
  int max = 10;        // more redirects than this fail with an error
  // Remove "Authorization" (and cookies) once a redirect goes to another
  // host or from https to plain http.
  bool drop_auth = true;
  // Optional check before each redirect is followed, given the next request
  // (which it may change, e.g. remove a header) and the number of requests
  // made so far. An error ends Do with that error (the 3xx body is closed).
  std::function<Status(Request& next, int requests_made)> check;
};

class Client {
 public:
  std::shared_ptr<Transport> transport;  // null: DefaultTransport()
  // Overall limit for one Do including redirects and reading the body; 0 = none.
  std::chrono::nanoseconds timeout{0};
  RedirectPolicy redirect;

  Result<Response> Do(Request req) const;
};

}  // namespace kms::net
