// The page's files as the shells serve them: a lookup from a relative path
// ("index.html", "app.js") to the file's bytes and its media type.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kms::shell {

struct Asset {
  std::string data;
  std::string mime;
};

using AssetSource = std::function<std::optional<Asset>(std::string_view path)>;

// The media type served for a file name, by its extension
// ("application/octet-stream" for unknown ones).
std::string MimeFor(std::string_view name);

// Files registered with GLib's resource system (compiled into the program)
// under `prefix` ("/cz/kamvio/sync/web"). Paths with "." or ".." segments,
// backslashes or NUL bytes are refused, so a request cannot leave the folder.
AssetSource ResourceAssets(std::string prefix);

// A fixed set of files held in memory (for tests and tools).
AssetSource MapAssets(std::map<std::string, std::string> files);

// Whether a requested relative path is one the shells will look up.
bool SafeAssetPath(std::string_view path);

}  // namespace kms::shell
