/*
 * Moves a file to a tus server chunk by chunk and turns whatever goes wrong into a typed error
 * that decides the next step. The upload loop sends one PATCH per chunk; its body reads the file
 * on the HTTP client's thread, paced by the optional rate limit, while the stall watch looks on
 * through atomics. A failed answer is classified by status and service code. Transient failures
 * wait and then ask the server for its offset by HEAD, a mismatch asks at once, and other kinds
 * end the upload. HEAD and PATCH draw on one retry counter, which a stored chunk resets.
 */
#include "tus/client.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "base/json.h"
#include "base/strings.h"
#include "net/curl_transport.h"
#include "tus/stall.h"

namespace kms::tus {

namespace {

// A longer error body is cut here, no longer parses as JSON, and leaves the HTTP status alone to
// decide the kind.
constexpr int64_t kErrorBodyLimit = 8192;
constexpr int64_t kDrainLimit = 65536;

kms::Error tusError(Kind kind, int status, int code, std::string msg, std::optional<kms::Error> err = std::nullopt) {
  return Error{kind, status, code, std::move(msg), std::move(err)}.ToError();
}

// Reads up to `limit` bytes; a read error ends the reading with what was read.
void drain(net::Response& resp) {
  if (resp.body) net::DrainAndClose(*resp.body, kDrainLimit);
}

// The service's error body: {"errors":[{"code":..,"message":..}],"error":..,"message":..}.
// Members of an unexpected type make the whole body count as unreadable.
struct errorBody {
  int code = 0;
  std::string msg;
};

// The first element of "errors" wins over the top-level texts. With code 10029 and message "x"
// there, the result is 10029 and "x"; with only "error":"bad" and "message":"m" it is code 0 and
// "bad: m". A "message" without "error" is not used.
errorBody parseErrorBody(std::string_view text) {
  errorBody out;
  // Exceptions are off: malformed text gives a discarded value, which counts as an empty error
  // body.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return out;
  // False only for a member that is present with another type; a missing or null one leaves `dst`
  // as it was and passes.
  auto str = [&](const Json& o, const char* key, std::string& dst) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    dst = it->get<std::string>();
    return true;
  };
  std::string error, message, firstMsg;
  int64_t firstCode = 0;
  bool haveFirst = false;
  if (!str(j, "error", error) || !str(j, "message", message)) return out;
  if (auto it = j.find("errors"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return out;
    for (size_t i = 0; i < it->size(); i++) {
      const Json& e = (*it)[i];
      if (e.is_null()) continue;
      if (!e.is_object()) return out;
      int64_t code = 0;
      std::string msg;
      if (auto c = e.find("code"); c != e.end() && !c->is_null()) {
        if (!c->is_number_integer() && !c->is_number_unsigned()) return out;
        code = c->get<int64_t>();
        if (code < INT32_MIN || code > INT32_MAX) return out;
      }
      if (!str(e, "message", msg)) return out;
      // Later elements give no values but are still type-checked, so a malformed second one voids
      // the whole body. A null first element leaves the choice to "error".
      if (i == 0) {
        firstCode = code;
        firstMsg = std::move(msg);
        haveFirst = true;
      }
    }
  }
  if (haveFirst) {
    out.code = static_cast<int>(firstCode);
    out.msg = std::move(firstMsg);
  } else if (!error.empty()) {
    out.msg = error + ": " + message;
  }
  return out;
}

// Classifies a failed answer from its status and the service's error code.
kms::Error classify(net::Response& resp) {
  errorBody eb;
  if (resp.body) eb = parseErrorBody(net::ReadUpTo(*resp.body, kErrorBodyLimit));
  int s = resp.status;
  Kind k;
  // The order decides when status and code disagree: 10029 with status 500 is a mismatch, and
  // 10017 or 10014 with status 500 ends the upload instead of being retried. A 403 with 10014 is
  // Gone, because the status test for Gone comes before TooLarge.
  if (s == 409 || eb.code == 10029)
    k = Kind::OffsetMismatch;
  else if (eb.code == 10017)
    k = Kind::Gone;
  else if (s == 403 || s == 404 || s == 410)
    k = Kind::Gone;
  else if (s == 413 || eb.code == 10014)
    k = Kind::TooLarge;
  else if (s == 429 || s >= 500)
    k = Kind::Transient;
  else
    k = Kind::Rejected;
  return tusError(k, s, eb.code, std::move(eb.msg));
}

// The body of one PATCH: the chunk's byte range of the file, read on the HTTP
// client's thread. The stall watch and the observer read `out`, `last` and
// `done` from other threads. Under a rate limit every read takes its bytes
// from the shared bucket first; without tokens it answers ReadLater, and the
// time until it is read again counts as movement, not as a stall.
class watchReader : public net::Body, public Progress {
 public:
  watchReader(Context ctx, ReaderAt& r, int64_t offset, int64_t total, std::function<void(int64_t)> progress,
              net::RateLimit* limit)
      : ctx_(std::move(ctx)), r_(r), offset_(offset), progress_(std::move(progress)), limit_(limit), total_(total) {
    // The stall time-out counts from here; left at 0, the first check would see an enormous pause
    // and cancel the request.
    last_.store(SteadyNanos());
    if (total_ <= 0) done_.store(true);
  }

  Result<size_t> Read(std::span<char> buf) override {
    if (auto e = ctx_.Err()) return Fail(*e);
    // An empty buffer also yields 0 but must not mark the body finished, or the watch would let go
    // of a running transfer.
    if (sent_ >= total_ || buf.empty()) {
      if (sent_ >= total_) done_.store(true);
      return size_t{0};
    }
    // Never reads past the chunk: with a 16384-byte buffer and 1000 bytes left it asks for 1000.
    // The rate limit may lower this further.
    size_t want = std::min<size_t>(buf.size(), static_cast<size_t>(total_ - sent_));
    if (limit_) {
      net::RateLimit::Grant g = limit_->Take(want, turn_);
      if (g.bytes == 0) {
        // Puts the last movement at the end of the wait, in the future. The watch then computes a
        // negative pause, and the stall time-out starts only once the tokens are due.
        last_.store(SteadyNanos() + g.wait.count());
        return Fail(net::ReadLaterError(g.wait));
      }
      want = g.bytes;
    }
    auto n = TRY(r_.ReadAt(offset_ + sent_, buf.first(want)));
    // The file ended before the chunk did. Marking the body finished makes the watch drop it.
    if (n == 0) {
      done_.store(true);
      return size_t{0};
    }
    sent_ += static_cast<int64_t>(n);
    out_.store(sent_);
    last_.store(SteadyNanos());
    if (progress_) progress_(sent_);
    if (sent_ >= total_) done_.store(true);
    return n;
  }
  // Nothing to release: the file belongs to the caller.
  void Close() override {}

  int64_t Sent() const { return out_.load(); }
  int64_t LastRead() const override { return last_.load(); }
  bool Finished() const override { return done_.load(); }

 private:
  Context ctx_;
  // Borrowed, so the file must outlive every read of this body.
  ReaderAt& r_;
  int64_t offset_;
  std::function<void(int64_t)> progress_;
  net::RateLimit* limit_;
  net::RateLimit::Turn turn_;
  int64_t total_;
  // Touched by Read alone, hence no atomic; `out_` is the copy other threads see.
  int64_t sent_ = 0;
  std::atomic<int64_t> out_{0};
  std::atomic<int64_t> last_{0};
  std::atomic<bool> done_{false};
};


}  // namespace

std::string_view String(Kind k) {
  switch (k) {
    case Kind::Transient:
      return "transient";
    case Kind::OffsetMismatch:
      return "offset-mismatch";
    case Kind::Gone:
      return "gone";
    case Kind::TooLarge:
      return "too-large";
    case Kind::Rejected:
      return "rejected";
  }
  return "rejected";
}

// Kind Rejected with status 400, code 7 and message "x" gives "tus rejected (HTTP 400, kód 7): x".
// A code without a status is left out.
std::string Error::Text() const {
  std::string s = "tus ";
  s += String(kind);
  if (status != 0) {
    s += fmt::format(" (HTTP {}", status);
    if (code != 0) s += fmt::format(", kód {}", code);
    s += ")";
  }
  if (!msg.empty()) s += ": " + msg;
  if (err) s += ": " + err->Text();
  return s;
}

kms::Error Error::ToError() const {
  if (err) return kms::Error::WithPayload(Text(), *this, *err);
  return kms::Error::WithPayload(Text(), *this);
}

// A cancelled context carries no tus payload and would pass as Transient, so the retry loops check
// ctx.Err() before asking for the kind.
Kind KindOf(const kms::Error& err) {
  if (const Error* te = kms::As<Error>(err)) return te->kind;
  return Kind::Transient;
}

BackoffFunc ExpBackoff(Duration base, Duration max) {
  return [base, max](int n) -> Duration {
    Duration d = base;
    for (int i = 1; i < n && d < max; i++) {
      // Doubling beyond this point would overflow. With base 1 s and max 60 s, retry 4 waits 8 s,
      // and retry 7 reaches 64 s and is cut to 60 s.
      if (d > Duration::max() / 2) return max;
      d *= 2;
    }
    return std::min(d, max);
  };
}

namespace {
// The wait before retry n: the client's back-off, or the standard one when none is set.
Duration retryWait(const BackoffFunc& backoff, int retry) {
  static const BackoffFunc standard = ExpBackoff(std::chrono::seconds(1), std::chrono::seconds(60));
  return backoff ? backoff(retry) : standard(retry);
}
}  // namespace

Client New(std::optional<net::Client> http) {
  Client c;
  if (http) {
    c.http = *http;
  } else {
    net::CurlOptions opts;
    // The stall watch lets go once the body is all read; from then on this bounds the wait for the
    // answer.
    opts.response_header_timeout = std::chrono::seconds(120);
    opts.io_threads = kIOThreads;
    c.http.transport = net::NewCurlTransport(opts);
  }
  c.stall_timeout = std::chrono::seconds(90);
  c.max_retries = 12;
  c.backoff = ExpBackoff(std::chrono::seconds(1), std::chrono::seconds(60));
  return c;
}

// What one request gave: the offset (HEAD: reported, PATCH: new), the length
// the server reported (HEAD), the body bytes sent (PATCH), status and protocol
// of the answer, and the failure.
struct Client::Outcome {
  int64_t offset = 0;
  int64_t length = -1;
  int64_t sent = 0;
  int status = 0;
  std::string proto;
  std::optional<kms::Error> err;
};

Result<net::Request> Client::newRequest(const Context& ctx, std::string method, const Target& t) const {
  auto req = net::NewRequest(ctx, std::move(method), t.url);
  // A request that cannot be built would fail the same way again, so it is Rejected and not
  // retried.
  if (!req) return Fail(tusError(Kind::Rejected, 0, 0, "", req.error()));
  for (const auto& [key, values] : t.header)
    for (const auto& v : values) req->header.Add(key, v);
  req->header.Set("Tus-Resumable", "1.0.0");
  if (!user_agent.empty() && !req->header.Has("User-Agent")) req->header.Set("User-Agent", user_agent);
  return req;
}

Result<net::Response> Client::send(net::Request req) const {
  // No redirect is followed, whatever policy `http` was given: a 301-303
  // would turn a PATCH into a GET without body whose 2xx looks like a stored
  // chunk, and the tus headers with the token would go to the new target.
  // The 3xx comes back as the answer and is rejected.
  net::Client c = http;
  // Changed on a copy, since `http` is shared by all workers.
  c.redirect.follow = false;
  c.redirect.check = nullptr;
  return c.Do(std::move(req));
}

Client::Outcome Client::headOnce(const Context& ctx, const Target& t) const {
  Outcome out;
  auto req = newRequest(ctx, "HEAD", t);
  if (!req) {
    out.err = req.error();
    return out;
  }
  auto resp = send(std::move(*req));
  if (!resp) {
    out.err = tusError(Kind::Transient, 0, 0, "", resp.error());
    return out;
  }
  drain(*resp);
  out.status = resp->status;
  out.proto = resp->proto;
  int s = resp->status;
  if (s == 200 || s == 204) {
    // Without a valid offset there is no position to resume from, so even a 2xx is a failure. A
    // missing length is tolerated and becomes -1.
    auto off = ParseInt(resp->header.Get("Upload-Offset"));
    if (!off || *off < 0) {
      out.err = tusError(Kind::Rejected, s, 0, "HEAD bez platného Upload-Offset");
      return out;
    }
    out.offset = *off;
    auto len = ParseInt(resp->header.Get("Upload-Length"));
    out.length = len ? *len : -1;
    return out;
  }
  // An answer to HEAD has no body, so there is no service code and the status decides alone.
  // Unlike for PATCH, 400 counts as Gone here.
  Kind k = Kind::Rejected;
  if (s == 429 || s >= 500)
    k = Kind::Transient;
  else if (s == 400 || s == 403 || s == 404 || s == 410)
    k = Kind::Gone;
  out.err = tusError(k, s, 0, "");
  return out;
}

Result<HeadResult> Client::Head(const Context& ctx, const Target& t) const {
  Outcome o = headOnce(ctx, t);
  if (o.err) return Fail(*o.err);
  return HeadResult{o.offset, o.length};
}

namespace {
// The status of the answer wins; without one, the status kept in the tus error is used, else 0.
int statusOf(int status, const std::optional<kms::Error>& err) {
  if (status != 0 || !err) return status;
  if (const Error* te = kms::As<Error>(*err)) return te->status;
  return 0;
}
}  // namespace

// `retries` is the caller's counter, so attempts here use up the same budget as failed chunks. The
// observer hears of each attempt, failed ones included.
Result<int64_t> Client::headWithRetry(const Context& ctx, const Target& t, int& retries) const {
  for (;;) {
    Time started = clock->Now();
    // The duration comes from the steady clock, so a change of the system time cannot distort it;
    // `started` is for display.
    auto t0 = std::chrono::steady_clock::now();
    Outcome o = headOnce(ctx, t);
    if (t.observe) {
      ChunkStat cs;
      cs.kind = "head";
      cs.offset = o.err ? 0 : o.offset;
      cs.started = started;
      cs.duration = std::chrono::steady_clock::now() - t0;
      cs.status = statusOf(o.status, o.err);
      cs.proto = o.proto;
      if (o.err) cs.err = o.err->Text();
      t.observe(cs);
    }
    if (!o.err) return o.offset;
    // Checked before the kind: a request ended by its context looks like a network failure and
    // would otherwise be retried.
    if (auto e = ctx.Err()) return Fail(*e);
    if (KindOf(*o.err) != Kind::Transient) return Fail(*o.err);
    // With max_retries 12, the 13th failure is returned.
    if (++retries > max_retries) return Fail(*o.err);
    TRY(Sleep(ctx, retryWait(backoff, retries)));
  }
}

Client::Outcome Client::patch(const Context& ctx, const Target& t, ReaderAt& file, int64_t offset, int64_t length,
                              const ProgressFunc& progress) const {
  Outcome out;
  out.offset = offset;
  // A context of its own lets the stall watch cancel this PATCH without ending the whole upload.
  auto [reqCtx, cancel] = WithCancel(ctx);
  auto body = std::make_shared<watchReader>(reqCtx, file, offset, length, progress, limit.get());
  // Declared after `body`, so it is destroyed first and unregisters before this function gives up
  // its hold on the body.
  StallWatch watch(stall_timeout, reqCtx, cancel, *body);

  auto req = newRequest(reqCtx, "PATCH", t);
  if (!req) {
    out.err = req.error();
    return out;
  }
  req->SetBody(body, length);
  req->header.Set("Upload-Offset", std::to_string(offset));
  req->header.Set("Content-Type", "application/offset+octet-stream");

  auto resp = send(std::move(*req));
  out.sent = body->Sent();
  if (!resp) {
    // A stall reaches us as an ordinary transport failure of the cancelled request. Only the watch
    // knows the cause; the kind is Transient either way.
    if (watch.Stalled())
      out.err = tusError(Kind::Transient, 0, 0, "přenos stál", resp.error());
    else
      out.err = tusError(Kind::Transient, 0, 0, "", resp.error());
    return out;
  }
  out.status = resp->status;
  out.proto = resp->proto;
  int s = resp->status;
  if (s == 200 || s == 204) {
    // Only a missing header means "all of the chunk"; a present one, even
    // empty, must hold the new offset.
    const std::vector<std::string>* v = resp->header.Values("Upload-Offset");
    // A chunk of 500 bytes at 1000 is then taken as stored up to 1500.
    if (!v || v->empty()) {
      out.offset = offset + length;
    } else if (auto n = ParseInt(v->front())) {
      out.offset = *n;
    } else {
      out.err = tusError(Kind::Rejected, s, 0, "neplatný Upload-Offset v odpovědi");
    }
  } else if (s >= 300 && s <= 399) {
    // Rejected whatever the body says; classify could find a service code in it and choose another
    // kind.
    out.err = tusError(Kind::Rejected, s, 0, "");
  } else {
    // Must come before the drain below, which closes the body classify reads.
    out.err = classify(*resp);
  }
  drain(*resp);
  out.sent = body->Sent();
  if (out.err) out.offset = offset;
  return out;
}

Result<int64_t> Client::Patch(const Context& ctx, const Target& t, ReaderAt& file, int64_t offset, int64_t length,
                              const ProgressFunc& progress) const {
  Outcome o = patch(ctx, t, file, offset, length, progress);
  if (o.err) return Fail(*o.err);
  return o.offset;
}

UploadResult Client::Upload(const Context& ctx, const Target& t, ReaderAt& file, int64_t size, int64_t chunk_size,
                            int64_t start, const ProgressFunc& progress, const OffsetFunc& on_offset) const {
  if (chunk_size <= 0) return {0, tusError(Kind::Rejected, 0, 0, "chunk musí být kladný")};
  int retries = 0;
  int64_t o = start;
  if (o < 0) {
    auto h = headWithRetry(ctx, t, retries);
    if (!h) return {0, h.error()};
    o = *h;
    if (on_offset) on_offset(o);
  }
  for (;;) {
    // Tested before any PATCH, so an empty file or an upload the server already holds in full
    // succeeds without sending one.
    if (o >= size) return {o, std::nullopt};
    int64_t n = std::min(size - o, chunk_size);
    ProgressFunc chunkProgress;
    // The body counts from the start of its chunk: 200 bytes read of a chunk at 1000 are reported
    // as 1200. `o` is copied because the loop changes it later.
    if (progress) chunkProgress = [&progress, o](int64_t sent) { progress(o + sent); };

    Time started = clock->Now();
    auto t0 = std::chrono::steady_clock::now();
    Outcome p = patch(ctx, t, file, o, n, chunkProgress);
    if (t.observe) {
      ChunkStat cs;
      cs.kind = "patch";
      cs.offset = o;
      cs.bytes = n;
      cs.sent = p.sent;
      cs.new_offset = p.err ? 0 : p.offset;
      cs.started = started;
      cs.duration = std::chrono::steady_clock::now() - t0;
      cs.status = statusOf(p.status, p.err);
      cs.proto = p.proto;
      if (p.err) cs.err = p.err->Text();
      t.observe(cs);
    }

    if (!p.err) {
      // A success that does not advance would repeat the same chunk forever, since successes use
      // up no retries.
      if (p.offset <= o)
        return {o, tusError(Kind::Rejected, 0, 0, fmt::format("server nepostoupil (offset {})", p.offset))};
      // The budget therefore covers failures since the last stored chunk. An offset learned by
      // HEAD does not reset it, even a higher one.
      retries = 0;
      o = p.offset;
      if (on_offset) on_offset(o);
      continue;
    }

    if (auto e = ctx.Err()) return {o, *e};
    Kind k = KindOf(*p.err);
    if (k != Kind::Transient && k != Kind::OffsetMismatch) return {o, p.err};
    if (++retries > max_retries) return {o, p.err};
    // A mismatch skips the wait: the server is answering, and only our offset is wrong.
    if (k == Kind::Transient) {
      if (auto s = Sleep(ctx, retryWait(backoff, retries)); !s) return {o, s.error()};
    }
    // The failed PATCH may have stored part of its chunk. If a chunk at 1000 broke off with 300
    // bytes kept, HEAD reports 1300 and the next PATCH starts there.
    auto h = headWithRetry(ctx, t, retries);
    if (!h) return {o, h.error()};
    o = *h;
    if (on_offset) on_offset(o);
  }
}

}  // namespace kms::tus
