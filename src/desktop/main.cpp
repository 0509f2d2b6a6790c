// kamvio-media-sync: the desktop application. Opens the window with the page;
// with --browser it serves the same page and methods to a browser on
// 127.0.0.1 instead (for machines without a display), printing the address.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/strings.h"
#include "desktop/app.h"
#include "desktop/shell/bridge.h"
#include "desktop/shell/shell.h"

namespace {

constexpr const char* kWebPrefix = "/cz/kamvio/sync/web";
// The desktop entry's file name, its StartupWMClass and the icon's name.
constexpr const char* kAppID = "cz.kamvio.MediaSync";

void usage() { std::fprintf(stderr, "usage: kamvio-media-sync [--browser [--port N]]\n"); }

}  // namespace

int main(int argc, char** argv) {
  bool browser = false;
  int port = 0;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--browser") {
      browser = true;
    } else if (a == "--port" && i + 1 < argc) {
      auto n = kms::ParseInt(argv[++i]);
      if (!n || *n < 0 || *n > 65535) {
        usage();
        return 2;
      }
      port = static_cast<int>(*n);
    } else {
      usage();
      return 2;
    }
  }

  kms::desktop::App app(kms::desktop::App::Options{.service = {}, .browser = browser});
  kms::shell::Bindings bindings;
  app.Bind(bindings);
  kms::shell::Hooks hooks{[&](kms::shell::Host& h) { app.startup(h); }, [&] { app.shutdown(); }};
  auto assets = kms::shell::ResourceAssets(kWebPrefix);

  kms::Status st;
  if (browser) {
    kms::shell::BridgeOptions bo;
    bo.port = port;
    bo.assets = assets;
    st = kms::shell::RunBridge(std::move(bo), bindings, hooks);
  } else {
    kms::shell::WindowOptions wo;
    wo.title = kms::desktop::BaseTitle();
    wo.app_id = kAppID;
    wo.assets = assets;
    wo.about_comments = "Velké fotky a videa mezi počítačem a Kamvio.";
    if (auto icon = assets("icon.png")) wo.icon_png = std::move(icon->data);
    st = kms::shell::RunWindow(wo, bindings, hooks);
  }
  const int code = st ? 0 : 1;
  if (!st) std::fprintf(stderr, "kamvio-media-sync: %s\n", st.error().Text().c_str());
  if (app.WorkLeftRunning()) {
    // The service gave up on a stuck upload after its close time-out. Its
    // threads may still wake up inside the engine, so the process ends here,
    // without the destructors of App and of static objects. Only the
    // standard streams are flushed: fflush(nullptr) would wait for the lock
    // of a file that a stuck thread is reading.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  }
  return code;
}
