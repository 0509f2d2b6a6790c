// The libcurl transport. This file: the transport, its response bodies and
// how a request becomes a transfer; curl_io.cpp: curl's callbacks and the
// I/O thread's loop; curl_xfer.h: the state they share.
//
// Each transport owns one or more engines (CurlOptions::io_threads), each a
// curl multi handle (and so a connection cache) with one I/O thread that is
// the only user of that handle; a round trip goes to the engine with the
// fewest unfinished transfers, the first of equals, so that one caller's
// requests in turn stay on one engine and its connections. A round trip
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
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "base/strings.h"
#include "net/curl_xfer.h"

namespace kms::net {

namespace curlio {
// Extra trust anchors of the transport, added to every TLS context.
struct CAList {
  std::vector<X509*> certs;
  std::optional<Error> err;
  ~CAList() {
    for (X509* c : certs) X509_free(c);
  }
};
}  // namespace curlio

namespace {

using namespace curlio;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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
  explicit CurlTransport(CurlOptions opts) : opts_(std::move(opts)) {
    globalInit();
    cas_ = loadCAFile(opts_.ca_file);
    no_proxy_ = noProxyList();
    engines_.resize(static_cast<size_t>(std::max(1, opts_.io_threads)));
    for (auto& io : engines_) {
      io.eng = std::make_shared<Engine>();
      CURLM* m = curl_multi_init();
      curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, static_cast<long>(std::max(1, opts_.max_idle_connections)));
      curl_multi_setopt(m, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
      io.eng->multi = m;
    }
  }

  ~CurlTransport() override {
    for (auto& io : engines_) {
      std::lock_guard g(io.eng->mu);
      io.eng->stop = true;
      if (io.eng->multi) curl_multi_wakeup(io.eng->multi);
    }
    for (auto& io : engines_) {
      if (io.thread.joinable()) {
        // The I/O thread ends its transfers and frees the multi handle itself.
        if (io.thread.get_id() == std::this_thread::get_id())
          io.thread.detach();  // dropped from one of our own callbacks: it ends right after
        else
          io.thread.join();
      } else {
        std::lock_guard g(io.eng->mu);
        if (io.eng->multi) curl_multi_cleanup(io.eng->multi);
        io.eng->multi = nullptr;
      }
    }
  }

  Result<Response> RoundTrip(const Request& req) override;

 private:
  Result<std::shared_ptr<Xfer>> prepare(const Request& req);

  // One multi handle and the I/O thread that alone uses it.
  struct IO {
    std::shared_ptr<Engine> eng;
    std::thread thread;
  };

  // The engine with the fewest unfinished transfers (the first of equals,
  // so that a lone caller keeps its connections on one engine), its I/O
  // thread started on first use. The transfer is counted here, under the
  // same lock as the choice, so that callers arriving together see each
  // other's choice and spread; Engine::Finish (or RoundTrip, when the
  // engine refuses the transfer) takes it off again.
  std::shared_ptr<Engine> pick() {
    std::lock_guard g(start_mu_);
    IO* best = &engines_.front();
    for (auto& io : engines_)
      if (io.eng->transfers.load() < best->eng->transfers.load()) best = &io;
    best->eng->transfers.fetch_add(1);
    if (!best->thread.joinable()) {
      best->thread = std::thread([eng = best->eng] { eng->Loop(); });
      std::lock_guard g2(best->eng->mu);
      best->eng->io_thread = best->thread.get_id();
    }
    return best->eng;
  }

  CurlOptions opts_;
  std::vector<IO> engines_;
  std::shared_ptr<CAList> cas_;
  std::string no_proxy_;
  std::mutex start_mu_;  // starting an I/O thread and picking an engine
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
  std::shared_ptr<Engine> eng = pick();

  // The context's end aborts the transfer. The callback holds neither the
  // transfer nor the context strongly, so an unclosed body leaks nothing.
  std::weak_ptr<Xfer> weak = x;
  std::weak_ptr<Context::State> wctx = req.ctx.state();
  Context ctx = req.ctx;
  Signal::CallbackId sub = ctx.Done().Subscribe([eng, weak, wctx] {
    auto xs = weak.lock();
    if (!xs) return;
    std::optional<Error> err;
    if (auto st = wctx.lock()) err = Context(st).Err();
    requestAbort(eng, xs, err.value_or(ErrCanceled));
  });
  if (!eng->Add(x)) {
    eng->transfers.fetch_sub(1);
    ctx.Done().Unsubscribe(sub);
    return Fail(errTransportClosed());
  }

  std::unique_lock lk(x->mu);
  x->cv.wait(lk, [&] { return x->head_ready || x->finished || x->abort; });
  if (x->abort || !x->head_ready) {
    Error err = x->abort ? *x->abort : x->error.value_or(Error("net/http: malformed HTTP response"));
    lk.unlock();
    ctx.Done().Unsubscribe(sub);
    requestAbort(eng, x, err);
    waitReleased(eng, *x);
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
  resp.body = std::make_unique<CurlBody>(eng, x, ctx, sub);
  return resp;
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