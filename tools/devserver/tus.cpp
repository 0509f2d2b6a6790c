// The tus 1.0.0 core endpoint of the stand-in server: HEAD, PATCH and
// OPTIONS on /files/{id}.
#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>

#include "devserver/routes.h"

namespace kms::devserver {

namespace {

constexpr const char* kTusVersion = "1.0.0";

void tusHeaders(httplib::Response& res) { res.set_header("Tus-Resumable", kTusVersion); }

void tusError(httplib::Response& res, int status, const std::string& code, const std::string& message) {
  ReplyError(res, status, code, message);
  tusHeaders(res);
}

// Requests enter through tus(), which checks version, method and id in that order; tusUpload()
// then finds the record and checks access, and tusHead() or tusPatch() answers. The mutex is held
// just for short looks at the record, while the write mark covers a whole PATCH, so a HEAD can
// report the offset while data is still coming in.
struct Tus : Endpoint {
  // The upload named by a tus request with its access checked, or an answer.
  std::shared_ptr<UploadRec> tusUpload(const std::string& id) {
    std::shared_ptr<UploadRec> r;
    {
      std::lock_guard lk(m.mu);
      auto it = m.uploads.find(id);
      // An announced upload has no data file until create() takes it over, so to tus it does not
      // exist yet.
      if (it != m.uploads.end() && it->second->info.state != "announced") r = it->second;
    }
    if (!r) {
      tusError(c.res, 404, "upload_not_found", "upload neexistuje");
      return nullptr;
    }
    if (m.opts.target == "stream") {
      // With the stream target the key in the URL made by tusURL() stands in for the bearer token.
      // A wrong key gets the same answer as an unknown upload.
      if (c.req.get_param_value("key") != r->stream_key) {
        tusError(c.res, 404, "upload_not_found", "upload neexistuje");
        return nullptr;
      }
    } else {
      std::string token = Bearer(c.req);
      bool known = false;
      {
        std::lock_guard lk(m.mu);
        known = !token.empty() && m.accounts.contains(token);
      }
      if (!known) {
        tusError(c.res, 401, "unauthorized", token.empty() ? "chybí přístupový token" : "přístupový token neplatí");
        return nullptr;
      }
      // By now the token belongs to a known account, so a mismatch means another account's upload:
      // 403, where an unknown token got 401.
      if (token != r->token) {
        tusError(c.res, 403, "forbidden", "upload patří jinému účtu");
        return nullptr;
      }
    }
    std::lock_guard lk(m.mu);
    // UpdateExpiredLocked may set the expired flag as it checks, so the lock is needed here.
    // tusPatch() repeats the test once it holds the write mark.
    if (r->info.state == "failed" || m.UpdateExpiredLocked(*r)) {
      tusError(c.res, 410, "upload_gone", "upload vypršel nebo byl zrušen");
      return nullptr;
    }
    return r;
  }

  void tusHead(UploadRec& r) {
    std::lock_guard lk(m.mu);
    c.res.status = 200;
    c.res.set_header("Upload-Offset", std::to_string(r.info.offset));
    c.res.set_header("Upload-Length", std::to_string(r.info.size));
    // A cached answer could give a client an old offset to resume from.
    c.res.set_header("Cache-Control", "no-store");
    tusHeaders(c.res);
  }

  void tusPatch(UploadRec& r) {
    std::string ct = c.req.get_header_value("Content-Type");
    // Parameters, letter case and trailing spaces do not count: "Application/Offset+Octet-Stream ;
    // x=1" still matches.
    ct = Lower(ct.substr(0, ct.find(';')));
    while (!ct.empty() && ct.back() == ' ') ct.pop_back();
    if (ct != "application/offset+octet-stream") {
      return tusError(c.res, 415, "unsupported_media_type",
                      "PATCH potřebuje Content-Type application/offset+octet-stream");
    }
    auto offset = ParseInt64(c.req.get_header_value("Upload-Offset"));
    if (!offset) return tusError(c.res, 400, "invalid_offset", "chybí nebo neplatí Upload-Offset");
    std::optional<int64_t> length;
    // Stays empty when the request does not state its length; the size limit is then enforced
    // while the body is read.
    if (c.req.has_header("Content-Length")) length = ParseInt64(c.req.get_header_value("Content-Length"));

    // Its destructor clears the write mark on every return below. If BeginWrite fails, the guard
    // is not bound to the record and leaves the other writer's mark alone.
    Server::Impl::WriteGuard wg;
    if (!m.BeginWrite(r, std::chrono::seconds(10), wg)) {
      return tusError(c.res, 423, "upload_locked", "do uploadu se právě zapisuje");
    }
    int64_t size = 0;
    {
      std::lock_guard lk(m.mu);
      // Checked again because waiting for the mark can take up to ten seconds, in which complete()
      // may have failed the upload or its time may have run out.
      if (r.info.state == "failed" || m.UpdateExpiredLocked(r)) {
        return tusError(c.res, 410, "upload_gone", "upload vypršel nebo byl zrušen");
      }
      if (*offset != r.info.offset) {
        tusError(c.res, 409, "offset_mismatch", "Upload-Offset nesouhlasí s offsetem serveru");
        // Tells the client where to go on: if it sends 80 while the server holds 100 bytes, it
        // gets 409 with Upload-Offset 100.
        c.res.set_header("Upload-Offset", std::to_string(r.info.offset));
        return;
      }
      size = r.info.size;
    }
    // Refuses before any byte is written: offset 60 with length 50 would end at 110 in an upload
    // of 100.
    if (length && *offset + *length > size) {
      return tusError(c.res, 400, "exceeds_length", "data přesahují Upload-Length");
    }
    // Bytes arrive in order from the confirmed offset on, so the running hash
    // goes on where the previous PATCH left it (or starts with the file).
    if (*offset == 0) {
      r.sha.reset(EVP_MD_CTX_new());
      // A hash that cannot start is dropped and the upload goes on; complete() then hashes the
      // stored file instead.
      if (r.sha && EVP_DigestInit_ex(r.sha.get(), EVP_sha256(), nullptr) != 1) r.sha.reset();
      r.hashed = 0;
    } else if (r.hashed != *offset) {
      // The hash does not end where these bytes begin, so continuing it would give a wrong digest.
      // It stays off until a PATCH starts from 0 again.
      r.sha.reset();
    }
    // Opened without O_TRUNC, since the bytes confirmed by earlier PATCHes must stay in the file.
    int fd = ::open(r.file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return tusError(c.res, 500, "storage", "soubor uploadu nejde otevřít");
    int64_t pos = *offset;
    bool over = false, ioError = false;
    bool ok = m.ReadBody(c, [&](const char* d, size_t n) {
      // The piece that would cross the size is dropped whole, while pieces before it stay: at 90
      // of 100, a piece of 20 writes nothing.
      if (pos + static_cast<int64_t>(n) > size) {
        over = true;
        return false;
      }
      while (n > 0) {
        // pwrite may take fewer bytes than asked, so the loop moves on by w and repeats. Hash,
        // counter and offset advance by the same w and so keep in step with the file.
        ssize_t w = ::pwrite(fd, d, n, pos);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          ioError = true;
          return false;
        }
        if (r.sha && EVP_DigestUpdate(r.sha.get(), d, static_cast<size_t>(w)) != 1) r.sha.reset();
        r.hashed += w;
        d += w;
        n -= static_cast<size_t>(w);
        pos += w;
        // Bytes on disk count at once: a PATCH that breaks off keeps them.
        std::lock_guard lk(m.mu);
        r.info.offset = pos;
      }
      return true;
    });
    ::close(fd);
    // The two flags say why the callback stopped reading. They are tested before ok so that these
    // cases get their own code and not incomplete_body.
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
    // Answered before the version check, because a client uses OPTIONS to find out which version
    // the server speaks.
    if (method() == "OPTIONS") {
      c.res.status = 204;
      tusHeaders(c.res);
      c.res.set_header("Tus-Version", kTusVersion);
      // A max_size of 0 means no limit, so no header is sent.
      if (m.opts.max_size > 0) c.res.set_header("Tus-Max-Size", std::to_string(m.opts.max_size));
      return;
    }
    // A missing header reads as an empty string and is refused here too.
    if (c.req.get_header_value("Tus-Resumable") != kTusVersion) {
      tusError(c.res, 412, "unsupported_version", "server umí jen tus 1.0.0");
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
    // This shared pointer keeps the record alive while tusHead() and tusPatch() work on a plain
    // reference to it.
    auto r = tusUpload(id);
    if (!r) return;
    if (method() == "HEAD") return tusHead(*r);
    tusPatch(*r);
  }
};

}  // namespace

void AddTusRoutes(Router& r) {
  // The endpoint checks the version and the method itself (412 before 405).
  r.Add("", "/files/*", [](Endpoint& e) { Tus{e}.tus(); });
}

}  // namespace kms::devserver
