// Client of the Kamvio service's REST API: the request core (headers,
// retries with back-off, answer limits, errors) and the upload endpoints.
//
// Every request and answer body is a JSON object with snake_case keys; keys
// marked "omitted when empty" are left out of a request for "", 0 or false.
// Unknown answer keys are ignored and missing ones leave their field empty.
//
// A Client holds no mutable state after New (SetBackoff is for set-up only),
// so any number of threads may use one at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/outcome.h"
#include "base/time.h"
#include "kamvio/assets.h"
#include "kamvio/supplier.h"
#include "kamvio/workspace.h"
#include "net/http.h"
#include "net/url.h"

namespace kms::kamvio {

// ---- errors ----

// A non-2xx answer of the API.
struct APIError {
  int Status = 0;         // HTTP status code
  std::string Code{};     // the answer's "error" key
  std::string Message{};  // the answer's "message" key
  std::string Body{};     // cleaned excerpt of an answer that carried neither

  // "Kamvio HTTP <status> <code>: <message>", or shorter forms when parts are missing.
  std::string Text() const;
  // 429 and 5xx: worth trying again.
  bool Transient() const { return Status == 429 || Status >= 500; }
};

// An Error whose text is e.Text() and which carries `e` (find it with As<APIError>).
Error MakeAPIError(const APIError& e);

// Recognise these with Is() through any wrapping.
extern const Error ErrUnauthorized;         // 401
extern const Error ErrAlreadyExists;        // 409 "already_exists"
extern const Error ErrHashMismatch;         // 409 "hash_mismatch"
extern const Error ErrTooLarge;             // 413
extern const Error ErrAnnounceUnsupported;  // announce answered 404 or 405

// The visible text of an answer body for error messages: tags replaced by
// spaces, white space collapsed, at most 160 characters followed by "…";
// empty for bytes that are not valid UTF-8.
std::string snippet(std::string_view body);
// An APIError from a non-2xx answer: its "error" and "message" keys, or the
// body's excerpt when it carried neither.
APIError apiError(int status, std::string_view body);

// ---- request and answer records ----

struct FileRef {
  std::string SHA256{};  // "sha256"
  int64_t Size = 0;      // "size"
};

struct CreateRequest {
  std::string Name{};               // "name"
  int64_t Size = 0;                 // "size"
  std::string SHA256{};             // "sha256"
  std::string MediaType{};          // "media_type": the item's kind ("photo", "video")
  std::string ContentType{};        // "content_type"
  std::string ProjectID{};          // "project_id", omitted when empty
  std::string CollectionID{};       // "collection_id", omitted when empty
  std::string AnnouncedUploadID{};  // "announced_upload_id", omitted when empty
};

// A server upload, as created by CreateUpload.
struct Upload {
  std::string ID{};       // "upload_id"
  std::string Target{};   // "target": "tus" or "stream"
  std::string TusURL{};   // "tus_url"
  Time ExpiresAt{};       // "expires_at"
  int64_t ChunkSize = 0;  // "chunk_size"
};

struct CompleteResult {
  std::string Status{};   // "status"
  std::string MediaID{};  // "media_id", omitted when empty
  std::string PhotoID{};  // "photo_id", omitted when empty
};

struct AnnounceFile {
  std::string Ref{};  // "ref": the caller's reference (the queue item id)
  std::string Name{};
  int64_t Size = 0;
  Time ModifiedAt{};  // "modified_at", always sent
  std::string MediaType{};
  std::string ContentType{};
  std::string SHA256{};        // omitted when empty
  std::string ProjectID{};     // omitted when empty
  std::string CollectionID{};  // omitted when empty
  Json Metadata{};             // "metadata": the file's metadata record; omitted when null
};

struct AnnounceUpdate {
  std::string UploadID{};  // "upload_id"
  std::string SHA256{};    // omitted when empty
  Json Metadata{};         // omitted when null
};

// One entry of an announce answer. Statuses "announced", "exists" and
// "unknown" are known; any other is a rejection (see RejectText).
struct AnnounceResult {
  std::string Ref{};
  std::string UploadID{};  // "upload_id"
  std::string Status{};
  std::string Error{};
  std::string Message{};
};

struct Me {
  std::string User{};  // "user"
};

struct ServerInfo {
  std::string Version{};  // "version"
  std::string Rev{};      // "rev"
};

Json ToJson(const FileRef& r);
Json ToJson(const CreateRequest& r);
Json ToJson(const Upload& r);
Json ToJson(const CompleteResult& r);
Json ToJson(const AnnounceFile& r);
Json ToJson(const AnnounceUpdate& r);
Json ToJson(const AnnounceResult& r);
Json ToJson(const Me& r);
Json ToJson(const ServerInfo& r);
// Decode over `out`; absent and null keys keep the field, a wrong type fails.
Status FromJson(const Json& j, FileRef& out);
Status FromJson(const Json& j, CreateRequest& out);
Status FromJson(const Json& j, Upload& out);
Status FromJson(const Json& j, CompleteResult& out);
Status FromJson(const Json& j, AnnounceFile& out);
Status FromJson(const Json& j, AnnounceUpdate& out);
Status FromJson(const Json& j, AnnounceResult& out);
Status FromJson(const Json& j, Me& out);
Status FromJson(const Json& j, ServerInfo& out);

// ---- the client ----

// Largest answer body read; a longer one is cut (and then fails to parse).
inline constexpr int64_t kMaxAnswerBytes = 4194304;
inline constexpr size_t kCheckBatch = 500;
inline constexpr size_t kAnnounceBatch = 100;

class Client {
 public:
  // Wait before retry number n (1, 2, 3).
  using Backoff = std::function<Duration(int retry)>;
  // Reads a parsed 2xx answer into the caller's record.
  using Decoder = std::function<Status(const Json& answer)>;

  // A client of the server at `serverURL` (normalised and checked like a
  // configured address). `token` empty: anonymous. `userAgent` empty: none
  // sent. Without `http` a client with an overall time-out of 60 s is made.
  // Retries: 3, waiting n seconds before retry n.
  static Result<Client> New(std::string_view serverURL, std::string token, std::string userAgent,
                            std::optional<net::Client> http = std::nullopt);

  // Replaces the back-off (tests use milliseconds).
  void SetBackoff(Backoff fn) { backoff_ = std::move(fn); }

  // GET /api/v1/uploads/me: the signed-in user's name.
  Result<std::string> Me(const Context& ctx) const;
  // POST /api/v1/uploads/check in batches of 500: the lower-case SHA-256
  // values the server already holds. The first failing batch ends it.
  Result<std::set<std::string>> Check(const Context& ctx, const std::vector<FileRef>& files) const;
  // POST /api/v1/uploads. An answer without upload id, tus_url or a known
  // target, or with a tus_url that does not parse, is an error that carries
  // the parsed Upload (As<Upload>).
  Result<Upload> CreateUpload(const Context& ctx, const CreateRequest& req) const;
  // POST /api/v1/uploads/{id}/complete with the file's SHA-256.
  Result<CompleteResult> Complete(const Context& ctx, std::string_view uploadID, std::string_view sha256) const;
  // Extra headers of the tus requests of `up`: the bearer token only when the
  // tus URL has the server's own scheme and host; none for "stream".
  Result<net::Header> TusHeader(const Upload& up) const;
  // POST (new files) and PATCH (updates) /api/v1/uploads/announce, at most
  // 100 entries; an empty list sends nothing. A 404/405 answer is
  // ErrAnnounceUnsupported, with no results. Any other error comes with the
  // results that were read (those of an answer that could be read only in
  // part, for example).
  Outcome<std::vector<AnnounceResult>> Announce(const Context& ctx, const std::vector<AnnounceFile>& files) const;
  Outcome<std::vector<AnnounceResult>> UpdateAnnounced(const Context& ctx,
                                                       const std::vector<AnnounceUpdate>& files) const;

  // ---- account and workspace (workspace.cpp) ----

  // GET /api/v1/me: the account with its tenants and supplier grants.
  Result<kamvio::Account> Account(const Context& ctx) const;
  // GET /api/v1/tenants/{id}/projects?status=...; an empty filter is "open".
  Result<std::vector<kamvio::Project>> Projects(const Context& ctx, std::string_view tenantID,
                                                std::string_view status) const;
  // GET /api/v1/projects/{id}.
  Result<kamvio::Project> Project(const Context& ctx, std::string_view projectID) const;
  // GET /api/v1/projects/{id}/collections: the collections and the unassigned totals.
  Result<kamvio::Collections> Collections(const Context& ctx, std::string_view projectID) const;
  // Every photo of a collection, or of a project's photos in no collection,
  // read in pages of 200 (see allPhotos). A failed page fails the whole list.
  Result<std::vector<Photo>> CollectionPhotos(const Context& ctx, std::string_view collectionID) const;
  Result<std::vector<Photo>> UnassignedPhotos(const Context& ctx, std::string_view projectID) const;

  // ---- supplier (supplier.cpp) ----

  // POST /api/v1/supplier/redeem {"code","device"} with this client's token
  // (a stored supplier key, or none).
  Result<Redeemed> Redeem(const Context& ctx, std::string_view code, std::string_view device) const;
  // GET /api/v1/supplier/grants/{id}/uploads[?cursor=...]: one page.
  Result<SupplierPage> SupplierUploads(const Context& ctx, std::string_view grantID, std::string_view cursor) const;

  // ---- asset downloads (assets.cpp) ----

  // GET /api/v1/assets/{id}, from `offset` on ("Range", and "If-Range" with
  // `etag` when one is given) with the bearer token; made once, without the
  // overall time-out, following at most 4 redirects, none of which carries
  // the token. 200 is the whole file (Offset 0, also when a range was asked
  // for: the caller starts over); 206 must begin at `offset`. 401 wraps
  // ErrUnauthorized, 409 "video_stream_no_original" is ErrNoOriginal, any
  // other status an APIError. The caller closes the Body.
  Result<Content> Open(const Context& ctx, std::string_view assetID, int64_t offset, std::string_view etag) const;
  // The files of role `role` ("" is "source") of the whole project: each
  // collection's photos under its title, then those in no collection under
  // "Mimo kolekce" (only when the project has some). The first failing
  // request ends it with no list.
  Result<std::vector<RemoteFile>> ProjectFiles(const Context& ctx, std::string_view projectID,
                                               std::string_view role) const;

  // The request core shared by every endpoint of this package: sends
  // `method` base+`path` with the JSON `body` (null: none), retrying
  // transport errors, 429 and 5xx answers after the back-off; on a 2xx
  // answer with a body, passes the parsed JSON to `decode` (may be empty).
  Status Do(const Context& ctx, std::string_view method, std::string_view path, const Json& body,
            const Decoder& decode) const;

  const net::URL& base() const { return base_; }
  // The base URL's text; request URLs are this followed by the path.
  const std::string& baseText() const { return baseText_; }
  const std::string& token() const { return token_; }
  const net::Client& http() const { return http_; }
  const std::string& userAgent() const { return userAgent_; }
  int retries() const { return retries_; }
  const Backoff& backoff() const { return backoff_; }

 private:
  Client() = default;
  // One attempt of Do; `body` null: no body.
  Status once(const Context& ctx, std::string_view method, const std::string& url, const std::string* body,
              const Decoder& decode) const;
  // GET path?limit=200&extra...&cursor=... page after page until the answer's
  // next_cursor is null, empty or the cursor just sent; at most 10000 pages.
  Result<std::vector<Photo>> allPhotos(const Context& ctx, const std::string& path, const net::Values& extra) const;
  template <class Entry>
  Outcome<std::vector<AnnounceResult>> announce(const Context& ctx, std::string_view method,
                                                const std::vector<Entry>& files) const;

  net::URL base_;
  std::string baseText_;
  std::string token_;
  net::Client http_;
  std::string userAgent_;
  int retries_ = 3;
  Backoff backoff_;
};

// GET /health of the server at `serverURL`: no token, no retries; without
// `http` a client with a 10 s time-out is used.
Result<ServerInfo> Health(const Context& ctx, std::string_view serverURL, std::string_view userAgent,
                          std::optional<net::Client> http = std::nullopt);

// The text of an announce rejection: message, else error, else the status.
std::string RejectText(const AnnounceResult& r);

}  // namespace kms::kamvio
