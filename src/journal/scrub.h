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
inline constexpr std::string_view kHidden = "<skryto>";
// The text shown for a body that is not valid UTF-8.
inline constexpr std::string_view kBinary = "<binární data>";

// True when a header, query key or JSON member name looks like it holds a
// credential (token, secret, password, passwd, authorization, api_key,
// apikey, signature; anywhere in the name, ignoring case).
bool sensitiveName(std::string_view name);

// A header's values as recorded: cookies hidden, the credential of an
// authorisation hidden (its scheme word kept), other values joined by ", ".
std::string cleanHeader(std::string_view name, const std::vector<std::string>& values);

// A URL as recorded. `trusted` is the lower-cased host (with port) of the
// active server. URLs on other hosts keep only scheme and host; on the
// trusted host the user information is dropped and sensitive query values
// are replaced (keys sorted).
std::string cleanURL(const net::URL& u, std::string_view trusted);
// cleanURL of a text; a text that does not parse as a URL with a host is
// returned unchanged.
std::string cleanURLString(std::string_view s, std::string_view trusted);

// Whether a content type is recorded as text.
bool isText(std::string_view contentType);

// A body as recorded: JSON re-indented with sensitive members hidden, other
// UTF-8 text as it is, anything else as "<binární data>".
std::string cleanBody(std::string_view data, std::string_view trusted);

// Hides sensitive members of a parsed JSON value and scrubs URLs in members
// whose name ends in "url".
nlohmann::json scrub(const nlohmann::json& v, std::string_view trusted);

// "TLS 1.0" … "TLS 1.3"; any other version as "TLS 0x%04x".
std::string tlsName(uint16_t version);

}  // namespace kms::journal
