// How URLs are cleaned before they reach an error text, the journal or the
// page: user information dropped and the values of secret query keys hidden;
// on a host other than the trusted one only the scheme and host are kept.
#include "base/strings.h"
#include "net/detail.h"
#include "net/url.h"

namespace kms::net {

bool SensitiveName(std::string_view name) {
  static constexpr std::string_view kWords[] = {"token",         "secret",  "password", "passwd",
                                                "authorization", "api_key", "apikey",   "signature"};
  std::string lower = ToLower(name);
  for (auto w : kWords)
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

bool SecretQueryKey(std::string_view key) {
  return SensitiveName(key) || EqualFold(key, "k") || EqualFold(key, "key") || EqualFold(key, "sig");
}

std::string CleanURLOnHost(const URL& u) {
  URL c = u;
  c.user.clear();
  c.password.clear();
  c.has_user = false;
  c.has_password = false;
  if (!c.raw_query.empty()) {
    Values q = c.Query();
    for (auto& [key, vals] : q.map())
      if (SecretQueryKey(key)) vals = {std::string(kHidden)};
    c.raw_query = q.Encode();
  }
  return c.String();
}

std::string CleanURL(const URL& u, std::string_view trusted) {
  if (trusted.empty() || !EqualFold(u.host, trusted)) return u.scheme + "://" + u.host + "/" + std::string(kHidden);
  return CleanURLOnHost(u);
}

std::string CleanURLString(std::string_view s, std::string_view trusted) {
  auto u = URL::Parse(s);
  if (!u || u->host.empty()) return std::string(s);
  return CleanURL(*u, trusted);
}

// The text of a URL that did not parse, as its parse error quotes it: error
// texts reach the page and the database. The parts are found the way parse()
// splits them, without decoding: user information before the last "@" of the
// authority becomes the marker, and the value of a secret query key (see
// SecretQueryKey) becomes the marker as the cleaned query writes it. The rest
// is kept so that the error still shows what was wrong.
std::string detail::CleanUnparsedURL(std::string_view s) {
  std::string_view rest = s;
  std::string_view frag;
  if (size_t h = s.find('#'); h != std::string_view::npos) {
    frag = s.substr(h);
    rest = s.substr(0, h);
  }
  std::string_view query;
  bool has_query = false;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    has_query = true;
  }
  std::string out;
  size_t start = detail::SchemePrefixLength(rest);
  if (rest.substr(start, 2) == "//") {
    const size_t a = start + 2;
    const size_t slash = rest.find('/', a);
    std::string_view authority = rest.substr(a, slash == std::string_view::npos ? slash : slash - a);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      out.append(rest.substr(0, a));
      out.append(kHidden);
      rest = rest.substr(a + at);
    }
  }
  out.append(rest);
  if (has_query) {
    out.push_back('?');
    const std::string hidden = QueryEscape(kHidden);
    size_t i = 0;
    while (i <= query.size()) {
      size_t end = query.find_first_of("&;", i);
      if (end == std::string_view::npos) end = query.size();
      std::string_view pair = query.substr(i, end - i);
      size_t eq = pair.find('=');
      std::string_view rawKey = pair.substr(0, eq);
      auto key = QueryUnescape(rawKey);
      if (eq != std::string_view::npos && SecretQueryKey(key ? std::string_view(*key) : rawKey)) {
        out.append(pair.substr(0, eq + 1));
        out.append(hidden);
      } else {
        out.append(pair);
      }
      if (end < query.size()) out.push_back(query[end]);
      i = end + 1;
    }
  }
  out.append(frag);
  return out;
}

}  // namespace kms::net
