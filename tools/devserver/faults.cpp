// The JSON form of faults, as POST /_faults and the command line take them.
#include <array>
#include <utility>

#include "devserver/server.h"

namespace kms::devserver {

namespace {

// Translates faults between JSON and the Fault struct, with this one table giving the kind names
// for both directions. FaultFromJSON checks types first, then the kind, then the ranges, and
// returns the first problem as text. FaultToJSON writes the same keys that the parser reads. A new
// kind needs a row here and a larger array size.
constexpr std::array<std::pair<FaultKind, const char*>, 6> kKinds{{
    {FaultKind::Status, "status"},
    {FaultKind::Delay, "delay"},
    {FaultKind::StallRequest, "stall_request"},
    {FaultKind::StallResponse, "stall_response"},
    {FaultKind::DropRequest, "drop_request"},
    {FaultKind::DropResponse, "drop_response"},
}};

}  // namespace

std::expected<Fault, std::string> FaultFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return std::unexpected("a fault is a JSON object");
  Fault f;
  // An absent key counts as success and leaves the default in place. The contains test must come
  // first, since operator[] on a const object needs an existing key.
  auto str = [&](const char* key, std::string& out) -> bool {
    if (!j.contains(key)) return true;
    if (!j[key].is_string()) return false;
    out = j[key].get<std::string>();
    return true;
  };
  // Accepts 3 but refuses 1.5, "3" and true. decltype(out) is a reference, hence the stripping
  // before get.
  auto num = [&](const char* key, auto& out) -> bool {
    if (!j.contains(key)) return true;
    if (!j[key].is_number_integer()) return false;
    out = j[key].get<std::remove_reference_t<decltype(out)>>();
    return true;
  };
  std::string kind = "status";
  int64_t duration = 0;
  if (!str("method", f.method) || !str("path", f.path_prefix) || !str("kind", kind) || !str("body", f.body) ||
      !str("content_type", f.content_type) || !num("times", f.times) || !num("status", f.status) ||
      !num("duration_ms", duration) || !num("after_bytes", f.after_bytes)) {
    return std::unexpected("a fault field has the wrong type");
  }
  bool known = false;
  for (const auto& [k, name] : kKinds) {
    if (kind == name) {
      f.kind = k;
      known = true;
    }
  }
  if (!known) return std::unexpected("unknown fault kind \"" + kind + "\"");
  // The range matters for this kind only: {"status": 600} is refused because kind defaults to
  // "status", while a delay passes with any status.
  if (f.kind == FaultKind::Status && (f.status < 100 || f.status > 599)) {
    return std::unexpected("fault status must be 100..599");
  }
  if (duration < 0 || f.after_bytes < 0) return std::unexpected("duration_ms and after_bytes must not be negative");
  f.duration = std::chrono::milliseconds(duration);
  return f;
}

nlohmann::json FaultToJSON(const Fault& f) {
  // Also the name written for a kind that has no row in the table.
  const char* kind = "status";
  for (const auto& [k, name] : kKinds) {
    if (k == f.kind) kind = name;
  }
  return {{"method", f.method},
          {"path", f.path_prefix},
          {"times", f.times},
          {"kind", kind},
          {"status", f.status},
          {"body", f.body},
          {"content_type", f.content_type},
          {"duration_ms", f.duration.count()},
          {"after_bytes", f.after_bytes}};
}

}  // namespace kms::devserver
