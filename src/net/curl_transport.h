// The platform transport on libcurl: connection reuse, TLS against the
// system's CA store (or a given CA file), HTTP/2 where the server offers it,
// a response-header time-out and cancellation through the request context.
//
// Each transport has one I/O thread (started with the first request, joined
// when the transport goes away) that runs all its exchanges. Request bodies
// are read on that thread, so a body's Read must not block for long.
// A response body may be closed from another thread to end a blocked Read.
// Once RoundTrip has failed, or the response body is closed, the request
// body is no longer read. An exchange cut short (cancelled, timed out,
// closed before its end) closes its connection; finished ones return theirs
// to the transport's connection cache.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "net/http.h"

namespace kms::net {

struct CurlOptions {
  // Longest wait for the response headers after the request was sent; 0 = none.
  std::chrono::nanoseconds response_header_timeout{0};
  std::chrono::nanoseconds connect_timeout{std::chrono::seconds(30)};
  // Extra CA certificate file (PEM) trusted besides the system store, e.g. a test server's.
  std::string ca_file;
  bool http2 = true;
  int max_idle_connections = 16;  // per I/O thread
  // I/O threads, each with its own multi handle and connections; a request
  // goes to the one with the fewest transfers running. More than one keeps
  // a short request from waiting behind a long upload's reads and sends.
  int io_threads = 1;
};

std::shared_ptr<Transport> NewCurlTransport(CurlOptions opts = {});

// A process-wide transport with default options (shared connection cache).
std::shared_ptr<Transport> DefaultTransport();

}  // namespace kms::net
