// Inside of the stand-in server: shared by server.cpp (life cycle, dispatch,
// fault injection), routes.cpp (the table of endpoints), the endpoint files
// of each area (accounts.cpp, uploads.cpp, tus.cpp, ...) and cert.cpp.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "devserver/server.h"

namespace kms::devserver {

using Clock = std::chrono::system_clock;

// One upload as kept in memory; its bytes live in `file`.
struct UploadRec {
  UploadInfo info;
  std::string token;       // the owner's bearer token
  std::string file;        // path of the received bytes
  std::string stream_key;  // the secret in a "stream" tus URL
  bool writing = false;    // a PATCH or completion works on it (guarded by Impl::mu)
  StoredFile result;       // after completion

  // Running SHA-256 of bytes [0, hashed) of `file`, fed by PATCH as it writes
  // them, so completion needs no second pass over the whole file. Null when
  // it does not follow the file (completion then reads the file). Used only
  // by the holder of the write mark, or under Impl::mu while nobody writes.
  struct MDFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, MDFree> sha;
  int64_t hashed = 0;
};

// Streams a request body to a sink, applying the request's body fault.
// Returns false when the body could not be read to its end (cut off, reset
// by a fault, sink refused).
using Sink = std::function<bool(const char*, size_t)>;

struct Call {
  const httplib::Request& req;
  httplib::Response& res;
  const httplib::ContentReader* reader;  // null when the request has no body
  std::optional<Fault> fault;            // the fault of this request, if any
  bool body_read = false;                // the reader was used (it may be used once)
};

struct Endpoint;  // routes.h
using Handler = std::function<void(Endpoint&)>;

// The table of endpoints: each route is a method ("" for any; the handler
// then checks the method itself) and a path pattern whose "{name}" parts
// match one non-empty segment and whose final "/*" matches any rest. The
// first route in the order added whose pattern and method match handles the
// request; a path that matches only under other methods gets 405 with those
// methods in Allow. Filled once before the server serves, read-only after.
class Router {
 public:
  void Add(std::string method, std::string pattern, Handler h);
  // False when no route's pattern matches the path.
  bool Dispatch(Server::Impl& m, Call& c) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // of the pattern
    bool rest = false;                  // ends with "/*"
    Handler handle;
  };
  static bool Match(const Route& r, const std::string& path, std::map<std::string, std::string>& params);
  std::vector<Route> routes_;
};

struct Server::Impl {
  Options opts;
  bool temp_dir = false;
  std::unique_ptr<httplib::Server> http;
  std::thread thread;
  int port = 0;
  std::string ca_file;
  Router router;  // filled by AddRoutes before the server serves

  mutable std::mutex mu;                    // guards everything below
  std::map<std::string, Account> accounts;  // by token
  std::vector<Fault> faults;
  std::map<std::string, std::shared_ptr<UploadRec>> uploads;
  std::map<std::string, StoredFile> stored;  // by SHA-256
  std::map<std::string, int64_t> counts;     // "METHOD /path"
  std::chrono::seconds skew{0};
  std::condition_variable write_cv;  // signalled when an upload's `writing` clears

  // The workspace (workspace.cpp, supplier.cpp), in the order added.
  std::vector<Project> projects;
  std::vector<Collection> collections;
  std::vector<Photo> photos;
  std::vector<Grant> grants;
  std::map<std::string, Invite> invites;                          // by code
  std::map<std::string, std::string> grant_invite;                // grant id -> the code it was redeemed from
  std::map<std::string, std::vector<GrantUpload>> grant_uploads;  // by grant id
  int64_t next_account_id = 1000;
  std::shared_ptr<struct SSOProvider> sso;  // the scripted sign-on provider (sso.cpp), made at first use
  std::shared_ptr<struct Registry> registry;  // the client registry (registry.cpp), made at first use
  std::shared_ptr<struct Assets> assets;  // switches, records and the storage listener (assets.cpp)

  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stopping = false;

  // server.cpp
  Clock::time_point Now() const;
  bool Sleep(std::chrono::milliseconds d);  // false when the server stops meanwhile
  void Dispatch(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
  std::optional<Fault> TakeFault(const std::string& method, const std::string& path);
  bool ReadBody(Call& c, const Sink& sink);
  std::optional<std::string> ReadAll(Call& c, size_t limit);  // nullopt: cut off or over the limit
  void Drain(Call& c);
  void ApplyResponseFault(Call& c);
  void HandleFaults(Call& c);

  // Marks `r` as being written, waiting up to `wait` for an earlier writer;
  // false when it stays busy. The guard clears the mark.
  struct WriteGuard {
    Impl* m = nullptr;
    UploadRec* r = nullptr;
    ~WriteGuard();
  };
  bool BeginWrite(UploadRec& r, std::chrono::milliseconds wait, WriteGuard& g);

  // routes.cpp
  void AddRoutes();
  void Route(Call& c);

  // uploads.cpp
  bool UpdateExpiredLocked(UploadRec& r) const;
  std::string NewIDLocked(const char* prefix) const;

  // workspace.cpp
  const Project* ProjectLocked(const std::string& id) const;
  const Collection* CollectionLocked(const std::string& id) const;
  Grant* GrantLocked(const std::string& id);
  // The active grant of `acc` for exactly this project and collection, or null.
  const Grant* UploadGrantLocked(const Account& acc, const std::string& project, const std::string& collection) const;
  // Why `acc` may not upload into the project and collection (the refusal's
  // code and message), or nullopt when it may. Projects the server does not
  // know are accepted, as before the workspace existed.
  std::optional<std::pair<std::string, std::string>> DestRefusalLocked(const Account& acc, const std::string& project,
                                                                       const std::string& collection) const;
  // A completed upload becomes a photo of its project (when the project is
  // known) and an upload of the grant it went through (when there is one).
  void RecordUploadLocked(const UploadRec& r, const StoredFile& f);
  // The grant with its status as of now ("expired" once valid_until passed).
  nlohmann::json GrantJSONLocked(const Grant& g) const;

  // assets.cpp: stops the storage listener, if it runs (called by Stop).
  void StopStorage();

  // registry.cpp: notes the client-session header of a request (takes mu).
  void NoteClientSession(const httplib::Request& req);

  // cert.cpp
  std::expected<void, std::string> MakeCertificate(X509** cert, EVP_PKEY** key);
};

// Helpers shared by the endpoint code.
void ReplyJSON(httplib::Response& res, int status, const nlohmann::json& j);
void ReplyError(httplib::Response& res, int status, const std::string& code, const std::string& message);
std::string RFC3339(Clock::time_point t);
std::string RandomHex(size_t bytes);
// Resets the connection that carries `req` (the peer sees it end abruptly).
void ResetConnection(const httplib::Request& req);

}  // namespace kms::devserver
