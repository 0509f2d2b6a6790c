// Photo and video metadata: the small record sent with an announce and kept
// in the queue item.
//
// Photos are read through libexiv2, videos of the MP4/QuickTime family by our
// own box walker (media/mp4.h). Reading never fails as a whole: whatever could
// be read is returned, and a failure is recorded in `error`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/time.h"

namespace kms::media {

// Where a photo or clip was taken.
struct Location {
  double lat = 0;                    // degrees, north positive, six decimals
  double lon = 0;                    // degrees, east positive, six decimals
  std::optional<double> alt_m;       // metres, one decimal
  std::optional<double> accuracy_m;  // horizontal error in metres, one decimal
  std::optional<Time> taken_at;      // the GPS time, UTC
  std::string source;                // always "exif"
  bool operator==(const Location&) const = default;
};

// The metadata record. JSON keys are the member names ("v" for version);
// every key except "v", "reader" and "read_ms" is left out when empty.
struct Meta {
  int version = 1;
  std::string reader;            // "mp4" for videos, "exiv2" for photos
  std::string format;            // detected container or image format, e.g. "mov", "jpg"
  std::optional<Time> taken_at;  // capture time with a known zone
  std::string taken_at_local;    // capture time without a zone: "2024-05-01T14:03:22"
  std::string make;
  std::string model;
  std::string serial;  // camera body serial number
  std::string lens;
  int width = 0;
  int height = 0;
  int orientation = 0;        // EXIF orientation code 1..8
  std::string exposure_time;  // "1/250", "2.00"
  double f_number = 0;
  int iso = 0;
  double focal_length_mm = 0;
  double duration_s = 0;
  double frame_rate = 0;
  std::string codec;  // four-character code of the video track, e.g. "avc1"
  std::optional<Location> location;
  int64_t read_ms = 0;  // time spent reading
  std::string error;    // why reading stopped, if it did
  bool operator==(const Meta&) const = default;
};

void to_json(Json& j, const Location& l);
void to_json(Json& j, const Meta& m);
// Reads a record; a member of the wrong type is an error.
Status FromJson(const Json& j, Location& out);
Status FromJson(const Json& j, Meta& out);
// For Json::get<Meta>(): throws Json::type_error where FromJson fails.
void from_json(const Json& j, Location& l);
void from_json(const Json& j, Meta& m);

// The identifier written to `reader` for photos.
inline constexpr std::string_view PhotoReader = "exiv2";

// Reads the metadata of a file of the given kind (Kind, media/formats.h):
// "video" reads it as MP4/QuickTime, anything else as a photo. Never throws.
Meta ReadMeta(const std::string& path, std::string_view kind);

// One line for the user: camera, capture time, size, duration and error,
// joined with " · "; "bez metadat" when none of them is there, and "" for an
// absent record.
std::string Summary(const Meta& m);
std::string Summary(const std::optional<Meta>& m);

// `v` rounded to `decimals` places, halves away from zero; 0 for 0, NaN and
// infinities.
double round(double v, int decimals);

// Cleans a text taken from EXIF: strips NUL bytes and spaces at the end and
// spaces at the start, and keeps at most the first 120 bytes (never cutting a
// UTF-8 sequence in two).
std::string clean(std::string_view s);

}  // namespace kms::media
