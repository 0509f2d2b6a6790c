// The shell's side of the window: what the program may ask of the window that
// shows the page, whether that is the GTK window or the browser bridge.
//
// Every operation may be called from any thread. A Host lives from the
// start-up hook until the shut-down hook has returned.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace kms::shell {

// One filter of the file dialog: a display name and glob patterns ("*.jpg").
struct FileFilter {
  std::string name;
  std::vector<std::string> patterns;
};

struct FileDialog {
  std::string title;
  std::vector<FileFilter> filters;
};

struct FolderDialog {
  std::string title;
  bool create_folders = false;  // whether the dialog offers to create new folders
};

// Called with the full paths of the dropped files and folders and the drop
// position in page coordinates. Runs on a worker thread, never on the UI thread.
using DropHandler = std::function<void(std::vector<std::string> paths, int x, int y)>;

// The error of a dialog on a shell that has none (the browser bridge).
extern const Error ErrNoDialogs;

class Host {
 public:
  virtual ~Host() = default;

  // Cancelled when the window closes; the handle for work that lives as long
  // as the window (the sign-on flow).
  virtual Context Ctx() const = 0;

  // Sends the named event with one JSON value to the page.
  virtual void Emit(std::string_view name, const Json& value) = 0;

  virtual void SetTitle(std::string title) = 0;

  // Opens the address with the system's handler (browser, file browser).
  virtual Status OpenURL(const std::string& url) = 0;

  // Native dialogs; they block the calling thread (never the UI thread) until
  // the user answers. Cancelling gives an empty list / empty path and no error.
  virtual Result<std::vector<std::string>> PickFiles(const FileDialog& d) = 0;
  virtual Result<std::string> PickFolder(const FolderDialog& d) = 0;

  // Replaces the handler of dropped files (none: drops are ignored).
  virtual void OnFileDrop(DropHandler h) = 0;

  // Runs `fn` on the thread of the window's main loop (the default GLib
  // context), where a desktop notification must be sent for its click to be
  // reported. A shell without a window runs it at once.
  virtual void OnUI(std::function<void()> fn) { fn(); }
  // Whether the window is the one the user works in; a shell without a
  // window counts as focused, so it never notifies.
  virtual bool Focused() const { return true; }
  // Brings the window to the front (a click on a notification).
  virtual void Raise() {}
};

}  // namespace kms::shell
