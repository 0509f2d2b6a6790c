// The libcurl transport.
//
// Each transport owns one curl multi handle (and so one connection cache)
// and one I/O thread that is the only user of that handle. A round trip
// prepares an easy handle on the caller's thread and hands it to the I/O
// thread through the engine's mailbox; from then on the caller and the I/O thread meet
// only in the transfer's shared state (`Xfer`), under its mutex:
//  - the response head is published when the blank line after the headers
//    arrives, which is when RoundTrip returns;
//  - response bytes go into a bounded buffer that the caller's Body::Read
//    empties; a full buffer pauses the transfer (CURL_WRITEFUNC_PAUSE) and a
//    read that makes room asks the I/O thread to continue it;
//  - the request body is read by curl's read callback on the I/O thread,
//    straight into curl's upload buffer, so a body Reader must not block
//    for long; a body paced by a rate limit answers ReadLater instead, which
//    pauses the sending side (CURL_READFUNC_PAUSE) until the loop continues
//    it at the time the body asked for;
//  - the request's context, a closed body and the response-header time-out
//    abort the transfer: the easy handle is removed from the multi handle
//    while the exchange is unfinished, which makes curl close that
//    connection instead of returning it to the cache.
// RoundTrip (on failure) and Body::Close return only after the I/O thread has
// let go of the transfer, so no callback touches the request body afterwards.
#include "net/curl_transport.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "base/strings.h"
#include "net/detail.h"

namespace kms::net {
namespace {

using Clock = std::chrono::steady_clock;

// Response bytes buffered per transfer before curl is paused.
constexpr size_t kMaxBuffered = 1 << 20;
// curl's receive and upload buffer sizes.
constexpr long kRecvBuffer = 256 * 1024;
constexpr long kUploadBuffer = 512 * 1024;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CAList;

struct Head {
  int status = 0;
  std::string status_text;
  std::string proto;
  Header header;
  int64_t content_length = -1;
  uint16_t tls_version = 0;
};

// One exchange, shared by the caller's side and the I/O thread.
struct Xfer {
  // ---- set up before the transfer is handed over; then I/O thread only ----
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::shared_ptr<Body> req_body;
  int64_t req_length = 0;  // bytes to send; -1 unknown
  bool has_body = false;
  bool tls = false;
  std::string method;
  std::string host_port;  // for error texts, e.g. "127.0.0.1:8080"
  Clock::duration header_timeout{0};
  std::shared_ptr<CAList> cas;  // extra trust anchors, used by the TLS set-up callback
  char errbuf[CURL_ERROR_SIZE] = {};

  // ---- I/O thread only ----
  bool in_multi = false;
  int64_t uploaded = 0;
  std::optional<Error> body_err;  // the request body's own failure
  bool header_timer = false;
  Clock::time_point header_deadline;
  bool head_seen = false;  // the head was published
  Head parsing;            // the head being read
  bool read_paused = false;  // the body asked to be read again at read_resume
  Clock::time_point read_resume;

  // ---- shared, under mu ----
  std::mutex mu;
  std::condition_variable cv;
  bool head_ready = false;
  Head head;
  std::string buf;  // response bytes not yet read by the caller
  size_t buf_off = 0;
  bool paused = false;         // the write callback paused the transfer
  bool want_resume = false;    // the caller made room and asks to continue
  std::optional<Error> abort;  // set by the caller's side: cancelled or closed
  bool finished = false;       // the I/O thread let go of the transfer
  std::optional<Error> error;  // the transfer's failure, once finished

  ~Xfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
  }
};

// The multi handle with its transfers, and the mailbox between the callers
// and the I/O thread. Shared by the transport, its bodies and the I/O thread
// (which keeps it alive until it has ended).
struct Engine {
  std::mutex mu;
  CURLM* multi = nullptr;  // null once the I/O thread has ended
  bool stop = false;
  std::thread::id io_thread;
  std::vector<std::shared_ptr<Xfer>> adds;
  std::vector<std::shared_ptr<Xfer>> pokes;

  // I/O thread only.
  std::unordered_map<CURL*, std::shared_ptr<Xfer>> active;

  // Queues a transfer to be added; false once the transport is closing.
  bool Add(std::shared_ptr<Xfer> x) {
    std::lock_guard g(mu);
    if (stop || !multi) return false;
    adds.push_back(std::move(x));
    curl_multi_wakeup(multi);
    return true;
  }
  // Asks the I/O thread to look at a transfer (abort or resume).
  void Poke(std::shared_ptr<Xfer> x) {
    std::lock_guard g(mu);
    if (stop || !multi) return;
    pokes.push_back(std::move(x));
    curl_multi_wakeup(multi);
  }
  bool OnIOThread() {
    std::lock_guard g(mu);
    return io_thread == std::this_thread::get_id();
  }

  void Loop();
  void Finish(const std::shared_ptr<Xfer>& x, std::optional<Error> err);
};

// Marks the transfer aborted with `err` (first reason wins) and wakes everyone.
void requestAbort(const std::shared_ptr<Engine>& eng, const std::shared_ptr<Xfer>& x, const Error& err) {
  {
    std::lock_guard g(x->mu);
    if (x->finished || x->abort) return;
    x->abort = err;
    x->cv.notify_all();
  }
  eng->Poke(x);
}

// Waits until the I/O thread has released the transfer (unless we are it).
void waitReleased(const std::shared_ptr<Engine>& eng, Xfer& x) {
  if (eng->OnIOThread()) return;
  std::unique_lock lk(x.mu);
  x.cv.wait(lk, [&] { return x.finished; });
}

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string osError(long err) { return lowerFirst(std::strerror(static_cast<int>(err))); }

// Readable texts for curl's failures, in the words Go's net/http uses where
// there is an equivalent.
Error curlError(CURLcode code, Xfer& x) {
  long os = 0;
  if (x.easy) curl_easy_getinfo(x.easy, CURLINFO_OS_ERRNO, &os);
  std::string detail = x.errbuf[0] ? std::string(x.errbuf) : std::string(curl_easy_strerror(code));
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  std::string host = x.host_port.substr(0, x.host_port.rfind(':'));
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return Error(fmt::format("dial tcp: lookup {}: no such host", host));
    case CURLE_COULDNT_CONNECT:
      if (os) return Error(fmt::format("dial tcp {}: connect: {}", x.host_port, osError(os)));
      return Error(fmt::format("dial tcp {}: {}", x.host_port, detail));
    case CURLE_OPERATION_TIMEDOUT:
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
    if (colon == std::string_view::npos || colon == 0) return len;
    x->parsing.header.Add(TrimSpace(line.substr(0, colon)), std::string(TrimSpace(line.substr(colon + 1))));
    return len;
  }
  // The blank line that ends a head.
  if (x->parsing.status >= 100 && x->parsing.status < 200 && x->parsing.status != 101) {
    x->parsing = Head{};
    return len;
  }
  Head h = std::move(x->parsing);
  x->parsing = Head{};
  int s = h.status;
  if ((s >= 100 && s < 200) || s == 204 || s == 304) {
    h.content_length = 0;
  } else if (h.header.Has("Transfer-Encoding")) {
    h.content_length = -1;
  } else if (auto cl = ParseInt(h.header.Get("Content-Length")); cl && *cl >= 0) {
    h.content_length = *cl;
  }
  if (x->method == "HEAD") {
    auto cl = ParseInt(h.header.Get("Content-Length"));
    h.content_length = cl && *cl >= 0 ? *cl : -1;
  }
  if (x->tls) h.tls_version = tlsVersion(x->easy);
  x->head_seen = true;
  x->header_timer = false;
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
  if (buffered >= kMaxBuffered) {
    x->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (x->buf_off == x->buf.size()) {
    x->buf.clear();
    x->buf_off = 0;
  } else if (x->buf_off >= kMaxBuffered) {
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
    std::lock_guard g(x->mu);
    if (x->abort) return CURL_READFUNC_ABORT;
  }
  if (!x->req_body) {
    startHeaderTimer(*x);
    return 0;
  }
  if (x->req_length >= 0) {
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
      x->read_resume = Clock::now() + std::max(later->wait, std::chrono::nanoseconds(0));
      return CURL_READFUNC_PAUSE;
    }
    x->body_err = r.error();
    return CURL_READFUNC_ABORT;
  }
  if (*r == 0) {
    if (x->req_length >= 0 && x->uploaded < x->req_length) {
      x->body_err = Error(fmt::format("http: ContentLength={} with Body length {}", x->req_length, x->uploaded));
      return CURL_READFUNC_ABORT;
    }
    startHeaderTimer(*x);
    return 0;
  }
  x->uploaded += static_cast<int64_t>(*r);
  if (x->req_length >= 0 && x->uploaded >= x->req_length) startHeaderTimer(*x);
  return *r;
}

// Called once the connection is ready and the request is about to be sent.
int onPrereq(void* ud, char*, char*, int, int) {
  auto* x = static_cast<Xfer*>(ud);
  if (!x->has_body) startHeaderTimer(*x);
  return CURL_PREREQFUNC_OK;
}

struct CAList {
  std::vector<X509*> certs;
  std::optional<Error> err;
  ~CAList() {
    for (X509* c : certs) X509_free(c);
  }
};

std::shared_ptr<CAList> loadCAFile(const std::string& path) {
  auto list = std::make_shared<CAList>();
  if (path.empty()) return list;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    list->err = Error(fmt::format("net/http: CA file {}: {}", Quote(path), osError(errno)));
    return list;
  }
  while (X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr)) list->certs.push_back(c);
  std::fclose(f);
  ERR_clear_error();
  if (list->certs.empty()) list->err = Error(fmt::format("net/http: CA file {}: no PEM certificate", Quote(path)));
  return list;
}

CURLcode onSSLCtx(CURL*, void* ctx, void* ud) {
  auto* cas = static_cast<CAList*>(ud);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ctx));
  for (X509* c : cas->certs) X509_STORE_add_cert(store, c);  // duplicates are harmless
  ERR_clear_error();
  return CURLE_OK;
}

std::string noProxyList() {
  // Loopback addresses never go through a proxy, as with Go's
  // ProxyFromEnvironment; the environment's own list is kept.
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    if (const char* v = std::getenv(name); v && *v) {
      list = std::string(v) + "," + list;
      break;
    }
  }
  return list;
}

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(CurlOptions opts) : opts_(std::move(opts)), eng_(std::make_shared<Engine>()) {
    globalInit();
    cas_ = loadCAFile(opts_.ca_file);
    no_proxy_ = noProxyList();
    CURLM* m = curl_multi_init();
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, static_cast<long>(std::max(1, opts_.max_idle_connections)));
    curl_multi_setopt(m, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
    eng_->multi = m;
  }

  ~CurlTransport() override {
    {
      std::lock_guard g(eng_->mu);
      eng_->stop = true;
      if (eng_->multi) curl_multi_wakeup(eng_->multi);
    }
    if (io_.joinable()) {
      // The I/O thread ends its transfers and frees the multi handle itself.
      if (io_.get_id() == std::this_thread::get_id())
        io_.detach();  // dropped from one of our own callbacks: it ends right after
      else
        io_.join();
    } else {
      std::lock_guard g(eng_->mu);
      if (eng_->multi) curl_multi_cleanup(eng_->multi);
      eng_->multi = nullptr;
    }
  }

  Result<Response> RoundTrip(const Request& req) override;

 private:
  Result<std::shared_ptr<Xfer>> prepare(const Request& req);
  void ensureIO() {
    std::lock_guard g(start_mu_);
    if (io_.joinable()) return;
    io_ = std::thread([eng = eng_] { eng->Loop(); });
    std::lock_guard g2(eng_->mu);
    eng_->io_thread = io_.get_id();
  }

  CurlOptions opts_;
  std::shared_ptr<Engine> eng_;
  std::shared_ptr<CAList> cas_;
  std::string no_proxy_;
  std::mutex start_mu_;
  std::thread io_;
};

// The response body: reads the transfer's buffer; closing it ends the transfer.
class CurlBody final : public Body {
 public:
  CurlBody(std::shared_ptr<Engine> eng, std::shared_ptr<Xfer> x, Context ctx, Signal::CallbackId sub)
      : eng_(std::move(eng)), x_(std::move(x)), ctx_(std::move(ctx)), sub_(sub) {}
  ~CurlBody() override { Close(); }

  Result<size_t> Read(std::span<char> out) override {
    if (closed_) return Fail(errBodyClosed());
    if (out.empty()) return size_t{0};
    std::unique_lock lk(x_->mu);
    for (;;) {
      size_t avail = x_->buf.size() - x_->buf_off;
      if (avail > 0) {
        size_t n = std::min(avail, out.size());
        std::memcpy(out.data(), x_->buf.data() + x_->buf_off, n);
        x_->buf_off += n;
        bool resume = false;
        if (x_->paused && avail - n < kMaxBuffered / 2) {
          x_->paused = false;
          x_->want_resume = true;
          resume = true;
        }
        lk.unlock();
        if (resume) eng_->Poke(x_);
        return n;
      }
      if (x_->abort) return Fail(*x_->abort);
      if (x_->finished) {
        if (x_->error) return Fail(*x_->error);
        return size_t{0};
      }
      x_->cv.wait(lk);
    }
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    ctx_.Done().Unsubscribe(sub_);
    requestAbort(eng_, x_, errBodyClosed());
    waitReleased(eng_, *x_);
    std::lock_guard g(x_->mu);
    std::string().swap(x_->buf);
    x_->buf_off = 0;
  }

 private:
  std::shared_ptr<Engine> eng_;
  std::shared_ptr<Xfer> x_;
  Context ctx_;
  Signal::CallbackId sub_;
  std::atomic<bool> closed_{false};
};

Result<std::shared_ptr<Xfer>> CurlTransport::prepare(const Request& req) {
  const URL& u = req.url;
  if (u.scheme != "http" && u.scheme != "https")
    return Fail(Error(fmt::format("unsupported protocol scheme {}", Quote(u.scheme))));
  if (u.host.empty()) return Fail(Error("http: no Host in request URL"));
  if (u.scheme == "https" && cas_->err) return Fail(*cas_->err);

  auto x = std::make_shared<Xfer>();
  x->method = req.method.empty() ? "GET" : req.method;
  x->tls = u.scheme == "https";
  x->header_timeout = std::chrono::duration_cast<Clock::duration>(opts_.response_header_timeout);
  std::string port = u.Port();
  if (port.empty()) port = x->tls ? "443" : "80";
  std::string hostname = u.Hostname();
  x->host_port = (hostname.find(':') != std::string::npos ? "[" + hostname + "]" : hostname) + ":" + port;

  // The address as sent: no user information (given to curl separately) and no fragment.
  URL wire = u;
  wire.user.clear();
  wire.password.clear();
  wire.has_user = wire.has_password = false;
  wire.fragment.clear();
  wire.raw_fragment.clear();
  wire.opaque.clear();
  std::string address = wire.String();

  CURL* e = curl_easy_init();
  if (!e) return Fail(Error("net/http: cannot create a transfer"));
  x->easy = e;
  curl_easy_setopt(e, CURLOPT_URL, address.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, x.get());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, x->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, x.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, x.get());
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onPrereq);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, x.get());
  curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy_.c_str());
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kRecvBuffer);
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
  if (opts_.connect_timeout.count() > 0) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(opts_.connect_timeout).count();
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, ms)));
  }
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                   static_cast<long>(opts_.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
  if (!cas_->certs.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, onSSLCtx);
    x->cas = cas_;
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, x->cas.get());
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  }

  // Method and body.
  x->req_body = req.body;
  x->has_body = req.body && req.content_length != 0;
  x->req_length = x->has_body ? req.content_length : 0;
  const std::string& m = x->method;
  bool upload = x->has_body || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (upload) {
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(x->req_length));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, onRead);
    curl_easy_setopt(e, CURLOPT_READDATA, x.get());
    if (m != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  // Headers; curl sets the framing ones itself, and its own defaults
  // ("Accept", "Expect: 100-continue") are suppressed unless the caller
  // gives them.
  // "Host" comes from the URL, as with Go.
  curl_slist* list = nullptr;
  for (const auto& [k, vs] : req.header) {
    if (k == "Content-Length" || k == "Transfer-Encoding" || k == "Host") continue;
    for (const auto& v : vs) {
      // A line break or NUL would end the header early or start another one.
      if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        curl_slist_free_all(list);
        return Fail(Error(fmt::format("net/http: invalid header field value for {}", Quote(k))));
      }
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      list = curl_slist_append(list, line.c_str());
    }
  }
  if (!req.header.Has("Accept")) list = curl_slist_append(list, "Accept:");
  if (!req.header.Has("Expect")) list = curl_slist_append(list, "Expect:");
  x->headers = list;
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

  if (u.has_user && !req.header.Has("Authorization")) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(e, CURLOPT_USERNAME, u.user.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, u.password.c_str());
  }
  return x;
}

Result<Response> CurlTransport::RoundTrip(const Request& req) {
  if (auto err = req.ctx.Err()) return Fail(*err);
  auto x = TRY(prepare(req));
  ensureIO();

  // The context's end aborts the transfer. The callback holds neither the
  // transfer nor the context strongly, so an unclosed body leaks nothing.
  std::weak_ptr<Xfer> weak = x;
  std::weak_ptr<Context::State> wctx = req.ctx.state();
  Context ctx = req.ctx;
  Signal::CallbackId sub = ctx.Done().Subscribe([eng = eng_, weak, wctx] {
    auto xs = weak.lock();
    if (!xs) return;
    std::optional<Error> err;
    if (auto st = wctx.lock()) err = Context(st).Err();
    requestAbort(eng, xs, err.value_or(ErrCanceled));
  });
  if (!eng_->Add(x)) {
    ctx.Done().Unsubscribe(sub);
    return Fail(errTransportClosed());
  }

  std::unique_lock lk(x->mu);
  x->cv.wait(lk, [&] { return x->head_ready || x->finished || x->abort; });
  if (x->abort || !x->head_ready) {
    Error err = x->abort ? *x->abort : x->error.value_or(Error("net/http: malformed HTTP response"));
    lk.unlock();
    ctx.Done().Unsubscribe(sub);
    requestAbort(eng_, x, err);
    waitReleased(eng_, *x);
    return Fail(err);
  }
  Response resp;
  resp.status = x->head.status;
  resp.status_text = x->head.status_text;
  resp.proto = x->head.proto;
  resp.header = std::move(x->head.header);  // the head is handed out once
  resp.content_length = x->head.content_length;
  resp.tls_version = x->head.tls_version;
  lk.unlock();
  resp.request = req;
  resp.body = std::make_unique<CurlBody>(eng_, x, ctx, sub);
  return resp;
}

void Engine::Finish(const std::shared_ptr<Xfer>& x, std::optional<Error> err) {
  if (x->in_multi) {
    curl_multi_remove_handle(multi, x->easy);
    x->in_multi = false;
  }
  active.erase(x->easy);
  curl_easy_cleanup(x->easy);
  x->easy = nullptr;
  if (x->req_body) {
    x->req_body->Close();
    x->req_body.reset();
  }
  std::lock_guard g(x->mu);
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
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = active.find(msg->easy_handle);
      if (it == active.end()) continue;
      std::shared_ptr<Xfer> x = it->second;
      CURLcode code = msg->data.result;
      std::optional<Error> err;
      if (code != CURLE_OK)
        err = x->body_err ? *x->body_err : curlError(code, *x);
      else if (!x->head_seen)
        err = Error("net/http: malformed HTTP response");
      Finish(x, std::move(err));
    }

    // Response-header time-outs, and how long the next wait may be.
    auto now = Clock::now();
    auto next = now + std::chrono::seconds(1);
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

    auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::clamp<int64_t>(wait_ms, 1, 1000)), nullptr);
  }

  // Closing: end every transfer, then free the multi handle.
  std::vector<std::shared_ptr<Xfer>> left;
  {
    std::lock_guard g(mu);
    left.swap(adds);
  }
  for (auto& [e, x] : active) left.push_back(x);
  for (auto& x : left) Finish(x, errTransportClosed());
  std::lock_guard g(mu);
  curl_multi_cleanup(multi);
  multi = nullptr;
}

}  // namespace

std::shared_ptr<Transport> NewCurlTransport(CurlOptions opts) {
  return std::make_shared<CurlTransport>(std::move(opts));
}

std::shared_ptr<Transport> DefaultTransport() {
  static const std::shared_ptr<Transport> t = NewCurlTransport();
  return t;
}

}  // namespace kms::net
