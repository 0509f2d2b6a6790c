// The libcurl transport's I/O side: curl's callbacks, which run on the I/O
// thread, and that thread's loop over the multi handle (see curl_xfer.h for
// who owns what, and curl_transport.cpp for the whole design).
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>

#include "base/strings.h"
#include "net/curl_xfer.h"
#include "net/detail.h"

namespace kms::net::curlio {

// Marks the transfer aborted with `err` (first reason wins) and wakes everyone.
void requestAbort(const std::shared_ptr<Engine>& eng, const std::shared_ptr<Xfer>& x, const Error& err) {
  {
    std::lock_guard g(x->mu);
    // Returning here also skips the Poke: a finished transfer has no easy handle left to act on,
    // and whoever set the earlier abort does the waking.
    if (x->finished || x->abort) return;
    x->abort = err;
    x->cv.notify_all();
  }
  eng->Poke(x);
}

// Waits until the I/O thread has released the transfer (unless we are it).
void waitReleased(const std::shared_ptr<Engine>& eng, Xfer& x) {
  // Only Finish, run by the loop, sets `finished`, so the I/O thread would wait here for itself
  // forever.
  if (eng->OnIOThread()) return;
  std::unique_lock lk(x.mu);
  x.cv.wait(lk, [&] { return x.finished; });
}

std::string lowerFirst(std::string s) {
  // std::tolower is undefined for negative values, hence the unsigned cast. "Connection refused"
  // becomes "connection refused".
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string osError(long err) { return lowerFirst(std::strerror(static_cast<int>(err))); }

// Readable texts for curl's failures, in the words Go's net/http uses where
// there is an equivalent.
Error curlError(CURLcode code, Xfer& x) {
  long os = 0;
  // Needs the easy handle, so the loop builds the error before calling Finish, which frees it.
  if (x.easy) curl_easy_getinfo(x.easy, CURLINFO_OS_ERRNO, &os);
  std::string detail = x.errbuf[0] ? std::string(x.errbuf) : std::string(curl_easy_strerror(code));
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  // Cuts at the last colon, so an IPv6 literal survives: "[::1]:443" gives "[::1]".
  std::string host = x.host_port.substr(0, x.host_port.rfind(':'));
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return Error(fmt::format("dial tcp: lookup {}: no such host", host));
    case CURLE_COULDNT_CONNECT:
      if (os) return Error(fmt::format("dial tcp {}: connect: {}", x.host_port, osError(os)));
      return Error(fmt::format("dial tcp {}: {}", x.host_port, detail));
    case CURLE_OPERATION_TIMEDOUT:
      // Worded as a dial failure because the only time-out this transport sets on curl is the
      // connect one; slow response headers are timed by the loop instead.
      return Error(fmt::format("dial tcp {}: i/o timeout", x.host_port));
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
      return Error(fmt::format("tls: {}", detail));
    case CURLE_GOT_NOTHING:
      return Error("EOF");
    case CURLE_PARTIAL_FILE:
      return Error("unexpected EOF");
    case CURLE_RECV_ERROR:
      if (os) return Error(fmt::format("read tcp {}: read: {}", x.host_port, osError(os)));
      return Error(fmt::format("read tcp {}: {}", x.host_port, detail));
    case CURLE_SEND_ERROR:
      if (os) return Error(fmt::format("write tcp {}: write: {}", x.host_port, osError(os)));
      return Error(fmt::format("write tcp {}: {}", x.host_port, detail));
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return Error(fmt::format("http2: {}", detail));
    default:
      return Error(fmt::format("net/http: {}", detail));
  }
}

const Error& errHeaderTimeout() {
  static const Error e("net/http: timeout awaiting response headers");
  return e;
}
const Error& errTransportClosed() {
  static const Error e("net/http: transport closed");
  return e;
}
const Error& errBodyClosed() {
  static const Error e("http: read on closed response body");
  return e;
}

void startHeaderTimer(Xfer& x) {
  // Callers may invoke this repeatedly: a running timer keeps its first deadline. A head that
  // arrived before the upload ended needs no timer, and a zero or negative time-out disables it.
  if (x.header_timer || x.head_seen || x.header_timeout.count() <= 0) return;
  x.header_timer = true;
  x.header_deadline = Clock::now() + x.header_timeout;
}

// "HTTP/2" -> "HTTP/2.0", "HTTP/1.1" stays.
std::string protoText(std::string_view token) {
  std::string p(token);
  if (p.find('.') == std::string::npos) p += ".0";
  return p;
}

uint16_t tlsVersion(CURL* easy) {
  struct curl_tlssessioninfo* info = nullptr;
  // The pointer is only good while the connection is in use, so onHeader asks during the transfer.
  // 0 means the version is unknown or the backend is not OpenSSL.
  if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || !info) return 0;
  if (info->backend != CURLSSLBACKEND_OPENSSL || !info->internals) return 0;
  int v = SSL_version(static_cast<SSL*>(info->internals));
  return v > 0 ? static_cast<uint16_t>(v) : 0;
}

size_t onHeader(char* data, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Xfer*>(ud);
  size_t len = size * n;
  if (x->head_seen) return len;  // trailers after the body
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // A new status line: interim (1xx) heads are replaced by the final one.
    x->parsing = Head{};
    std::string_view rest = line;
    // "HTTP/1.1 404 Not Found" splits into proto "HTTP/1.1", code "404" and reason "Not Found".
    // "HTTP/2 200" has no reason phrase, so the standard text for the code is filled in.
    size_t sp = rest.find(' ');
    x->parsing.proto = protoText(rest.substr(0, sp));
    rest = sp == std::string_view::npos ? std::string_view() : TrimSpace(rest.substr(sp + 1));
    std::string_view code = rest.substr(0, rest.find(' '));
    x->parsing.status = static_cast<int>(ParseInt(code).value_or(0));
    std::string_view reason = code.size() < rest.size() ? TrimSpace(rest.substr(code.size())) : std::string_view();
    if (reason.empty()) reason = detail::StatusText(x->parsing.status);
    x->parsing.status_text =
        reason.empty() ? std::to_string(x->parsing.status) : fmt::format("{} {}", x->parsing.status, reason);
    return len;
  }
  if (!line.empty()) {
    size_t colon = line.find(':');
    // Lines without a field name are skipped, yet `len` is still returned: any other count would
    // make curl fail the transfer.
    if (colon == std::string_view::npos || colon == 0) return len;
    x->parsing.header.Add(TrimSpace(line.substr(0, colon)), std::string(TrimSpace(line.substr(colon + 1))));
    return len;
  }
  // The blank line that ends a head.
  if (x->parsing.status >= 100 && x->parsing.status < 200 && x->parsing.status != 101) {
    // The header timer keeps running, so interim heads do not extend the deadline. 101 is excluded
    // above because no further head follows it.
    x->parsing = Head{};
    return len;
  }
  Head h = std::move(x->parsing);
  x->parsing = Head{};
  int s = h.status;
  if ((s >= 100 && s < 200) || s == 204 || s == 304) {
    // These statuses carry no body whatever the headers say. After them Transfer-Encoding outranks
    // Content-Length, and -1 means the length is unknown.
    h.content_length = 0;
  } else if (h.header.Has("Transfer-Encoding")) {
    h.content_length = -1;
  } else if (auto cl = ParseInt(h.header.Get("Content-Length")); cl && *cl >= 0) {
    h.content_length = *cl;
  }
  // A HEAD response announces the length a GET would have, so this overrides the choice above:
  // "Content-Length: 512" gives 512 though no body follows, and a missing field gives -1.
  if (x->method == "HEAD") {
    auto cl = ParseInt(h.header.Get("Content-Length"));
    h.content_length = cl && *cl >= 0 ? *cl : -1;
  }
  if (x->tls) h.tls_version = tlsVersion(x->easy);
  x->head_seen = true;
  x->header_timer = false;
  // `parsing`, `head_seen` and the timer fields belong to the I/O thread and need no lock; the
  // finished head does, since RoundTrip waits for `head_ready` and then moves the header out.
  std::lock_guard g(x->mu);
  x->head = std::move(h);
  x->head_ready = true;
  x->cv.notify_all();
  return len;
}

size_t onWrite(char* data, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Xfer*>(ud);
  size_t len = size * n;
  std::lock_guard g(x->mu);
  if (x->abort) return 0;  // the caller is gone: fail the transfer
  size_t buffered = x->buf.size() - x->buf_off;
  // Tested before appending, so the buffer can exceed kMaxBuffered by less than one chunk. On a
  // pause nothing is stored, because curl delivers the same bytes again once continued.
  if (buffered >= kMaxBuffered) {
    x->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (x->buf_off == x->buf.size()) {
    x->buf.clear();
    x->buf_off = 0;
  } else if (x->buf_off >= kMaxBuffered) {
    // The consumed prefix is dropped only when it has reached kMaxBuffered. Fewer unread bytes
    // than that remain, so each erase moves less than it frees.
    x->buf.erase(0, x->buf_off);
    x->buf_off = 0;
  }
  x->buf.append(data, len);
  x->cv.notify_all();
  return len;
}

size_t onRead(char* data, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Xfer*>(ud);
  size_t cap = size * n;
  {
    // Held for the check alone: the body is read without the lock, so a slow Reader does not block
    // the caller on the mutex.
    std::lock_guard g(x->mu);
    if (x->abort) return CURL_READFUNC_ABORT;
  }
  if (!x->req_body) {
    startHeaderTimer(*x);
    return 0;
  }
  if (x->req_length >= 0) {
    // With length 10 and 8 bytes uploaded, `cap` shrinks to 2, so a body longer than announced is
    // cut off there. A negative length means unknown and sets no limit.
    int64_t left = x->req_length - x->uploaded;
    if (left <= 0) {
      startHeaderTimer(*x);
      return 0;
    }
    cap = std::min<size_t>(cap, static_cast<size_t>(left));
  }
  auto r = x->req_body->Read(std::span<char>(data, cap));
  if (!r) {
    if (const ReadLater* later = As<ReadLater>(r.error())) {
      x->read_paused = true;
      // A negative wait counts as zero. The loop uses this time both to continue the upload and to
      // limit its sleep.
      x->read_resume = Clock::now() + std::max(later->wait, std::chrono::nanoseconds(0));
      return CURL_READFUNC_PAUSE;
    }
    x->body_err = r.error();
    return CURL_READFUNC_ABORT;
  }
  if (*r == 0) {
    // Ending early is an error only for a known length: 7 bytes of 10 fail, while with length -1 a
    // zero read is the normal end.
    if (x->req_length >= 0 && x->uploaded < x->req_length) {
      x->body_err = Error(fmt::format("http: ContentLength={} with Body length {}", x->req_length, x->uploaded));
      return CURL_READFUNC_ABORT;
    }
    startHeaderTimer(*x);
    return 0;
  }
  x->uploaded += static_cast<int64_t>(*r);
  // curl need not call again once it has the announced number of bytes, so the timer starts with
  // the last of them.
  if (x->req_length >= 0 && x->uploaded >= x->req_length) startHeaderTimer(*x);
  return *r;
}

// Called once the connection is ready and the request is about to be sent.
int onPrereq(void* ud, char*, char*, int, int) {
  auto* x = static_cast<Xfer*>(ud);
  // With a body the timer starts in onRead when the upload ends, so a slow upload does not use up
  // the header time-out.
  if (!x->has_body) startHeaderTimer(*x);
  return CURL_PREREQFUNC_OK;
}

void Engine::Finish(const std::shared_ptr<Xfer>& x, std::optional<Error> err) {
  // Balances the count taken when the transport picked this engine.
  transfers.fetch_sub(1);
  if (x->in_multi) {
    // The order matters: the handle leaves the multi before it is freed, and `active` is keyed by
    // it, so the entry goes before the pointer is cleared.
    curl_multi_remove_handle(multi, x->easy);
    x->in_multi = false;
  }
  active.erase(x->easy);
  curl_easy_cleanup(x->easy);
  x->easy = nullptr;
  if (x->req_body) {
    // With the handle gone no callback can still be reading the body.
    x->req_body->Close();
    x->req_body.reset();
  }
  std::lock_guard g(x->mu);
  // Set last, because waitReleased returns on it and its callers rely on the handle and request
  // body being let go.
  x->finished = true;
  if (err && !x->error) x->error = std::move(err);
  x->cv.notify_all();
}

// Continues what may go on and keeps paused what still waits: the sending
// side for a paced body (read_paused), the receiving side for the caller to
// make room (paused). curl_easy_pause sets both sides at once, and a
// receiving side continued while the buffer is full would make curl keep
// every further read from the socket in its own pause buffer.
void continueXfer(Xfer& x) {
  bool recv;
  {
    // Released before curl_easy_pause, which may call onWrite at once, and onWrite takes the same
    // mutex.
    std::lock_guard g(x.mu);
    recv = x.paused;
  }
  curl_easy_pause(x.easy, (x.read_paused ? CURLPAUSE_SEND : 0) | (recv ? CURLPAUSE_RECV : 0));
}

void Engine::Loop() {
  std::vector<std::shared_ptr<Xfer>> add_now, poke_now;
  for (;;) {
    bool stopping = false;
    {
      std::lock_guard g(mu);
      add_now.swap(adds);
      poke_now.swap(pokes);
      stopping = stop;
    }
    if (stopping) break;

    for (auto& x : add_now) {
      bool aborted;
      {
        std::lock_guard g(x->mu);
        aborted = x->abort.has_value();
      }
      if (aborted) {
        // No error is passed: `abort` already holds the reason, and readers look at it first.
        Finish(x, std::nullopt);
        continue;
      }
      if (curl_multi_add_handle(multi, x->easy) != CURLM_OK) {
        Finish(x, Error("net/http: cannot start the transfer"));
        continue;
      }
      x->in_multi = true;
      active.emplace(x->easy, x);
    }
    add_now.clear();

    for (auto& x : poke_now) {
      // A poke can arrive after the transfer has finished, when `easy` is null, or twice in one
      // batch.
      if (!x->in_multi) continue;
      bool aborted, resume;
      {
        std::lock_guard g(x->mu);
        aborted = x->abort.has_value();
        resume = x->want_resume;
        x->want_resume = false;
      }
      if (aborted)
        Finish(x, std::nullopt);
      else if (resume)
        continueXfer(*x);
    }
    poke_now.clear();

    // Paced request bodies whose wait is over are read again.
    auto due = Clock::now();
    for (auto& [e, x] : active) {
      if (!x->read_paused || x->read_resume > due) continue;
      x->read_paused = false;
      continueXfer(*x);
    }

    int running = 0;
    // Runs the callbacks on this thread, so no mutex may be held here.
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = active.find(msg->easy_handle);
      if (it == active.end()) continue;
      // Finish erases the map entry and removes the handle, which invalidates both `it` and `msg`;
      // the pointer and the result code are therefore copied first.
      std::shared_ptr<Xfer> x = it->second;
      CURLcode code = msg->data.result;
      std::optional<Error> err;
      // The request body's own error outranks curl's code, which would only say that a callback
      // aborted.
      if (code != CURLE_OK)
        err = x->body_err ? *x->body_err : curlError(code, *x);
      else if (!x->head_seen)
        err = Error("net/http: malformed HTTP response");
      Finish(x, std::move(err));
    }

    // Response-header time-outs, and how long the next wait may be.
    auto now = Clock::now();
    auto next = now + std::chrono::seconds(1);
    // Collected first because Finish erases from `active`, which would break the iteration.
    std::vector<std::shared_ptr<Xfer>> expired;
    for (auto& [e, x] : active) {
      if (x->read_paused) next = std::min(next, x->read_resume);
      if (!x->header_timer || x->head_seen) continue;
      if (x->header_deadline <= now)
        expired.push_back(x);
      else
        next = std::min(next, x->header_deadline);
    }
    for (auto& x : expired) Finish(x, errHeaderTimeout());
    if (!expired.empty()) continue;

    // The cast rounds down, so one is added to avoid waking just before the deadline: 250.4 ms
    // gives 251. A resume time already past gives a negative count, which the clamp raises to 1.
    auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::clamp<int64_t>(wait_ms, 1, 1000)), nullptr);
  }

  // Closing: end every transfer, then free the multi handle.
  std::vector<std::shared_ptr<Xfer>> left;
  {
    std::lock_guard g(mu);
    left.swap(adds);
  }
  // Copied out of the map because Finish erases from it.
  for (auto& [e, x] : active) left.push_back(x);
  for (auto& x : left) Finish(x, errTransportClosed());
  // The destructor tests `multi` under this mutex before waking it, so freeing and clearing happen
  // under the same lock.
  std::lock_guard g(mu);
  curl_multi_cleanup(multi);
  multi = nullptr;
}

}  // namespace kms::net::curlio
