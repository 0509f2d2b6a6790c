// URLs, path-segment escaping and form encoding, after Go's net/url.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kms::net {

// Form values: keys with one or more values. Encode() sorts the keys.
class Values {
 public:
  void Set(const std::string& key, std::string value) { m_[key] = {std::move(value)}; }
  void Add(const std::string& key, std::string value) { m_[key].push_back(std::move(value)); }
  std::string Get(const std::string& key) const;
  bool Has(const std::string& key) const { return m_.count(key) != 0; }
  void Del(const std::string& key) { m_.erase(key); }
  bool empty() const { return m_.empty(); }
  // "a=1&b=x+y" with keys sorted and values query-escaped.
  std::string Encode() const;
  const std::map<std::string, std::vector<std::string>>& map() const { return m_; }
  std::map<std::string, std::vector<std::string>>& map() { return m_; }

 private:
  std::map<std::string, std::vector<std::string>> m_;
};

// Parses "a=1&b=2"; malformed escapes fail.
Result<Values> ParseQuery(std::string_view raw);

struct URL {
  std::string scheme;    // lower-cased, e.g. "https"
  std::string user;      // user name from the user-information part (decoded)
  std::string password;  // password from the user-information part (decoded)
  bool has_user = false;
  bool has_password = false;
  std::string host;       // host with ":port" when given; IPv6 in brackets
  std::string path;       // decoded path
  std::string raw_path;   // the path as written, when it differs from the standard escaping of `path`
  std::string raw_query;  // without "?"
  bool force_query = false;
  std::string fragment;      // decoded, without "#"
  std::string raw_fragment;  // the fragment as written, when it differs from the standard escaping
  bool omit_host = false;    // "scheme:/path": an empty authority that String() leaves out
  std::string opaque;        // for "scheme:opaque" forms

  // Parses an absolute or relative URL reference (Go's url.Parse).
  static Result<URL> Parse(std::string_view s);

  // The standard form of the URL (Go's URL.String()).
  std::string String() const;
  // Host without port and without IPv6 brackets.
  std::string Hostname() const;
  // Port text, or empty.
  std::string Port() const;
  // The escaped path (raw_path when valid, else the escaping of `path`).
  std::string EscapedPath() const;
  // The escaped fragment (raw_fragment when valid, else the escaping of `fragment`).
  std::string EscapedFragment() const;
  // String() with the password replaced by "xxxxx" (Go's Redacted; error texts use CleanURLOnHost).
  std::string Redacted() const;
  // Path and query as sent in a request line ("/" when empty).
  std::string RequestURI() const;
  Values Query() const;  // malformed parts are dropped
  bool IsAbs() const { return !scheme.empty(); }
  // Resolves a reference against this URL (RFC 3986).
  URL ResolveReference(const URL& ref) const;
};

// ---- Hiding credentials in URLs ----
//
// One rule for every URL that is shown or stored: the HTTP journal, error
// texts, response headers that name URLs.

// The marker that replaces a hidden value.
inline constexpr std::string_view kHidden = "<skryto>";

// True when a name looks like it holds a credential: it contains token,
// secret, password, passwd, authorization, api_key, apikey or signature,
// ignoring case.
bool SensitiveName(std::string_view name);

// True for a query key whose value is hidden: a sensitive name, or "k",
// "key" or "sig" (ignoring case).
bool SecretQueryKey(std::string_view key);

// `u` without the user information and with the values of secret query keys
// replaced by the marker (the query re-encoded with its keys sorted). The
// path is kept. A relative reference is cleaned the same way.
std::string CleanURLOnHost(const URL& u);

// `u` as recorded by the journal. `trusted` is the lower-cased host (with
// port) of the active server: on that host CleanURLOnHost; on any other host,
// or with no trusted host, only "scheme://host/<skryto>".
std::string CleanURL(const URL& u, std::string_view trusted);

// CleanURL of a text; a text that does not parse as a URL with a host is
// returned unchanged.
std::string CleanURLString(std::string_view s, std::string_view trusted);

// Escaping of one path segment ("a b/c" -> "a%20b%2Fc").
std::string PathEscape(std::string_view segment);
// Query escaping (space as "+").
std::string QueryEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

}  // namespace kms::net
