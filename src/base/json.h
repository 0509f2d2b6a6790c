// JSON helpers over nlohmann::ordered_json (keys keep insertion order).
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"

namespace kms {

using Json = nlohmann::ordered_json;

// A number in its shortest form: integral values become JSON integers (5.0 is
// written 5), others stay floating (2.5).
inline Json JsonNumber(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) return Json(static_cast<int64_t>(v));
  return Json(v);
}

// "omitted when empty" setters: the key is left out for "", 0, false, null,
// an empty list/object or the zero time.
inline void PutOmit(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
inline void PutOmit(Json& j, const char* key, const char* v) {
  if (v && *v) j[key] = v;
}
inline void PutOmit(Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}
inline void PutOmit(Json& j, const char* key, int v) {
  if (v != 0) j[key] = v;
}
inline void PutOmit(Json& j, const char* key, double v) {
  if (v != 0) j[key] = JsonNumber(v);
}
inline void PutOmit(Json& j, const char* key, bool v) {
  if (v) j[key] = true;
}
inline void PutOmit(Json& j, const char* key, const Json& v) {
  if (v.is_null()) return;
  if ((v.is_array() || v.is_object()) && v.empty()) return;
  if (v.is_string() && v.get_ref<const std::string&>().empty()) return;
  if (v.is_boolean() && !v.get<bool>()) return;
  if (v.is_number() && v.get<double>() == 0) return;
  j[key] = v;
}
inline void PutOmit(Json& j, const char* key, const Time& t) {
  if (!t.IsZero()) j[key] = t.Format();
}

// A time as JSON (always present; the zero time is "0001-01-01T00:00:00Z").
inline Json TimeJson(const Time& t) { return t.Format(); }

// Reads an RFC 3339 string member into `out`; absent or null leaves the zero time.
Status GetTime(const Json& j, const char* key, Time& out);

// Typed readers that tolerate absence (leaving the default) and fail with a
// readable error on a wrong type.
Status GetString(const Json& j, const char* key, std::string& out);
Status GetInt(const Json& j, const char* key, int64_t& out);
Status GetInt(const Json& j, const char* key, int& out);
Status GetDouble(const Json& j, const char* key, double& out);
Status GetBool(const Json& j, const char* key, bool& out);

// Parses JSON text; a syntax error becomes an Error with nlohmann's explanation.
Result<Json> ParseJson(std::string_view text);

// Compact and indented (two spaces) forms; invalid UTF-8 is replaced, never thrown.
std::string DumpCompact(const Json& j);
std::string DumpIndented(const Json& j, int indent = 2);

}  // namespace kms
