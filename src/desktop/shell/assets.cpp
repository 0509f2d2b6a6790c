/*
 * Turns a relative path into a file's bytes and media type, read either from GLib resources or
 * from a map in memory. Both sources check the path first, then look it up, and answer nullopt
 * alike for a refused path and an absent file. Each source owns its prefix or map, so it stays
 * usable after the call that made it.
 */
#include "desktop/shell/assets.h"

#include <gio/gio.h>

#include "base/strings.h"

namespace kms::shell {

std::string MimeFor(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"txt", "text/plain; charset=utf-8"},
  };
  // The last dot decides: "app.min.js" is looked up as "js" and "LOGO.PNG" as "png". A dot in a
  // folder name, as in "v1.2/readme", gives "2/readme", which matches no type.
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    auto it = kTypes.find(ToLower(name.substr(dot + 1)));
    if (it != kTypes.end()) return it->second;
  }
  return "application/octet-stream";
}

bool SafeAssetPath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
  for (const auto& part : Split(path, "/")) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

AssetSource ResourceAssets(std::string prefix) {
  return [prefix = std::move(prefix)](std::string_view path) -> std::optional<Asset> {
    if (!SafeAssetPath(path)) return std::nullopt;
    std::string full = prefix + "/" + std::string(path);
    GBytes* bytes = g_resources_lookup_data(full.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes) return std::nullopt;
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // The bytes are copied before the unref below releases them. The explicit size keeps NUL bytes
    // in binary files, and GLib may return a null pointer for an empty file.
    Asset a{std::string(data ? data : "", size), MimeFor(path)};
    g_bytes_unref(bytes);
    return a;
  };
}

AssetSource MapAssets(std::map<std::string, std::string> files) {
  return [files = std::move(files)](std::string_view path) -> std::optional<Asset> {
    if (!SafeAssetPath(path)) return std::nullopt;
    auto it = files.find(std::string(path));
    if (it == files.end()) return std::nullopt;
    return Asset{it->second, MimeFor(path)};
  };
}

}  // namespace kms::shell
