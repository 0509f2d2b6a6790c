/*
 * Decides whether a saved hash checkpoint still matches a file, and turns checkpoints into JSON
 * and back, with the raw state bytes carried as base64 because JSON strings must be valid Unicode
 * text.
 */
#include "hashing/partial.h"

#include "base/strings.h"

namespace kms::hashing {

bool Partial::Fits(int64_t size, const Time& mod_time) const {
  return !State.empty() && Done > 0 && size >= Done && size == Size && mod_time.Equal(ModTime);
}

bool Fits(const std::optional<Partial>& p, int64_t size, const Time& mod_time) {
  return p.has_value() && p->Fits(size, mod_time);
}

Json ToJson(const Partial& p) {
  Json j = Json::object();
  j["done"] = p.Done;
  j["state"] = Base64Encode(p.State);
  j["size"] = p.Size;
  j["mod_time"] = TimeJson(p.ModTime);
  return j;
}

void to_json(Json& j, const Partial& p) { j = ToJson(p); }

Result<Partial> PartialFromJson(const Json& j) {
  if (!j.is_object()) return Fail(Error("uložený stav hashe není objekt JSON"));
  Partial p;
  TRY(GetInt(j, "done", p.Done));
  std::string state;
  TRY(GetString(j, "state", state));
  // Only the base64 is checked here; the length and magic of the state are tested by
  // Sha256::UnmarshalState when a hash resumes.
  auto raw = Base64Decode(state);
  if (!raw) return Fail(Error("uložený stav hashe není platné base64"));
  p.State = std::move(*raw);
  TRY(GetInt(j, "size", p.Size));
  TRY(GetTime(j, "mod_time", p.ModTime));
  return p;
}

}  // namespace kms::hashing
