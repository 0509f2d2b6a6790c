// App: the bound object of the window. Its methods are everything the page
// can call; almost each forwards to the application service, some under a
// time-out. App also keeps the window title, routes dropped files to the
// queue and shows the native file and folder dialogs.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "appsvc/service.h"
#include "base/error.h"
#include "desktop/shell/bindings.h"
#include "desktop/shell/host.h"

namespace kms::desktop {

// The base title of the window: "Kamvio Media Sync " + version.
std::string BaseTitle();

// The title for the active instance's name (may be empty), before the
// server's answer is known: the base title, " — " and the name.
std::string TitleFor(const std::string& instanceName);

// The title once the server check has ended: " (server nezjištěn)" when the
// check failed or gave no version, else " (server VERSION)", where VERSION is
// the version followed by " · " and the first 7 bytes of the revision when
// the revision is set and differs from the version.
std::string TitleWithServer(const std::string& title, const Result<kamvio::ServerInfo>& info);

class App {
 public:
  struct Options {
    // The service's options; the entry leaves them empty, so the service
    // takes its defaults. Emit and Report are always set by startup.
    appsvc::Options service;
    // The browser bridge has no dialogs; it offers AddPaths for typed-in paths.
    bool browser = false;
  };

  explicit App(Options opt);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Registers the bound methods.
  void Bind(shell::Bindings& b);

  // The shell's hooks: startup creates the service (a failure is kept for
  // StartupError), refreshes the title and registers for file drops;
  // shutdown closes the service and waits for the title tasks. The shell
  // must outlive shutdown; later calls of shutdown do nothing.
  void startup(shell::Host& host);
  void shutdown();
  // After shutdown: whether an upload run did not stop within the service's
  // close time-out. Its threads are still inside the engine, so the program
  // must end with std::_Exit instead of returning from main, where static
  // destructors would run beside them.
  bool WorkLeftRunning() const { return workLeft_; }

  // Sets the title at once and starts the server check that completes it.
  void refreshTitle();

 private:
  Result<appsvc::Service*> service();
  void dropped(std::vector<std::string> paths);
  // The single sign-on methods (app_sso.cpp).
  void bindSSO(shell::Bindings& b);
  // The workspace, destination and invite methods (app_workspace.cpp).
  void bindWorkspace(shell::Bindings& b);
  // The project tree and download methods (app_download.cpp).
  void bindDownload(shell::Bindings& b);
  // The watched-folder methods (app_watch.cpp).
  void bindWatch(shell::Bindings& b);
  // A run that ended while the window is not in front is told in a
  // desktop notification (app_watch.cpp); called on the run's task.
  void runEnded(const appsvc::RunEnd& end);

  Options opt_;
  shell::Host* ctx_ = nullptr;            // set by startup
  std::unique_ptr<appsvc::Service> svc_;  // none when creation failed
  std::string err_;                       // the start-up error's text

  struct TitleTask {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mu_;                  // guards titles_ and closing_
  std::vector<TitleTask> titles_;  // title refresh tasks, joined at shutdown
  bool closing_ = false;
  std::atomic<bool> shutDown_{false};
  std::atomic<bool> workLeft_{false};
};

}  // namespace kms::desktop
