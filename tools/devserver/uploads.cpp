// The upload API of the stand-in server: duplicate check, create, complete,
// announce and the announce update; the write mark and expiry of uploads.
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "devserver/routes.h"

namespace kms::devserver {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr size_t kMaxCheck = 500;
constexpr size_t kMaxAnnounce = 100;

// Writes the high half of each byte first, so 0xA7 becomes "a7". The letters are small because
// hashes from clients go through Lower() before they are compared with these.
std::string hexOf(const unsigned char* d, unsigned n) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; i++) {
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
    // The last read usually fails for want of a full buffer but still delivers the tail, so gcount
    // decides and not the stream state. A file of 2.5 MiB comes as two full pieces and one of half
    // a MiB.
    if (in.gcount() > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(in.gcount()));
  }
  // The loop also ends on a read error; the digest counts only if the end of the file was reached.
  // An empty file is valid and gives the digest of zero bytes.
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
  // Finishing a context ends its use, so a copy is finished in place of the running one. A failed
  // step gives an empty string, which sends complete() to fileSHA256().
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

}  // namespace

// The caller must hold mu and insert the record before letting go of it, or a second call could
// return the same id.
std::string Server::Impl::NewIDLocked(const char* prefix) const {
  for (;;) {
    std::string id = prefix + RandomHex(8);
    if (!uploads.contains(id)) return id;
  }
}

// Takes mu itself, so a guard must be destroyed while its thread does not hold mu. The callers
// declare it before their lock_guard, which is therefore released first. The record has to outlive
// the guard.
Server::Impl::WriteGuard::~WriteGuard() {
  if (m == nullptr) return;
  {
    std::lock_guard lk(m->mu);
    r->writing = false;
  }
  // Writers of different uploads wait on this one condition variable, so waking a single waiter
  // could pick one whose upload is still busy.
  m->write_cv.notify_all();
}

// Waits until no one writes to this upload, at most for the given time, then sets the mark under
// the same lock, so two writers cannot both get it. On success the guard takes over clearing the
// mark; on false it is left untouched.
bool Server::Impl::BeginWrite(UploadRec& r, std::chrono::milliseconds wait, WriteGuard& g) {
  std::unique_lock lk(mu);
  if (!write_cv.wait_for(lk, wait, [&] { return !r.writing; })) return false;
  r.writing = true;
  g.m = this;
  g.r = &r;
  return true;
}

// Works out expiry on demand, as part of each check. Completed and failed uploads do not newly
// expire, and once set the flag stays, even if skew is moved back later. The caller holds mu.
bool Server::Impl::UpdateExpiredLocked(UploadRec& r) const {
  const auto& st = r.info.state;
  if ((st == "announced" || st == "created") && Clock::now() + skew >= r.info.expires_at) r.info.expired = true;
  return r.info.expired;
}

namespace {

// An upload goes from "announced" (a record without data) or straight from create() to "created",
// gets its bytes through the tus PATCH, and ends in complete() as "completed" or "failed".
// m.uploads holds these records by id, and m.stored holds finished files by their SHA-256, which
// is how duplicates are found.
struct Uploads : Endpoint {
  void check() {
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
      std::string sha = Lower(Str(f, "sha256"));
      // A hash joins seen only if it is stored, so the answer names each known hash once, in the
      // order asked: A, B, A with only A stored gives just A.
      if (m.stored.contains(sha) && seen.insert(sha).second) known.push_back(sha);
    }
    ReplyJSON(c.res, 200, {{"known", known}});
  }

  std::string tusURL(const UploadRec& r) const {
    std::string host = m.opts.host;
    // A host with a colon is an IPv6 address, which needs brackets in a URL: "::1" becomes
    // "[::1]", keeping the port apart.
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    // public_port replaces the server's own port in the URL when it is set, for clients that reach
    // the server through another port.
    const int port = m.opts.public_port > 0 ? m.opts.public_port : m.port;
    std::string url =
        (m.opts.tls ? "https://" : "http://") + host + ":" + std::to_string(port) + "/files/" + r.info.id;
    if (m.opts.target == "stream") url += "?key=" + r.stream_key;
    return url;
  }

  void create() {
    auto a = auth();
    if (!a) return;
    auto j = body();
    if (!j) return;
    std::string name = Str(*j, "name");
    auto size = Integer(*j, "size");
    std::string sha = Lower(Str(*j, "sha256"));
    // A size of 0 is allowed; such an upload can be completed without any PATCH.
    if (name.empty() || !size || *size < 0) {
      return ReplyError(c.res, 400, "invalid_request", "chybí jméno nebo velikost souboru");
    }
    // The hash is optional here, as the client may not have it yet; complete() insists on one.
    if (!sha.empty() && !IsSHA256(sha)) return ReplyError(c.res, 400, "invalid_sha256", "neplatný SHA-256");
    if (m.opts.max_size > 0 && *size > m.opts.max_size) {
      return ReplyError(c.res, 413, "too_large", "soubor je větší, než server přijímá");
    }
    std::string announced = Str(*j, "announced_upload_id");

    std::shared_ptr<UploadRec> r;
    auto t = now();
    {
      // One lock covers the duplicate check, the destination check and the new record, so the
      // answer fits the state it was based on.
      std::lock_guard lk(m.mu);
      if (!sha.empty() && m.stored.contains(sha)) {
        return ReplyError(c.res, 409, "already_exists", "soubor už na serveru je");
      }
      if (auto no = m.DestRefusalLocked(a->second, Str(*j, "project_id"), Str(*j, "collection_id"))) {
        // The refusal is a pair of code and message; "forbidden" maps to 403, other codes to 400.
        return ReplyError(c.res, no->first == "forbidden" ? 403 : 400, no->first, no->second);
      }
      if (!announced.empty()) {
        auto it = m.uploads.find(announced);
        // An announcement that is unknown, expired, already used or another account's is not an
        // error: a fresh record is made instead. The client must therefore go on with the
        // upload_id from the reply, not the one it sent.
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
      UploadInfo& u = r->info;
      // For a record taken over from an announcement these values replace the announced ones,
      // while ref, metadata, created_at and the announced flag stay.
      u.state = "created";
      u.name = name;
      u.size = *size;
      u.offset = 0;
      r->sha.reset();
      r->hashed = 0;
      // If create() gets no hash, the one from the announcement is kept.
      if (!sha.empty()) u.sha256 = sha;
      u.media_type = Str(*j, "media_type");
      u.content_type = Str(*j, "content_type");
      u.project_id = Str(*j, "project_id");
      u.collection_id = Str(*j, "collection_id");
      // The time to live starts anew: with one hour, an upload announced at 10:00 and created at
      // 10:50 now lasts until 11:50.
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
    auto a = auth();
    if (!a) return;
    auto j = body();
    if (!j) return;
    std::string sha = Lower(Str(*j, "sha256"));
    if (!IsSHA256(sha)) return ReplyError(c.res, 400, "invalid_sha256", "chybí nebo neplatí SHA-256");

    std::shared_ptr<UploadRec> r;
    {
      std::lock_guard lk(m.mu);
      auto it = m.uploads.find(id);
      // Another account's upload looks the same as a missing one. An expired upload is still found
      // here and gets its own 410 further down.
      if (it == m.uploads.end() || it->second->token != a->first) {
        return ReplyError(c.res, 404, "upload_not_found", "upload neexistuje");
      }
      r = it->second;
    }
    // Declared after r and before the locks below: on return the lock goes first, then the guard,
    // which needs mu, and last the record it points to.
    Server::Impl::WriteGuard wg;
    if (!m.BeginWrite(*r, std::chrono::seconds(10), wg)) {
      return ReplyError(c.res, 423, "upload_locked", "do uploadu se právě zapisuje");
    }
    int64_t size = 0;
    {
      std::lock_guard lk(m.mu);
      UploadInfo& u = r->info;
      // Repeating a complete that succeeded gives the same ids again, so a client that lost the
      // answer can simply retry. The hash it sends is not compared this time.
      if (u.state == "completed") return reply(*r);
      if (u.state == "failed") return ReplyError(c.res, 409, "hash_mismatch", "SHA-256 nahraných dat nesouhlasí");
      if (m.UpdateExpiredLocked(*r)) return ReplyError(c.res, 410, "upload_expired", "upload vypršel");
      // An upload that is only announced is refused even with size 0, because create() has not
      // made its file.
      if (u.state != "created" || u.offset < u.size) {
        return ReplyError(c.res, 409, "incomplete", "upload ještě nemá všechna data");
      }
      size = u.size;
    }
    // The running hash covers exactly the bytes PATCH wrote; anything else
    // (it broke off its track) is checked by reading the stored file.
    std::string actual;
    // Used only if the hash has seen as many bytes as the upload has. If finalSHA256() fails, the
    // empty result leads to the file being read on the next line.
    if (r->sha && r->hashed == size) actual = finalSHA256(*r->sha);
    if (actual.empty()) actual = fileSHA256(r->file);
    std::error_code ec;
    if (actual.empty()) return ReplyError(c.res, 500, "storage", "nahraná data nejde přečíst");
    if (actual != sha) {
      // A mismatch is final: the data is deleted, a later PATCH gets 410 and a later complete gets
      // 409 again, so the client has to create a new upload.
      fs::remove(r->file, ec);
      std::lock_guard lk(m.mu);
      r->info.state = "failed";
      r->info.offset = 0;
      r->sha.reset();
      r->hashed = 0;
      return ReplyError(c.res, 409, "hash_mismatch", "SHA-256 nahraných dat nesouhlasí");
    }
    std::string dest = (fs::path(m.opts.data_dir) / "files" / actual).string();
    // Held from here to the reply, so of two uploads with the same content the second finds the
    // first in m.stored and drops its own copy.
    std::lock_guard lk(m.mu);
    UploadInfo& u = r->info;
    StoredFile f;
    auto it = m.stored.find(actual);
    if (it != m.stored.end()) {
      // Same content as a file already kept: keep one copy.
      fs::remove(r->file, ec);
      f = it->second;
    } else {
      fs::rename(r->file, dest, ec);
      // Leaves before the state changes, so the upload stays "created" and the client may call
      // complete again.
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
    // The upload keeps its own copy of the result. For content already stored it carries the
    // media_id of the first file but its own upload_id.
    r->result = f;
    r->result.upload_id = u.id;
    if (!u.collection_id.empty() && r->result.photo_id.empty()) r->result.photo_id = "p" + RandomHex(8);
    // Must come after r->result is set, because the photo takes its id from there.
    m.RecordUploadLocked(*r, r->result);
    reply(*r);
  }

  // Also answers a repeated complete, so it reads just the saved result and makes no new ids.
  // photo_id is left out when there is none.
  void reply(const UploadRec& r) {
    json out = {{"status", m.opts.complete_processing ? "processing" : "done"}, {"media_id", r.result.media_id}};
    if (!r.result.photo_id.empty()) out["photo_id"] = r.result.photo_id;
    ReplyJSON(c.res, 200, out);
  }

  json rejected(const std::string& ref, const std::string& code, const std::string& message) {
    return {{"ref", ref}, {"status", "rejected"}, {"error", code}, {"message", message}};
  }

  // Each entry gets one result, in the order sent, and a refused one does not stop the rest: the
  // request answers 200 and the client reads the status of each file. ref is echoed so it can
  // match them up.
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
      std::string ref = Str(f, "ref");
      std::string name = Str(f, "name");
      auto size = Integer(f, "size");
      std::string sha = Lower(Str(f, "sha256"));
      if (!f.is_object() || name.empty() || !size || *size < 0) {
        results.push_back(rejected(ref, "invalid_file", "chybí jméno nebo velikost souboru"));
        continue;
      }
      if (!sha.empty() && !IsSHA256(sha)) {
        results.push_back(rejected(ref, "invalid_sha256", "neplatný SHA-256"));
        continue;
      }
      if (m.opts.max_size > 0 && *size > m.opts.max_size) {
        results.push_back(rejected(ref, "too_large", "soubor je větší, než server přijímá"));
        continue;
      }
      if (!sha.empty() && m.stored.contains(sha)) {
        // No record is made for content the server already has, so this result carries no
        // upload_id.
        results.push_back({{"ref", ref}, {"status", "exists"}});
        continue;
      }
      if (auto no = m.DestRefusalLocked(a->second, Str(f, "project_id"), Str(f, "collection_id"))) {
        results.push_back(rejected(ref, no->first, no->second));
        continue;
      }
      auto r = std::make_shared<UploadRec>();
      UploadInfo& u = r->info;
      u.id = m.NewIDLocked("up");
      u.user = a->second.name;
      u.state = "announced";
      // Stays true after create() changes the state, which lets updateAnnounced() still find the
      // record during the transfer.
      u.announced = true;
      u.ref = ref;
      u.name = name;
      u.size = *size;
      u.sha256 = sha;
      u.media_type = Str(f, "media_type");
      u.content_type = Str(f, "content_type");
      u.project_id = Str(f, "project_id");
      u.collection_id = Str(f, "collection_id");
      if (f.contains("metadata")) u.metadata = f["metadata"];
      u.created_at = t;
      u.expires_at = t + m.opts.upload_ttl;
      r->token = a->first;
      m.uploads[u.id] = r;
      results.push_back({{"ref", ref}, {"upload_id", u.id}, {"status", "announced"}});
    }
    ReplyJSON(c.res, 200, {{"files", results}});
  }

  // Adds a hash or metadata to announced uploads, for instance when hashing ends after the
  // announcement. This works until the upload completes, fails or expires.
  void updateAnnounced() {
    auto a = auth();
    if (!a) return;
    auto j = body();
    if (!j) return;
    auto files = filesOf(*j, kMaxAnnounce);
    if (!files) return;
    json results = json::array();
    std::lock_guard lk(m.mu);
    for (const auto& f : *files) {
      std::string id = Str(f, "upload_id");
      std::string sha = Lower(Str(f, "sha256"));
      auto it = m.uploads.find(id);
      // The order matters: the iterator is compared with end() before it is used, and the expiry
      // test, which can change the record, runs last. All these causes give the same "unknown".
      if (it == m.uploads.end() || it->second->token != a->first || !it->second->info.announced ||
          (it->second->info.state != "announced" && it->second->info.state != "created") ||
          m.UpdateExpiredLocked(*it->second)) {
        results.push_back({{"upload_id", id}, {"status", "unknown"}});
        continue;
      }
      UploadInfo& u = it->second->info;
      if (!sha.empty() && !IsSHA256(sha)) {
        results.push_back({{"ref", u.ref},
                           {"upload_id", id},
                           {"status", "rejected"},
                           {"error", "invalid_sha256"},
                           {"message", "neplatný SHA-256"}});
        continue;
      }
      if (!sha.empty() && m.stored.contains(sha)) {
        // Answered before anything is changed, so the record keeps its old hash and metadata.
        results.push_back({{"ref", u.ref}, {"upload_id", id}, {"status", "exists"}});
        continue;
      }
      // An empty hash or null metadata means no change. New metadata replaces the old as a whole
      // and is not merged.
      if (!sha.empty()) u.sha256 = sha;
      if (f.contains("metadata") && !f["metadata"].is_null()) u.metadata = f["metadata"];
      results.push_back({{"ref", u.ref}, {"upload_id", id}, {"status", "announced"}});
    }
    ReplyJSON(c.res, 200, {{"files", results}});
  }
};

}  // namespace

void AddUploadRoutes(Router& r) {
  r.Add("POST", "/api/v1/uploads/check", [](Endpoint& e) { Uploads{e}.check(); });
  r.Add("POST", "/api/v1/uploads/announce", [](Endpoint& e) { Uploads{e}.announce(); });
  // Shares its path with the announce route above; the method alone tells them apart.
  r.Add("PATCH", "/api/v1/uploads/announce", [](Endpoint& e) { Uploads{e}.updateAnnounced(); });
  r.Add("POST", "/api/v1/uploads", [](Endpoint& e) { Uploads{e}.create(); });
  r.Add("POST", "/api/v1/uploads/{id}/complete", [](Endpoint& e) { Uploads{e}.complete(e.param("id")); });
}

// Puts content straight into the store without an upload, so the entry has no upload_id and no
// photo is recorded. Later uploads with the same bytes are then treated as duplicates.
std::string Server::StoreFile(const std::string& name, const std::string& content) {
  std::string sha = stringSHA256(content);
  std::string path = (fs::path(impl_->opts.data_dir) / "files" / sha).string();
  std::lock_guard lk(impl_->mu);
  // Content already stored keeps its first name and media_id; the new name is ignored.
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
