// The HTTP journal: a wrapping transport that records every exchange,
// scrubbed of credentials, in a bounded in-memory list and in the file
// "http-journal.jsonl" (rotated at 2 MiB to a ".1" generation and read back
// at start-up), and keeps the network counters for the status bar and the
// client registry.
//
// A request whose context carries the quiet mark (Quiet) is counted but not
// recorded. The journal never makes a request fail: file errors at worst
// lose lines.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "net/http.h"

namespace kms::journal {

// One HTTP exchange.
struct Entry {
  int64_t id = 0;  // 1, 2, 3, … in the order requests were recorded
  Time time;       // when the request was handed to the transport
  std::string method;
  std::string url;                                 // scrubbed
  std::map<std::string, std::string> req_header;   // scrubbed
  std::string req_body;                            // scrubbed; only small text bodies
  int64_t req_size = 0;                            // declared length: -1 unknown, 0 no body
  int status = 0;                                  // 0 until the response headers arrive
  std::map<std::string, std::string> resp_header;  // scrubbed
  std::string resp_body;                           // scrubbed start of a text body
  int64_t resp_size = 0;                           // body bytes the caller read
  int64_t duration_ms = 0;
  std::string error;
  bool done = false;  // body ended, closed or failed, or the request failed
};

// The record as written to the file and handed to the page: keys in the
// field order; req_header, req_body, resp_header, resp_body and error are
// left out when empty.
Json ToJson(const Entry& e);
// Reads a record back; unknown keys are ignored, a member of the wrong type
// is an error.
Result<Entry> EntryFromJson(const Json& j);

// A copy of the network counters.
struct Stats {
  int64_t sent = 0;      // request body bytes read by the transport beneath
  int64_t received = 0;  // response body bytes read by callers
  int64_t requests = 0;  // round trips finished, successful or not
  int64_t failed = 0;    // round trips that failed or answered 500 or higher
  Time last_ok;
  Time last_fail;
  std::string last_error;
  int last_status = 0;  // of the last answer from the trusted server
  std::string proto;    // "HTTP/1.1", "HTTP/2.0"
  std::string tls;      // "TLS 1.3"; empty over plain HTTP
};

// last_ok and last_fail always present (zero time as year 1); last_error,
// last_status, proto and tls left out when empty.
Json ToJson(const Stats& s);

// Marks a request context as quiet: counted, never recorded.
Context Quiet(const Context& ctx);
bool isQuiet(const Context& ctx);

class Journal : public std::enable_shared_from_this<Journal> {
 public:
  // The journal file's size limit; a line that would pass it starts a new
  // generation.
  static constexpr int64_t kMaxFileSize = 2097152;
  // Body bytes recorded at most, per request and per response.
  static constexpr int64_t kMaxBody = 16384;

  struct Options {
    int max = 500;                 // entries kept in memory and read back
    std::string file;              // empty: memory only
    const Clock* clock = nullptr;  // null: the system clock
  };

  // A journal that has read back its file generations (when a file is set).
  static std::shared_ptr<Journal> New(Options opts);

  // The active server; its host (lower-cased, with port) becomes trusted. A
  // URL that does not parse leaves no trusted server.
  void SetServer(std::string_view serverURL);

  // Copies of the entries whose ID is greater than `after`, oldest first.
  std::vector<Entry> Since(int64_t after) const;

  // Empties the list (IDs keep rising) and removes both file generations;
  // only a failure to remove the current file (other than its absence) is
  // returned.
  Status Clear();

  journal::Stats Stats() const;

  // A transport that records through this journal; null `base` means the
  // platform's default transport.
  std::shared_ptr<net::Transport> Wrap(std::shared_ptr<net::Transport> base);
  // A copy of `c` (of an empty client when null) whose transport is wrapped.
  net::Client Client(const net::Client* c);

  struct Private;  // construction token
  Journal(Private, Options opts);

 private:
  friend class transport;
  friend class capture;

  using Change = std::function<void(Entry&)>;

  Time now() const { return clock_->Now(); }
  std::string trusted() const;
  void load();
  int64_t add(Entry e);
  std::optional<Entry> update(int64_t id, const Change& change);
  void finish(int64_t id, const Change& change);
  void persist(const Entry& e);
  void observe(const net::Request& req, const net::Response* resp, const kms::Error* err);

  mutable std::mutex mu_;
  std::deque<Entry> entries_;
  int max_;
  int64_t nextID_ = 0;
  std::string trusted_;
  std::string file_;
  const Clock* clock_;

  struct counters {
    std::atomic<int64_t> sent{0};
    std::atomic<int64_t> received{0};
    std::atomic<int64_t> requests{0};
    std::atomic<int64_t> failed{0};
    Time lastOK;
    Time lastFail;
    std::string lastError;
    int lastStatus = 0;
    std::string proto;
    std::string tls;
  } count_;
};

}  // namespace kms::journal
