// What both shells (the GTK window and the browser bridge) are run with.
#pragma once

#include <functional>
#include <string>

#include "desktop/shell/assets.h"
#include "desktop/shell/bindings.h"
#include "desktop/shell/host.h"

namespace kms::shell {

// The start-up hook runs once with the host before the page's first call is
// answered; the shut-down hook runs once when the window closes, after the
// last call has been answered.
struct Hooks {
  std::function<void(Host&)> startup;
  std::function<void()> shutdown;
};

struct WindowOptions {
  std::string title;
  int width = 1100, height = 760;
  int min_width = 820, min_height = 560;
  std::string icon_png;  // the window icon as PNG bytes (empty: none)
  // The application id ("cz.kamvio.MediaSync"): the window's class for the
  // desktop and the name of its theme icon (empty: GTK's defaults).
  std::string app_id;
  AssetSource assets;    // the page's files
  std::string start_page = "index.html";
  size_t workers = 16;         // threads that run the page's calls
  std::string about_comments;  // the line of the about information
};

// Opens the window and runs until it is closed. Fails when there is no
// display or the window cannot be made.
Status RunWindow(const WindowOptions& opts, const Bindings& bindings, const Hooks& hooks);

}  // namespace kms::shell
