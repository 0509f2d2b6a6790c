/*
 * Turns text from the page, from drops and from folder paths into forms the window can use, and
 * back into URLs. The functions share no state and can be called in any order; AppPathOf alone
 * builds on another one here, IsAppURL. Strings that GLib allocates are copied into std::string
 * and freed before returning. Bad input yields an empty string, a skipped entry or an error
 * result.
 */
#include "desktop/shell/window_util.h"

#include <glib.h>

#include <cctype>

#include "base/strings.h"
#include "desktop/shell/assets.h"

namespace kms::shell {

bool IsAppURL(std::string_view url) { return url.starts_with(kAppOrigin); }

std::string AppPathOf(std::string_view url) {
  if (!IsAppURL(url)) return "";
  std::string_view rest = url.substr(kAppOrigin.size());
  // Cutting comes before unescaping, so an escaped "?" stays in the name: "a%3Fb?x=1" gives "a?b".
  auto cut = rest.find_first_of("?#");
  if (cut != std::string_view::npos) rest = rest.substr(0, cut);
  std::string raw(rest);
  // GLib returns null for a malformed escape and for an escaped NUL, which would otherwise cut the
  // C string short.
  char* decoded = g_uri_unescape_string(raw.c_str(), nullptr);
  if (!decoded) return "";
  std::string path = decoded;
  g_free(decoded);
  if (path.empty()) return "";
  // The check must see the decoded text, or "%2e%2e/" would pass as an ordinary name.
  return SafeAssetPath(path) ? path : "";
}

bool BrowserURL(std::string_view url) {
  std::string lower = ToLower(url.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

std::vector<std::string> PathsOfURIs(const std::vector<std::string>& uris) {
  std::vector<std::string> out;
  for (const auto& u : uris) {
    std::string t(TrimSpace(u));
    if (t.empty() || t.front() == '#') continue;  // comment lines of text/uri-list
    char* path = g_filename_from_uri(t.c_str(), nullptr, nullptr);
    if (!path) continue;
    out.emplace_back(path);
    g_free(path);
  }
  return out;
}

std::string CaseFreePattern(std::string_view pattern) {
  std::string out;
  for (char c : pattern) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      out += '[';
      out += static_cast<char>(std::tolower(u));
      out += static_cast<char>(std::toupper(u));
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

std::string FileURL(std::string_view path) {
  std::string p(path);
  // Keeps p.front() below valid.
  if (p.empty()) p = "/";
  char* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
  if (uri) {
    std::string out = uri;
    g_free(uri);
    return out;
  }
  // A relative or otherwise unusual path: escape it by hand.
  char* esc = g_uri_escape_string(p.c_str(), "/", FALSE);
  std::string out = std::string("file://") + (p.front() == '/' ? "" : "/") + esc;
  g_free(esc);
  return out;
}

Result<PageMessage> ParsePageMessage(std::string_view text) {
  auto parsed = ParseJson(text);
  if (!parsed || !parsed->is_object()) return Fail(Error("neplatná zpráva stránky"));
  const Json& j = *parsed;
  PageMessage m;
  for (auto [key, out] :
       {std::pair<const char*, std::string*>{"op", &m.op}, {"method", &m.method}, {"url", &m.url}, {"text", &m.text}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(Errorf("neplatná zpráva stránky: {} musí být text", Quote(key)));
    *out = it->get<std::string>();
  }
  // An explicit null also replaces the default empty array.
  if (auto it = j.find("args"); it != j.end()) m.args = *it;
  return m;
}

}  // namespace kms::shell
