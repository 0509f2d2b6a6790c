/*
 * Reads typed members from a JSON object and converts between text and JSON. The getters look the
 * key up, return OK when it is absent or null, and otherwise check the type before converting; a
 * wrong type gives a message with the quoted key. They write to out only on success, so callers
 * set the default beforehand.
 */
#include "base/json.h"

#include <cmath>

#include "base/strings.h"

namespace kms {

namespace {
Error TypeError(const char* key, const char* want) { return Errorf("pole {} musí být {}", Quote(key), want); }
}  // namespace

Status GetTime(const Json& j, const char* key, Time& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return OK();
  if (!it->is_string()) return Fail(TypeError(key, "text s časem"));
  auto t = Time::Parse(it->get_ref<const std::string&>());
  if (!t) return Fail(Errorf("pole {}: {}", Quote(key), t.error()));
  out = *t;
  return OK();
}

Status GetString(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return OK();
  if (!it->is_string()) return Fail(TypeError(key, "text"));
  out = it->get<std::string>();
  return OK();
}

Status GetInt(const Json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return OK();
  if (it->is_number_integer()) {
    out = it->get<int64_t>();
    return OK();
  }
  // Floats count as integers when nothing is lost: 5.0 gives 5, while 2.5 falls through to the
  // type error. The bound 9.2e18 lies just under the int64_t limit of about 9.22e18.
  if (it->is_number_float()) {
    double d = it->get<double>();
    // Range-check before the cast: converting an out-of-range double is undefined.
    if (std::isfinite(d) && std::fabs(d) < 9.2e18 && d == std::trunc(d)) {
      out = static_cast<int64_t>(d);
      return OK();
    }
  }
  return Fail(TypeError(key, "celé číslo"));
}

Status GetInt(const Json& j, const char* key, int& out) {
  // Starting from out lets an absent key carry the caller's default through the range check and
  // back unchanged.
  int64_t v = out;
  TRY(GetInt(j, key, v));
  if (v < INT32_MIN || v > INT32_MAX) return Fail(TypeError(key, "celé číslo v rozsahu"));
  out = static_cast<int>(v);
  return OK();
}

Status GetDouble(const Json& j, const char* key, double& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return OK();
  if (!it->is_number()) return Fail(TypeError(key, "číslo"));
  out = it->get<double>();
  return OK();
}

Status GetBool(const Json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return OK();
  if (!it->is_boolean()) return Fail(TypeError(key, "true nebo false"));
  out = it->get<bool>();
  return OK();
}

Result<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Fail(Error(e.what()));
  }
}

// An indent of -1 selects nlohmann's single-line form.
std::string DumpCompact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string DumpIndented(const Json& j, int indent) {
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace kms
