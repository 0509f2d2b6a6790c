// The photo side of ReadMeta, through libexiv2.
#pragma once

#include <string>

#include "media/meta.h"

namespace kms::media {

// Decodes the photo at `path` and fills `m` from its EXIF block. Every
// failure of the reader, thrown or not, ends up in m.error; the fields
// decoded before it are kept.
void readPhoto(const std::string& path, Meta& m);

// The values the photo reader takes from a decoded file, before the rules
// of the record are applied (fillExif).
struct ExifValues {
  std::string file_type;  // detected type as an extension without dot, "" when unknown
  // Capture times: original, digitised, modified; unset when absent or unreadable.
  struct Stamp {
    bool set = false;
    Time::Civil civil{};
    bool zone_known = false;
    int offset_seconds = 0;
  } original, digitized, modified;
  std::string make, maker, model;  // maker: the normalised maker name, "" when not recognised
  std::string lens, body_serial, makernote_serial;
  int exif_width = 0, exif_height = 0, image_width = 0, image_height = 0;
  int orientation = 0, iso = 0;
  double exposure_s = 0, f_number = 0, focal_length_mm = 0;
  double lat = 0, lon = 0, alt_m = 0, accuracy_m = 0;
  std::optional<Time> gps_time;
};

// Applies the record's rules to what the reader decoded.
void fillExif(Meta& m, const ExifValues& v);

// The normalised maker name for a Make tag ("NIKON CORPORATION" gives
// "Nikon"); "" when the maker is not recognised.
std::string normaliseMaker(std::string_view make);

}  // namespace kms::media
