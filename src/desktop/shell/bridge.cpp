#include "desktop/shell/bridge.h"

#include <openssl/crypto.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "base/strings.h"

namespace kms::shell {

namespace {

// Pending event-stream messages of one subscriber; a slow reader loses the
// oldest messages beyond this many (the page catches up with the next full
// queue record).
constexpr size_t kMaxQueuedEvents = 256;

// The largest request body the bridge reads. Calls carry settings, ids and
// typed-in paths; 4 MiB holds well over 100,000 photo ids. Bigger bodies are
// refused with 413 before they are read.
constexpr size_t kMaxCallBody = 4 << 20;

// The answer to a call once the bridge is stopping.
constexpr const char* kStoppingText = "program se ukončuje";

struct Subscriber {
  std::deque<std::string> queue;
};

bool SameSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && !a.empty() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string NewToken() {
  uint8_t raw[24];
  RandomBytes(raw);
  return HexEncode(std::span<const uint8_t>(raw, sizeof raw));
}

// Event names go into a line of the event stream.
bool ValidEventName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (c == '\n' || c == '\r' || c == '\0') return false;
  return true;
}

// Headers of every answer: no page of another site may frame the bridge's
// page (which could trick the user into clicking its buttons).
void NoFraming(httplib::Response& res) {
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Content-Security-Policy", "frame-ancestors 'none'");
}

void JsonReply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(DumpCompact(body), "application/json");
}

// Answers a refused request and ends its connection. The request's body, if
// any, is left unread; on a kept-alive connection httplib would go on to
// read those bytes as the next request line, with no limit on its length.
// httplib has no call to end a connection from a handler, but it ends one
// whose content provider reports a failure, which this one does after
// writing the whole answer.
void RefuseAndClose(httplib::Response& res, int status, std::string body, const char* type) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_header("Connection", "close");
  auto text = std::make_shared<std::string>(std::move(body));
  res.set_content_provider(text->size(), type, [text](size_t offset, size_t length, httplib::DataSink& sink) {
    sink.write(text->data() + offset, length);
    return false;
  });
}

}  // namespace

struct Bridge::Impl {
  BridgeOptions opt;
  const Bindings& bindings;
  httplib::Server server;
  std::thread serve;
  int port = 0;
  std::string hostIP, hostName;  // the Host headers that name the bridge, set with port
  Context ctx;
  CancelFunc cancel;

  std::mutex mu;  // guards subs, stopping, title, drop
  std::condition_variable cv;
  std::list<std::shared_ptr<Subscriber>> subs;
  bool stopping = false;
  std::string title;
  std::once_flag stop_once;

  Impl(BridgeOptions o, const Bindings& b) : opt(std::move(o)), bindings(b) {
    if (opt.token.empty()) opt.token = NewToken();
    std::tie(ctx, cancel) = WithCancel(Context::Background());
  }

  bool hostAllowed(const httplib::Request& req) const {
    std::string host = ToLower(req.get_header_value("Host"));
    return host == hostIP || host == hostName;
  }

  void routes();
  void serveEvents(httplib::Response& res);
  void broadcast(std::string message) {
    {
      std::lock_guard lock(mu);
      for (auto& s : subs) {
        s->queue.push_back(message);
        while (s->queue.size() > kMaxQueuedEvents) s->queue.pop_front();
      }
    }
    cv.notify_all();
  }
};

void Bridge::Impl::routes() {
  // Runs once the request's head is read and before its body is: a request
  // without the token is answered and its connection closed without taking
  // in a byte of the body, so no page of another site can fill the memory
  // with a large cross-site POST.
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    NoFraming(res);
    if (!hostAllowed(req)) {
      RefuseAndClose(res, 403, "foreign Host header", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    // httplib reads the body of any POST (to the end of the connection when
    // it has no length, and a chunked one without the payload limit), so
    // nothing but a call may carry one, and a call only with a length.
    const bool bodiless = req.method == "GET" || req.method == "HEAD";
    const bool call = req.path.starts_with("/call/");
    if (!bodiless && !(call && req.method == "POST")) {
      RefuseAndClose(res, 405, "method not allowed", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (call && !SameSecret(req.get_header_value("X-Kms-Token"), opt.token)) {
      RefuseAndClose(res, 401, DumpCompact(Json{{"error", "chybí platný přístupový klíč mostu"}}), "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
    // The page's calls always say their length; a body without one could
    // only be measured by reading it.
    // -1: no Content-Length; -2: one that is not a length.
    int64_t length = -1;
    if (req.has_header("Content-Length")) {
      auto parsed = ParseInt(req.get_header_value("Content-Length"));
      length = parsed && *parsed >= 0 ? *parsed : -2;
    }
    if (req.has_header("Transfer-Encoding") || length == -2 || (!bodiless && length < 0)) {
      RefuseAndClose(res, 411, DumpCompact(Json{{"error", "volání musí uvést délku těla"}}), "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (length > static_cast<int64_t>(kMaxCallBody)) {
      RefuseAndClose(res, 413, DumpCompact(Json{{"error", "volání je příliš velké"}}), "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.Post(R"(/call/([A-Za-z0-9_]+))", [this](const httplib::Request& req, httplib::Response& res) {
    // The token was checked before the body was read. A stopping bridge
    // takes no new call: the program behind it is closing.
    {
      std::lock_guard lock(mu);
      if (stopping) {
        JsonReply(res, 503, Json{{"error", kStoppingText}});
        return;
      }
    }
    std::string method = req.matches[1];
    if (!bindings.Has(method)) {
      JsonReply(res, 404, Json{{"error", "neznámá metoda " + Quote(method)}});
      return;
    }
    Json args = Json::array();
    if (!req.body.empty()) {
      auto parsed = ParseJson(req.body);
      if (!parsed) {
        JsonReply(res, 400, Json{{"error", parsed.error().Text()}});
        return;
      }
      args = std::move(*parsed);
    }
    auto r = bindings.Invoke(method, args);
    if (!r) {
      JsonReply(res, 422, Json{{"error", r.error().Text()}});
      return;
    }
    JsonReply(res, 200, Json{{"result", std::move(*r)}});
  });

  server.Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
    if (!SameSecret(req.get_param_value("token"), opt.token)) {
      res.status = 401;
      res.set_content("missing or wrong token", "text/plain");
      return;
    }
    serveEvents(res);
  });

  server.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
    std::string path = req.matches[1];
    if (path.empty()) path = opt.start_page;
    auto asset = opt.assets ? opt.assets(path) : std::nullopt;
    if (!asset) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_content(std::move(asset->data), asset->mime);
  });
}

void Bridge::Impl::serveEvents(httplib::Response& res) {
  auto sub = std::make_shared<Subscriber>();
  {
    std::lock_guard lock(mu);
    if (stopping) {
      res.status = 503;
      return;
    }
    subs.push_back(sub);
    // The first message opens the stream at once, so the page knows it is connected.
    sub->queue.push_back(": connected\n\n");
  }
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Accel-Buffering", "no");
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, sub](size_t, httplib::DataSink& sink) {
        std::deque<std::string> batch;
        {
          std::unique_lock lock(mu);
          cv.wait_for(lock, opt.heartbeat, [&] { return stopping || !sub->queue.empty(); });
          if (stopping) return false;
          batch.swap(sub->queue);
        }
        if (batch.empty()) batch.push_back(": ping\n\n");
        for (const auto& m : batch)
          if (!sink.write(m.data(), m.size())) return false;
        return true;
      },
      [this, sub](bool) {
        std::lock_guard lock(mu);
        subs.remove(sub);
      });
}

Bridge::Bridge(BridgeOptions opts, const Bindings& bindings)
    : impl_(std::make_unique<Impl>(std::move(opts), bindings)) {
  size_t n = impl_->opt.threads;
  impl_->server.new_task_queue = [n] { return new httplib::ThreadPool(n); };
  impl_->server.set_keep_alive_max_count(1000);
  impl_->server.set_payload_max_length(kMaxCallBody);
  impl_->routes();
}

Bridge::~Bridge() { Stop(); }

Status Bridge::Start() {
  int port = impl_->opt.port;
  if (port == 0) {
    port = impl_->server.bind_to_any_port("127.0.0.1");
  } else if (!impl_->server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port < 0) return Fail(Errorf("most pro prohlížeč se nepodařilo spustit na 127.0.0.1:{}", impl_->opt.port));
  impl_->port = port;
  impl_->hostIP = "127.0.0.1:" + std::to_string(port);
  impl_->hostName = "localhost:" + std::to_string(port);
  impl_->serve = std::thread([this] { impl_->server.listen_after_bind(); });
  for (int i = 0; i < 5000 && !impl_->server.is_running(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!impl_->server.is_running()) return Fail(Error("most pro prohlížeč se nespustil"));
  return OK();
}

void Bridge::BeginStop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->cancel();
}

void Bridge::Stop() {
  std::call_once(impl_->stop_once, [this] {
    BeginStop();
    impl_->server.stop();
    if (impl_->serve.joinable()) impl_->serve.join();
  });
}

int Bridge::Port() const { return impl_->port; }
const std::string& Bridge::Token() const { return impl_->opt.token; }
std::string Bridge::Address() const {
  return fmt::format("http://127.0.0.1:{}/#token={}", impl_->port, impl_->opt.token);
}

Context Bridge::Ctx() const { return impl_->ctx; }

void Bridge::Emit(std::string_view name, const Json& value) {
  if (!ValidEventName(name)) return;
  // The program's events carry a prefix of their own: an EventSource fires
  // its own "error" (and "open") events on the connection, and a program
  // event of the same name would be mistaken for them.
  impl_->broadcast(fmt::format("event: {}{}\ndata: {}\n\n", kAppEventPrefix, name, DumpCompact(value)));
}

void Bridge::SetTitle(std::string title) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->title = title;
  }
  // The page mirrors the title into the browser tab.
  impl_->broadcast(fmt::format("event: kms:title\ndata: {}\n\n", DumpCompact(Json(title))));
}

std::string Bridge::Title() const {
  std::lock_guard lock(impl_->mu);
  return impl_->title;
}

Status Bridge::OpenURL(const std::string& url) {
  // The program may run where no browser can be started; the page that
  // watches the bridge opens the address itself.
  impl_->broadcast(fmt::format("event: kms:open\ndata: {}\n\n", DumpCompact(Json(url))));
  return OK();
}

Result<std::vector<std::string>> Bridge::PickFiles(const FileDialog&) { return Fail(ErrNoDialogs); }
Result<std::string> Bridge::PickFolder(const FolderDialog&) { return Fail(ErrNoDialogs); }

// Dropped files of a browser never carry their paths; there is nothing to report.
void Bridge::OnFileDrop(DropHandler) {}

Status RunBridge(BridgeOptions opts, const Bindings& bindings, const Hooks& hooks) {
  // The signals are waited for by this thread only: block them before any
  // thread starts, so every thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  Bridge bridge(std::move(opts), bindings);
  if (hooks.startup) hooks.startup(bridge);
  if (auto st = bridge.Start(); !st) {
    if (hooks.shutdown) hooks.shutdown();
    return st;
  }
  std::printf("Otevři v prohlížeči: %s\n", bridge.Address().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  // No call reaches the program once it starts closing, and whatever works
  // under the bridge's context (a server check of the title) ends now
  // instead of holding up the shut-down. The service closes (within its
  // close time) before the bridge joins its handlers, so a handler waiting
  // on a stuck run is let go first.
  bridge.BeginStop();
  if (hooks.shutdown) hooks.shutdown();
  bridge.Stop();
  return OK();
}

}  // namespace kms::shell
