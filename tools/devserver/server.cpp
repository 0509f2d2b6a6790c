// Life cycle, request dispatch and fault injection of the stand-in server.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "devserver/impl.h"

namespace kms::devserver {

namespace fs = std::filesystem;

// ---- helpers ----

void ReplyJSON(httplib::Response& res, int status, const nlohmann::json& j) {
  res.status = status;
  // dump() throws on a string that is not valid UTF-8; inside a route, the catch in Dispatch turns
  // that into a 400.
  res.set_content(j.dump(), "application/json");
}

void ReplyError(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  ReplyJSON(res, status, {{"error", code}, {"message", message}});
}

std::string RFC3339(Clock::time_point t) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  // The cast rounds toward zero, which is upwards for times before 1970. Stepping back keeps the
  // fraction positive: -1.25 s becomes second -2 plus 750,000,000 ns.
  if (secs > t) secs -= std::chrono::seconds(1);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = Clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos > 0) {
    char frac[32];
    // Half a second prints as ".500000000" and is cut to ".5". The trimming stops at a digit,
    // because nanos is above zero here.
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

// The result is twice as long as `bytes`: 16 bytes give 32 digits, and the byte 0xA7 gives "a7".
std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // The system's random source failing is not something a test server can
    // work around; an id collision would corrupt its state.
    std::abort();
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

namespace {

// The inode of the TCP connection from local port `local` to peer port `peer`,
// from the kernel's connection tables; 0 when not found.
unsigned long connectionInode(int local, int peer) {
  // An IPv4 connection accepted on an IPv6 socket is listed in the tcp6 table, so both are
  // searched.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, localAddr, peerAddr, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      if (!(f >> slot >> localAddr >> peerAddr >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
        continue;
      }
      // Ports stand in hexadecimal after the last colon: "0100007F:1F90" gives 8080.
      auto port = [](const std::string& addr) {
        auto colon = addr.rfind(':');
        return colon == std::string::npos ? -1 : static_cast<int>(std::strtol(addr.c_str() + colon + 1, nullptr, 16));
      };
      // When the client runs on the same machine, its end of the connection is in the table too,
      // with the ports swapped. Testing local against local picks the server's end.
      if (port(localAddr) == local && port(peerAddr) == peer && inode != 0) return inode;
    }
  }
  return 0;
}

// The socket of the connection that carries `req`. cpp-httplib does not hand
// it to handlers, so find the connection's inode and then the descriptor of
// this process that names it. Only the names of descriptors are read: the
// other descriptors of the process belong to other threads.
int connectionFd(const httplib::Request& req) {
  // With TLS the descriptor comes straight from OpenSSL, and the search through /proc is not
  // needed.
  if (req.ssl != nullptr) return SSL_get_fd(req.ssl);
  unsigned long inode = connectionInode(req.local_port, req.remote_port);
  if (inode == 0) return -1;
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  // If the directory cannot be opened, `ec` is set instead of an exception thrown, the loop does
  // not run and the result is -1.
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    auto target = fs::read_symlink(e.path(), lec);
    if (!lec && target.string() == want) return std::atoi(e.path().filename().c_str());
  }
  return -1;
}

void resetFd(int fd) {
  // connectionFd returns -1 when it finds no socket; the reset is then skipped.
  if (fd < 0) return;
  linger l{1, 0};  // close() then sends RST instead of FIN
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  // Ends reading and writing at once but leaves the descriptor open, because the HTTP library owns
  // it and closes it. Closing it here could hit a number that another thread has since been given.
  shutdown(fd, SHUT_RDWR);
}

std::string upper(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace

void ResetConnection(const httplib::Request& req) { resetFd(connectionFd(req)); }

// ---- life cycle ----

Server::Server(Options opts) : impl_(std::make_unique<Impl>()) { impl_->opts = std::move(opts); }

Server::~Server() {
  // The server must be down before the directory goes, or running handlers could still use files
  // in it. A data_dir named by the caller is not removed, since Start sets temp_dir only for a
  // directory it made.
  Stop();
  if (impl_->temp_dir && !impl_->opts.data_dir.empty()) {
    std::error_code ec;
    fs::remove_all(impl_->opts.data_dir, ec);
  }
}

std::expected<void, std::string> Server::Start() {
  Impl& m = *impl_;
  if (m.http) return std::unexpected("server already started");
  // Writing to a connection the peer has closed would otherwise end the process. The setting holds
  // for the whole process, not just this server.
  signal(SIGPIPE, SIG_IGN);

  std::error_code ec;
  if (m.opts.data_dir.empty()) {
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
    // The finished path stays in opts, and a later Start uses the same directory again.
    std::string tmpl = (fs::temp_directory_path(ec) / "kamvio-devserver-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return std::unexpected("cannot make a temporary data directory");
    m.opts.data_dir = tmpl;
    m.temp_dir = true;
  }
  for (const char* sub : {"uploads", "files"}) {
    fs::create_directories(fs::path(m.opts.data_dir) / sub, ec);
    if (ec) return std::unexpected("cannot make " + (fs::path(m.opts.data_dir) / sub).string() + ": " + ec.message());
  }

  if (m.opts.tls) {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    if (auto r = m.MakeCertificate(&cert, &key); !r) return r;
    auto server = std::make_unique<httplib::SSLServer>(cert, key);
    // The TLS context holds its own counted references to the certificate and key, so these calls
    // give up only ours.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!server->is_valid()) return std::unexpected("TLS server cannot be set up");
    m.http = std::move(server);
  } else {
    m.http = std::make_unique<httplib::Server>();
  }
  auto& h = *m.http;
  // The timeout is in milliseconds and the library wants seconds plus microseconds: 1500 becomes 1
  // and 500,000.
  auto secs = m.opts.read_timeout.count() / 1000;
  auto usecs = (m.opts.read_timeout.count() % 1000) * 1000;
  h.set_read_timeout(secs, usecs);
  h.set_write_timeout(secs, usecs);
  h.set_keep_alive_timeout(5);
  h.set_keep_alive_max_count(1000);
  // Headers and body of an answer go out as separate writes; without this a
  // kept-alive connection waits for the client's delayed ACK (~40 ms) each time.
  h.set_tcp_nodelay(true);
  if (m.opts.recv_buffer > 0) {
    // Accepted sockets take over the listening socket's buffer size.
    h.set_socket_options([size = m.opts.recv_buffer](socket_t sock) {
      httplib::default_socket_options(sock);
      setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    });
  }

  m.AddRoutes();
  // Every request goes through Dispatch, which does its own routing so that
  // fault injection and request counting see unknown paths too.
  const std::string any = ".*";
  auto plain = [&m](const httplib::Request& req, httplib::Response& res) { m.Dispatch(req, res, nullptr); };
  auto withBody = [&m](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    m.Dispatch(req, res, &reader);
  };
  h.Get(any, plain);  // HEAD too
  h.Post(any, plain);
  // The reader form hands over the body while it is still on the socket, which is what lets
  // ReadBody stall or cut it partway. The plain form passes a null reader, and any body is already
  // in req.body.
  h.Post(any, withBody);
  h.Put(any, plain);
  h.Put(any, withBody);
  h.Patch(any, plain);
  h.Patch(any, withBody);
  h.Delete(any, plain);
  h.Delete(any, withBody);
  h.Options(any, plain);

  int port = m.opts.port;
  // Port 0 lets the system choose a free port; the chosen number is stored in m.port, where Port()
  // and BaseURL() find it.
  if (port == 0) {
    port = h.bind_to_any_port(m.opts.host);
    if (port <= 0) return std::unexpected("cannot listen on " + m.opts.host);
  } else if (!h.bind_to_port(m.opts.host, port)) {
    return std::unexpected("cannot listen on " + m.opts.host + ":" + std::to_string(port));
  }
  m.port = port;
  {
    std::lock_guard lk(m.stop_mu);
    // A previous Stop leaves this true, and Sleep would then return at once in every handler. It
    // is cleared before the thread can accept a request.
    m.stopping = false;
  }
  // Binding was done on the calling thread, so Start can return its errors. The thread refers to
  // the object owned by m.http, which must therefore outlive it; Stop joins before the reset.
  m.thread = std::thread([&h] { h.listen_after_bind(); });
  // The socket queues connections from bind on; wait until the accept loop runs.
  while (!h.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {};
}

void Server::Stop() {
  Impl& m = *impl_;
  // Makes a second Stop, or one without a Start, do nothing.
  if (!m.http) return;
  {
    std::lock_guard lk(m.stop_mu);
    // Changed under stop_mu so that a thread in Sleep cannot miss it between testing the flag and
    // starting to wait.
    m.stopping = true;
  }
  // Sleeping handlers are woken before the join, which would otherwise wait for their whole fault
  // duration.
  m.stop_cv.notify_all();
  m.http->stop();
  // A Start that failed to bind leaves http set but has no thread to join.
  if (m.thread.joinable()) m.thread.join();
  m.StopStorage();
  m.http.reset();
}

int Server::Port() const { return impl_->port; }

std::string Server::BaseURL() const {
  std::string host = impl_->opts.host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return std::string(impl_->opts.tls ? "https://" : "http://") + host + ":" + std::to_string(impl_->port);
}

std::string Server::CAFile() const { return impl_->ca_file; }
std::string Server::DataDir() const { return impl_->opts.data_dir; }

void Server::AddAccount(const std::string& token, Account account) {
  std::lock_guard lk(impl_->mu);
  impl_->accounts[token] = std::move(account);
}

void Server::RemoveAccount(const std::string& token) {
  std::lock_guard lk(impl_->mu);
  impl_->accounts.erase(token);
}

void Server::AddFault(Fault f) {
  std::lock_guard lk(impl_->mu);
  // TakeFault compares methods exactly, so they are stored in upper case.
  f.method = upper(f.method);
  impl_->faults.push_back(std::move(f));
}

void Server::ClearFaults() {
  std::lock_guard lk(impl_->mu);
  impl_->faults.clear();
}

std::vector<Fault> Server::Faults() const {
  std::lock_guard lk(impl_->mu);
  return impl_->faults;
}

void Server::AdvanceClock(std::chrono::seconds d) {
  std::lock_guard lk(impl_->mu);
  // Steps add up: two calls with 60 s put Now() 120 s ahead of the real clock.
  impl_->skew += d;
}

std::vector<StoredFile> Server::StoredFiles() const {
  std::lock_guard lk(impl_->mu);
  std::vector<StoredFile> out;
  for (const auto& [sha, f] : impl_->stored) out.push_back(f);
  return out;
}

std::optional<UploadInfo> Server::Upload(const std::string& id) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->uploads.find(id);
  if (it == impl_->uploads.end()) return std::nullopt;
  // Runs with mu held and before the copy, so whatever it changes in the record shows in the
  // returned info.
  impl_->UpdateExpiredLocked(*it->second);
  return it->second->info;
}

std::vector<UploadInfo> Server::Uploads() const {
  std::lock_guard lk(impl_->mu);
  std::vector<UploadInfo> out;
  for (const auto& [id, r] : impl_->uploads) {
    impl_->UpdateExpiredLocked(*r);
    out.push_back(r->info);
  }
  std::sort(out.begin(), out.end(),
            [](const UploadInfo& a, const UploadInfo& b) { return a.created_at < b.created_at; });
  return out;
}

int64_t Server::Requests(const std::string& path) const {
  std::lock_guard lk(impl_->mu);
  int64_t n = 0;
  for (const auto& [key, count] : impl_->counts) {
    // Keys have the form "GET /a", as Dispatch writes them. The whole path after the space must be
    // equal, and counts are summed over methods: 2 GET and 1 HEAD give 3.
    auto sp = key.find(' ');
    if (key.compare(sp + 1, std::string::npos, path) == 0) n += count;
  }
  return n;
}

int64_t Server::Requests(const std::string& method, const std::string& path) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->counts.find(upper(method) + " " + path);
  return it == impl_->counts.end() ? 0 : it->second;
}

std::map<std::string, int64_t> Server::RequestCounts() const {
  std::lock_guard lk(impl_->mu);
  return impl_->counts;
}

// ---- the inside ----

Clock::time_point Server::Impl::Now() const {
  // The lock covers only the read of skew. Since this function takes mu itself, handlers should
  // call it before they lock mu.
  std::chrono::seconds s;
  {
    std::lock_guard lk(mu);
    s = skew;
  }
  return Clock::now() + s;
}

// True when the full time has passed, false when the server is stopping. It waits on stop_mu
// rather than mu, so other requests go on meanwhile.
bool Server::Impl::Sleep(std::chrono::milliseconds d) {
  std::unique_lock lk(stop_mu);
  return !stop_cv.wait_for(lk, d, [this] { return stopping; });
}

std::optional<Fault> Server::Impl::TakeFault(const std::string& method, const std::string& path) {
  std::lock_guard lk(mu);
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    // The first fault in list order that fits is taken. An empty method fits every request, and
    // the path test is a plain prefix: "/api" also fits "/apix".
    if (!it->method.empty() && it->method != method) continue;
    if (path.compare(0, it->path_prefix.size(), it->path_prefix) != 0) continue;
    Fault f = *it;
    // A fault with times 2 is used twice and removed on the second use; zero or less keeps it in
    // the list. The copy is made first because erase() invalidates `it`.
    if (it->times > 0 && --it->times == 0) faults.erase(it);
    return f;
  }
  return std::nullopt;
}

bool Server::Impl::ReadBody(Call& c, const Sink& sink) {
  // A body can be read once. A second call returns false without calling the sink.
  if (c.body_read) return false;
  c.body_read = true;
  // Without a reader the body has already arrived, so the request faults have no effect here;
  // Dispatch applies them before routing.
  if (c.reader == nullptr) return c.req.body.empty() || sink(c.req.body.data(), c.req.body.size());
  const Fault* f = nullptr;
  if (c.fault && (c.fault->kind == FaultKind::StallRequest || c.fault->kind == FaultKind::DropRequest)) {
    f = &*c.fault;
  }
  bool fired = false;
  bool reset = false;
  int64_t seen = 0;
  // The result says whether reading goes on: yes after a stall, even one cut short by Stop, and no
  // after a reset.
  auto fire = [&]() {
    fired = true;
    if (f->kind == FaultKind::StallRequest) {
      Sleep(f->duration);
      return true;
    }
    ResetConnection(c.req);
    reset = true;
    return false;
  };
  if (f != nullptr && f->after_bytes <= 0 && !fire()) return false;
  bool ok = (*c.reader)([&](const char* data, size_t n) {
    // The chunk that reaches the mark is split there. With after_bytes 10 and chunks of 6 and 8,
    // the sink gets 6, then 4, the fault fires, and after a stall the other 4 follow. A body
    // shorter than after_bytes does not trigger the fault.
    if (f != nullptr && !fired && seen + static_cast<int64_t>(n) >= f->after_bytes) {
      size_t head = static_cast<size_t>(f->after_bytes - seen);
      if (head > 0 && !sink(data, head)) return false;
      seen += static_cast<int64_t>(head);
      if (!fire()) return false;
      data += head;
      n -= head;
      if (n == 0) return true;
    }
    seen += static_cast<int64_t>(n);
    return sink(data, n);
  });
  return ok && !reset;
}

std::optional<std::string> Server::Impl::ReadAll(Call& c, size_t limit) {
  std::string body;
  bool over = false;
  bool ok = ReadBody(c, [&](const char* d, size_t n) {
    // Tested before appending, so the string does not grow past the limit, whatever length the
    // client announced.
    if (body.size() + n > limit) {
      over = true;
      return false;
    }
    body.append(d, n);
    return true;
  });
  if (!ok || over) return std::nullopt;
  return body;
}

void Server::Impl::Drain(Call& c) {
  if (c.body_read) return;
  // A pending request fault still applies while the body is thrown away, so it also works on
  // endpoints that ignore their body.
  ReadBody(c, [](const char*, size_t) { return true; });
}

void Server::Impl::ApplyResponseFault(Call& c) {
  if (!c.fault) return;
  const Fault f = *c.fault;
  if (f.kind != FaultKind::StallResponse && f.kind != FaultKind::DropResponse) return;
  bool hasBody = c.req.method != "HEAD" && !c.res.body.empty();
  // With no body bytes to send before the cut, the connection is reset at once and the client gets
  // no answer, not even headers.
  if (f.kind == FaultKind::DropResponse && (f.after_bytes <= 0 || !hasBody)) {
    ResetConnection(c.req);
    return;
  }
  if (!hasBody) {
    if (f.kind == FaultKind::StallResponse) Sleep(f.duration);
    return;
  }
  // Send the prepared body through a provider that pauses or breaks off at
  // `after_bytes`.
  auto body = std::make_shared<std::string>(std::move(c.res.body));
  c.res.body.clear();
  std::string type = c.res.get_header_value("Content-Type");
  // Looked up now because the provider runs later, when the request is no longer at hand.
  int fd = f.kind == FaultKind::DropResponse ? connectionFd(c.req) : -1;
  // The provider is called several times and may be copied, so the flag is shared. It captures
  // nothing from `c`, which is gone once Dispatch returns.
  auto fired = std::make_shared<bool>(false);
  size_t at = static_cast<size_t>(std::max<int64_t>(f.after_bytes, 0));
  c.res.set_content_provider(body->size(), type,
                             [this, body, fired, at, f, fd](size_t offset, size_t length, httplib::DataSink& sink) {
                               if (offset >= at && !*fired) {
                                 *fired = true;
                                 if (f.kind == FaultKind::DropResponse) {
                                   resetFd(fd);
                                   return false;
                                 }
                                 Sleep(f.duration);
                               }
                               size_t n = length;
                               // The write before the mark is cut to end on it, so that the next
                               // call starts there. With 100 bytes and a mark at 40, the first
                               // call sends at most 40; the call at offset 40 stalls or resets. If
                               // the body ends at or before the mark, the fault does not fire.
                               if (offset < at) n = std::min(n, at - offset);
                               return sink.write(body->data() + offset, n);
                             });
}

void Server::Impl::Dispatch(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
  {
    // Counted before any fault or routing, so requests that are dropped or unknown count as well.
    // The block releases mu before TakeFault locks it again.
    std::lock_guard lk(mu);
    counts[req.method + " " + req.path]++;
  }
  NoteClientSession(req);
  Call c{req, res, reader, std::nullopt};
  // Handled before TakeFault, so a fault that fits every path cannot block the endpoint that
  // clears it.
  if (req.path == "/_faults") {
    HandleFaults(c);
    return;
  }
  c.fault = TakeFault(req.method, req.path);
  if (c.fault) {
    // A copy, because the Status case resets c.fault and still needs the fields.
    const Fault f = *c.fault;
    switch (f.kind) {
      case FaultKind::Status:
        if (f.duration.count() > 0 && !Sleep(f.duration)) return ResetConnection(req);
        c.fault.reset();  // the body is read past, not stalled or cut
        Drain(c);
        res.status = f.status;
        res.set_content(f.body, f.content_type.empty() ? "text/plain" : f.content_type);
        return;
      case FaultKind::Delay:
        if (!Sleep(f.duration)) return ResetConnection(req);  // stopping: no answer at all
        break;
      case FaultKind::StallRequest:
        // With no reader there is no byte position to wait for, so the pause comes before routing
        // and after_bytes is ignored. Otherwise ReadBody does the stalling.
        if (reader == nullptr && !Sleep(f.duration)) return ResetConnection(req);
        break;
      case FaultKind::DropRequest:
        if (reader == nullptr) {
          ResetConnection(req);
          return;
        }
        break;
      // The response faults wait until the route has filled in the answer; ApplyResponseFault
      // handles them at the end.
      default:
        break;
    }
  }
  try {
    Route(c);
  } catch (const std::exception& e) {
    ReplyError(res, 400, "bad_request", std::string("požadavek nejde zpracovat: ") + e.what());
  }
  // An unread body would be taken for the next request on this connection.
  Drain(c);
  ApplyResponseFault(c);
}

void Server::Impl::HandleFaults(Call& c) {
  if (c.req.method == "GET") {
    nlohmann::json list = nlohmann::json::array();
    std::lock_guard lk(mu);
    for (const auto& f : faults) list.push_back(FaultToJSON(f));
    ReplyJSON(c.res, 200, {{"faults", list}});
    return;
  }
  if (c.req.method == "DELETE") {
    // The body is read before mu is taken, so a slow client does not hold up the other requests.
    Drain(c);
    std::lock_guard lk(mu);
    faults.clear();
    c.res.status = 204;
    return;
  }
  if (c.req.method != "POST") {
    Drain(c);
    ReplyError(c.res, 405, "method_not_allowed", "metoda není povolena");
    return;
  }
  auto body = ReadAll(c, 1 << 20);
  if (!body) {
    ReplyError(c.res, 413, "too_large", "tělo požadavku je příliš velké");
    return;
  }
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded()) {
    ReplyError(c.res, 400, "bad_json", "tělo požadavku není JSON");
    return;
  }
  // Three forms are accepted: an object with "faults", a bare array, or a single fault, which the
  // next line wraps in an array.
  nlohmann::json items = j.is_object() && j.contains("faults") ? j["faults"] : j;
  if (!items.is_array()) items = nlohmann::json::array({items});
  // All items are parsed before the shared list is touched, so one bad item means that none is
  // added.
  std::vector<Fault> parsed;
  for (const auto& item : items) {
    auto f = FaultFromJSON(item);
    if (!f) {
      ReplyError(c.res, 400, "bad_fault", f.error());
      return;
    }
    f->method = upper(f->method);
    parsed.push_back(std::move(*f));
  }
  std::lock_guard lk(mu);
  // New faults go to the end, so those already in the list are matched first.
  for (auto& f : parsed) faults.push_back(std::move(f));
  ReplyJSON(c.res, 200, {{"added", parsed.size()}});
}

}  // namespace kms::devserver
