/*
 * Reads a photo's metadata through Exiv2 in two stages. readPhoto sets the library up once, opens
 * the file and lets extract copy raw values into an ExifValues; fillExif then turns those into the
 * record, choosing between alternative tags, cleaning texts and dropping implausible numbers.
 * Absent tags travel between the stages as 0 or an empty string, and a rational with a zero
 * denominator as NaN, so fillExif has to treat these as "no value". Failures are written to the
 * record's error, and fillExif runs regardless.
 */
#include "media/photo.h"

#include <cmath>
#include <exception>
#include <mutex>

#include <fmt/format.h>
#include <exiv2/exiv2.hpp>
#include <exiv2/webpimage.hpp>

#include "base/strings.h"

namespace kms::media {
namespace {

// Serialises the XMP toolkit's namespace registrations, which are not
// thread-safe on their own; up to four photos are read at once.
std::mutex xmpMutex;
// The library calls this with true to enter and false to leave its critical section. The unused
// pointer is the nullptr passed at registration in initExiv2.
void xmpLock(void*, bool lock) {
  if (lock) {
    xmpMutex.lock();
  } else {
    xmpMutex.unlock();
  }
}

// Threads that arrive during the first call wait until it has finished, so none opens an image
// with the library half set up. If the set-up throws, the flag stays unset and the next photo
// tries again.
void initExiv2() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The XMP toolkit must be set up once, before images are read from several threads.
    Exiv2::XmpParser::initialize(xmpLock, nullptr);
    // Exiv2 leaves the container behind HEIC, AVIF and CR3 unrecognised unless this is switched
    // on.
    Exiv2::enableBMFF(true);
    // The library's warnings would go to stderr; failures reach the record instead.
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
  });
}

// Linear search by key text; the first match wins. The pointer refers into `ed` and is good only
// while that stays alive and unchanged.
const Exiv2::Exifdatum* find(const Exiv2::ExifData& ed, const char* key) {
  for (const auto& d : ed)
    if (d.key() == key) return &d;
  return nullptr;
}

std::string text(const Exiv2::ExifData& ed, const char* key) {
  const auto* d = find(ed, key);
  return d ? d->toString() : std::string();
}

// A missing n-th component counts as 0, but a zero denominator gives NaN. The NaN survives the
// sums in degrees and fails the range checks in gpsTime, so one broken component discards the
// whole position or time instead of shifting it.
double ratio(const Exiv2::Exifdatum& d, long n) {
  if (d.count() <= n) return 0;
  Exiv2::Rational r = d.toRational(n);
  if (r.second == 0) return std::nan("");
  return double(r.first) / double(r.second);
}

// The first value of a tag as a number; 0 when the tag is absent or empty.
double number(const Exiv2::Exifdatum* d) {
  if (!d || d->count() == 0) return 0;
  // toFloat yields single precision; rationals go through ratio to be divided as doubles and to
  // get its NaN rule.
  if (d->typeId() == Exiv2::unsignedRational || d->typeId() == Exiv2::signedRational) return ratio(*d, 0);
  return d->toFloat(0);
}

double number(const Exiv2::ExifData& ed, const char* key) { return number(find(ed, key)); }

long integer(const Exiv2::ExifData& ed, const char* key) {
  const auto* d = find(ed, key);
  return d && d->count() > 0 ? d->toLong(0) : 0;
}

// Exiv2's lookup functions return end() for a missing value. It must not be dereferenced, so it
// becomes a null pointer, which number reads as 0.
double numberAt(Exiv2::ExifData::const_iterator it, const Exiv2::ExifData& ed) {
  return number(it == ed.end() ? nullptr : &*it);
}

// Reads exactly n digits at pos; a sign, a space or a text that ends too early fails. `out` is
// written only on success: digits("2024:05:01", 5, 2, x) sets x to 5.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// "YYYY:MM:DD HH:MM:SS" (any single separators); false for blank or zero dates.
bool parseExifTime(std::string_view s, Time::Civil& c) {
  // On failure `c` may already hold the leading fields, so the caller has to go by the result, as
  // stamp does with its `set` flag.
  if (!digits(s, 0, 4, c.year) || !digits(s, 5, 2, c.month) || !digits(s, 8, 2, c.day) || !digits(s, 11, 2, c.hour) ||
      !digits(s, 14, 2, c.minute) || !digits(s, 17, 2, c.second))
    return false;
  c.nanos = 0;
  return c.year >= 1 && c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= 31 && c.hour <= 23 && c.minute <= 59 &&
         c.second <= 60;
}

// "+02:00", "-05:30" (also without the colon).
bool parseOffset(std::string_view s, int& seconds) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  if (s.size() < 5 || (s[0] != '+' && s[0] != '-')) return false;
  int h, m;
  // The minutes start one place later when there is a colon, and the length must then match
  // exactly. "-05:30" gives -(5 * 3600 + 30 * 60) = -19800 seconds.
  size_t mpos = s[3] == ':' ? 4 : 3;
  if (!digits(s, 1, 2, h) || !digits(s, mpos, 2, m) || s.size() != mpos + 2 || h > 18 || m > 59) return false;
  seconds = (h * 3600 + m * 60) * (s[0] == '-' ? -1 : 1);
  return true;
}

// Only the date and time decide whether the stamp is set. A missing or malformed offset leaves
// zone_known false, and fillExif then writes a local time instead of guessing a zone.
ExifValues::Stamp stamp(const Exiv2::ExifData& ed, const char* timeKey, const char* offsetKey, const char* subsecKey) {
  ExifValues::Stamp st;
  if (!parseExifTime(text(ed, timeKey), st.civil)) return st;
  st.set = true;
  std::string sub = text(ed, subsecKey);
  // The digits are a decimal fraction, so the first is worth 100 ms: "25" gives 250000000 ns, not
  // 25. After nine digits the scale reaches 0 and the rest is ignored.
  int64_t nanos = 0, scale = 100000000;
  for (char ch : sub) {
    if (ch < '0' || ch > '9' || scale == 0) break;
    nanos += (ch - '0') * scale;
    scale /= 10;
  }
  st.civil.nanos = nanos;
  st.zone_known = parseOffset(text(ed, offsetKey), st.offset_seconds);
  return st;
}

double degrees(const Exiv2::ExifData& ed, const char* key, const char* refKey, char negative) {
  const auto* d = find(ed, key);
  if (!d || d->count() == 0) return 0;
  // 50, 5 and 15 give 50 + 5/60 + 15/3600 = 50.0875. The reference letter then supplies the sign,
  // since the stored components carry none.
  double v = ratio(*d, 0) + ratio(*d, 1) / 60 + ratio(*d, 2) / 3600;
  std::string ref = text(ed, refKey);
  if (!ref.empty() && (ref[0] == negative || ref[0] == negative + ('a' - 'A'))) v = -v;
  return v;
}

std::optional<Time> gpsTime(const Exiv2::ExifData& ed) {
  Time::Civil c{};
  std::string date = text(ed, "Exif.GPSInfo.GPSDateStamp");
  const auto* ts = find(ed, "Exif.GPSInfo.GPSTimeStamp");
  if (!ts || ts->count() < 3) return std::nullopt;
  if (!digits(date, 0, 4, c.year) || !digits(date, 5, 2, c.month) || !digits(date, 8, 2, c.day)) return std::nullopt;
  if (c.year < 1 || c.month < 1 || c.month > 12 || c.day < 1 || c.day > 31) return std::nullopt;
  double h = ratio(*ts, 0), m = ratio(*ts, 1), s = ratio(*ts, 2);
  // Written as a negated conjunction so that a NaN from ratio is refused too. Seconds may reach 60
  // for a leap second.
  if (!(h >= 0 && h < 24 && m >= 0 && m < 60 && s >= 0 && s < 61)) return std::nullopt;
  c.hour = int(h);
  c.minute = int(m);
  c.second = int(s);
  c.nanos = int64_t(std::llround((s - std::floor(s)) * 1e9));
  // Rounding a fraction such as 0.9999999999 yields a full 1000000000 ns, which would not be a
  // valid nanosecond part.
  if (c.nanos >= 1000000000) c.nanos = 999999999;
  // GPS date and time tags are in UTC, hence the zero offset.
  return Time::FromCivil(c, 0);
}

std::string fileType(const Exiv2::Image& img, const Exiv2::ExifData& ed) {
  std::string mime = img.mimeType();
  switch (img.imageType()) {
    case Exiv2::ImageType::jpeg:
      return "jpg";
    case Exiv2::ImageType::exv:
      return "exv";
    case Exiv2::ImageType::cr2:
      return "cr2";
    case Exiv2::ImageType::crw:
      return "crw";
    case Exiv2::ImageType::mrw:
      return "mrw";
    case Exiv2::ImageType::orf:
      return "orf";
    case Exiv2::ImageType::raf:
      return "raf";
    case Exiv2::ImageType::rw2:
      return "rw2";
    case Exiv2::ImageType::png:
      return "png";
    case Exiv2::ImageType::bmp:
      return "bmp";
    case Exiv2::ImageType::gif:
      return "gif";
    case Exiv2::ImageType::psd:
      return "psd";
    case Exiv2::ImageType::webp:
      return "webp";
    case Exiv2::ImageType::jp2:
      return "jp2";
    case Exiv2::ImageType::tga:
      return "tga";
    case Exiv2::ImageType::pgf:
      return "pgf";
    case Exiv2::ImageType::tiff:
      // Several raw formats are TIFF files inside and share this image type. The DNG tag is tested
      // first, whatever the MIME type says; anything unrecognised stays "tiff".
      if (find(ed, "Exif.Image.DNGVersion")) return "dng";
      if (mime == "image/x-nikon-nef") return "nef";
      if (mime == "image/x-samsung-srw") return "srw";
      if (mime == "image/x-pentax-pef") return "pef";
      return "tiff";
    case Exiv2::ImageType::bmff:
      if (mime == "image/avif") return "avif";
      if (mime == "image/heic") return "heic";
      if (mime == "image/heif") return "heif";
      if (mime == "image/x-canon-cr3") return "cr3";
      if (mime == "image/jxl") return "jxl";
      return "";
    default:
      return "";
  }
}

// Takes what the reader decoded; safe to call after a failed readMetadata.
void extract(const Exiv2::Image& img, ExifValues& v) {
  const Exiv2::ExifData& ed = img.exifData();
  v.file_type = fileType(img, ed);
  v.original =
      stamp(ed, "Exif.Photo.DateTimeOriginal", "Exif.Photo.OffsetTimeOriginal", "Exif.Photo.SubSecTimeOriginal");
  v.digitized =
      stamp(ed, "Exif.Photo.DateTimeDigitized", "Exif.Photo.OffsetTimeDigitized", "Exif.Photo.SubSecTimeDigitized");
  v.modified = stamp(ed, "Exif.Image.DateTime", "Exif.Photo.OffsetTime", "Exif.Photo.SubSecTime");
  v.make = text(ed, "Exif.Image.Make");
  // Cleaned first because the maker is matched from the first character, where a leading space
  // would defeat it.
  v.maker = normaliseMaker(clean(v.make));
  v.model = text(ed, "Exif.Image.Model");
  // The standard tag comes before the makers' own. Only text values count, since a numeric lens
  // code would otherwise be stored as a name, and a blank text lets the search go on to the next
  // key.
  for (const char* key : {"Exif.Photo.LensModel", "Exif.Canon.LensModel", "Exif.OlympusEq.LensModel",
                          "Exif.Panasonic.LensType", "Exif.Pentax.LensType"}) {
    const auto* d = find(ed, key);
    if (d && d->typeId() == Exiv2::asciiString && !clean(d->toString()).empty()) {
      v.lens = d->toString();
      break;
    }
  }
  v.body_serial = text(ed, "Exif.Photo.BodySerialNumber");
  if (auto it = Exiv2::serialNumber(ed); it != ed.end() && it->count() > 0) v.makernote_serial = it->toString();
  v.exif_width = int(integer(ed, "Exif.Photo.PixelXDimension"));
  v.exif_height = int(integer(ed, "Exif.Photo.PixelYDimension"));
  v.image_width = img.pixelWidth();
  v.image_height = img.pixelHeight();
  v.orientation = int(integer(ed, "Exif.Image.Orientation"));
  if (auto it = Exiv2::isoSpeed(ed); it != ed.end() && it->count() > 0) v.iso = int(it->toLong(0));
  v.exposure_s = numberAt(Exiv2::exposureTime(ed), ed);
  v.f_number = numberAt(Exiv2::fNumber(ed), ed);
  v.focal_length_mm = numberAt(Exiv2::focalLength(ed), ed);
  v.lat = degrees(ed, "Exif.GPSInfo.GPSLatitude", "Exif.GPSInfo.GPSLatitudeRef", 'S');
  v.lon = degrees(ed, "Exif.GPSInfo.GPSLongitude", "Exif.GPSInfo.GPSLongitudeRef", 'W');
  v.alt_m = number(ed, "Exif.GPSInfo.GPSAltitude");
  // A reference of 1 means below sea level: 12 m becomes -12 m.
  if (integer(ed, "Exif.GPSInfo.GPSAltitudeRef") == 1) v.alt_m = -v.alt_m;
  v.accuracy_m = number(ed, "Exif.GPSInfo.GPSHPositioningError");
  v.gps_time = gpsTime(ed);
}

// Matches a prefix regardless of case, provided no ASCII letter follows it: "NIKON CORPORATION"
// matches "NIKON", but "LEAFY" does not match "LEAF".
bool startsWithWord(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size() || !EqualFold(s.substr(0, prefix.size()), prefix)) return false;
  if (s.size() == prefix.size()) return true;
  char next = s[prefix.size()];
  return !((next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z'));
}

}  // namespace

std::string normaliseMaker(std::string_view make) {
  static const struct {
    const char* prefix;  // upper case
    const char* name;
  } makers[] = {
      {"NIKON", "Nikon"},
      {"CANON", "Canon"},
      {"SONY", "Sony"},
      {"FUJIFILM", "Fujifilm"},
      {"FUJI PHOTO FILM", "Fujifilm"},
      {"OLYMPUS", "Olympus"},
      {"OM DIGITAL SOLUTIONS", "OM Digital Solutions"},
      {"PANASONIC", "Panasonic"},
      {"LEICA", "Leica"},
      {"PENTAX", "Pentax"},
      {"RICOH", "Ricoh"},
      {"HASSELBLAD", "Hasselblad"},
      {"SAMSUNG", "Samsung"},
      {"APPLE", "Apple"},
      {"GOPRO", "GoPro"},
      {"DJI", "DJI"},
      {"SIGMA", "Sigma"},
      {"PHASE ONE", "Phase One"},
      {"EASTMAN KODAK", "Kodak"},
      {"KODAK", "Kodak"},
      {"KONICA MINOLTA", "Konica Minolta"},
      {"MINOLTA", "Minolta"},
      {"EPSON", "Epson"},
      {"LEAF", "Leaf"},
      {"GOOGLE", "Google"},
      {"XIAOMI", "Xiaomi"},
      {"HUAWEI", "Huawei"},
  };
  // The first match wins, so an entry whose prefix is also the start of a longer one would have to
  // stand after it.
  for (const auto& mk : makers)
    if (startsWithWord(make, mk.prefix)) return mk.name;
  return "";
}

// Has to cope with a default-constructed ExifValues, which is what arrives when the file could not
// be opened. It leaves the reader name and the error alone.
void fillExif(Meta& m, const ExifValues& v) {
  m.format = v.file_type;

  // The first readable stamp wins, even if a later one has a zone and this one does not. At most
  // one of taken_at and taken_at_local is filled.
  for (const auto* st : {&v.original, &v.digitized, &v.modified}) {
    if (!st->set) continue;
    const auto& c = st->civil;
    if (st->zone_known) {
      m.taken_at = Time::FromCivil(c, st->offset_seconds);
    } else {
      m.taken_at_local =
          fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute, c.second);
    }
    break;
  }

  m.make = clean(v.maker.empty() ? v.make : v.maker);
  m.model = clean(v.model);
  m.serial = clean(v.body_serial);
  // The maker note's serial is used only when the standard tag is blank after cleaning.
  if (m.serial.empty()) m.serial = clean(v.makernote_serial);
  m.lens = clean(v.lens);

  m.width = v.exif_width;
  m.height = v.exif_height;
  // Both sides are replaced together so that a size is not mixed from two sources: EXIF 4000 x 0
  // with an image of 4000 x 3000 gives 4000 x 3000.
  if (m.width == 0 || m.height == 0) {
    m.width = v.image_width;
    m.height = v.image_height;
  }
  m.orientation = v.orientation;
  m.iso = v.iso;
  if (v.exposure_s > 0 && std::isfinite(v.exposure_s)) {
    if (v.exposure_s < 1) {
      // Rounding before truncating absorbs division error, so an inverse of 249.9999999 becomes
      // 250 and not 249. An exposure of 0.004 s gives "1/250", and 0.3 s gives 3.333 and so "1/3".
      double inv = round(1 / v.exposure_s, 3);
      m.exposure_time = fmt::format("1/{}", static_cast<int64_t>(std::trunc(inv)));
    } else {
      m.exposure_time = fmt::format("{:.2f}", v.exposure_s);
    }
  }
  // round turns NaN into 0, so a broken rational ends up as an empty field here.
  m.f_number = round(v.f_number, 1);
  m.focal_length_mm = round(v.focal_length_mm, 1);

  // degrees returns 0 for an absent tag, so two zeros mean no position. A single zero is kept, as
  // on the equator.
  bool bothZero = v.lat == 0 && v.lon == 0;
  if (!bothZero && !std::isnan(v.lat) && !std::isnan(v.lon) && std::fabs(v.lat) <= 90 && std::fabs(v.lon) <= 180) {
    Location loc;
    loc.lat = round(v.lat, 6);
    loc.lon = round(v.lon, 6);
    // An altitude of exactly 0 cannot be told from a missing tag and is left out.
    if (v.alt_m != 0 && std::isfinite(v.alt_m)) loc.alt_m = round(v.alt_m, 1);
    if (v.accuracy_m > 0 && std::isfinite(v.accuracy_m)) loc.accuracy_m = round(v.accuracy_m, 1);
    loc.taken_at = v.gps_time;
    loc.source = "exif";
    m.location = loc;
  }
}

void readPhoto(const std::string& path, Meta& m) {
  m.reader = std::string(PhotoReader);
  // Declared outside the try block so that values assigned before an exception are still there for
  // fillExif.
  ExifValues v;
  try {
    initExiv2();
    // A local file only: the library would otherwise fetch addresses given as paths.
    Exiv2::BasicIo::AutoPtr io(new Exiv2::FileIo(path));
    // Ownership of `io` passes to the factory here; it must not be used afterwards.
    Exiv2::Image::AutoPtr img = Exiv2::ImageFactory::open(io);
    // Thrown so that an unrecognised file takes the same route to m.error as the library's own
    // failures.
    if (img.get() == nullptr) throw Exiv2::Error(Exiv2::kerFileContainsUnknownImageType);
    // Has its own handler so that a failure halfway through decoding does not skip extract, which
    // still collects the tags read up to then.
    try {
      img->readMetadata();
    } catch (const Exiv2::AnyError& e) {
      m.error = e.what();
    }
    extract(*img, v);
  } catch (const Exiv2::AnyError& e) {
    m.error = e.what();
  } catch (const std::exception& e) {
    m.error = fmt::format("{}: {}", PhotoReader, e.what());
  } catch (...) {
    m.error = fmt::format("{}: neznámá výjimka", PhotoReader);
  }
  // Whatever was taken before a failure still fills the record.
  fillExif(m, v);
}

}  // namespace kms::media
