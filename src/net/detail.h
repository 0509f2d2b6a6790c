// Helpers shared by the files of package net; not part of its contract.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kms::net::detail {

// The standard reason phrase of a status code ("Not Found"), or "" when unknown.
std::string_view StatusText(int code);

// Go's url.Error form: `Get "http://host/x": <cause>`, with the method
// written as "Get"/"Put"/... and the URL cleaned by CleanURLOnHost (no user
// information, secret query values hidden). The cause stays reachable
// through Is/As.
Error URLError(std::string_view method, std::string_view url, const Error& cause);

// The length of "scheme:" at the start of s as URL parsing finds it, or 0
// when s has no scheme.
size_t SchemePrefixLength(std::string_view s);

// The text of a URL that did not parse, as its parse error quotes it: user
// information and the values of secret query keys hidden.
std::string CleanUnparsedURL(std::string_view s);

}  // namespace kms::net::detail
