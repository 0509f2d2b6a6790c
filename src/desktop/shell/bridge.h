// The browser bridge: the page, its bound methods and its events served over
// HTTP on the loopback interface, for machines without a display and for
// tests in a real browser.
//
//   GET  /, /<file>                 the page's files (index.html at "/")
//   POST /call/<Method>             body: JSON array of arguments;
//                                   200 {"result": value} or 422 {"error": text};
//                                   503 once the bridge is stopping
//   GET  /events?token=T            Server-Sent Events: the program's events as
//                                   "event: app:NAME / data: json", the bridge's
//                                   own as "kms:title" and "kms:open"
//
// Every call and the event stream need the run's random token (calls in the
// header "X-Kms-Token"); the token is compared in constant time, and a call
// without it is refused before its body is read, as is a call without a
// Content-Length (411) or with one over 4 MiB (413); a refusal ends its
// connection, so the unread body is never taken for a next request. No
// answer may be shown in a frame of another page (X-Frame-Options,
// frame-ancestors). Every request
// must name the bridge itself in its Host header (127.0.0.1:PORT or
// localhost:PORT), so a page of another site that resolves its own name to
// 127.0.0.1 cannot talk to the bridge. The page reads the token from the
// address's fragment ("#token=..."), which browsers never send to a server.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/shell/shell.h"

namespace kms::shell {

// The prefix of the program's event names on the event stream ("app:queue").
inline constexpr std::string_view kAppEventPrefix = "app:";

struct BridgeOptions {
  int port = 0;  // 0: any free port
  AssetSource assets;
  std::string start_page = "index.html";
  size_t threads = 32;                         // connection threads; each open event stream holds one
  std::chrono::milliseconds heartbeat{15000};  // comment line on an idle event stream
  std::string token;                           // empty: a new random token (tests may fix one)
};

class Bridge final : public Host {
 public:
  Bridge(BridgeOptions opts, const Bindings& bindings);
  ~Bridge() override;
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Binds 127.0.0.1 and serves on background threads.
  Status Start();
  // The first step of stopping: ends the event streams, cancels Ctx() and
  // answers every call from then on with 503, while serving goes on so that
  // calls already in progress can finish. Idempotent.
  void BeginStop();
  // BeginStop, then stops serving and waits for the handlers; idempotent.
  void Stop();

  int Port() const;
  const std::string& Token() const;
  // The address to open: http://127.0.0.1:PORT/#token=TOKEN
  std::string Address() const;

  // Host
  Context Ctx() const override;
  void Emit(std::string_view name, const Json& value) override;
  void SetTitle(std::string title) override;
  Status OpenURL(const std::string& url) override;
  Result<std::vector<std::string>> PickFiles(const FileDialog& d) override;
  Result<std::string> PickFolder(const FolderDialog& d) override;
  void OnFileDrop(DropHandler h) override;

  // The last title set (the page shows it as the document title).
  std::string Title() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Runs the bridge until SIGINT or SIGTERM: the start-up hook, then serving,
// printing "Otevři v prohlížeči: ADDRESS" on standard output; on the signal
// BeginStop, the shut-down hook, then Stop.
Status RunBridge(BridgeOptions opts, const Bindings& bindings, const Hooks& hooks);

}  // namespace kms::shell
