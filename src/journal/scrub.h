// Scrubbing of what the journal records: credentials never reach the
// in-memory list, the page or the journal file in the clear.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "net/url.h"

namespace kms::journal {

// The marker that replaces a hidden value.
inline constexpr std::string_view kHidden = net::kHidden;
// The text shown for a body that is not valid UTF-8.
inline constexpr std::string_view kBinary = "<binární data>";

// True when a query key or JSON member name looks like it holds a
// credential (token, secret, password, passwd, authorization, api_key,
// apikey, signature; anywhere in the name, ignoring case).
inline bool sensitiveName(std::string_view name) { return net::SensitiveName(name); }

// True for a JSON member whose value is hidden: a sensitive name, or the
// name "key" (ignoring case), which carries the supplier key of an invite.
bool secretMember(std::string_view name);

// A header's values as recorded: cookies hidden, the credential of an
// authorisation hidden (its scheme word kept), other values joined by ", ".
std::string cleanHeader(std::string_view name, const std::vector<std::string>& values);
// The same, and "Location" and "Content-Location" cleaned like the request
// URL: each value is resolved against `request` and passed through cleanURL;
// a value that does not parse is hidden whole.
std::string cleanHeader(std::string_view name, const std::vector<std::string>& values, const net::URL& request,
                        std::string_view trusted);

// A URL as recorded (the shared rule of net::CleanURL). `trusted` is the
// lower-cased host (with port) of the active server. URLs on other hosts keep
// only scheme and host; on the trusted host the user information is dropped
// and sensitive query values are replaced (keys sorted).
inline std::string cleanURL(const net::URL& u, std::string_view trusted) { return net::CleanURL(u, trusted); }
// cleanURL of a text; a text that does not parse as a URL with a host is
// returned unchanged.
inline std::string cleanURLString(std::string_view s, std::string_view trusted) {
  return net::CleanURLString(s, trusted);
}

// Whether a content type is recorded as text.
bool isText(std::string_view contentType);

// A body as recorded: JSON re-indented with sensitive members hidden, other
// UTF-8 text as it is, anything else as "<binární data>".
std::string cleanBody(std::string_view data, std::string_view trusted);

// Hides secret members of a parsed JSON value and scrubs URLs in members
// whose name ends in "url".
nlohmann::json scrub(const nlohmann::json& v, std::string_view trusted);

// "TLS 1.0" … "TLS 1.3"; any other version as "TLS 0x%04x".
std::string tlsName(uint16_t version);

}  // namespace kms::journal
