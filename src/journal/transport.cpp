// The recording transport: each round trip becomes an entry, each request body
// is counted as the transport beneath reads it, and each response body is
// wrapped so that its start is kept and the entry is finished once.
#include <mutex>

#include "base/strings.h"
#include "journal/journal.h"
#include "journal/scrub.h"
#include "net/curl_transport.h"

namespace kms::journal {

namespace {

// Each call through the transport first records a cleaned copy of the request, then passes the
// request down, then replaces the response body with one that reports back to the journal. An
// entry is therefore built in stages: add before sending, update when the headers arrive, finish
// when the body ends or the call fails. The entry id ties the stages together. Counters and
// entries live in the shared Journal, and the wrapped bodies hold a shared_ptr to it, so it
// outlives whoever reads them.
int64_t millisSince(const Time& start, const Time& now) { return ToMillis(now.Sub(start)); }

// Adds the bytes the transport beneath reads from a request body to `sent`.
class countBody : public net::Body {
 public:
  countBody(std::shared_ptr<net::Body> rc, std::shared_ptr<Journal> owner, std::atomic<int64_t>& n)
      : rc_(std::move(rc)), owner_(std::move(owner)), n_(n) {}
  Result<size_t> Read(std::span<char> buf) override {
    auto r = rc_->Read(buf);
    // A failed read or an end of body (0) adds nothing. The counter is atomic because requests
    // running at the same time add to the same one.
    if (r && *r > 0) n_.fetch_add(static_cast<int64_t>(*r));
    return r;
  }
  void Close() override { rc_->Close(); }

 private:
  std::shared_ptr<net::Body> rc_;
  std::shared_ptr<Journal> owner_;  // keeps the counter alive
  std::atomic<int64_t>& n_;
};

}  // namespace

// Wraps a response body: counts what the caller reads, keeps the first bytes
// of a text body and finishes the entry once (end, read error or close).
class capture : public net::Body {
 public:
  capture(std::unique_ptr<net::Body> rc, std::shared_ptr<Journal> j, int64_t id, Time start, std::string trusted,
          bool text, bool quiet)
      : rc_(std::move(rc)),
        j_(std::move(j)),
        id_(id),
        start_(start),
        trusted_(std::move(trusted)),
        text_(text),
        quiet_(quiet) {}
  ~capture() override { Close(); }

  Result<size_t> Read(std::span<char> buf) override {
    // An empty buffer must return before the read: a result of 0 further down means the end of the
    // body and would finish the entry too early.
    if (buf.empty()) return size_t{0};
    auto r = rc_->Read(buf);
    if (!r) {
      complete(&r.error());
      return r;
    }
    if (*r == 0) {
      complete(nullptr);
      return r;
    }
    j_->count_.received.fetch_add(static_cast<int64_t>(*r));
    {
      // The lock lets a Close on another thread take the count and the kept text while a read is
      // still adding to them.
      std::lock_guard lk(mu_);
      n_ += static_cast<int64_t>(*r);
      if (!quiet_ && static_cast<int64_t>(buf_.size()) < Journal::kMaxBody) {
        // The total grows by the whole read, but the kept text stops at the limit: with 10 bytes
        // of room and a read of 64, n_ grows by 64 and buf_ by 10.
        size_t room = static_cast<size_t>(Journal::kMaxBody) - buf_.size();
        buf_.append(buf.data(), std::min(room, *r));
      }
    }
    return r;
  }

  void Close() override {
    // The exchange lets one caller through, so an explicit Close followed by the destructor closes
    // the inner body once.
    if (closed_.exchange(true)) return;
    rc_->Close();
    complete(nullptr);
  }

 private:
  void complete(const kms::Error* err) {
    // Whichever comes first, end, read error or close, decides what the entry says. A Close after
    // a read error cannot wipe out the recorded error.
    std::call_once(once_, [&] {
      int64_t n;
      std::string body;
      {
        // The values are moved out under the lock, and the cleaning and the journal call run after
        // it is released, so neither holds up a reader.
        std::lock_guard lk(mu_);
        n = n_;
        body = std::move(buf_);
      }
      Time end = j_->now();
      // A body that is not text still has its size recorded, with an empty text. Cleaning happens
      // here on the joined text, not read by read, so a value split between two reads is seen
      // whole.
      std::string respBody = text_ ? cleanBody(body, trusted_) : "";
      j_->finish(id_, [&](Entry& e) {
        e.resp_size = n;
        e.resp_body = std::move(respBody);
        if (err) e.error = "čtení odpovědi: " + err->Text();
        e.duration_ms = millisSince(start_, end);
      });
    });
  }

  std::unique_ptr<net::Body> rc_;
  std::shared_ptr<Journal> j_;
  int64_t id_;
  Time start_;
  std::string trusted_;
  bool text_;
  bool quiet_;
  std::mutex mu_;
  std::string buf_;
  int64_t n_ = 0;
  std::once_flag once_;
  std::atomic<bool> closed_{false};
};

class transport : public net::Transport {
 public:
  transport(std::shared_ptr<Journal> j, std::shared_ptr<net::Transport> base)
      : j_(std::move(j)), base_(std::move(base)) {}

  Result<net::Response> RoundTrip(const net::Request& req) override {
    Time start = j_->now();
    std::string trusted = j_->trusted();

    Entry e;
    e.time = start;
    e.method = req.method;
    e.url = cleanURL(req.url, trusted);
    for (const auto& [name, values] : req.header) e.req_header[name] = cleanHeader(name, values, req.url, trusted);
    e.req_size = req.content_length;
    // The body is recorded when its length is known, it fits the limit, it is text and it can be
    // produced again. The text comes from the second copy that get_body makes, which leaves
    // req.body unread for the real sending.
    if (req.content_length >= 1 && req.content_length <= Journal::kMaxBody && req.get_body &&
        isText(req.header.Get("Content-Type"))) {
      if (auto copy = req.get_body(); copy && *copy) {
        std::string data = net::ReadUpTo(**copy, Journal::kMaxBody);
        (*copy)->Close();
        e.req_body = cleanBody(data, trusted);
      }
    }
    bool quiet = isQuiet(req.ctx);
    // A quiet request adds no entry and carries id 0 through the later update and finish calls.
    // Its bytes are still counted.
    int64_t id = quiet ? 0 : j_->add(std::move(e));

    Result<net::Response> resp = [&] {
      if (!req.body) return base_->RoundTrip(req);
      // The request is const, so the counting body goes into a copy. A request without a body
      // skips the copy.
      net::Request counted = req;
      counted.body = std::make_shared<countBody>(req.body, j_, j_->count_.sent);
      return base_->RoundTrip(counted);
    }();

    j_->observe(req, resp ? &*resp : nullptr, resp ? nullptr : &resp.error());

    // Without a response there is no body to finish the entry later, so it is finished here.
    if (!resp) {
      Time end = j_->now();
      std::string text = resp.error().Text();
      j_->finish(id, [&](Entry& x) {
        x.error = text;
        x.duration_ms = millisSince(start, end);
      });
      return resp;
    }

    Time headers = j_->now();
    std::map<std::string, std::string> respHeader;
    for (const auto& [name, values] : resp->header) respHeader[name] = cleanHeader(name, values, req.url, trusted);
    int status = resp->status;
    j_->update(id, [&](Entry& x) {
      x.status = status;
      x.resp_header = std::move(respHeader);
      // This is the time until the headers; the finish call replaces it with the time until the
      // end of the body.
      x.duration_ms = millisSince(start, headers);
    });
    // A response that names no type is treated as text.
    bool text = !resp->header.Has("Content-Type") || isText(resp->header.Get("Content-Type"));
    // An empty body stands in for a missing one, so the wrapper has something to read and close
    // and the entry still gets finished.
    if (!resp->body) resp->body = net::StringBody("");
    resp->body = std::make_unique<capture>(std::move(resp->body), j_, id, start, trusted, text, quiet);
    return resp;
  }

 private:
  std::shared_ptr<Journal> j_;
  std::shared_ptr<net::Transport> base_;
};

std::shared_ptr<net::Transport> Journal::Wrap(std::shared_ptr<net::Transport> base) {
  // shared_from_this needs a Journal that is already owned by a shared_ptr; otherwise it throws.
  if (!base) base = net::DefaultTransport();
  return std::make_shared<transport>(shared_from_this(), std::move(base));
}

net::Client Journal::Client(const net::Client* c) {
  // The caller's client stays as it was: the copy keeps its settings and gets the recording
  // transport around its own, or around the default one when it has none.
  net::Client out = c ? *c : net::Client{};
  out.transport = Wrap(out.transport);
  return out;
}

}  // namespace kms::journal
