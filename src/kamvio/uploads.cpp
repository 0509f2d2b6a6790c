// The upload endpoints: duplicate check, creating and completing uploads,
// the tus headers and announcing files.
#include "base/strings.h"
#include "kamvio/client.h"

namespace kms::kamvio {

// Talks to the upload endpoints: who the token belongs to, which files the server already has, and
// the creating, completing and announcing of uploads. Each call builds a JSON body, sends it
// through Do and decodes the answer in a lambda that resets its target first, so that decoding
// again would leave nothing from an earlier run. An upload goes from CreateUpload, which checks
// the server's answer, through TusHeader, which decides whether the token may go along, to
// Complete, which takes the upload's id and the file's hash.
Result<std::string> Client::Me(const Context& ctx) const {
  // Inside a member of Client the plain name Me means the method, so the record type needs its
  // namespace.
  kamvio::Me me;
  TRY(Do(ctx, "GET", "/api/v1/uploads/me", Json(), [&](const Json& j) {
    me = {};
    return FromJson(j, me);
  }));
  return me.User;
}

// Asks in slices of at most kCheckBatch files and merges the answers; if the limit were 100, 250
// files would go as 0-99, 100-199 and 200-249. No files means no request and an empty set. A
// failing slice fails the whole call, and the answers of earlier slices are dropped.
Result<std::set<std::string>> Client::Check(const Context& ctx, const std::vector<FileRef>& files) const {
  std::set<std::string> known;
  for (size_t start = 0; start < files.size(); start += kCheckBatch) {
    size_t end = std::min(files.size(), start + kCheckBatch);
    Json list = Json::array();
    for (size_t i = start; i < end; i++) list.push_back(ToJson(files[i]));
    Json body = Json::object();
    body["files"] = std::move(list);
    std::vector<std::string> batch;
    TRY(Do(ctx, "POST", "/api/v1/uploads/check", body, [&](const Json& j) -> Status {
      batch.clear();
      if (!j.is_object()) return Fail(Errorf("čekal jsem objekt JSON, přišlo {}", j.type_name()));
      auto it = j.find("known");
      // No "known" key, or a null one, means that the server has none of this slice.
      if (it == j.end() || it->is_null()) return OK();
      if (!it->is_array()) return Fail(Error("pole \"known\" musí být seznam"));
      for (const auto& v : *it) {
        if (!v.is_string()) return Fail(Error("pole \"known\" musí obsahovat texty"));
        batch.push_back(v.get<std::string>());
      }
      return OK();
    }));
    // The hashes are stored in lower case, so callers must look them up in lower case too.
    for (auto& sha : batch) known.insert(ToLower(sha));
  }
  return known;
}

// Beyond reading the record it demands an id, a tus_url that parses and a target of "stream" or
// "tus". Both refusals carry the Upload as payload, so the caller can still get at what the server
// answered.
Result<Upload> Client::CreateUpload(const Context& ctx, const CreateRequest& req) const {
  Upload up;
  TRY(Do(ctx, "POST", "/api/v1/uploads", ToJson(req), [&](const Json& j) {
    up = {};
    return FromJson(j, up);
  }));
  if (up.ID.empty() || up.TusURL.empty() || (up.Target != "stream" && up.Target != "tus"))
    return Fail(Error::WithPayload(fmt::format("server vrátil neúplný upload (target {})", Quote(up.Target)), up));
  if (!net::URL::Parse(up.TusURL)) return Fail(Error::WithPayload("server vrátil neplatnou tus_url", up));
  return up;
}

Result<CompleteResult> Client::Complete(const Context& ctx, std::string_view uploadID, std::string_view sha256) const {
  CompleteResult res;
  std::string path = "/api/v1/uploads/" + net::PathEscape(uploadID) + "/complete";
  Json body = Json::object();
  body["sha256"] = std::string(sha256);
  TRY(Do(ctx, "POST", path, body, [&](const Json& j) {
    res = {};
    return FromJson(j, res);
  }));
  return res;
}

// A "stream" upload gets an empty header and "tus" gets the Authorization header. Scheme and host
// are compared without regard to case, and both must match: an http tus_url is refused when the
// base is https.
Result<net::Header> Client::TusHeader(const Upload& up) const {
  net::Header h;
  if (up.Target == "stream") return h;
  if (up.Target != "tus") return Fail(Errorf("neznámý cíl {}", Quote(up.Target)));
  auto u = net::URL::Parse(up.TusURL);
  if (!u) return Fail(Error("neplatná tus_url"));
  // The token goes only to the server's own scheme and host (port included).
  if (!EqualFold(u->scheme, base_.scheme) || !EqualFold(u->host, base_.host))
    return Fail(Errorf("tus_url je na jiném hostu ({}) než server Kamvio — token tam neposílám", u->host));
  h.Set("Authorization", "Bearer " + token_);
  return h;
}

// Shared body of Announce and UpdateAnnounced, which differ in the HTTP method and in the ToJson
// overload picked for Entry. The Outcome can hold results and an error together, so callers should
// look at both. Results may be fewer than the files sent; match them by their ids, not by
// position.
template <class Entry>
Outcome<std::vector<AnnounceResult>> Client::announce(const Context& ctx, std::string_view method,
                                                      const std::vector<Entry>& files) const {
  std::vector<AnnounceResult> results;
  if (files.empty()) return results;
  // Too long a list is refused before anything is sent; it is not split as in Check.
  if (files.size() > kAnnounceBatch)
    return Fail(Errorf("dávka ohlášení má {} souborů, nejvýš {}", files.size(), kAnnounceBatch));
  Json list = Json::array();
  for (const auto& f : files) list.push_back(ToJson(f));
  Json body = Json::object();
  body["files"] = std::move(list);
  // The status is kept instead of using TRY, because an early return would lose the results read
  // so far.
  auto st = Do(ctx, method, "/api/v1/uploads/announce", body, [&](const Json& j) -> Status {
    if (!j.is_object()) return Fail(Errorf("čekal jsem objekt JSON, přišlo {}", j.type_name()));
    auto it = j.find("files");
    if (it == j.end() || it->is_null()) return OK();
    if (!it->is_array()) return Fail(Error("pole \"files\" musí být seznam"));
    // Every entry that reads is kept, so that an answer readable only in
    // part still gives its results together with the first entry's error.
    std::vector<AnnounceResult> parsed;
    std::optional<Error> bad;
    for (const auto& e : *it) {
      AnnounceResult r;
      if (auto read = FromJson(e, r); !read) {
        if (!bad) bad = read.error();
        continue;
      }
      parsed.push_back(std::move(r));
    }
    // The results are handed over before the error is reported: of three entries with an
    // unreadable second one, the first and third survive along with the second's error.
    results = std::move(parsed);
    if (bad) return Fail(*bad);
    return OK();
  });
  if (!st) {
    // Status 404 or 405 is taken to mean that the server lacks this endpoint, and it is reported
    // through ErrAnnounceUnsupported without results.
    if (const auto* api = kms::As<APIError>(st.error()); api && (api->Status == 404 || api->Status == 405))
      return Fail(Errorf("{} ({})", ErrAnnounceUnsupported, api->Text()));
    return {std::move(results), st.error()};
  }
  return results;
}

Outcome<std::vector<AnnounceResult>> Client::Announce(const Context& ctx,
                                                      const std::vector<AnnounceFile>& files) const {
  return announce(ctx, "POST", files);
}

Outcome<std::vector<AnnounceResult>> Client::UpdateAnnounced(const Context& ctx,
                                                             const std::vector<AnnounceUpdate>& files) const {
  return announce(ctx, "PATCH", files);
}

}  // namespace kms::kamvio
