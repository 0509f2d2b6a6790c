// A stand-in for the Kamvio service, for tests, benchmarks and the demo.
//
// One Server listens on 127.0.0.1 (plain HTTP or TLS with a self-signed
// certificate made at start) and serves:
//   GET  /health                          {"version","rev"}
//   GET  /api/v1/me                       the account of the bearer token
//   GET  /api/v1/uploads/me               {"user": the account's name}
//   POST /api/v1/uploads/check            {"files":[{sha256,size}]} -> {"known":[...]}
//   POST /api/v1/uploads                  create an upload (or take over an announced one)
//   POST /api/v1/uploads/{id}/complete    verify the stored bytes' SHA-256 and keep the file
//   POST /api/v1/uploads/announce         announce files -> "announced" / "exists" / rejection
//   PATCH /api/v1/uploads/announce        add the SHA-256 to announces -> "announced" / "exists" / "unknown"
//   HEAD, PATCH, OPTIONS /files/{id}      the tus 1.0.0 core endpoint of each upload
//   GET  /api/v1/tenants/{id}/projects    ?status=open|closed|all
//   GET  /api/v1/projects/{id}[/collections | /photos?unassigned=1&limit&cursor]
//   GET  /api/v1/collections/{id}/photos  ?limit&cursor
//   POST /api/v1/supplier/redeem          {"code","device"} -> {"key"?,"supplier","grant"}
//   GET  /api/v1/supplier/grants/{id}/uploads  ?cursor
//   GET  /api/v1/assets/{id}              the bytes of a stored asset (Range, If-Range; see AssetSwitches)
//   GET, POST, DELETE /_faults            fault injection from outside the process
// Every endpoint except /_faults passes through the fault injection. Upload
// bodies stream to files under the data directory; nothing large is held in
// memory. All methods are safe to call from any thread while the server runs.
//
// Starting a server sets SIGPIPE to be ignored in the whole process: a peer
// that goes away mid-answer must not kill the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kms::devserver {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;          // 0: the system chooses; Port() tells which
  // The port that the tus URLs of created uploads name (0: the server's own),
  // for a proxy in front of the server on the same host.
  int public_port = 0;
  bool tls = false;      // HTTPS with a certificate for 127.0.0.1 and localhost, see CAFile()
  std::string data_dir;  // stored files and uploads; empty: a fresh temporary folder, removed by the destructor
  std::string version = "0.0.0-dev";
  std::string revision = "devserver";
  // An upload (or announce) older than this is expired: its tus endpoint
  // answers 410 and completing it fails.
  std::chrono::seconds upload_ttl{std::chrono::hours(24)};
  int64_t chunk_size = 0;            // "chunk_size" of created uploads (0: the client chooses)
  int64_t max_size = 0;              // largest accepted file; 0: no limit. Larger ones get 413 "too_large"
  std::string target = "tus";        // "tus" (bearer token on the tus endpoint) or "stream" (a key in the URL)
  bool complete_processing = false;  // completion answers status "processing" instead of "done"
  std::chrono::milliseconds read_timeout{5000};  // socket read/write time-out of the server
  // GET /api/v1/me answers 404, as a server from before the workspace API does.
  bool no_account_endpoint = false;
  // Photo listings answer every page with the cursor they were given (a
  // server that would loop a client that trusts it).
  bool repeat_cursor = false;
  int supplier_page_size = 50;  // uploads per page of a grant's upload listing
  // Receive buffer of accepted connections in bytes (0: the system's). A small
  // one makes a stalled request body stop the client's sending early; on
  // loopback the default lets a client hand over some MiB before it blocks.
  int recv_buffer = 0;
};

struct Tenant {
  std::string id;
  std::string name;
  std::string role;
};

// The account behind one bearer token: a user's access code, or a supplier
// key issued by redeeming an invite (kind "supplier", no tenants).
struct Account {
  int64_t id = 0;
  std::string name;
  std::string email;
  std::string kind;
  std::vector<Tenant> tenants;
  std::string default_tenant;
  std::vector<std::string> grants;  // ids of the supplier grants it holds, in the order redeemed
};

// ---- the workspace: projects, collections, photos, grants and invites ----
//
// Ids left empty are made by the Add... methods. Listings keep the order in
// which things were added (collections by position, then that order).

struct Project {
  std::string id{};
  std::string tenant_id{};
  std::string title{};
  std::string client_name{};
  std::string status = "open";  // "open" or "closed"
  int64_t owner_id = 0;         // 0: no owner
  std::string owner_name{};
  bool can_upload = true;
  std::chrono::system_clock::time_point updated_at{};  // zero: when added
};

struct Collection {
  std::string id{};
  std::string project_id{};
  std::string title{};
  std::string kind{};
  std::string purpose{};
  std::string publish_state{};
  int position = 0;
};

// One stored file of a photo version. `path` holds its bytes on the server
// (empty when there are none, e.g. a video kept only by the streaming service).
struct Asset {
  std::string id{};
  std::string role = "source";
  std::string mime{};
  std::optional<int64_t> size{};
  std::optional<std::string> sha256{};
  int width = 0;
  int height = 0;
  bool downloadable = true;
  std::optional<std::string> reason{};
  std::string path{};
};

struct Version {
  int no = 1;
  std::string publish_state{};
  std::chrono::system_clock::time_point created_at{};
  std::vector<Asset> assets{};
};

struct Photo {
  std::string id{};
  std::string project_id{};
  std::string collection_id{};  // empty: in no collection
  std::string name{};
  std::string kind = "photo";
  int position = 0;
  std::string publish_state{};
  std::chrono::system_clock::time_point created_at{};  // zero: when added
  int current_version = 1;
  std::string thumbnail_asset_id{};
  std::vector<Version> versions{};
};

// A supplier grant: upload into one collection of another party's project.
struct Grant {
  std::string id{};
  std::string status = "active";  // "active", "expired", "revoked"
  std::string project_id{};
  std::string collection_id{};
  std::string from_tenant{};
  std::string from_user{};
  std::optional<std::chrono::system_clock::time_point> valid_until{};
  std::vector<std::string> scopes = {"upload"};
  std::string device{};  // the device named when it was redeemed
};

// An invite that redeeming turns into a grant of its own for the redeemer.
// `code` is the normal form ("KMV-XXXX-XXXX", "KMVD-..." for the development
// instance); an empty one is made.
struct Invite {
  std::string code{};
  bool dev = false;  // a made code starts with "KMVD" (an invite for the development instance)
  Grant grant{};     // the grant's template (its id and status are set when redeemed)
  std::string supplier_name{};
  std::string supplier_email{};
};

// A file uploaded under a grant.
struct GrantUpload {
  std::string id{};
  std::string name{};
  int64_t size = 0;
  std::string sha256{};
  std::string status = "done";
  std::chrono::system_clock::time_point uploaded_at{};
};

enum class FaultKind {
  Status,  // answer `status` with `body` and `content_type` (after `duration`, if any); the request is not handled
  Delay,   // wait `duration`, then handle the request as usual
  StallRequest,   // stop reading the request body for `duration` after `after_bytes` bytes
  StallResponse,  // stop sending the response body for `duration` after `after_bytes` bytes
  DropRequest,    // reset the connection after reading `after_bytes` body bytes (those bytes are handled: a tus PATCH
                  // keeps them)
  DropResponse,   // handle the request, then reset the connection after `after_bytes` bytes of the response body
                  // (0, or an answer without body: before the status line)
};

// A fault applies to the next `times` requests whose method equals `method`
// (empty: any) and whose path starts with `path_prefix`; times <= 0 means every
// such request until the faults are cleared. The first matching fault, in the
// order added, applies; one fault per request. A body fault whose `after_bytes`
// lies beyond the body's end does not fire (but is used up).
struct Fault {
  std::string method;
  std::string path_prefix = "/";
  int times = 1;
  FaultKind kind = FaultKind::Status;
  int status = 503;
  std::string body;
  std::string content_type = "text/plain; charset=utf-8";
  std::chrono::milliseconds duration{0};
  int64_t after_bytes = 0;
};

// JSON form (as POST /_faults takes it): {"method","path","times","kind":
// "status"|"delay"|"stall_request"|"stall_response"|"drop_request"|"drop_response",
// "status","body","content_type","duration_ms","after_bytes"}.
std::expected<Fault, std::string> FaultFromJSON(const nlohmann::json& j);
nlohmann::json FaultToJSON(const Fault& f);

// A file the server holds after a verified completion (or seeded by StoreFile).
struct StoredFile {
  std::string sha256;
  int64_t size = 0;
  std::string name;
  std::string path;  // where its bytes are, under the data directory
  std::string upload_id;
  std::string media_id;
  std::string photo_id;  // set when the upload named a collection
  std::string project_id;
  std::string collection_id;
};

// What the server knows of one upload.
struct UploadInfo {
  std::string id;
  std::string user;   // the owning account's name
  std::string state;  // "announced", "created", "completed", "failed"
  std::string name;
  int64_t size = 0;
  int64_t offset = 0;  // bytes received and kept
  std::string sha256;  // as declared by the client (announce, create or complete)
  std::string media_type;
  std::string content_type;
  std::string project_id;
  std::string collection_id;
  std::string ref;          // the announce's reference
  bool announced = false;   // began as an announce
  nlohmann::json metadata;  // the announce's metadata (null when none)
  std::chrono::system_clock::time_point created_at;
  std::chrono::system_clock::time_point expires_at;
  bool expired = false;
};

// The scripted OpenID Connect provider under "/sso" (issuer SSOIssuer()):
//   GET  /sso/.well-known/openid-configuration  discovery
//   GET  /sso/auth    signs the user in at once: 302 to the loopback redirect with a code and the state
//   POST /sso/token   the code exchange of a public client with PKCE S256 (no secret)
//   GET  /sso/jwks    the key set: one RSA key made at first use
// By default it answers as a correct provider; each field below makes it
// give one answer a real provider would not.
struct SSOScript {
  std::string client_id = "kamvio-media-sync";  // the one client it knows; /sso/auth answers 400 to others
  std::string issuer;                            // "issuer" of the discovery document; empty: SSOIssuer()
  std::vector<std::string> pkce_methods = {"S256"};
  std::optional<std::string> state;  // replaces the state on the redirect
  std::string error;                 // the redirect carries this error (and the description) instead of a code
  std::string error_description;
  // Merged into the ID token's header {"alg":"RS256","kid","typ"} and claims
  // {"iss","sub":"user-1","aud","exp":now+300,"iat","nonce","name":"Jana Nováková",
  // "email":"jana@example.invalid","preferred_username":"jana"}; a null member
  // removes one. "alg" HS256 signs with a shared secret, any other but RS256 with nothing.
  nlohmann::json header = nlohmann::json::object();
  nlohmann::json claims = nlohmann::json::object();
  bool sign_with_other_key = false;  // RS256 by a key that is not in the key set
  bool refresh_token = true;         // the token answer carries a refresh token
  bool id_token = true;              // the token answer carries the ID token
  std::string jwk_use = "sig";       // "use" of the published key ("" leaves it out)
  std::string jwk_kid;               // "kid" of the published key; empty: the signing key's
};

// Asset downloads (assets.cpp). GET /api/v1/assets/{id} answers with the
// bytes of the asset's `path`: Content-Length, "ETag" (the quoted SHA-256
// when the asset has one), 206 for "Range: bytes=N-" (or N-M) unless
// "If-Range" names another tag (then 200 with the whole file), 416 for a
// range past the end, 409 "video_stream_no_original" for an asset without
// bytes. Response faults (stall, drop after K bytes) and status faults apply
// to asset paths of both listeners like anywhere else.
struct AssetSwitches {
  bool ignore_range = false;  // every ranged request gets the whole file (200), as a server without ranges
  // Asset requests answer 302 to a signed URL on a second listener (the
  // "storage", another port on the same host), which serves the bytes.
  bool storage = false;
  int storage_hops = 0;  // further 302s on the storage listener before the bytes (a loop: a large number)
  int64_t rate = 0;      // bytes per second of every asset body; 0: unlimited
};

// One asset request as a listener received it.
struct AssetRequest {
  std::string listener;        // "api" or "storage"
  std::string asset;           // the asset id
  std::string range;           // the "Range" header ("" without)
  std::string if_range;        // the "If-Range" header
  bool authorization = false;  // the request carried an "Authorization" header
  int status = 0;              // the answer's status
};

// The client registry (registry.cpp):
//   POST /api/v1/client-sessions              register a client session with its device report
//   POST /api/v1/client-sessions/{id}/ping    a ping of that session -> {"ping_every_s"?}
// Both need the bearer token of an account; a session answers only the
// token that registered it. Every report and ping is recorded.
struct RegistrySwitches {
  bool unsupported = false;  // both endpoints answer 404 "not_found", as a server without registry
  int64_t ping_every = 0;    // "ping_every_s" of every answer (0: left out)
};

// One registration as the registry received it.
struct RegistryReport {
  std::string token;
  nlohmann::json body;
  std::string session_uuid;  // given in the answer
  std::string device_uuid;
  std::string ip;  // the client's address
};

// One ping as the registry received it (also those it refused).
struct RegistryPing {
  std::string session_uuid;
  nlohmann::json body;
  int status = 0;  // the answer's status
};

class Server {
 public:
  explicit Server(Options opts = {});
  ~Server();  // stops the server; removes a temporary data directory
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Makes the certificate (with tls), binds, and serves on a thread of its
  // own; returns once the socket accepts connections. An error text when the
  // address cannot be bound or the data directory cannot be made.
  std::expected<void, std::string> Start();
  // Stops serving and joins; waiting faults end at once. Idempotent.
  void Stop();

  int Port() const;
  std::string BaseURL() const;  // "http://127.0.0.1:PORT" or "https://..."
  std::string CAFile() const;   // PEM of the self-signed certificate (tls only; empty otherwise)
  std::string DataDir() const;

  void AddAccount(const std::string& token, Account account);
  void RemoveAccount(const std::string& token);  // its token answers 401 from then on (a revoked key)
  std::optional<Account> AccountOf(const std::string& token) const;
  std::map<std::string, Account> Accounts() const;  // by token

  // The workspace (workspace.cpp). Each Add returns the id (made when empty).
  std::string AddProject(Project p);
  std::string AddCollection(Collection c);
  std::string AddPhoto(Photo p);
  std::string AddInvite(Invite inv);  // returns the code
  std::vector<Photo> Photos() const;
  std::vector<Grant> Grants() const;
  std::vector<GrantUpload> GrantUploads(const std::string& grantID) const;

  void AddFault(Fault f);
  void ClearFaults();
  std::vector<Fault> Faults() const;  // the faults still pending

  // Moves the server's clock (used for expiry and the times it answers).
  void AdvanceClock(std::chrono::seconds d);

  // Keeps `content` as a stored file (for duplicate checks); returns its
  // SHA-256. Call it after Start (the data directory exists from then on).
  std::string StoreFile(const std::string& name, const std::string& content);
  std::vector<StoredFile> StoredFiles() const;
  std::optional<UploadInfo> Upload(const std::string& id) const;
  std::vector<UploadInfo> Uploads() const;
  // Requests received for an exact path (the query left out), any method or one method.
  int64_t Requests(const std::string& path) const;
  int64_t Requests(const std::string& method, const std::string& path) const;
  std::map<std::string, int64_t> RequestCounts() const;  // "METHOD /path" -> count

  // The scripted OpenID Connect provider (sso.cpp).
  void SetSSO(SSOScript s);
  std::string SSOIssuer() const;  // BaseURL() + "/sso"

  // The client registry (registry.cpp).
  void SetRegistry(RegistrySwitches s);
  std::vector<RegistryReport> RegistryReports() const;
  std::vector<RegistryPing> RegistryPings() const;
  // Forgets every session: their next ping answers 404 "client_session_unknown".
  void DropClientSessions();
  // Ends every session: their next ping answers 410 "client_session_expired".
  void ExpireClientSessions();
  // The "X-Client-Session" header of the last request to each "METHOD /path"
  // outside the registry that carried one.
  std::map<std::string, std::string> ClientSessionHeaders() const;

  // Asset downloads (assets.cpp). SetAssets starts the storage listener
  // the first time it is asked for; StoragePort is 0 until then.
  void SetAssets(AssetSwitches s);
  int StoragePort() const;
  std::vector<AssetRequest> AssetRequests() const;
  // Asset body bytes sent so far for `asset`, over every request.
  int64_t AssetBytesSent(const std::string& asset) const;
  // Waits until at least `n` body bytes of `asset` have been sent, or `d`
  // passes; true when they have.
  bool WaitAssetBytes(const std::string& asset, int64_t n, std::chrono::milliseconds d) const;
  // A new file under the data directory holding `content`: an asset's path.
  std::string AssetFile(const std::string& content);
  // A project of `tenant` made from a folder: the folder's name is its
  // title, each subfolder (sorted by name) a collection, the files directly
  // in it photos in no collection. A file "BASE.ROLE.EXT" whose ROLE starts
  // with "thumb_" is a derivative asset of the photo whose name without
  // extension is BASE; "NAME.stream" is a video NAME kept only as a stream
  // (no downloadable original); every other file is a photo (a video for
  // .mp4, .mov, .m4v) with its bytes as the "source" asset, its size and
  // SHA-256, created at the file's modification time. Returns the project id,
  // or the error's text.
  std::expected<std::string, std::string> AddProjectFromFolder(const std::string& tenant, const std::string& dir);

  struct Impl;  // the inside, defined by the server's own sources

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kms::devserver
