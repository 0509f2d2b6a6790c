#include "journal/scrub.h"

#include <array>

#include <fmt/format.h>

#include "base/strings.h"

namespace kms::journal {

namespace {
constexpr std::array<std::string_view, 8> kSensitiveWords = {"token",         "secret",  "password", "passwd",
                                                             "authorization", "api_key", "apikey",   "signature"};
}

bool sensitiveName(std::string_view name) {
  std::string lower = ToLower(name);
  for (auto w : kSensitiveWords)
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

std::string cleanHeader(std::string_view name, const std::vector<std::string>& values) {
  std::string lower = ToLower(name);
  if (lower == "cookie" || lower == "set-cookie") return std::string(kHidden);
  if (lower == "authorization" || lower == "proxy-authorization") {
    if (!values.empty()) {
      const std::string& v = values.front();
      size_t sp = v.find(' ');
      if (sp != std::string::npos && sp > 0) return v.substr(0, sp) + " " + std::string(kHidden);
    }
    return std::string(kHidden);
  }
  return Join(values, ", ");
}

std::string cleanURL(const net::URL& u, std::string_view trusted) {
  if (trusted.empty() || !EqualFold(u.host, trusted)) return u.scheme + "://" + u.host + "/" + std::string(kHidden);
  net::URL c = u;
  c.user.clear();
  c.password.clear();
  c.has_user = false;
  c.has_password = false;
  if (!c.raw_query.empty()) {
    net::Values q = c.Query();
    for (auto& [key, vals] : q.map()) {
      if (sensitiveName(key) || EqualFold(key, "k") || EqualFold(key, "key") || EqualFold(key, "sig"))
        vals = {std::string(kHidden)};
    }
    c.raw_query = q.Encode();
  }
  return c.String();
}

std::string cleanURLString(std::string_view s, std::string_view trusted) {
  auto u = net::URL::Parse(s);
  if (!u || u->host.empty()) return std::string(s);
  return cleanURL(*u, trusted);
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
      if (sensitiveName(name)) {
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
