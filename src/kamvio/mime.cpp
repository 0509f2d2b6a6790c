// MIME types of assets: the extension of a type (for derivative file names)
// and the sniffed image type of a thumbnail's first bytes.
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "base/strings.h"
#include "kamvio/assets.h"

namespace kms::kamvio {

namespace {

// The system's table of extensions by type.
constexpr const char* kSystemTable = "/etc/mime.types";

// Every type of the system's table with its extensions (".jpg"), sorted.
// Lines are "type ext ext ..."; "#" starts a comment. A missing file is an
// empty table.
const std::map<std::string, std::set<std::string>>& systemTable() {
  static std::map<std::string, std::set<std::string>> table;
  static std::once_flag once;
  std::call_once(once, [] {
    std::ifstream in(kSystemTable);
    std::string line;
    while (std::getline(in, line)) {
      if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
      std::istringstream words(line);
      std::string type, ext;
      if (!(words >> type)) continue;
      type = ToLower(type);
      while (words >> ext) table[type].insert("." + ToLower(ext));
    }
  });
  return table;
}

bool hasPrefix(std::string_view data, std::string_view sig) { return data.substr(0, sig.size()) == sig; }

}  // namespace

std::string ExtensionForType(std::string_view mime) {
  std::string t = ToLower(TrimSpace(mime.substr(0, mime.find(';'))));
  static const std::map<std::string, std::string> fixed = {
      {"image/jpeg", ".jpg"},  {"image/png", ".png"}, {"image/webp", ".webp"},
      {"image/avif", ".avif"}, {"video/mp4", ".mp4"},
  };
  if (auto it = fixed.find(t); it != fixed.end()) return it->second;
  const auto& table = systemTable();
  if (auto it = table.find(t); it != table.end() && !it->second.empty()) return *it->second.begin();
  return "";
}

std::string derivativeName(std::string_view name, std::string_view role, std::string_view mime) {
  // The extension runs from the last "." that comes after the last "/".
  std::string_view base = name;
  std::string_view ext;
  const size_t dot = name.rfind('.');
  const size_t slash = name.rfind('/');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    base = name.substr(0, dot);
    ext = name.substr(dot);
  }
  std::string newExt = ExtensionForType(mime);
  if (newExt.empty()) newExt = std::string(ext);
  return std::string(base) + "." + std::string(role) + newExt;
}

std::string SniffImageType(std::string_view data) {
  // The image type pattern matching table of the standard, in its order.
  using namespace std::string_view_literals;
  if (hasPrefix(data, "\x00\x00\x01\x00"sv) || hasPrefix(data, "\x00\x00\x02\x00"sv)) return "image/x-icon";
  if (hasPrefix(data, "BM")) return "image/bmp";
  if (hasPrefix(data, "GIF87a") || hasPrefix(data, "GIF89a")) return "image/gif";
  if (data.size() >= 14 && hasPrefix(data, "RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";
  if (hasPrefix(data, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (hasPrefix(data, "\xff\xd8\xff"sv)) return "image/jpeg";
  return "";
}

}  // namespace kms::kamvio
