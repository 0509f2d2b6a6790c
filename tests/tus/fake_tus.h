// A tus server inside a Transport: by default it answers HEAD with its offset
// and appends PATCH bodies at the right offset (409 otherwise). Scripted steps
// override the next requests to inject faults.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "net/http.h"

namespace kms::tus::testing {

struct Call {
  std::string method;
  net::Header header;
  // As the request declared it; with a limited read it can exceed the size of body.
  int64_t content_length = 0;
  std::string body;  // what was read of the request body
};

// One scripted answer, used up by one request. The methods below return a changed copy, so they
// can be chained and a shared base step stays as it was.
struct Step {
  std::string method;                                        // expected method of the request ("" = any)
  // A PATCH with a status set here stores nothing unless store is also set, not even with 204.
  int status = 0;                                            // 0: the default behaviour's status
  // An empty list keeps the defaults; dropping them takes no_headers. With both set, only these
  // are sent.
  std::vector<std::pair<std::string, std::string>> headers;  // replace the default headers when set
  bool no_headers = false;                                   // answer without any tus headers
  std::string body;                                          // response body
  // Optional, so even an empty text counts as a failure. The call is still recorded, with an empty
  // body.
  std::optional<std::string> fail;                           // return this transport error (nothing read)
  bool store = false;                                        // PATCH: append what was read before answering
  int64_t read = -1;                                         // PATCH: read only this many bytes (-1: all)
  // Ends in an error, so nothing is stored and status, headers and body go unused.
  bool hang = false;  // PATCH: after reading, wait for the request to be cancelled

  Step() = default;
  explicit Step(std::string m, int s = 0) : method(std::move(m)), status(s) {}
  Step Body(std::string b) const {
    Step c = *this;
    c.body = std::move(b);
    return c;
  }
  Step Headers(std::vector<std::pair<std::string, std::string>> h) const {
    Step c = *this;
    c.headers = std::move(h);
    return c;
  }
  Step NoHeaders() const {
    Step c = *this;
    c.no_headers = true;
    return c;
  }
  Step Fails(std::string text) const {
    Step c = *this;
    c.fail = std::move(text);
    return c;
  }
  Step Stores() const {
    Step c = *this;
    c.store = true;
    return c;
  }
  Step Reads(int64_t n) const {
    Step c = *this;
    c.read = n;
    return c;
  }
  Step Hangs() const {
    Step c = *this;
    c.hang = true;
    return c;
  }
};

class FakeTus : public net::Transport {
 public:
  explicit FakeTus(int64_t length = -1) : length_(length) {}

  // Taken from the front, one step per request whatever its method; once empty, the default
  // behaviour returns.
  std::deque<Step> script;

  Result<net::Response> RoundTrip(const net::Request& req) override {
    Step step;
    bool scripted = false;
    {
      // Held only while taking the step, so concurrent requests get different steps and none waits
      // for another's body.
      std::lock_guard lk(mu_);
      if (!script.empty()) {
        step = script.front();
        script.pop_front();
        scripted = true;
      }
    }
    Call call{req.method, req.header, req.content_length, ""};
    // A mismatch is only noted: the step is used up and still shapes this answer.
    if (scripted && !step.method.empty() && step.method != req.method)
      unexpected_.push_back(step.method + " expected, got " + req.method);
    if (scripted && step.fail) {
      record(call);
      return Fail(kms::Error(*step.fail));
    }

    net::Response resp;
    resp.proto = "HTTP/1.1";
    if (req.method == "HEAD") {
      resp.status = 200;
      std::lock_guard lk(mu_);
      resp.header.Set("Upload-Offset", std::to_string(data_.size()));
      if (length_ >= 0) resp.header.Set("Upload-Length", std::to_string(length_));
    } else if (req.method == "PATCH") {
      int64_t limit = scripted ? step.read : -1;
      // Read before mu_ is taken, since reading may block and the accessors need the lock.
      call.body = readBody(req, limit);
      if (scripted && step.hang) {
        // Bounded, so a client that never cancels gets the error below instead of blocking the
        // test for good.
        req.ctx.Done().WaitFor(std::chrono::seconds(10));
        record(call);
        if (auto e = req.ctx.Err()) return Fail(*e);
        return Fail(kms::Error("fake: not cancelled"));
      }
      // Covers both the offset check and the append, so two PATCHes at one offset cannot both
      // store. It ends with this branch, because record() locks mu_ again.
      std::lock_guard lk(mu_);
      int64_t at = std::stoll(req.header.Get("Upload-Offset"));
      if (at != static_cast<int64_t>(data_.size())) {
        resp.status = 409;
      } else {
        // With 10 bytes held, a 5-byte PATCH at 10 scripted as status 500 leaves 10 and reports
        // offset 10; with Stores() it leaves 15 and reports 15, still under status 500.
        if (!scripted || step.status == 0 || step.store) data_ += call.body;
        resp.status = 204;
        resp.header.Set("Upload-Offset", std::to_string(data_.size()));
      }
    } else {
      resp.status = 405;
    }
    if (scripted) {
      // Applied last, so it also replaces a 409; the bytes of a wrong offset stay unstored even
      // with store.
      if (step.status) resp.status = step.status;
      if (step.no_headers || !step.headers.empty()) resp.header = net::Header{};
      for (auto& [k, v] : step.headers) resp.header.Add(k, v);
    }
    resp.body = net::StringBody(scripted ? step.body : "");
    // Recorded once the answer is ready, so calls() lists requests in the order they finished, not
    // started.
    record(call);
    return resp;
  }

  std::string data() const {
    std::lock_guard lk(mu_);
    return data_;
  }
  void setData(std::string d) {
    std::lock_guard lk(mu_);
    data_ = std::move(d);
  }
  std::vector<Call> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<std::string> methods() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> m;
    for (auto& c : calls_) m.push_back(c.method);
    return m;
  }
  std::vector<std::string> unexpected() const {
    std::lock_guard lk(mu_);
    return unexpected_;
  }

 private:
  // A limit of 20000 asks for 16384 bytes first, then for what is left, 3616 if that read was
  // full. A read error ends the loop like the end of the body, keeping what came before.
  static std::string readBody(const net::Request& req, int64_t limit) {
    std::string out;
    if (!req.body) return out;
    char buf[1 << 14];
    while (limit < 0 || static_cast<int64_t>(out.size()) < limit) {
      size_t want = sizeof buf;
      if (limit >= 0) want = std::min<size_t>(want, static_cast<size_t>(limit - out.size()));
      auto n = req.body->Read(std::span<char>(buf, want));
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    return out;
  }
  void record(Call c) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(c));
  }

  // Only reported by HEAD, and left out when negative; it does not cap what PATCH appends.
  int64_t length_;
  mutable std::mutex mu_;
  std::string data_;
  std::vector<Call> calls_;
  std::vector<std::string> unexpected_;
};

// The file as a ReaderAt over a string.
class StringReaderAt : public ReaderAt {
 public:
  explicit StringReaderAt(std::string s) : s_(std::move(s)) {}
  Result<size_t> ReadAt(int64_t offset, std::span<char> buf) override {
    // At or past the end gives 0 bytes, not an error. Otherwise the read may be short: "abcde" at
    // offset 3 into a buffer of 4 gives 2.
    if (offset >= static_cast<int64_t>(s_.size())) return size_t{0};
    size_t n = std::min(buf.size(), s_.size() - static_cast<size_t>(offset));
    std::copy_n(s_.data() + offset, n, buf.data());
    return n;
  }

 private:
  std::string s_;
};

}  // namespace kms::tus::testing
