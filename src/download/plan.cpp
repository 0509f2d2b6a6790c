// Where downloaded files go: the folder layout and safe names.
#include <filesystem>

#include <fmt/format.h>

#include "download/download.h"
#include "kamvio/client.h"

namespace kms::download {

std::string SafeName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char ch : name) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would count as below 0x20;
    // the cast keeps accented letters intact.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
      case '/':
      case '\\':
      case ':':
      case '*':
      case '?':
      case '<':
      case '>':
      case '|':
      case 0x7f:
        out += '_';
        break;
      default:
        out += c < 0x20 ? '_' : ch;
    }
  }
  // Trimming follows the replacement, so " a/b. " gives "a_b". A name of only dots and spaces,
  // such as "..", becomes "_" and cannot climb to the parent folder.
  const size_t first = out.find_first_not_of(" .");
  if (first == std::string::npos) return "_";
  const size_t last = out.find_last_not_of(" .");
  return out.substr(first, last - first + 1);
}

std::vector<Item> Plan(const std::string& root, std::string_view projectTitle, std::string_view fallbackTitle,
                       const std::vector<kamvio::RemoteFile>& files) {
  namespace fs = std::filesystem;
  const fs::path project = fs::path(root) / SafeName(projectTitle);
  std::vector<Item> out;
  out.reserve(files.size());
  for (const auto& f : files) {
    const std::string_view title = f.CollectionTitle.empty() ? fallbackTitle : std::string_view(f.CollectionTitle);
    // SafeName leaves no separator and no "..", so normalising can only tidy the part that comes
    // from root.
    fs::path p = (project / SafeName(title) / SafeName(f.Name)).lexically_normal();
    out.push_back(Item{.File = f, .Dest = p.string()});
  }
  return out;
}

std::string candidateName(const std::string& planned, int n) {
  if (n <= 1) return planned;
  const size_t dot = planned.rfind('.');
  const size_t sep = planned.find_last_of("/\\");
  size_t cut = planned.size();
  // A dot before the last separator belongs to a folder: "a.b/IMG" with n = 2 gives "a.b/IMG (2)",
  // not a split inside "a.b".
  if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) cut = dot;
  return fmt::format("{} ({}){}", std::string_view(planned).substr(0, cut), n, std::string_view(planned).substr(cut));
}

Opener OpenerOf(const kamvio::Client& c) {
  // Captured by value because the returned function may outlive the caller's reference.
  return [c](const Context& ctx, std::string_view id, int64_t offset, std::string_view etag) {
    return c.Open(ctx, id, offset, etag);
  };
}

}  // namespace kms::download
