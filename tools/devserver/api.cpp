// The service endpoints of the stand-in server: health, account, the upload
// API (check, create, complete, announce) and the tus 1.0.0 core endpoint.
#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "devserver/impl.h"

namespace kms::devserver {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Plays the upload service for tests: it takes announcements, creates uploads, receives their
// bytes over tus and turns finished ones into stored files. Route() picks a handler by path, and
// an upload moves from "announced" (optional) through "created" to "completed" or "failed". The
// records, accounts and stored files are shared and guarded by mu, while a separate writer slot,
// taken with BeginWrite(), keeps PATCH and complete() from using one upload's file at the same
// time. PATCH advances the offset and a running hash together, and complete() compares that hash
// with the client's before the file is kept.
constexpr const char* kTusVersion = "1.0.0";
constexpr size_t kMaxJSONBody = 8 << 20;
constexpr size_t kMaxCheck = 500;
constexpr size_t kMaxAnnounce = 100;

// A missing key, another type and an empty string all give "", so callers treat them alike.
std::string str(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// A number written with a fraction, such as 5.0, is no integer here and counts as missing.
std::optional<int64_t> integer(const json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

std::string lower(std::string s) {
  // The cast matters for bytes above 127: std::tolower is undefined for negative values other than
  // EOF.
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// Accepts lowercase digits alone, so callers pass their input through lower() first.
bool isSHA256(const std::string& s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

// The whole text must be a number from 0 to INT64_MAX: "12x", "+5", "-1" and values that overflow
// are refused.
std::optional<int64_t> parseInt64(const std::string& s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

std::string bearer(const httplib::Request& req) {
  std::string h = req.get_header_value("Authorization");
  // The scheme is matched in any letter case. "Bearer " with nothing after it has 7 characters and
  // gives "", the same as no header.
  if (h.size() > 7 && lower(h.substr(0, 7)) == "bearer ") return h.substr(7);
  return "";
}

std::string hexOf(const unsigned char* d, unsigned n) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; i++) {
    // High half first: the byte 0xA7 becomes "a7".
    out += hex[d[i] >> 4];
    out += hex[d[i] & 15];
  }
  return out;
}

// SHA-256 of a file's bytes, read in pieces; empty when it cannot be read.
std::string fileSHA256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read is usually short and sets the fail state, yet gcount() still tells how many
    // bytes came. A file of 2.5 MiB gives two full pieces and a half one.
    if (in.gcount() > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(in.gcount()));
  }
  // Tells the end of the file from a read error, where the digest would cover just a part. An
  // empty file ends here too and gets the digest of no bytes.
  bool ok = in.eof();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  EVP_MD_CTX_free(ctx);
  return ok ? hexOf(md, n) : "";
}

// The digest of a running hash, which stays as it was.
std::string finalSHA256(const EVP_MD_CTX& running) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  // Finishing a context ends its use, so a copy is finished. complete() can then be repeated after
  // a storage error, with the running hash still in place.
  bool ok = ctx && EVP_MD_CTX_copy_ex(ctx, &running) == 1 && EVP_DigestFinal_ex(ctx, md, &n) == 1;
  EVP_MD_CTX_free(ctx);
  return ok ? hexOf(md, n) : "";
}

std::string stringSHA256(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return hexOf(md, n);
}

void tusHeaders(httplib::Response& res) { res.set_header("Tus-Resumable", kTusVersion); }

// For answers on /files/ paths, where even an error carries the tus version header.
void tusError(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  ReplyError(res, status, code, message);
  tusHeaders(res);
}

}  // namespace

// The caller holds mu. A taken id is drawn again, because a repeated one would replace another
// upload's record in the map.
std::string Server::Impl::NewIDLocked(const char* prefix) const {
  for (;;) {
    std::string id = prefix + RandomHex(8);
    if (!uploads.contains(id)) return id;
  }
}

// Frees the writer slot. It locks mu itself, so a guard must be declared before any lock on mu in
// its scope: locals go in reverse order, and the lock is then released first.
Server::Impl::WriteGuard::~WriteGuard() {
  // A guard that BeginWrite() did not fill holds no slot.
  if (m == nullptr) return;
  {
    std::lock_guard lk(m->mu);
    r->writing = false;
  }
  m->write_cv.notify_all();
}

bool Server::Impl::BeginWrite(UploadRec& r, std::chrono::milliseconds wait, WriteGuard& g) {
  std::unique_lock lk(mu);
  // The wait releases mu, so the current writer can go on updating its offset. When the time runs
  // out the guard stays empty and the caller answers 423.
  if (!write_cv.wait_for(lk, wait, [&] { return !r.writing; })) return false;
  r.writing = true;
  g.m = this;
  g.r = &r;
  return true;
}

bool Server::Impl::UpdateExpiredLocked(UploadRec& r) const {
  const auto& st = r.info.state;
  // Expiry begins at the very moment expires_at is reached, and the flag then stays set even if
  // skew is turned back. Completed and failed uploads no longer expire. The caller holds mu.
  if ((st == "announced" || st == "created") && Clock::now() + skew >= r.info.expires_at) r.info.expired = true;
  return r.info.expired;
}

namespace {

// Endpoint handlers; each is given the server's inside and the call.
struct API {
  Server::Impl& m;
  Call& c;

  const std::string& method() const { return c.req.method; }
  const std::string& path() const { return c.req.path; }
  Clock::time_point now() const { return m.Now(); }

  // The token and account of the request, or a 401 answer.
  std::optional<std::pair<std::string, Account>> auth() {
    std::string token = bearer(c.req);
    if (!token.empty()) {
      std::lock_guard lk(m.mu);
      auto it = m.accounts.find(token);
      // Returns a copy of the account, so handlers use it without the lock. The token comes along
      // because it is what marks the owner of an upload.
      if (it != m.accounts.end()) return std::make_pair(token, it->second);
    }
    ReplyError(c.res, 401, "unauthorized", token.empty() ? "chybí přístupový token" : "přístupový token neplatí");
    return std::nullopt;
  }

  // Reads and parses the body, or sends the error and returns nothing. Handlers call it after
  // auth(), so a bad token is answered before the body is looked at.
  std::optional<json> body() {
    auto b = m.ReadAll(c, kMaxJSONBody);
    if (!b) {
      ReplyError(c.res, 413, "too_large", "tělo požadavku je příliš velké nebo neúplné");
      return std::nullopt;
    }
    // The last argument turns exceptions off; bad input comes back as a discarded value.
    auto j = json::parse(*b, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      ReplyError(c.res, 400, "bad_json", "tělo požadavku není objekt JSON");
      return std::nullopt;
    }
    return j;
  }

  std::optional<json> filesOf(const json& j, size_t most) {
    auto it = j.find("files");
    if (it == j.end() || !it->is_array()) {
      ReplyError(c.res, 400, "invalid_request", "chybí seznam \"files\"");
      return std::nullopt;
    }
    // The limit itself is allowed: a check with 500 files passes, while 501 are refused as a
    // whole.
    if (it->size() > most) {
      ReplyError(c.res, 400, "too_many_files", "v dávce je nejvýš " + std::to_string(most) + " souborů");
      return std::nullopt;
    }
    return *it;
  }

  void methodNotAllowed(const char* allow) {
    ReplyError(c.res, 405, "method_not_allowed", "metoda není povolena");
    c.res.set_header("Allow", allow);
  }

  // ---- health and account ----

  void health() {
    if (method() != "GET" && method() != "HEAD") return methodNotAllowed("GET, HEAD");
    ReplyJSON(c.res, 200, {{"version", m.opts.version}, {"rev", m.opts.revision}});
  }

  void me() {
    if (method() != "GET") return methodNotAllowed("GET");
    auto a = auth();
    if (!a) return;
    const Account& acc = a->second;
    json user = {{"id", acc.id}, {"name", acc.name}};
    if (!acc.email.empty()) user["email"] = acc.email;
    json tenants = json::array();
    for (const auto& t : acc.tenants) {
      json tj = {{"id", t.id}, {"name", t.name}};
      if (!t.role.empty()) tj["role"] = t.role;
      tenants.push_back(tj);
    }
    json out = {{"user", user}, {"tenants", tenants}};
    if (!acc.kind.empty()) out["kind"] = acc.kind;
    if (!acc.default_tenant.empty()) out["default_tenant"] = acc.default_tenant;
    ReplyJSON(c.res, 200, out);
  }

  void uploadsMe() {
    if (method() != "GET") return methodNotAllowed("GET");
    auto a = auth();
    if (!a) return;
    ReplyJSON(c.res, 200, {{"user", a->second.name}});
  }

  // ---- upload API ----

  void check() {
    if (method() != "POST") return methodNotAllowed("POST");
    auto a = auth();
    if (!a) return;
    auto j = body();
    if (!j) return;
    auto files = filesOf(*j, kMaxCheck);
    if (!files) return;
    json known = json::array();
    std::set<std::string> seen;
    std::lock_guard lk(m.mu);
    for (const auto& f : *files) {
      std::string sha = lower(str(f, "sha256"));
      // A hash asked for twice is listed once. A missing or malformed one matches no stored file
      // and is simply not listed.
      if (m.stored.contains(sha) && seen.insert(sha).second) known.push_back(sha);
    }
    ReplyJSON(c.res, 200, {{"known", known}});
  }

  std::string tusURL(const UploadRec& r) const {
    std::string host = m.opts.host;
    // An IPv6 address needs brackets before the port: "::1" becomes "[::1]".
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    std::string url =
        (m.opts.tls ? "https://" : "http://") + host + ":" + std::to_string(m.port) + "/files/" + r.info.id;
    // In this mode tusUpload() checks the key instead of a token, so the URL alone gives access to
    // the upload.
    if (m.opts.target == "stream") url += "?key=" + r.stream_key;
    return url;
  }

  void create() {
    auto a = auth();
    if (!a) return;
    auto j = body();
    if (!j) return;
    std::string name = str(*j, "name");
    auto size = integer(*j, "size");
    std::string sha = lower(str(*j, "sha256"));
    // Size 0 is valid; such an upload can be completed without any PATCH.
    if (name.empty() || !size || *size < 0) {
      return ReplyError(c.res, 400, "invalid_request", "chybí jméno nebo velikost souboru");
    }
    if (!sha.empty() && !isSHA256(sha)) return ReplyError(c.res, 400, "invalid_sha256", "neplatný SHA-256");
    if (m.opts.max_size > 0 && *size > m.opts.max_size) {
      return ReplyError(c.res, 413, "too_large", "soubor je větší, než server přijímá");
    }
    std::string announced = str(*j, "announced_upload_id");

    std::shared_ptr<UploadRec> r;
    auto t = now();
    {
      std::lock_guard lk(m.mu);
      // Looks at stored files alone. Two uploads of the same content may both be open, and
      // complete() then keeps one copy.
      if (!sha.empty() && m.stored.contains(sha)) {
        return ReplyError(c.res, 409, "already_exists", "soubor už na serveru je");
      }
      if (!announced.empty()) {
        auto it = m.uploads.find(announced);
        // An announced id is taken over when it belongs to this token, is still waiting and has
        // not expired. Otherwise no error is given and a new upload is made, so the client must
        // use the id in the answer.
        if (it != m.uploads.end() && it->second->token == a->first && it->second->info.state == "announced" &&
            !m.UpdateExpiredLocked(*it->second)) {
          r = it->second;
        }
      }
      if (!r) {
        r = std::make_shared<UploadRec>();
        r->info.id = m.NewIDLocked("up");
        r->info.created_at = t;
        r->token = a->first;
        r->info.user = a->second.name;
        m.uploads[r->info.id] = r;
      }
      // From here an announced and a new record are treated alike: the fields of this request
      // replace the announced ones, even with empty values.
      UploadInfo& u = r->info;
      u.state = "created";
      u.name = name;
      u.size = *size;
      u.offset = 0;
      r->sha.reset();
      r->hashed = 0;
      // A hash given at the announcement survives a create request that leaves it out.
      if (!sha.empty()) u.sha256 = sha;
      u.media_type = str(*j, "media_type");
      u.content_type = str(*j, "content_type");
      u.project_id = str(*j, "project_id");
      u.collection_id = str(*j, "collection_id");
      // The time starts anew at creation, and later PATCH requests do not extend it.
      u.expires_at = t + m.opts.upload_ttl;
      r->file = (fs::path(m.opts.data_dir) / "uploads" / (u.id + ".bin")).string();
      r->stream_key = RandomHex(16);
    }
    // The upload starts empty on disk, so HEAD and completion see its real bytes.
    { std::ofstream(r->file, std::ios::binary | std::ios::trunc); }
    json out = {{"upload_id", r->info.id},
                {"target", m.opts.target},
                {"tus_url", tusURL(*r)},
                {"expires_at", RFC3339(r->info.expires_at)},
                {"chunk_size", m.opts.chunk_size}};
    ReplyJSON(c.res, 201, out);
  }

  void complete(const std::string& id) {
    if (method() != "POST") return methodNotAllowed("POST");
    auto a = auth();
    if (!a) return;
    auto j = body();
    if (!j) return;
    std::string sha = lower(str(*j, "sha256"));
    if (!isSHA256(sha)) return ReplyError(c.res, 400, "invalid_sha256", "chybí nebo neplatí SHA-256");

    std::shared_ptr<UploadRec> r;
    {
      std::lock_guard lk(m.mu);
      auto it = m.uploads.find(id);
      // An upload of another token is answered like one that does not exist.
      if (it == m.uploads.end() || it->second->token != a->first) {
        return ReplyError(c.res, 404, "upload_not_found", "upload neexistuje");
      }
      r = it->second;
    }
    Server::Impl::WriteGuard wg;
    // Waits for a running PATCH to end, then holds the slot until the return, so the file cannot
    // change while it is hashed and moved.
    if (!m.BeginWrite(*r, std::chrono::seconds(10), wg)) {
      return ReplyError(c.res, 423, "upload_locked", "do uploadu se právě zapisuje");
    }
    int64_t size = 0;
    {
      std::lock_guard lk(m.mu);
      UploadInfo& u = r->info;
      // Comes before the other checks: a client that lost the first answer can ask again and gets
      // the same result.
      if (u.state == "completed") return reply(*r);
      if (u.state == "failed") return ReplyError(c.res, 409, "hash_mismatch", "SHA-256 nahraných dat nesouhlasí");
      if (m.UpdateExpiredLocked(*r)) return ReplyError(c.res, 410, "upload_expired", "upload vypršel");
      // An upload that was merely announced ends here too, since it has no file yet.
      if (u.state != "created" || u.offset < u.size) {
        return ReplyError(c.res, 409, "incomplete", "upload ještě nemá všechna data");
      }
      size = u.size;
    }
    // The running hash covers exactly the bytes PATCH wrote; anything else
    // (it broke off its track) is checked by reading the stored file.
    std::string actual;
    // Done without mu, so that reading a large file does not hold up other requests; the writer
    // slot guards the file. An upload of 0 bytes that had no PATCH has no running hash, and its
    // empty file is read instead.
    if (r->sha && r->hashed == size) actual = finalSHA256(*r->sha);
    if (actual.empty()) actual = fileSHA256(r->file);
    std::error_code ec;
    if (actual.empty()) return ReplyError(c.res, 500, "storage", "nahraná data nejde přečíst");
    // Compared with the hash in this request, not with one given at create or announce.
    if (actual != sha) {
      fs::remove(r->file, ec);
      std::lock_guard lk(m.mu);
      // This state is final: complete() goes on answering 409 and tus requests get 410, so the
      // client has to create a new upload.
      r->info.state = "failed";
      r->info.offset = 0;
      r->sha.reset();
      r->hashed = 0;
      return ReplyError(c.res, 409, "hash_mismatch", "SHA-256 nahraných dat nesouhlasí");
    }
    std::string dest = (fs::path(m.opts.data_dir) / "files" / actual).string();
    std::lock_guard lk(m.mu);
    UploadInfo& u = r->info;
    StoredFile f;
    // Looked up again because another upload with the same content may have finished since create.
    auto it = m.stored.find(actual);
    if (it != m.stored.end()) {
      // Same content as a file already kept: keep one copy.
      fs::remove(r->file, ec);
      f = it->second;
    } else {
      // On failure the state is still "created" and the hash is kept, so the client may call
      // complete again.
      fs::rename(r->file, dest, ec);
      if (ec) return ReplyError(c.res, 500, "storage", "soubor nejde uložit");
      f.sha256 = actual;
      f.size = u.size;
      f.name = u.name;
      f.path = dest;
      f.upload_id = u.id;
      f.media_id = "m" + RandomHex(8);
      f.project_id = u.project_id;
      f.collection_id = u.collection_id;
      if (!u.collection_id.empty()) f.photo_id = "p" + RandomHex(8);
      m.stored[actual] = f;
    }
    u.sha256 = actual;
    u.state = "completed";
    // The upload gets its own copy of the stored entry. With duplicate content it shares the media
    // id, while upload_id, and a photo id made here, stay out of the shared entry.
    r->result = f;
    r->result.upload_id = u.id;
    if (!u.collection_id.empty() && r->result.photo_id.empty()) r->result.photo_id = "p" + RandomHex(8);
    reply(*r);
  }

  // Builds the answer from r.result, so a repeated complete returns the same ids. The caller holds
  // mu.
  void reply(const UploadRec& r) {
    json out = {{"status", m.opts.complete_processing ? "processing" : "done"}, {"media_id", r.result.media_id}};
    if (!r.result.photo_id.empty()) out["photo_id"] = r.result.photo_id;
    ReplyJSON(c.res, 200, out);
  }

  json rejected(const std::string& ref, const std::string& code, const std::string& message) {
    return {{"ref", ref}, {"status", "rejected"}, {"error", code}, {"message", message}};
  }

  // Each file gets its own entry in the answer, in the order sent, so one bad file does not fail
  // the batch. A file that passes gets a record but no file on disk and no stream key; create()
  // adds those.
  void announce() {
    auto a = auth();
    if (!a) return;
    auto j = body();
    if (!j) return;
    auto files = filesOf(*j, kMaxAnnounce);
    if (!files) return;
    json results = json::array();
    auto t = now();
    std::lock_guard lk(m.mu);
    for (const auto& f : *files) {
      std::string ref = str(f, "ref");
      std::string name = str(f, "name");
      auto size = integer(f, "size");
      std::string sha = lower(str(f, "sha256"));
      // The object test also guards the contains() call further down; for a non-object, str() and
      // integer() have already given empty values.
      if (!f.is_object() || name.empty() || !size || *size < 0) {
        results.push_back(rejected(ref, "invalid_file", "chybí jméno nebo velikost souboru"));
        continue;
      }
      if (!sha.empty() && !isSHA256(sha)) {
        results.push_back(rejected(ref, "invalid_sha256", "neplatný SHA-256"));
        continue;
      }
      if (m.opts.max_size > 0 && *size > m.opts.max_size) {
        results.push_back(rejected(ref, "too_large", "soubor je větší, než server přijímá"));
        continue;
      }
      if (!sha.empty() && m.stored.contains(sha)) {
        results.push_back({{"ref", ref}, {"status", "exists"}});
        continue;
      }
      auto r = std::make_shared<UploadRec>();
      UploadInfo& u = r->info;
      u.id = m.NewIDLocked("up");
      u.user = a->second.name;
      u.state = "announced";
      u.announced = true;
      u.ref = ref;
      u.name = name;
      u.size = *size;
      u.sha256 = sha;
      u.media_type = str(f, "media_type");
      u.content_type = str(f, "content_type");
      u.project_id = str(f, "project_id");
      u.collection_id = str(f, "collection_id");
      if (f.contains("metadata")) u.metadata = f["metadata"];
      u.created_at = t;
      u.expires_at = t + m.opts.upload_ttl;
      r->token = a->first;
      m.uploads[u.id] = r;
      results.push_back({{"ref", ref}, {"upload_id", u.id}, {"status", "announced"}});
    }
    ReplyJSON(c.res, 200, {{"files", results}});
  }

  void updateAnnounced() {
    auto a = auth();
    if (!a) return;
    auto j = body();
    if (!j) return;
    auto files = filesOf(*j, kMaxAnnounce);
    if (!files) return;
    json results = json::array();
    std::lock_guard lk(m.mu);
    // Changes the hash or metadata of files announced before; name, size and target stay as they
    // were.
    for (const auto& f : *files) {
      std::string id = str(f, "upload_id");
      std::string sha = lower(str(f, "sha256"));
      auto it = m.uploads.find(id);
      // Unknown, foreign, expired and finished uploads share one answer. Those already created
      // still accept changes, as the `announced` flag outlives the state of that name.
      if (it == m.uploads.end() || it->second->token != a->first || !it->second->info.announced ||
          (it->second->info.state != "announced" && it->second->info.state != "created") ||
          m.UpdateExpiredLocked(*it->second)) {
        results.push_back({{"upload_id", id}, {"status", "unknown"}});
        continue;
      }
      UploadInfo& u = it->second->info;
      if (!sha.empty() && !isSHA256(sha)) {
        results.push_back({{"ref", u.ref},
                           {"upload_id", id},
                           {"status", "rejected"},
                           {"error", "invalid_sha256"},
                           {"message", "neplatný SHA-256"}});
        continue;
      }
      // The record is left untouched and keeps its place until it expires.
      if (!sha.empty() && m.stored.contains(sha)) {
        results.push_back({{"ref", u.ref}, {"upload_id", id}, {"status", "exists"}});
        continue;
      }
      if (!sha.empty()) u.sha256 = sha;
      // Metadata that is missing or null keeps the old value; anything else replaces it whole.
      if (f.contains("metadata") && !f["metadata"].is_null()) u.metadata = f["metadata"];
      results.push_back({{"ref", u.ref}, {"upload_id", id}, {"status", "announced"}});
    }
    ReplyJSON(c.res, 200, {{"files", results}});
  }

  void api() {
    const std::string& p = path();
    if (p == "/api/v1/me") return me();
    if (p == "/api/v1/uploads/me") return uploadsMe();
    if (p == "/api/v1/uploads/check") return check();
    if (p == "/api/v1/uploads/announce") {
      if (method() == "POST") return announce();
      if (method() == "PATCH") return updateAnnounced();
      return methodNotAllowed("POST, PATCH");
    }
    if (p == "/api/v1/uploads") {
      if (method() == "POST") return create();
      return methodNotAllowed("POST");
    }
    const std::string prefix = "/api/v1/uploads/", suffix = "/complete";
    // The length test is needed because both parts can share a slash: "/api/v1/uploads/complete"
    // has 24 characters against 16 + 9 = 25. Without it the length below would wrap around and
    // "complete" would pass as an id.
    if (p.starts_with(prefix) && p.ends_with(suffix) && p.size() > prefix.size() + suffix.size()) {
      std::string id = p.substr(prefix.size(), p.size() - prefix.size() - suffix.size());
      if (id.find('/') == std::string::npos) return complete(id);
    }
    ReplyError(c.res, 404, "not_found", "neznámá adresa API");
  }

  // ---- tus ----

  // The upload named by a tus request with its access checked, or an answer.
  std::shared_ptr<UploadRec> tusUpload(const std::string& id) {
    std::shared_ptr<UploadRec> r;
    {
      std::lock_guard lk(m.mu);
      auto it = m.uploads.find(id);
      // An announced upload has no file to write to, so it is treated as missing until create()
      // has run.
      if (it != m.uploads.end() && it->second->info.state != "announced") r = it->second;
    }
    if (!r) {
      tusError(c.res, 404, "upload_not_found", "upload neexistuje");
      return nullptr;
    }
    if (m.opts.target == "stream") {
      // A wrong key gets the same answer as an unknown id.
      if (c.req.get_param_value("key") != r->stream_key) {
        tusError(c.res, 404, "upload_not_found", "upload neexistuje");
        return nullptr;
      }
    } else {
      std::string token = bearer(c.req);
      bool known = false;
      {
        std::lock_guard lk(m.mu);
        // An unknown token gives 401, while a valid one of another account gives 403 below.
        known = !token.empty() && m.accounts.contains(token);
      }
      if (!known) {
        tusError(c.res, 401, "unauthorized", token.empty() ? "chybí přístupový token" : "přístupový token neplatí");
        return nullptr;
      }
      if (token != r->token) {
        tusError(c.res, 403, "forbidden", "upload patří jinému účtu");
        return nullptr;
      }
    }
    std::lock_guard lk(m.mu);
    // Tested after access, so a caller without it does not learn that the upload has gone.
    if (r->info.state == "failed" || m.UpdateExpiredLocked(*r)) {
      tusError(c.res, 410, "upload_gone", "upload vypršel nebo byl zrušen");
      return nullptr;
    }
    return r;
  }

  void tusHead(UploadRec& r) {
    std::lock_guard lk(m.mu);
    c.res.status = 200;
    // While a PATCH is running this is what it has written so far. After a broken PATCH it tells
    // the client where to go on.
    c.res.set_header("Upload-Offset", std::to_string(r.info.offset));
    c.res.set_header("Upload-Length", std::to_string(r.info.size));
    c.res.set_header("Cache-Control", "no-store");
    tusHeaders(c.res);
  }

  void tusPatch(UploadRec& r) {
    std::string ct = c.req.get_header_value("Content-Type");
    // Cuts off parameters, so "application/offset+octet-stream; x=1" is accepted; without a
    // semicolon the whole value is kept.
    ct = lower(ct.substr(0, ct.find(';')));
    while (!ct.empty() && ct.back() == ' ') ct.pop_back();
    if (ct != "application/offset+octet-stream") {
      return tusError(c.res, 415, "unsupported_media_type",
                      "PATCH potřebuje Content-Type application/offset+octet-stream");
    }
    auto offset = parseInt64(c.req.get_header_value("Upload-Offset"));
    if (!offset) return tusError(c.res, 400, "invalid_offset", "chybí nebo neplatí Upload-Offset");
    std::optional<int64_t> length;
    // Stays empty for a chunked body or an unreadable number; the size is then watched piece by
    // piece as the body arrives.
    if (c.req.has_header("Content-Length")) length = parseInt64(c.req.get_header_value("Content-Length"));

    Server::Impl::WriteGuard wg;
    if (!m.BeginWrite(r, std::chrono::seconds(10), wg)) {
      return tusError(c.res, 423, "upload_locked", "do uploadu se právě zapisuje");
    }
    int64_t size = 0;
    {
      std::lock_guard lk(m.mu);
      // Checked again because the wait for the slot may have lasted seconds, in which the upload
      // can expire or fail in complete().
      if (r.info.state == "failed" || m.UpdateExpiredLocked(r)) {
        return tusError(c.res, 410, "upload_gone", "upload vypršel nebo byl zrušen");
      }
      // Bytes are taken at the server's own offset alone, which leaves no gap and no overlap. The
      // header tells the client the right place.
      if (*offset != r.info.offset) {
        tusError(c.res, 409, "offset_mismatch", "Upload-Offset nesouhlasí s offsetem serveru");
        c.res.set_header("Upload-Offset", std::to_string(r.info.offset));
        return;
      }
      size = r.info.size;
    }
    // Refused before anything is written, so the offset stays as it was.
    if (length && *offset + *length > size) {
      return tusError(c.res, 400, "exceeds_length", "data přesahují Upload-Length");
    }
    // Bytes arrive in order from the confirmed offset on, so the running hash
    // goes on where the previous PATCH left it (or starts with the file).
    if (*offset == 0) {
      // If PATCH one breaks off after 100000 bytes, hashed is 100000, and the next one, from that
      // offset, carries the same hash on. If no context can be set up, complete() reads the file
      // instead.
      r.sha.reset(EVP_MD_CTX_new());
      if (r.sha && EVP_DigestInit_ex(r.sha.get(), EVP_sha256(), nullptr) != 1) r.sha.reset();
      r.hashed = 0;
    } else if (r.hashed != *offset) {
      // A hash that does not end at this offset would give a wrong digest, so it is dropped and
      // complete() reads the file.
      r.sha.reset();
    }
    // Opened without O_TRUNC, because a resumed upload needs the bytes written before.
    int fd = ::open(r.file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return tusError(c.res, 500, "storage", "soubor uploadu nejde otevřít");
    int64_t pos = *offset;
    bool over = false, ioError = false;
    bool ok = m.ReadBody(c, [&](const char* d, size_t n) {
      // A piece that goes too far is refused whole: with size 100 and pos 90, 20 more bytes leave
      // the offset at 90. Earlier pieces stay.
      if (pos + static_cast<int64_t>(n) > size) {
        over = true;
        return false;
      }
      while (n > 0) {
        // May write less than asked, so the loop goes on with the rest.
        ssize_t w = ::pwrite(fd, d, n, pos);
        if (w < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as an error, or the loop might never end.
        if (w <= 0) {
          ioError = true;
          return false;
        }
        // Hashes the bytes really written, so hash and offset advance together. When hashing fails
        // the upload goes on without it.
        if (r.sha && EVP_DigestUpdate(r.sha.get(), d, static_cast<size_t>(w)) != 1) r.sha.reset();
        r.hashed += w;
        d += w;
        n -= static_cast<size_t>(w);
        pos += w;
        // Bytes on disk count at once: a PATCH that breaks off keeps them.
        std::lock_guard lk(m.mu);
        // The lock covers this one store, not the whole body, so HEAD and other requests are
        // answered while a slow PATCH runs.
        r.info.offset = pos;
      }
      return true;
    });
    ::close(fd);
    // The flags set in the callback come first, so that its own refusals are not reported as a
    // body that broke off. In all three cases the offset keeps what was written.
    if (over) return tusError(c.res, 400, "exceeds_length", "data přesahují Upload-Length");
    if (ioError) return tusError(c.res, 500, "storage", "soubor uploadu nejde zapsat");
    if (!ok) return tusError(c.res, 400, "incomplete_body", "tělo PATCH skončilo předčasně");
    c.res.status = 204;
    c.res.set_header("Upload-Offset", std::to_string(pos));
    tusHeaders(c.res);
  }

  void tus() {
    const std::string prefix = "/files/";
    std::string id = path().size() > prefix.size() ? path().substr(prefix.size()) : "";
    // Answered before the version test, as tus exempts OPTIONS from sending Tus-Resumable; it also
    // needs no token or upload id.
    if (method() == "OPTIONS") {
      c.res.status = 204;
      tusHeaders(c.res);
      c.res.set_header("Tus-Version", kTusVersion);
      if (m.opts.max_size > 0) c.res.set_header("Tus-Max-Size", std::to_string(m.opts.max_size));
      return;
    }
    if (c.req.get_header_value("Tus-Resumable") != kTusVersion) {
      tusError(c.res, 412, "unsupported_version", "server umí jen tus 1.0.0");
      // Tells a client with another version which one it can use.
      c.res.set_header("Tus-Version", kTusVersion);
      return;
    }
    if (method() != "HEAD" && method() != "PATCH") {
      methodNotAllowed("HEAD, PATCH, OPTIONS");
      tusHeaders(c.res);
      return;
    }
    if (id.empty() || id.find('/') != std::string::npos) {
      return tusError(c.res, 404, "upload_not_found", "upload neexistuje");
    }
    auto r = tusUpload(id);
    if (!r) return;
    if (method() == "HEAD") return tusHead(*r);
    tusPatch(*r);
  }
};

}  // namespace

// Decides by path alone; each branch checks the method itself. /health is open to callers without
// a token.
void Server::Impl::Route(Call& c) {
  API a{*this, c};
  const std::string& p = c.req.path;
  if (p == "/health") return a.health();
  if (p.starts_with("/files/")) return a.tus();
  if (p.starts_with("/api/v1/")) return a.api();
  ReplyError(c.res, 404, "not_found", "neznámá adresa");
}

// Puts content in place as if it had been uploaded earlier, without an upload record: check() then
// lists its hash and create() answers 409. Returns the hash. Content already stored keeps its
// first name and ids.
std::string Server::StoreFile(const std::string& name, const std::string& content) {
  std::string sha = stringSHA256(content);
  std::string path = (fs::path(impl_->opts.data_dir) / "files" / sha).string();
  std::lock_guard lk(impl_->mu);
  if (impl_->stored.contains(sha)) return sha;
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  StoredFile f;
  f.sha256 = sha;
  f.size = static_cast<int64_t>(content.size());
  f.name = name;
  f.path = path;
  f.media_id = "m" + RandomHex(8);
  impl_->stored[sha] = f;
  return sha;
}

}  // namespace kms::devserver
