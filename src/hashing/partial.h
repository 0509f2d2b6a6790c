// Partial: the saved state of an unfinished file hash, kept in a queue item
// (as "hash_part") so that a later run can continue where the last one stopped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace kms::hashing {

struct Partial {
  int64_t Done = 0;   // bytes from the start of the file that State covers
  std::string State;  // the 108-byte serialised SHA-256 state after Done bytes
  int64_t Size = 0;   // the file's size when the state was taken
  Time ModTime;       // the file's modification time when the state was taken

  // Whether the checkpoint may be resumed for a file of this size and
  // modification time: a state is present, Done > 0, size >= Done, and size
  // and time (the same instant) are those recorded.
  bool Fits(int64_t size, const Time& mod_time) const;

  bool operator==(const Partial&) const = default;
};

// As Partial::Fits; a missing checkpoint never fits.
bool Fits(const std::optional<Partial>& p, int64_t size, const Time& mod_time);

// JSON form: {"done", "state" (standard base64 with padding), "size", "mod_time"}.
Json ToJson(const Partial& p);
// Reads the JSON form; a wrong type, bad base64 or a bad time is an error.
Result<Partial> PartialFromJson(const Json& j);

// nlohmann hook, so that `Json j = partial;` works in records that embed it.
// (Reading goes through PartialFromJson, which reports errors as values.)
void to_json(Json& j, const Partial& p);

}  // namespace kms::hashing
