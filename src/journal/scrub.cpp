/*
 * Turns headers, bodies and TLS versions into the form the journal records, with credentials
 * replaced by kHidden. Headers are judged by name; a body that parses as a JSON object or array is
 * walked by scrub, and another is kept as text or replaced by kBinary. The trusted host is passed
 * down through the calls because the URL cleaning depends on it, and the functions keep no state
 * of their own.
 */
#include "journal/scrub.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace kms::journal {

bool secretMember(std::string_view name) { return sensitiveName(name) || EqualFold(name, "key"); }

std::string cleanHeader(std::string_view name, const std::vector<std::string>& values) {
  std::string lower = ToLower(name);
  if (lower == "cookie" || lower == "set-cookie") return std::string(kHidden);
  if (lower == "authorization" || lower == "proxy-authorization") {
    if (!values.empty()) {
      const std::string& v = values.front();
      size_t sp = v.find(' ');
      // "Bearer abc" becomes "Bearer " plus kHidden; a value with no space, or one that starts
      // with a space, has no scheme word to keep and is hidden whole.
      if (sp != std::string::npos && sp > 0) return v.substr(0, sp) + " " + std::string(kHidden);
    }
    return std::string(kHidden);
  }
  return Join(values, ", ");
}

std::string cleanHeader(std::string_view name, const std::vector<std::string>& values, const net::URL& request,
                        std::string_view trusted) {
  if (!EqualFold(name, "location") && !EqualFold(name, "content-location")) return cleanHeader(name, values);
  // A redirect to signed storage carries its signature in the URL.
  std::vector<std::string> cleaned;
  cleaned.reserve(values.size());
  for (const auto& v : values) {
    auto ref = net::URL::Parse(v);
    // A relative value such as "/a?token=x" has no host of its own, so it is resolved first to let
    // cleanURL compare its host with the trusted one.
    cleaned.push_back(ref ? cleanURL(request.ResolveReference(*ref), trusted) : std::string(kHidden));
  }
  return Join(cleaned, ", ");
}

bool isText(std::string_view contentType) {
  std::string ct = ToLower(contentType);
  if (ct.empty()) return false;
  return ct.starts_with("text/") || Contains(ct, "json") || Contains(ct, "xml") ||
         Contains(ct, "x-www-form-urlencoded");
}

nlohmann::json scrub(const nlohmann::json& v, std::string_view trusted) {
  if (v.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& name = it.key();
      // Tested before the URL rule and before recursing, so an object or array under a secret name
      // is replaced whole.
      if (secretMember(name)) {
        out[name] = std::string(kHidden);
      } else if (ToLower(name).ends_with("url")) {
        if (it->is_string())
          out[name] = cleanURLString(it->get_ref<const std::string&>(), trusted);
        else
          out[name] = *it;
      } else {
        out[name] = scrub(*it, trusted);
      }
    }
    return out;
  }
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& el : v) out.push_back(scrub(el, trusted));
    return out;
  }
  return v;
}

std::string cleanBody(std::string_view data, std::string_view trusted) {
  if (data.empty()) return "";
  std::string_view t = TrimSpace(data);
  // Only objects and arrays are re-indented; a bare number or quoted string that is valid JSON
  // stays as it came.
  if (!t.empty() && (t.front() == '{' || t.front() == '[')) {
    nlohmann::json parsed = nlohmann::json::parse(t, nullptr, false);
    if (!parsed.is_discarded()) {
      try {
        return scrub(parsed, trusted).dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
      } catch (const nlohmann::json::exception&) {
        // falls through to the text form
      }
    }
  }
  if (ValidUTF8(data)) return std::string(data);
  return std::string(kBinary);
}

std::string tlsName(uint16_t version) {
  switch (version) {
    case 0x0301:
      return "TLS 1.0";
    case 0x0302:
      return "TLS 1.1";
    case 0x0303:
      return "TLS 1.2";
    case 0x0304:
      return "TLS 1.3";
  }
  return fmt::format("TLS 0x{:04x}", version);
}

}  // namespace kms::journal
