// Asset downloads of the stand-in server: the bytes of stored assets with
// ranges and entity tags, the redirect to a signed URL on a second
// "storage" listener, throttling and body faults on large files, and
// projects seeded from a folder (the demo, benchmarks).
//
// Bodies are read from the asset's file as they are sent; nothing large is
// held in memory. Lock rules: Impl::mu guards the photos (as everywhere) and
// the Assets record below; no lock is held while a body is sent.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "devserver/routes.h"

namespace kms::devserver {

using nlohmann::json;
namespace fs = std::filesystem;

// Built by assetsLocked on first use, so the const getters treat a missing record as zero or
// empty. Request code copies what it needs from here under the lock, then works on the copies.
struct Assets {
  // Replaced as a whole by SetAssets. A request takes one copy at its start, so a body already
  // under way keeps the rate it began with.
  AssetSwitches sw;
  std::vector<AssetRequest> requests;
  // Adds up over all requests for an asset on both listeners: a body cut after 300 bytes and a
  // resume of 700 give 1000.
  std::map<std::string, int64_t> sent;  // asset id -> body bytes sent
  std::string secret = RandomHex(16);   // signs storage URLs
  // Non-null also tells SetAssets that the listener is already up.
  std::unique_ptr<httplib::Server> storage;
  std::thread storageThread;
  // 0 means no listener to redirect to; redirect() then answers 503.
  int storagePort = 0;
  mutable std::condition_variable sentCV;  // waits on Impl::mu
};

namespace {

// Upper bound of one read, both for hashing and for sending, and so the largest step in which
// `sent` grows.
constexpr size_t kChunk = 1 << 20;
// Once the log is full, later requests are still served but not recorded; the earliest records
// stay.
constexpr size_t kMaxRecords = 100000;
constexpr auto kStorageURLLife = std::chrono::minutes(15);

// The caller must hold m.mu, both for the lazy creation and for as long as it uses the returned
// reference.
Assets& assetsLocked(Server::Impl& m) {
  if (!m.assets) m.assets = std::make_shared<Assets>();
  return *m.assets;
}

// Lower-case hex of HMAC-SHA256, 64 characters. redirect() and storage() must build the same
// message, "id|expires", or no signed URL will verify.
std::string hmacHex(const std::string& key, const std::string& msg) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), md, &n);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; i++) {
    // High half of the byte first: 0xa5 becomes "a5".
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// The asset with this id and the tenant of its project; nullopt when unknown.
std::optional<std::pair<Asset, std::string>> findAssetLocked(const Server::Impl& m, const std::string& id) {
  for (const auto& ph : m.photos) {
    for (const auto& v : ph.versions) {
      for (const auto& a : v.assets) {
        // A linear scan over all versions of all photos; the first match wins. The result is a
        // copy, so callers can release the lock before they use it.
        if (a.id != id) continue;
        const Project* p = m.ProjectLocked(ph.project_id);
        return std::make_pair(a, p ? p->tenant_id : std::string());
      }
    }
  }
  return std::nullopt;
}

// "bytes=N-" or "bytes=N-M": the first and last byte (last -1 when open).
std::optional<std::pair<int64_t, int64_t>> parseRange(const std::string& h) {
  const std::string prefix = "bytes=";
  // A list of ranges is not supported. nullopt makes serve() ignore the header and send the whole
  // file with 200, not an error.
  if (h.rfind(prefix, 0) != 0 || h.find(',') != std::string::npos) return std::nullopt;
  const std::string spec = h.substr(prefix.size());
  const size_t dash = spec.find('-');
  // A dash in front is the suffix form, such as "bytes=-500", which also falls back to the whole
  // file.
  if (dash == std::string::npos || dash == 0) return std::nullopt;
  auto first = ParseInt64(spec.substr(0, dash));
  if (!first) return std::nullopt;
  int64_t last = -1;
  // "bytes=100-" leaves last at -1, "bytes=100-199" gives {100, 199}, and "bytes=200-100" is
  // rejected.
  if (dash + 1 < spec.size()) {
    auto l = ParseInt64(spec.substr(dash + 1));
    if (!l || *l < *first) return std::nullopt;
    last = *l;
  }
  return std::make_pair(*first, last);
}

// Goes by the last extension alone, ignoring case; the content is not looked at.
std::string mimeOf(const std::string& name) {
  static const std::map<std::string, std::string> types = {
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},       {".png", "image/png"},
      {".webp", "image/webp"},       {".avif", "image/avif"},       {".gif", "image/gif"},
      {".heic", "image/heic"},       {".tif", "image/tiff"},        {".tiff", "image/tiff"},
      {".cr3", "image/x-canon-cr3"}, {".cr2", "image/x-canon-cr2"}, {".nef", "image/x-nikon-nef"},
      {".mp4", "video/mp4"},         {".m4v", "video/mp4"},         {".mov", "video/quicktime"},
  };
  auto it = types.find(Lower(fs::path(name).extension().string()));
  return it == types.end() ? "application/octet-stream" : it->second;
}

// These are the extensions mimeOf maps to video types; a new video format needs an entry in both
// places.
bool isVideo(const std::string& name) {
  const std::string ext = Lower(fs::path(name).extension().string());
  return ext == ".mp4" || ext == ".mov" || ext == ".m4v";
}

// Hashes in pieces of kChunk, so memory use doesn't grow with the file. nullopt means the file
// could not be opened.
std::optional<std::string> fileSHA256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  std::vector<char> buf(kChunk);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and ends the loop, yet its bytes still count: a file of
    // 2.5 MiB is hashed as 1, 1 and 0.5 MiB.
    if (in.gcount() > 0) EVP_DigestUpdate(c, buf.data(), static_cast<size_t>(in.gcount()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(c, md, &n);
  EVP_MD_CTX_free(c);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; i++) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// One asset request on either listener.
class assetCall {
 public:
  // Keeps references to the server and the call, so it must not outlive the handler. The body
  // provider set in serve() runs later and therefore captures nothing of this object.
  assetCall(Server::Impl& m, Call& c, std::string listener) : m_(m), c_(c), listener_(std::move(listener)) {}

  // GET /api/v1/assets/{asset}: the token's tenants must see the asset.
  void api(const std::string& id, const std::optional<std::pair<std::string, Account>>& who) {
    // Set before any exit, so that refused requests are logged with their asset too.
    rec_.asset = id;
    if (!who) return done();  // the 401 is written
    std::optional<std::pair<Asset, std::string>> found;
    AssetSwitches sw;
    {
      std::lock_guard lk(m_.mu);
      found = findAssetLocked(m_, id);
      sw = assetsLocked(m_).sw;
    }
    const auto& tenants = who->second.tenants;
    // An unknown asset and one of another tenant get the same 404, so the answer doesn't tell them
    // apart.
    if (!found || std::none_of(tenants.begin(), tenants.end(), [&](const Tenant& t) { return t.id == found->second; }))
      return fail(404, "asset_not_found", "soubor neexistuje nebo k němu nemáš přístup");
    // With storage_hops 2 the client follows three redirects: to a URL with hops=2, one with
    // hops=1, and one without hops, which serves the bytes. A missing file shows only at that last
    // step.
    if (sw.storage) return redirect(id, sw.storage_hops);
    serve(found->first, sw);
  }

  // GET /storage/{asset}?expires&signature[&hops]: a signed URL, no token needed.
  void storage(const std::string& id) {
    rec_.asset = id;
    const std::string exp = c_.req.get_param_value("expires");
    const std::string sig = c_.req.get_param_value("signature");
    std::optional<std::pair<Asset, std::string>> found;
    AssetSwitches sw;
    std::string secret;
    {
      std::lock_guard lk(m_.mu);
      found = findAssetLocked(m_, id);
      sw = assetsLocked(m_).sw;
      secret = assetsLocked(m_).secret;
    }
    auto expires = ParseInt64(exp);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(m_.Now().time_since_epoch()).count();
    // The signature is checked over the expiry text as received, not the parsed number. It comes
    // before the lookup result, so an unknown id without a valid signature gets 403, not 404. A
    // URL still works during its expiry second.
    if (!expires || sig != hmacHex(secret, id + "|" + exp) || *expires < now)
      return fail(403, "bad_signature", "podpis adresy neplatí");
    if (!found) return fail(404, "asset_not_found", "soubor neexistuje");
    // Each hop signs a new URL with a fresh expiry and one hop less, so the chain ends.
    if (auto hops = ParseInt64(c_.req.get_param_value("hops")); hops && *hops > 0)
      return redirect(id, static_cast<int>(*hops - 1));
    serve(found->first, sw);
  }

 private:
  // Writes the log record. It copies the response status, so it must run after the status is set,
  // once per request, and outside any block that holds m_.mu, which it locks itself.
  void done() {
    rec_.listener = listener_;
    rec_.range = c_.req.get_header_value("Range");
    rec_.if_range = c_.req.get_header_value("If-Range");
    // Only the presence of the header is kept, not its value.
    rec_.authorization = c_.req.has_header("Authorization");
    rec_.status = c_.res.status;
    std::lock_guard lk(m_.mu);
    auto& a = assetsLocked(m_);
    if (a.requests.size() < kMaxRecords) a.requests.push_back(rec_);
  }

  void fail(int status, const std::string& code, const std::string& message) {
    ReplyError(c_.res, status, code, message);
    done();
  }

  // 302 to the asset's signed URL on the storage listener, with `hops`
  // further redirects there.
  void redirect(const std::string& id, int hops) {
    int port = 0;
    std::string secret;
    {
      std::lock_guard lk(m_.mu);
      port = assetsLocked(m_).storagePort;
      secret = assetsLocked(m_).secret;
    }
    if (port == 0) return fail(503, "storage_down", "úložiště neběží");
    // Uses the server's own clock, m_.Now(), as the check in storage() does; mixing in another
    // clock would break expiry whenever the two differ.
    const auto exp = std::chrono::duration_cast<std::chrono::seconds>((m_.Now() + kStorageURLLife).time_since_epoch());
    const std::string e = std::to_string(exp.count());
    std::string url = "http://" + m_.opts.host + ":" + std::to_string(port) + "/storage/" + id + "?expires=" + e;
    if (hops > 0) url += "&hops=" + std::to_string(hops);
    url += "&signature=" + hmacHex(secret, id + "|" + e);
    c_.res.status = 302;
    c_.res.set_header("Location", url);
    c_.res.set_content("", "text/plain");
    done();
  }

  // Expects access to be settled by the caller. The order matters: refusals first, then the range,
  // the headers and the log record, and last the provider that streams the body.
  void serve(const Asset& a, const AssetSwitches& sw) {
    // Entries made from ".stream" files in AddProjectFromFolder have no path.
    if (a.path.empty()) return fail(409, "video_stream_no_original", "originál videa je jen ve Streamu");
    struct stat st {};
    if (::stat(a.path.c_str(), &st) != 0) return fail(500, "asset_missing", "soubor se na serveru ztratil");
    // Taken from the file on disk, not from the asset's recorded size, so that ranges and length
    // fit the bytes that can be read.
    const int64_t size = st.st_size;
    // The quotes are part of the tag, and If-Range is compared with them included.
    const std::string etag = a.sha256 ? "\"" + *a.sha256 + "\"" : "";
    // Both ends are inclusive. An empty file gives to = -1, which makes the length below 0.
    int64_t from = 0, to = size - 1;
    int status = 200;
    const std::string range = c_.req.get_header_value("Range");
    const std::string ifRange = c_.req.get_header_value("If-Range");
    // A resume whose If-Range doesn't match the current tag gets the whole file with 200, so the
    // client won't join parts of two different files. Without a hash there is no tag, and If-Range
    // never matches.
    if (!range.empty() && !sw.ignore_range && (ifRange.empty() || (!etag.empty() && ifRange == etag))) {
      if (auto r = parseRange(range)) {
        // For a file of 1000 bytes, "bytes=1000-" ends here with 416, while "bytes=900-2000" is
        // cut to 900-999 and answered with 206. An empty file refuses every range that parses.
        if (r->first >= size) {
          c_.res.set_header("Content-Range", "bytes */" + std::to_string(size));
          return fail(416, "range_not_satisfiable", "rozsah je za koncem souboru");
        }
        from = r->first;
        if (r->second >= 0) to = std::min(r->second, size - 1);
        status = 206;
        c_.res.set_header("Content-Range",
                          "bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(size));
      }
    }
    // The descriptor has no owner until s->fd is set below; an early return added in between would
    // leak it.
    const int fd = ::open(a.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(500, "asset_missing", "soubor nejde otevřít");
    // cpp-httplib would cut a provided body to the request's range once more
    // (and add a second Content-Range); the range is answered here, so the
    // library must not see it. The request object is the library's own
    // mutable one, handed to handlers as const.
    const_cast<httplib::Request&>(c_.req).ranges.clear();
    if (!etag.empty()) c_.res.set_header("ETag", etag);
    c_.res.set_header("Accept-Ranges", "bytes");
    c_.res.status = status;
    // Logged before the body starts, so the record exists before the first byte is counted, and
    // its status stays even if the body is cut later.
    done();

    // The request's body fault is applied here, as the body is streamed;
    // the generic one works on prepared bodies only.
    std::optional<Fault> fault;
    if (c_.fault && (c_.fault->kind == FaultKind::StallResponse || c_.fault->kind == FaultKind::DropResponse)) {
      fault = c_.fault;
      // Taken off the call so that the fault isn't applied a second time after the handler.
      c_.fault.reset();
    }
    // What the body's provider keeps between its calls; it owns the file.
    struct state {
      int fd = -1;
      // File position of the body's first byte; the provider's offsets count from the body's
      // start.
      int64_t from = 0;
      std::optional<Fault> fault;
      // Keeps a stall from repeating on each later chunk.
      bool fired = false;
      // Bytes per second; 0 or less means no throttling.
      int64_t rate = 0;
      std::chrono::steady_clock::time_point start;
      std::vector<char> buf;
      // Runs when the last copy of the provider is gone, so the file is closed after a full body
      // and an aborted one alike.
      ~state() {
        if (fd >= 0) ::close(fd);
      }
    };
    // Shared, because the provider is stored in a std::function, which must be copyable; all
    // copies then use one descriptor and one fault flag.
    auto s = std::make_shared<state>();
    s->fd = fd;
    s->from = from;
    s->fault = fault;
    s->rate = sw.rate;
    s->start = std::chrono::steady_clock::now();
    s->buf.resize(kChunk);
    const httplib::Request* req = &c_.req;
    Server::Impl* m = &m_;
    const std::string id = a.id;
    // Plus one because both ends are inclusive: 900-999 is 100 bytes.
    const int64_t length = to - from + 1;
    c_.res.set_content_provider(
        static_cast<size_t>(std::max<int64_t>(length, 0)), a.mime.empty() ? "application/octet-stream" : a.mime,
        [s, req, m, id](size_t offset, size_t want, httplib::DataSink& sink) {
          size_t n = std::min(want, s->buf.size());
          if (s->fault && !s->fired) {
            // A negative position counts as 0, so the fault fires before the first byte.
            const auto at = static_cast<size_t>(std::max<int64_t>(s->fault->after_bytes, 0));
            if (offset >= at) {
              s->fired = true;
              if (s->fault->kind == FaultKind::DropResponse) {
                ResetConnection(*req);
                return false;
              }
              // After the stall the same call goes on to send its chunk; if the sleep reports
              // false, the body ends here.
              if (!m->Sleep(s->fault->duration)) return false;
            } else {
              // Shortens the chunk to stop exactly at the fault. With after_bytes 1500000 the
              // unthrottled chunks are at most 1048576 and 451424 bytes, and the next call fires.
              n = std::min(n, at - offset);
            }
          }
          if (s->rate > 0) {
            // At most a twentieth of a second's worth per chunk, to keep the flow even: a rate of
            // 1000000 sends up to 50000 bytes at a time. The minimum of 1 keeps rates below 20
            // moving.
            n = std::min<size_t>(n, static_cast<size_t>(std::max<int64_t>(s->rate / 20, 1)));
            // The due time follows from the total offset, not from the last chunk, so rounding and
            // slow writes don't add up. At 1000000 bytes per second, offset 500000 is due half a
            // second after the start; after a stall, chunks go out unpaused until caught up.
            const auto due = s->start + std::chrono::microseconds(static_cast<int64_t>(offset) * 1000000 / s->rate);
            const auto now = std::chrono::steady_clock::now();
            if (due > now && !m->Sleep(std::chrono::duration_cast<std::chrono::milliseconds>(due - now))) return false;
          }
          // A short read is fine: the library calls again with the offset moved on by what was
          // written.
          ssize_t got = ::pread(s->fd, s->buf.data(), n, s->from + static_cast<int64_t>(offset));
          // If the file shrank after the headers went out, the promised length can't be met, so
          // the body is aborted.
          if (got <= 0) return false;
          if (!sink.write(s->buf.data(), static_cast<size_t>(got))) return false;
          {
            // Counted only after a successful write, so the total means bytes handed to the
            // connection, not bytes the client has processed. The lock is held for the update
            // alone.
            std::lock_guard lk(m->mu);
            auto& a = assetsLocked(*m);
            a.sent[id] += got;
            a.sentCV.notify_all();
          }
          return true;
        });
  }

  Server::Impl& m_;
  Call& c_;
  std::string listener_;
  AssetRequest rec_;
};

// Requests of the storage listener: counted and faulted like those of the API.
void storageDispatch(Server::Impl& m, const httplib::Request& req, httplib::Response& res) {
  {
    std::lock_guard lk(m.mu);
    m.counts[req.method + " " + req.path]++;
  }
  Call c{req, res, nullptr, std::nullopt};
  // Stall and drop faults on the response pass through this function untouched and are picked up
  // by serve() while it streams.
  c.fault = m.TakeFault(req.method, req.path);
  if (c.fault && c.fault->kind == FaultKind::Status) {
    if (c.fault->duration.count() > 0 && !m.Sleep(c.fault->duration)) return ResetConnection(req);
    res.status = c.fault->status;
    res.set_content(c.fault->body, c.fault->content_type.empty() ? "text/plain" : c.fault->content_type);
    return;
  }
  if (c.fault && c.fault->kind == FaultKind::DropRequest) return ResetConnection(req);
  if (c.fault && c.fault->kind == FaultKind::Delay && !m.Sleep(c.fault->duration)) return ResetConnection(req);
  const std::string prefix = "/storage/";
  // The id must be a single non-empty segment: "/storage/" and "/storage/a/b" both get 404.
  if (req.method != "GET" || req.path.rfind(prefix, 0) != 0 || req.path.size() == prefix.size() ||
      req.path.find('/', prefix.size()) != std::string::npos) {
    return ReplyError(res, 404, "not_found", "neznámá adresa");
  }
  assetCall(m, c, "storage").storage(req.path.substr(prefix.size()));
}

}  // namespace

void AddAssetRoutes(Router& r) {
  r.Add("GET", "/api/v1/assets/{asset}", [](Endpoint& e) {
    // An empty result is passed on too, so that unauthorized requests still reach the log.
    auto who = e.auth();
    assetCall(e.m, e.c, "api").api(e.param("asset"), who);
  });
}

// Stopping twice is harmless: the second call finds empty handles. A later SetAssets can start a
// new listener.
void Server::Impl::StopStorage() {
  std::unique_ptr<httplib::Server> srv;
  std::thread t;
  {
    std::lock_guard lk(mu);
    if (!assets) return;
    // Only the handles are taken under the lock. Joining while holding mu would deadlock, since
    // handlers still running need it to finish. srv must live until the join, as the thread uses
    // the server through a raw pointer.
    srv = std::move(assets->storage);
    t = std::move(assets->storageThread);
    assets->storagePort = 0;
  }
  if (srv) srv->stop();
  if (t.joinable()) t.join();
}

void Server::SetAssets(AssetSwitches s) {
  Impl& m = *impl_;
  bool start = false;
  {
    std::lock_guard lk(m.mu);
    Assets& a = assetsLocked(m);
    a.sw = s;
    // The listener starts once. Switching storage off only stops the API from redirecting; the
    // listener keeps running, and URLs already issued work until they expire.
    start = s.storage && !a.storage;
  }
  if (!start) return;
  auto srv = std::make_unique<httplib::Server>();
  srv->set_tcp_nodelay(true);
  srv->set_keep_alive_timeout(5);
  srv->Get(".*", [&m](const httplib::Request& req, httplib::Response& res) { storageDispatch(m, req, res); });
  const int port = srv->bind_to_any_port(m.opts.host);
  // On a failed bind storagePort stays 0, so downloads through the API answer 503 while the switch
  // is on.
  if (port <= 0) return;
  // Stays valid when srv is moved into the record, since the server object itself doesn't move.
  httplib::Server* raw = srv.get();
  std::thread t([raw] { raw->listen_after_bind(); });
  while (!raw->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Published only once the server is running, so no redirect points to a port that isn't
  // accepting yet.
  std::lock_guard lk(m.mu);
  Assets& a = assetsLocked(m);
  a.storage = std::move(srv);
  a.storageThread = std::move(t);
  a.storagePort = port;
}

int Server::StoragePort() const {
  std::lock_guard lk(impl_->mu);
  return impl_->assets ? impl_->assets->storagePort : 0;
}

std::vector<AssetRequest> Server::AssetRequests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->assets ? impl_->assets->requests : std::vector<AssetRequest>{};
}

int64_t Server::AssetBytesSent(const std::string& asset) const {
  std::lock_guard lk(impl_->mu);
  if (!impl_->assets) return 0;
  auto it = impl_->assets->sent.find(asset);
  return it == impl_->assets->sent.end() ? 0 : it->second;
}

// True as soon as the asset's total over all requests reaches n, at once if it already has; false
// on timeout. An asset with no bytes sent has no entry, so even n = 0 waits.
bool Server::WaitAssetBytes(const std::string& asset, int64_t n, std::chrono::milliseconds d) const {
  std::unique_lock lk(impl_->mu);
  // Creates the record if needed, so a test can start waiting before the first download.
  Assets& a = assetsLocked(*impl_);
  return a.sentCV.wait_for(lk, d, [&] {
    auto it = a.sent.find(asset);
    return it != a.sent.end() && it->second >= n;
  });
}

std::string Server::AssetFile(const std::string& content) {
  const fs::path dir = fs::path(impl_->opts.data_dir) / "assets";
  std::error_code ec;
  fs::create_directories(dir, ec);
  const std::string path = (dir / RandomHex(8)).string();
  // The temporary stream closes at the end of this statement, so the content is written out before
  // the path is returned.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

std::expected<std::string, std::string> Server::AddProjectFromFolder(const std::string& tenant,
                                                                     const std::string& dir) {
  std::error_code ec;
  const fs::path root = fs::absolute(dir, ec);
  if (ec || !fs::is_directory(root, ec)) return std::unexpected("not a folder: " + dir);
  Project p;
  p.tenant_id = tenant;
  p.title = root.filename().string();
  // A trailing slash leaves the file name empty: "/data/demo/" takes its title "demo" from the
  // parent path.
  if (p.title.empty()) p.title = root.parent_path().filename().string();
  // Added first because the collections and photos below refer to its id.
  const std::string projectID = AddProject(p);

  // The regular files of a folder by name, and its subfolders.
  auto list = [&](const fs::path& d, std::vector<fs::path>& files, std::vector<fs::path>* folders) {
    for (const auto& e : fs::directory_iterator(d, ec)) {
      const std::string name = e.path().filename().string();
      if (name.empty() || name[0] == '.') continue;
      if (e.is_directory(ec)) {
        // Collection folders are listed with a null `folders`, so anything nested deeper is
        // skipped.
        if (folders) folders->push_back(e.path());
      } else if (e.is_regular_file(ec)) {
        files.push_back(e.path());
      }
    }
    // Directory order is unspecified; sorting makes positions the same on every run.
    std::sort(files.begin(), files.end());
    if (folders) std::sort(folders->begin(), folders->end());
  };
  // The modification time in whole seconds, or the epoch if the file can't be examined.
  auto createdAt = [&](const fs::path& f) {
    struct stat st {};
    if (::stat(f.c_str(), &st) != 0) return Clock::time_point{};
    return Clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
  };
  // Works in two passes, because a derivative may sort before its photo. Photos stay in a local
  // list until both are done, so an unreadable file returns its error text before any photo of
  // this folder is added.
  auto addPhotos = [&](const std::vector<fs::path>& files,
                       const std::string& collectionID) -> std::optional<std::string> {
    std::vector<Photo> photos;
    std::vector<fs::path> derivatives;
    for (const auto& f : files) {
      const std::string name = f.filename().string();
      const std::string stem = f.stem().string();
      const size_t dot = stem.rfind('.');
      // "beach.thumb_640.jpg" has the stem "beach.thumb_640"; the part after its last dot marks it
      // as a derivative.
      if (dot != std::string::npos && stem.compare(dot + 1, 6, "thumb_") == 0) {
        derivatives.push_back(f);
        continue;
      }
      Photo ph;
      ph.project_id = projectID;
      ph.collection_id = collectionID;
      ph.created_at = createdAt(f);
      // Derivatives were skipped above, so they leave no gaps in the numbering.
      ph.position = static_cast<int>(photos.size());
      Asset a;
      a.id = "a" + RandomHex(8);
      a.role = "source";
      // "clip.mp4.stream" stands for a video without an original: it is named "clip.mp4", typed as
      // video/mp4 and given no path, size or hash.
      if (f.extension() == ".stream") {
        ph.name = stem;
        ph.kind = "video";
        a.mime = mimeOf(stem);
        a.downloadable = false;
        a.reason = "video_stream_no_original";
      } else {
        ph.name = name;
        ph.kind = isVideo(name) ? "video" : "photo";
        a.mime = mimeOf(name);
        a.size = static_cast<int64_t>(fs::file_size(f, ec));
        a.sha256 = fileSHA256(f.string());
        if (!a.sha256) return "cannot read " + f.string();
        a.path = f.string();
      }
      ph.versions.push_back(Version{.no = 1, .publish_state = {}, .created_at = ph.created_at, .assets = {a}});
      photos.push_back(std::move(ph));
    }
    for (const auto& f : derivatives) {
      const std::string stem = f.stem().string();
      const size_t dot = stem.rfind('.');
      const std::string base = stem.substr(0, dot);
      // Base "beach" matches "beach.jpg" as well as "beach.cr3"; the first in sorted order gets
      // the derivative.
      auto owner = std::find_if(photos.begin(), photos.end(),
                                [&](const Photo& ph) { return fs::path(ph.name).stem().string() == base; });
      // A derivative without a matching photo is left out, not reported as an error.
      if (owner == photos.end()) continue;
      Asset a;
      a.id = "a" + RandomHex(8);
      // The role is the marker itself, such as "thumb_640".
      a.role = stem.substr(dot + 1);
      a.mime = mimeOf(f.filename().string());
      a.size = static_cast<int64_t>(fs::file_size(f, ec));
      a.sha256 = fileSHA256(f.string());
      if (!a.sha256) return "cannot read " + f.string();
      a.path = f.string();
      // Appended to the photo's only version, so the source asset stays first.
      owner->versions.front().assets.push_back(a);
    }
    for (auto& ph : photos) AddPhoto(std::move(ph));
    return std::nullopt;
  };

  std::vector<fs::path> top, folders;
  list(root, top, &folders);
  int position = 0;
  for (const auto& folder : folders) {
    Collection c;
    c.project_id = projectID;
    c.title = folder.filename().string();
    c.position = position++;
    const std::string id = AddCollection(c);
    std::vector<fs::path> files;
    list(folder, files, nullptr);
    if (auto err = addPhotos(files, id)) return std::unexpected(*err);
  }
  // Files directly in the root belong to no collection and are added after all the folders.
  if (auto err = addPhotos(top, "")) return std::unexpected(*err);
  return projectID;
}

}  // namespace kms::devserver
