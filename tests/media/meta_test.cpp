/*
 * Checks how a metadata record is built and shown, with values made in memory and no media file
 * opened. Decoded photo values go through fillExif, which chooses between competing fields, tidies
 * them and leaves out what is unusable. The resulting Meta then becomes a one-line text in
 * Summary() or goes to JSON and back. The rounding, text cleaning and maker name helpers have
 * tables of their own. Each test builds its own values, so their order does not matter.
 */
#include "media/meta.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "media/photo.h"

namespace kms::media {
namespace {

TEST(Round, Values) {
  const double inf = std::numeric_limits<double>::infinity();
  // Halves go away from zero: 2.25 gives 2.3 and -2.25 gives -2.3, where rounding to even would
  // give 2.2. NaN and the infinities become 0; JSON has no number for them.
  struct Case {
    double v;
    int d;
    double want;
  } cases[] = {
      {0, 3, 0},
      {std::nan(""), 1, 0},
      {inf, 1, 0},
      {-inf, 6, 0},
      {2.25, 1, 2.3},
      {-2.25, 1, -2.3},
      {0.5, 0, 1},
      {-0.5, 0, -1},
      {29.97002997, 3, 29.97},
      {3.3333333, 3, 3.333},
      {50.08751234, 6, 50.087512},
      {14.42135, 4, 14.4214},
      {235.04, 1, 235},
      {1e-9, 3, 0},
  };
  // Compared exactly, so the result has to be the very double that the literal stands for, not one
  // close to it.
  for (const auto& c : cases) EXPECT_EQ(round(c.v, c.d), c.want) << c.v << " " << c.d;
}

TEST(Clean, Texts) {
  std::string long130(130, 'a');
  // 119 ASCII bytes and a two-byte letter across the 120-byte limit.
  std::string split = std::string(119, 'b') + "\u010d" + "xyz";
  // Spaces go from both ends and NULs from the end, also when mixed, while a leading NUL or tab
  // stays. Trimming comes before the 120-byte limit, so three leading spaces cost no letters. In
  // split the limit falls inside a two-byte letter, and the whole letter is dropped, leaving 119
  // bytes. Texts with NULs are given a length because a plain literal would end at the first one.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  Canon  ", "Canon"},
      {std::string("NIKON\0\0\0", 8), "NIKON"},
      {std::string("SN 123 \0 \0", 10), "SN 123"},
      {std::string("\0lead", 5), std::string("\0lead", 5)},
      {"\tTab", "\tTab"},
      {long130, std::string(120, 'a')},
      {"   " + long130, std::string(120, 'a')},
      {split, std::string(119, 'b')},
      {"", ""},
      {std::string("\0\0", 2), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.want) << c.in;
}

Meta withTime(const char* rfc3339) {
  Meta m;
  // The parse result is used without a check, so the argument must be a valid RFC 3339 time.
  m.taken_at = *Time::Parse(rfc3339);
  return m;
}

TEST(Summary, Parts) {
  // Lets a table row set just the fields it needs on a fresh Meta.
  auto m = [](auto f) {
    Meta x;
    f(x);
    return x;
  };
  // Parts appear in a fixed order and empty ones leave no separator. The make is dropped when the
  // model begins with it in any case. A time with a zone beats the local text, a size needs both
  // sides, and the duration has one decimal, so 3.06 gives "3.1 s". "bez metadat" means "no
  // metadata" and "chyba čtení" means "read error".
  struct Case {
    const char* name;
    Meta meta;
    const char* want;
  } cases[] = {
      {"empty", Meta{}, "bez metadat"},
      {"model begins with make", m([](Meta& x) {
         x.make = "Canon";
         x.model = "Canon EOS R5";
       }),
       "Canon EOS R5"},
      {"model begins with make in another case", m([](Meta& x) {
         x.make = "Nikon";
         x.model = "NIKON D850";
       }),
       "NIKON D850"},
      {"model without make", m([](Meta& x) {
         x.make = "Sony";
         x.model = "ILCE-7M4";
       }),
       "Sony ILCE-7M4"},
      {"make without model", m([](Meta& x) { x.make = "Sony"; }), "Sony "},
      {"model only", m([](Meta& x) { x.model = "iPhone 15"; }), "iPhone 15"},
      {"time with offset", withTime("2024-05-01T14:03:22.5+02:00"), "2024-05-01 14:03:22 +02:00"},
      {"time in UTC", withTime("2024-05-01T12:03:22Z"), "2024-05-01 12:03:22 +00:00"},
      {"negative offset", withTime("2024-05-01T08:03:22-05:30"), "2024-05-01 08:03:22 -05:30"},
      {"local time", m([](Meta& x) { x.taken_at_local = "2024-05-01T14:03:22"; }), "2024-05-01T14:03:22"},
      {"size", m([](Meta& x) {
         x.width = 6000;
         x.height = 4000;
       }),
       "6000×4000"},
      {"size needs both", m([](Meta& x) { x.width = 6000; }), "bez metadat"},
      {"duration", m([](Meta& x) { x.duration_s = 12.345; }), "12.3 s"},
      {"error only", m([](Meta& x) { x.error = "soubor nemá hlavičku moov"; }),
       "chyba čtení: soubor nemá hlavičku moov"},
      {"all parts", m([](Meta& x) {
         x.make = "Apple";
         x.model = "iPhone 15";
         x.taken_at = *Time::Parse("2024-05-01T14:03:22+02:00");
         x.taken_at_local = "ignored";
         x.width = 1920;
         x.height = 1080;
         x.duration_s = 3.06;
         x.error = "x";
       }),
       "Apple iPhone 15 · 2024-05-01 14:03:22 +02:00 · 1920×1080 · 3.1 s · chyba čtení: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(Summary(c.meta), c.want) << c.name;
  // No record at all gives an empty text, while a record with nothing in it says so.
  EXPECT_EQ(Summary(std::optional<Meta>()), "");
  EXPECT_EQ(Summary(std::optional<Meta>(Meta{})), "bez metadat");
}

TEST(MetaJSON, OmitsEmptyKeys) {
  Meta empty;
  // The version, the reader and the read time are written even when empty; other keys appear once
  // they hold something.
  EXPECT_EQ(Json(empty).dump(), R"({"v":1,"reader":"","read_ms":0})");

  Meta m;
  m.reader = "mp4";
  m.format = "mov";
  m.taken_at = *Time::Parse("2024-05-01T12:00:00.25Z");
  m.width = 1920;
  m.height = 1080;
  m.f_number = 2.8;
  m.duration_s = 10;
  m.frame_rate = 29.97;
  m.codec = "avc1";
  m.location = Location{};
  m.location->lat = 50.0875;
  m.location->lon = 14.4213;
  // Altitude is optional, so a zero that was set is written as 0, while the unset accuracy leaves
  // no key.
  m.location->alt_m = 0.0;
  m.location->source = "exif";
  m.read_ms = 3;
  // Whole values are written without a decimal part, 10 and not 10.0, and the order of the keys is
  // part of what is checked.
  EXPECT_EQ(Json(m).dump(), R"({"v":1,"reader":"mp4","format":"mov","taken_at":"2024-05-01T12:00:00.25Z","width":1920,)"
                            R"("height":1080,"f_number":2.8,"duration_s":10,"frame_rate":29.97,"codec":"avc1",)"
                            R"("location":{"lat":50.0875,"lon":14.4213,"alt_m":0,"source":"exif"},"read_ms":3})");
}

TEST(MetaJSON, RoundTrip) {
  Meta m;
  m.reader = "exiv2";
  m.format = "jpg";
  // Nine digits after the point check that the fraction survives to the nanosecond.
  m.taken_at = *Time::Parse("2024-05-01T14:03:22.123456789+02:00");
  // Both time fields are filled here just to carry every key through the JSON.
  m.taken_at_local = "2024-05-01T14:03:22";
  m.make = "Nikon";
  m.model = "NIKON D850";
  m.serial = "3001234";
  m.lens = "24-70mm f/2.8";
  m.width = 8256;
  m.height = 5504;
  m.orientation = 6;
  m.exposure_time = "1/250";
  m.f_number = 2.8;
  m.iso = 400;
  m.focal_length_mm = 35;
  m.location = Location{.lat = -33.8688,
                        .lon = 151.2093,
                        .alt_m = 12.5,
                        .accuracy_m = 5.3,
                        .taken_at = *Time::Parse("2024-05-01T12:03:20Z"),
                        .source = "exif"};
  m.read_ms = 17;
  m.error = "chyba";
  Json j = m;
  Meta back;
  ASSERT_TRUE(FromJson(j, back));
  EXPECT_EQ(back, m);
  EXPECT_EQ(j.get<Meta>(), m);
  // The offset is checked separately, so a lost zone shows even if two times compare equal as
  // instants; 7200 s is +02:00.
  EXPECT_EQ(back.taken_at->Offset(), 7200);
}

TEST(MetaJSON, WrongTypes) {
  Meta m;
  // Each text is valid JSON, so parsing succeeds and the conversion has to refuse it. "yesterday"
  // has the right type but is not a time, and the last one is not an object.
  for (const char* text : {R"({"v":"1"})", R"({"width":"wide"})", R"({"location":{"lat":"north"}})",
                           R"({"taken_at":"yesterday"})", R"([1,2])"}) {
    auto j = ParseJson(text);
    ASSERT_TRUE(j) << text;
    // One bad input has to fail in both ways: FromJson returns false and get throws.
    EXPECT_FALSE(FromJson(*j, m)) << text;
    EXPECT_THROW(j->get<Meta>(), Json::type_error) << text;
  }
  // A null counts as a missing key, not as a wrong type.
  auto j = ParseJson(R"({"v":1,"reader":"mp4","location":null,"taken_at":null})");
  ASSERT_TRUE(j);
  ASSERT_TRUE(FromJson(*j, m));
  EXPECT_FALSE(m.location);
  EXPECT_FALSE(m.taken_at);
}

// The rules that turn what the photo reader decoded into the record.
class FillExif : public ::testing::Test {
 protected:
  static ExifValues::Stamp stamp(int y, int mo, int d, int h, int mi, int s, std::optional<int> offset,
                                 int64_t nanos = 0) {
    ExifValues::Stamp st;
    st.set = true;
    st.civil = {y, mo, d, h, mi, s, nanos};
    // An unknown zone and a zero offset both store 0 in offset_seconds; this flag alone tells them
    // apart.
    st.zone_known = offset.has_value();
    st.offset_seconds = offset.value_or(0);
    return st;
  }
  // Starts from an empty record on each call, so nothing is left from an earlier one. The
  // ExifValues in the tests are reused, and fields set earlier still count.
  Meta fill(const ExifValues& v) {
    Meta m;
    fillExif(m, v);
    return m;
  }
};

TEST_F(FillExif, CaptureTime) {
  ExifValues v;
  v.original = stamp(2024, 5, 1, 14, 3, 22, 7200, 250000000);
  // Stays set to the end of the test as the last choice, so each step also shows that an earlier
  // time beats it.
  v.modified = stamp(2024, 6, 1, 0, 0, 0, std::nullopt);
  Meta m = fill(v);
  ASSERT_TRUE(m.taken_at);
  EXPECT_EQ(m.taken_at->Format(), "2024-05-01T14:03:22.25+02:00");
  EXPECT_EQ(m.taken_at_local, "");

  // Without an offset the wall-clock text is kept, never a made-up zone.
  v.original = stamp(2024, 5, 1, 14, 3, 22, std::nullopt, 250000000);
  m = fill(v);
  EXPECT_FALSE(m.taken_at);
  // The local text drops the fraction, although 250000000 ns was given.
  EXPECT_EQ(m.taken_at_local, "2024-05-01T14:03:22");

  // An explicit +00:00 is a known zone.
  v.original = stamp(2024, 5, 1, 14, 3, 22, 0);
  m = fill(v);
  ASSERT_TRUE(m.taken_at);
  EXPECT_EQ(m.taken_at->Format(), "2024-05-01T14:03:22Z");

  // The first set time wins: digitised before modified.
  v.original = {};
  v.digitized = stamp(2023, 1, 2, 3, 4, 5, -3600);
  m = fill(v);
  ASSERT_TRUE(m.taken_at);
  EXPECT_EQ(m.taken_at->Format(), "2023-01-02T03:04:05-01:00");

  v.digitized = {};
  m = fill(v);
  EXPECT_EQ(m.taken_at_local, "2024-06-01T00:00:00");
}

TEST_F(FillExif, ExposureTime) {
  // Short exposures become 1 over the nearest whole number: 0.3 s gives 3.33, hence "1/3", and
  // 0.0666667 s gives "1/15". From one second on the value has two decimals. Zero, negative and
  // NaN give an empty text.
  struct Case {
    double s;
    const char* want;
  } cases[] = {
      {0.004, "1/250"}, {1.0 / 3, "1/3"},   {1.0 / 8000, "1/8000"}, {0.3, "1/3"},  {0.0666667, "1/15"},
      {1, "1.00"},      {2, "2.00"},        {2.5, "2.50"},          {30, "30.00"}, {0, ""},
      {-1, ""},         {std::nan(""), ""},
  };
  for (const auto& c : cases) {
    ExifValues v;
    v.exposure_s = c.s;
    EXPECT_EQ(fill(v).exposure_time, c.want) << c.s;
  }
}

TEST_F(FillExif, CameraAndSizes) {
  ExifValues v;
  v.make = "NIKON CORPORATION";
  // A recognised maker name takes precedence over the raw make text.
  v.maker = "Nikon";
  v.model = "NIKON D850\0";
  // Spaces alone count as empty, so the serial number falls back to the maker note.
  v.body_serial = "   ";
  v.makernote_serial = " 3001234 ";
  v.lens = "  AF-S 24-70mm  ";
  // One missing side rejects the whole EXIF pair. The result is 640×480, never a mix such as
  // 640×5504.
  v.exif_width = 0;
  v.exif_height = 5504;
  v.image_width = 640;
  v.image_height = 480;
  v.f_number = 2.8000001;
  v.focal_length_mm = 35.04;
  v.iso = 400;
  v.orientation = 6;
  Meta m = fill(v);
  EXPECT_EQ(m.make, "Nikon");
  EXPECT_EQ(m.model, "NIKON D850");
  EXPECT_EQ(m.serial, "3001234");
  EXPECT_EQ(m.lens, "AF-S 24-70mm");
  EXPECT_EQ(m.width, 640);
  EXPECT_EQ(m.height, 480);
  EXPECT_EQ(m.f_number, 2.8);
  EXPECT_EQ(m.focal_length_mm, 35);
  EXPECT_EQ(m.iso, 400);
  EXPECT_EQ(m.orientation, 6);

  // The reverse choices: with no recognised maker the trimmed make is kept, the body serial beats
  // the maker note serial that is still set, and a complete EXIF size beats the image size.
  v.maker = "";
  v.make = " Unknown Maker ";
  v.body_serial = "BODY1";
  v.exif_width = 8256;
  v.exif_height = 5504;
  m = fill(v);
  EXPECT_EQ(m.make, "Unknown Maker");
  EXPECT_EQ(m.serial, "BODY1");
  EXPECT_EQ(m.width, 8256);
  EXPECT_EQ(m.height, 5504);
}

TEST_F(FillExif, Location) {
  const double nan = std::nan("");
  // 0/0 stands for "no position", but a zero latitude alone is a real place on the equator. The
  // limits themselves are valid, so -90 passes while 91 and 180.5 do not, and NaN in either
  // coordinate drops the location.
  struct Case {
    const char* name;
    double lat, lon, alt, acc;
    bool has;
  } cases[] = {
      {"ordinary", 50.08751234, 14.42134567, 235.04, 5.25, true},
      {"0/0", 0, 0, 100, 3, false},
      {"latitude 0 only", 0, 14.4, 0, 0, true},
      {"latitude 91", 91, 14.4, 0, 0, false},
      {"latitude -90", -90, 14.4, 0, 0, true},
      {"longitude 180.5", 45, 180.5, 0, 0, false},
      {"NaN latitude", nan, 14.4, 0, 0, false},
      {"NaN longitude", 45, nan, 0, 0, false},
  };
  for (const auto& c : cases) {
    ExifValues v;
    v.lat = c.lat;
    v.lon = c.lon;
    v.alt_m = c.alt;
    v.accuracy_m = c.acc;
    Meta m = fill(v);
    EXPECT_EQ(m.location.has_value(), c.has) << c.name;
  }

  ExifValues v;
  v.lat = 50.08751234;
  v.lon = -14.42134567;
  v.alt_m = -12.34;
  v.accuracy_m = 5.25;
  v.gps_time = *Time::Parse("2024-05-01T12:03:20Z");
  Meta m = fill(v);
  ASSERT_TRUE(m.location);
  // Coordinates keep six decimals, while altitude and accuracy keep one, so 14.42134567 ends as
  // .421346 and 5.25 as 5.3.
  EXPECT_EQ(m.location->lat, 50.087512);
  EXPECT_EQ(m.location->lon, -14.421346);
  EXPECT_EQ(m.location->alt_m, -12.3);
  EXPECT_EQ(m.location->accuracy_m, 5.3);
  EXPECT_EQ(m.location->taken_at->Format(), "2024-05-01T12:03:20Z");
  EXPECT_EQ(m.location->source, "exif");

  // Altitude 0 and a non-positive error are absent, not zero.
  v.alt_m = 0;
  v.accuracy_m = 0;
  v.gps_time.reset();
  m = fill(v);
  ASSERT_TRUE(m.location);
  EXPECT_FALSE(m.location->alt_m);
  EXPECT_FALSE(m.location->accuracy_m);
  EXPECT_FALSE(m.location->taken_at);
}

TEST(NormaliseMaker, Names) {
  // Case is ignored but whole words must match: "CanonX" and "Sonya" give nothing. The name need
  // not come first, as Kodak shows. An empty result means an unknown maker.
  struct Case {
    const char* make;
    const char* want;
  } cases[] = {
      {"NIKON CORPORATION", "Nikon"},
      {"Canon", "Canon"},
      {"SONY", "Sony"},
      {"FUJIFILM", "Fujifilm"},
      {"OLYMPUS IMAGING CORP.", "Olympus"},
      {"Panasonic", "Panasonic"},
      {"RICOH IMAGING COMPANY, LTD.", "Ricoh"},
      {"Apple", "Apple"},
      {"DJI", "DJI"},
      {"EASTMAN KODAK COMPANY", "Kodak"},
      {"CanonX", ""},
      {"Sonya", ""},
      {"", ""},
      {"Acme Cameras", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normaliseMaker(c.make), c.want) << c.make;
}

}  // namespace
}  // namespace kms::media
