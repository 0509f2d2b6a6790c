// Small pure helpers of the GTK window, kept apart so they can be tested
// without a display.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kms::shell {

// The address under which the window serves the page's own files.
inline constexpr std::string_view kAppOrigin = "kms://app/";

// Whether a URL belongs to the page's own files (kms://app/...).
bool IsAppURL(std::string_view url);

// The file path inside the page's folder named by an app URL, without query
// and fragment and with percent escapes decoded ("" for other URLs and for
// paths that would leave the folder).
std::string AppPathOf(std::string_view url);

// Whether the page may open the address in the system browser: http and
// https addresses only.
bool BrowserURL(std::string_view url);

// Local paths of dropped "file:" URIs; other URIs are left out.
std::vector<std::string> PathsOfURIs(const std::vector<std::string>& uris);

// A glob pattern that matches regardless of letter case ("*.jpg" becomes
// "*.[jJ][pP][gG]"), as file names of photos come in both cases.
std::string CaseFreePattern(std::string_view pattern);

// A "file" URL of a local folder, with the path percent-encoded.
std::string FileURL(std::string_view path);

// One message of the page's script to the window:
//   {"op":"call","method":M,"args":[...]}, {"op":"open","url":U},
//   {"op":"clipboard","text":T}
// Fields the operation does not use are ignored; missing texts read as empty.
struct PageMessage {
  std::string op;
  std::string method;         // call
  Json args = Json::array();  // call; passed on as sent (the bindings check it)
  std::string url;            // open
  std::string text;           // clipboard
};

// Reads the JSON text of a page message. Anything the page may send, also a
// field of the wrong type, gives a message or an error for the page; the
// window's thread never sees an exception from it.
Result<PageMessage> ParsePageMessage(std::string_view text);

}  // namespace kms::shell
