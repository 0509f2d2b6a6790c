/*
 * Checks the MP4 metadata reader at each of its levels, on input that is mostly built in memory.
 * Whole files go through readMP4, which finds the moov box and reports through a Meta; bare moov
 * contents go straight to fillMoov; boxes, child and parseISO6709 are called on their own. The
 * last tests write files to a temporary directory and go through ReadMeta, which adds the opening
 * and reading of the file. Most tests are tables of named cases, each with a fresh Meta, so that
 * nothing carries over from one case to the next.
 */
#include "media/mp4.h"

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "mp4_builder.h"
#include "support/testing.h"

namespace kms::media {
namespace {

using namespace kms::media::testing;

// The Unix time plus the 2082844800 seconds between 1904 and 1970. The sum, 3797409600, still fits
// in 32 bits, so a version 0 header can hold it.
constexpr uint64_t kMac2024 = 1714564800ull + 2082844800ull;  // 2024-05-01T12:00:00Z since 1904

// Runs the whole-file path. Success and failure are both read from the Meta, so good and bad files
// can share one helper.
Meta walk(const std::string& file) {
  auto bytes = Bytes(file);
  MemReaderAt r(bytes);
  Meta m;
  readMP4(r, m);
  return m;
}

// Adds the moov header that readMP4 searches for. fillMoov takes the contents without it.
std::string movie(std::string_view inner) { return Box("moov", inner); }

// Three outcomes are told apart. A search that runs out of file, also because a box other than
// moov claims to reach past the end, finds no moov. A size below the header's own length, or a
// moov that is cut off, is a broken structure. A moov body over 64 MiB is refused by its declared
// size, so the file need not hold that much data: 2^40 less the 16 header bytes gives the
// 1099511627760 in the message. The wrapping size is 2^64 - 9; added to position 20 in 64 bits it
// would land on 11, back inside the file.
TEST(FindMoov, Failures) {
  std::string mdat = Box("mdat", "xxxxxxxx");
  struct Case {
    const char* name;
    std::string file;
    std::string error;
    // Follows the brand in the ftyp box, "mov" for "qt  " and otherwise "mp4", and is expected
    // even when the search fails.
    std::string format;
  } cases[] = {
      {"empty file", "", "soubor nemá hlavičku moov", "mp4"},
      {"short header", "\0\0\0", "soubor nemá hlavičku moov", "mp4"},
      {"no moov", Ftyp("isom") + mdat, "soubor nemá hlavičku moov", "mp4"},
      {"qt brand without moov", Ftyp("qt  ") + mdat, "soubor nemá hlavičku moov", "mov"},
      {"box to the end that is not moov", Ftyp("isom") + U32(0) + "mdat" + "data", "soubor nemá hlavičku moov", "mp4"},
      {"box smaller than header", Ftyp("isom") + U32(4) + "free", "poškozená struktura MP4", "mp4"},
      {"64-bit size smaller than header", Ftyp("isom") + Box64("free", "", 12), "poškozená struktura MP4", "mp4"},
      {"64-bit size cut off", Ftyp("isom") + U32(1) + "mdat" + "\0\0", "soubor nemá hlavičku moov", "mp4"},
      {"64-bit size past the end", Ftyp("isom") + Box64("mdat", "abc", 1ull << 40), "soubor nemá hlavičku moov", "mp4"},
      {"64-bit size wrapping around", Ftyp("isom") + Box64("mdat", "abc", ~0ull - 8), "soubor nemá hlavičku moov",
       "mp4"},
      {"moov over 64 MiB", Ftyp("isom") + U32(8 + (64u << 20) + 1) + "moov", "hlavička moov má 67108865 B", "mp4"},
      {"64-bit moov over 64 MiB", Ftyp("isom") + Box64("moov", "", 1ull << 40), "hlavička moov má 1099511627760 B",
       "mp4"},
      {"moov body cut off", Ftyp("isom") + U32(1000) + "moov" + "short", "poškozená struktura MP4", "mp4"},
      {"moov smaller than header", Ftyp("isom") + U32(5) + "moov", "poškozená struktura MP4", "mp4"},
      {"matroska", "\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\xf7\x81\x01\x42\xf2\x81\x04", "soubor nemá hlavičku moov",
       "mp4"},
      {"mpeg-ts", std::string("\x47\x40\x00\x10", 4) + std::string(184, '\xff'), "soubor nemá hlavičku moov", "mp4"},
  };
  // Matroska and MPEG-TS data also end as "no moov": their first four bytes, 0x1A45DFA3 and
  // 0x47400010, read as a box size far past the end of the file.
  for (const auto& c : cases) {
    Meta m = walk(c.file);
    EXPECT_EQ(m.error, c.error) << c.name;
    EXPECT_EQ(m.format, c.format) << c.name;
    // The reader is named on failure too, so the record shows which one gave the error.
    EXPECT_EQ(m.reader, "mp4") << c.name;
    EXPECT_EQ(m.duration_s, 0) << c.name;
  }
}

// The search must step over boxes of either size form and accept a moov with a 32-bit size, a
// 64-bit size or size 0, which means that it runs to the end of the file.
TEST(FindMoov, FindsMovieBoxWhereverItIs) {
  // 12345 units at 1000 per second give the 12.345 s expected in each case.
  std::string moov = movie(Mvhd(0, kMac2024, 1000, 12345));
  struct Case {
    const char* name;
    std::string file;
    const char* format;
  } cases[] = {
      {"faststart", Ftyp("isom") + moov + Box("mdat", "data"), "mp4"},
      {"after media data", Ftyp("mp42") + Box("mdat", std::string(5000, 'x')) + moov, "mp4"},
      {"after 64-bit media data", Ftyp("isom") + Box64("mdat", "xyz") + moov, "mp4"},
      {"quicktime", Ftyp("qt  ") + Box("wide", "") + Box("mdat", "d") + moov, "mov"},
      {"no file type box", Box("free", "") + moov, "mp4"},
      {"moov to the end of the file", Ftyp("qt  ") + U32(0) + "moov" + Mvhd(0, kMac2024, 1000, 12345), "mov"},
      {"64-bit moov", Ftyp("isom") + Box64("moov", Mvhd(0, kMac2024, 1000, 12345)), "mp4"},
  };
  for (const auto& c : cases) {
    Meta m = walk(c.file);
    EXPECT_EQ(m.error, "") << c.name;
    EXPECT_EQ(m.format, c.format) << c.name;
    EXPECT_EQ(m.duration_s, 12.345) << c.name;
    // An ASSERT, because the next line dereferences the optional. A failure here also skips the
    // remaining cases.
    ASSERT_TRUE(m.taken_at) << c.name;
    EXPECT_EQ(m.taken_at->Format(), "2024-05-01T12:00:00Z") << c.name;
  }
}

// The creation time is dropped before 1990 and past the year 9999; 2082844800 + 631152000 is the
// first second of 1990 and is kept, one second less is not. A duration with all bits set means
// unknown and gives 0, and so does 0xFFFFFFFF in a version 1 header. Time scale 0 gives 0 instead
// of a division, and 10 / 3 is rounded to three decimals. The short body has 19 bytes, one less
// than version 0 needs to reach the end of its duration, so neither field is filled.
TEST(FillMoov, MovieHeader) {
  struct Case {
    const char* name;
    // A complete mvhd box, which serves as the whole moov body.
    std::string mvhd;
    const char* taken;  // "" for none
    double duration;
  } cases[] = {
      {"version 0", Mvhd(0, kMac2024, 600, 6000), "2024-05-01T12:00:00Z", 10},
      {"version 1", Mvhd(1, kMac2024 + 1, 90000, 900000ull * 100), "2024-05-01T12:00:01Z", 1000},
      {"creation 0", Mvhd(0, 0, 1000, 1500), "", 1.5},
      {"creation before 1990", Mvhd(0, 2082844800ull + 631152000ull - 1, 1000, 1500), "", 1.5},
      {"creation in 1990", Mvhd(0, 2082844800ull + 631152000ull, 1000, 1500), "1990-01-01T00:00:00Z", 1.5},
      {"creation past year 9999", Mvhd(1, ~0ull, 1000, 1500), "", 1.5},
      {"unknown duration 32-bit", Mvhd(0, kMac2024, 1000, 0xFFFFFFFF), "2024-05-01T12:00:00Z", 0},
      {"unknown duration 64-bit", Mvhd(1, kMac2024, 1000, ~0ull), "2024-05-01T12:00:00Z", 0},
      {"unknown duration 32-bit in version 1", Mvhd(1, kMac2024, 1000, 0xFFFFFFFF), "2024-05-01T12:00:00Z", 0},
      {"time scale 0", Mvhd(0, kMac2024, 0, 1500), "2024-05-01T12:00:00Z", 0},
      {"duration rounded", Mvhd(0, kMac2024, 3, 10), "2024-05-01T12:00:00Z", 3.333},
      {"body too short", Box("mvhd", std::string(1, '\0') + Zeros(3) + U32(uint32_t(kMac2024)) + Zeros(11)), "", 0},
      // A version 1 header too short for its 64-bit fields is read as version 0.
      {"short version 1",
       Box("mvhd",
           std::string(1, '\1') + Zeros(3) + U32(uint32_t(kMac2024)) + U32(0) + U32(1000) + U32(2000) + Zeros(4)),
       "2024-05-01T12:00:00Z", 2},
  };
  for (const auto& c : cases) {
    Meta m;
    fillMoov(m, Bytes(c.mvhd));
    EXPECT_EQ(m.taken_at ? m.taken_at->Format() : "", c.taken) << c.name;
    EXPECT_EQ(m.duration_s, c.duration) << c.name;
  }
}

// Size, codec and frame rate come from the first track whose handler is "vide", wherever it stands
// among the tracks. Without one they keep their empty values.
TEST(FillMoov, VideoTrack) {
  // Has samples and timing of its own, so a reader that ignored the handler would report a codec
  // and a rate for it.
  Track audio{.handler = "soun", .codec = "mp4a", .scale = 48000, .duration = 480000, .stts = {{470, 1024}}};
  // 250 samples in 10000 / 1000 = 10 s make 25 frames per second.
  Track video{.width = 1920, .height = 1080, .codec = "hvc1", .scale = 1000, .duration = 10000, .stts = {{250, 40}}};
  // 29999 + 1 samples in 30030000 / 30000 = 1001 s make 29.97003, which is rounded to 29.97. The
  // codec is left at the default "avc1".
  Track ntsc{.tkhd_version = 1,
             .width = 3840,
             .height = 2160,
             .mdhd_version = 1,
             .scale = 30000,
             .duration = 30030000,
             .stts = {{29999, 1001}, {1, 1001}}};
  // Differs from `video` in size, codec and rate (99 samples in one second), so it would show if a
  // later track overwrote the first.
  Track other{.width = 640, .height = 480, .codec = "mp4v", .scale = 25, .duration = 25, .stts = {{99, 1}}};
  struct Case {
    const char* name;
    std::string moov;
    int width, height;
    const char* codec;
    double fps;
  } cases[] = {
      {"video only", Trak(video), 1920, 1080, "hvc1", 25},
      {"audio first", Trak(audio) + Trak(video), 1920, 1080, "hvc1", 25},
      {"first video track wins", Trak(video) + Trak(other), 1920, 1080, "hvc1", 25},
      {"version 1 headers, 29.97", Trak(ntsc), 3840, 2160, "avc1", 29.97},
      {"audio only", Trak(audio), 0, 0, "", 0},
      {"no tracks", Mvhd(0, 0, 1, 1), 0, 0, "", 0},
  };
  for (const auto& c : cases) {
    Meta m;
    fillMoov(m, Bytes(c.moov));
    EXPECT_EQ(m.width, c.width) << c.name;
    EXPECT_EQ(m.height, c.height) << c.name;
    EXPECT_EQ(m.codec, c.codec) << c.name;
    EXPECT_EQ(m.frame_rate, c.fps) << c.name;
  }
}

// The rate is the sum of the sample counts divided by the mdhd duration in seconds, and 0 when
// either part is missing. The deltas play no part: in the last case they add up to only 60 units,
// yet 60 samples over 2000 / 1000 = 2 s give 30.
TEST(FillMoov, FrameRateNeedsMediaTiming) {
  struct Case {
    const char* name;
    Track t;
    double fps;
  } cases[] = {
      {"zero time scale", {.scale = 0, .duration = 1000, .stts = {{25, 1}}}, 0},
      {"zero duration", {.scale = 1000, .duration = 0, .stts = {{25, 1}}}, 0},
      {"no samples", {.scale = 1000, .duration = 1000, .stts = {}}, 0},
      {"several entries", {.scale = 1000, .duration = 2000, .stts = {{10, 1}, {20, 1}, {30, 1}}}, 30},
  };
  for (const auto& c : cases) {
    Meta m;
    fillMoov(m, Bytes(Trak(c.t)));
    EXPECT_EQ(m.frame_rate, c.fps) << c.name;
  }
  // An entry count larger than the table stops at the last whole entry.
  std::string stts = Box("stts", Zeros(4) + U32(1000) + U32(50) + U32(1) + U32(70) + U32(1) + U32(7));
  // The table claims 1000 entries but holds two whole ones and four bytes of a third. 50 + 70
  // samples over 20 / 10 = 2 s make 60. The track has no tkhd and no stsd, so the rate must not
  // depend on them.
  std::string trak = Box("trak", Box("mdia", Mdhd(0, 10, 20) + Hdlr("vide") + Box("minf", Box("stbl", stts))));
  Meta m;
  fillMoov(m, Bytes(trak));
  EXPECT_EQ(m.frame_rate, 60);
}

// A version 1 header that is too short must not be read with the version 0 layout.
TEST(FillMoov, TrackHeaderSizes) {
  // Version 1 needs 96 bytes for its size fields; 84 is enough only for version 0.
  std::string v1short = Box("tkhd", std::string(1, '\1') + Zeros(79) + U32(1920u << 16) + U32(1080u << 16));
  // The tkhd body is 88 bytes, between the two limits. Read at the version 0 offsets 76 and 80,
  // the height would come out as 1920 instead of 0.
  std::string trak = Box("trak", v1short + Box("mdia", Hdlr("vide")));
  Meta m;
  fillMoov(m, Bytes(trak));
  EXPECT_EQ(m.width, 0);
  EXPECT_EQ(m.height, 0);
}

// The position is taken from the ©xyz box inside udta, also when other boxes come before it. A
// text without a closing delimiter gives no location at all.
TEST(FillMoov, Location) {
  struct Case {
    const char* name;
    // A complete udta box, or empty to leave it out. The type ©day is written as two literals
    // because d and a are hex digits and would be read as part of the \xA9 escape.
    std::string udta;
    bool has;
    double lat, lon;
    std::optional<double> alt;
  } cases[] = {
      {"with altitude", Box("udta", Xyz("+50.0875+014.4213+235.000/")), true, 50.0875, 14.4213, 235},
      {"without altitude", Box("udta", Xyz("-33.8688+151.2093/")), true, -33.8688, 151.2093, std::nullopt},
      {"after other user data",
       Box("udta", Box("\xA9"
                       "day",
                       "2024") +
                       Xyz("+10.5-020.25/")),
       true, 10.5, -20.25, std::nullopt},
      {"no slash", Box("udta", Xyz("+50.0875+014.4213")), false, 0, 0, std::nullopt},
      {"body too short", Box("udta", Box("\xA9xyz", "\0\1\0")), false, 0, 0, std::nullopt},
      {"no udta", "", false, 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    Meta m;
    // The udta box stands beside mvhd, as a direct child of moov.
    fillMoov(m, Bytes(Mvhd(0, 0, 1, 1) + c.udta));
    ASSERT_EQ(m.location.has_value(), c.has) << c.name;
    // Cases without a location end here, because the checks below dereference it.
    if (!c.has) continue;
    EXPECT_EQ(m.location->lat, c.lat) << c.name;
    EXPECT_EQ(m.location->lon, c.lon) << c.name;
    EXPECT_EQ(m.location->alt_m, c.alt) << c.name;
    // Positions from a video carry the same source name, "exif".
    EXPECT_EQ(m.location->source, "exif") << c.name;
    EXPECT_FALSE(m.location->accuracy_m) << c.name;
  }
}

// A number counts only when a sign, a slash or a zero byte follows it, so an unfinished longitude
// rejects the text, while an unfinished or malformed altitude is just left out. Latitude and
// longitude are rounded to six decimals and altitude to one: 12.1234567 becomes 12.123457 and
// -12.34 becomes -12.3. The limits 90 and 180 themselves are allowed, and exactly 0, 0 is refused
// although 0, 1 is not. Text before the first sign is skipped, but a slash there ends the parse,
// and letters straight after the longitude reject it.
TEST(ParseISO6709, Texts) {
  struct Case {
    // A std::string, so that one case can carry a zero byte in the middle by giving its length,
    // 22.
    std::string text;
    bool ok;
    double lat = 0, lon = 0;
    std::optional<double> alt = std::nullopt;
  } cases[] = {
      {"+50.0875+014.4213+235.000/", true, 50.0875, 14.4213, 235},
      {"+50.0875+014.4213/", true, 50.0875, 14.4213},
      {"+50.0875+014.4213", false},
      {"+50.0875+014.4213+235.000", true, 50.0875, 14.4213},  // the altitude has no delimiter after it
      {std::string("+50.0875+014.4213\0junk", 22), true, 50.0875, 14.4213},
      {"+48.8577+002.295-012.34/", true, 48.8577, 2.295, -12.3},
      {"+12.1234567-001.0000004/", true, 12.123457, -1.0},
      {"-90+180/", true, -90, 180},
      {"+90.0001+010/", false},
      {"+10-180.5/", false},
      {"+00.0000+000.0000/", false},
      {"+0+1/", true, 0, 1},
      {"+abc+014/", false},
      {"+1.2.3+014/", false},
      {"+nan+014/", false},
      {"+inf+014/", false},
      {"+10+20+abc/", true, 10, 20},
      {"+10+20+inf/", true, 10, 20},
      {"+50/", false},
      {"/+50+14/", false},
      {"", false},
      {"xyz+10+20/", true, 10, 20},
      {"+40.20361-075.00417CRSWGS_84/", false},
  };
  for (const auto& c : cases) {
    auto loc = parseISO6709(c.text);
    // Stops at the first wrong verdict, since the checks below need a value. The text itself names
    // the case.
    ASSERT_EQ(loc.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(loc->lat, c.lat) << c.text;
    EXPECT_EQ(loc->lon, c.lon) << c.text;
    EXPECT_EQ(loc->alt_m, c.alt) << c.text;
    EXPECT_EQ(loc->source, "exif") << c.text;
  }
}

// Splitting stops without an error at the first header that cannot be right and returns the boxes
// before it. It does not search for a later valid box: after a size of 7 the intact "bbbb" is not
// reported. A box of size 0 swallows what follows, so "cccc" becomes part of the body of "rest".
TEST(Boxes, Splitting) {
  struct Case {
    const char* name;
    std::string data;
    std::vector<std::string> types;
  } cases[] = {
      {"two boxes", Box("aaaa", "1") + Box("bbbb", "22"), {"aaaa", "bbbb"}},
      {"size 0 takes the rest", Box("aaaa", "") + U32(0) + "rest" + Box("cccc", ""), {"aaaa", "rest"}},
      {"64-bit size", Box64("big1", "abc") + Box("next", ""), {"big1", "next"}},
      {"64-bit header cut off", Box("aaaa", "") + U32(1) + "big1" + "\0\0\0", {"aaaa"}},
      {"too large stops", Box("aaaa", "") + U32(100) + "bbbb" + Box("cccc", ""), {"aaaa"}},
      {"smaller than header stops", U32(7) + "aaaa" + Box("bbbb", ""), {}},
      {"trailing bytes ignored", Box("aaaa", "x") + "1234567", {"aaaa"}},
  };
  for (const auto& c : cases) {
    // Held in a variable because the bodies of the boxes point into these bytes.
    auto bytes = Bytes(c.data);
    std::vector<std::string> got;
    for (const auto& b : boxes(bytes)) got.push_back(b.typ);
    EXPECT_EQ(got, c.types) << c.name;
  }
  auto nested = Bytes(Box("outr", Box("innr", "abc")));
  // child splits the body of the box with the given type, so the result holds "innr" and not
  // "outr".
  auto kids = child(nested, "outr");
  ASSERT_EQ(kids.size(), 1u);
  EXPECT_EQ(kids[0].typ, "innr");
  EXPECT_EQ(std::string(kids[0].body.begin(), kids[0].body.end()), "abc");
  // A type that is not there gives an empty list, the same as a box without children.
  EXPECT_TRUE(child(nested, "none").empty());
}

// googletest makes a new fixture object for each test, so the tests do not share a directory.
class ReadMetaFile : public ::testing::Test {
 protected:
  // The stream is a temporary, so the file is flushed and closed before the path is returned.
  // Binary mode keeps the bytes unchanged, and a second write to the same name replaces the file.
  std::string write(const std::string& name, const std::string& data) {
    auto p = tmp_ / name;
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  kms::testing::TempDir tmp_;
};

TEST_F(ReadMetaFile, VideoFromDisk) {
  Track video{.width = 1280, .height = 720, .codec = "avc1", .scale = 1000, .duration = 10000, .stts = {{250, 40}}};
  // The 100000 bytes of media data come first, so the reader has to step over them to reach the
  // movie box.
  std::string file = Ftyp("qt  ") + Box("mdat", std::string(100000, 'm')) +
                     movie(Mvhd(0, kMac2024, 1000, 10000) + Trak(video) + Box("udta", Xyz("+50.0875+014.4213/")));
  Meta m = ReadMeta(write("clip.mov", file), "video");
  EXPECT_EQ(m.version, 1);
  EXPECT_EQ(m.reader, "mp4");
  EXPECT_EQ(m.format, "mov");
  EXPECT_EQ(m.error, "");
  EXPECT_EQ(m.duration_s, 10);
  EXPECT_EQ(m.frame_rate, 25);
  EXPECT_EQ(m.width, 1280);
  EXPECT_EQ(m.codec, "avc1");
  ASSERT_TRUE(m.location);
  EXPECT_EQ(m.location->lat, 50.0875);
  // The elapsed time depends on the machine, so only its sign can be checked.
  EXPECT_GE(m.read_ms, 0);
}

// The same failures as in memory must come through ReadMeta as error texts. The garbage reads as a
// box of 0xABABABAB bytes, far past its 4096. Cutting at 60 leaves the 20-byte ftyp, the moov
// header and 32 bytes of its body, which makes it a broken structure rather than a missing moov.
TEST_F(ReadMetaFile, HostileVideos) {
  struct Case {
    const char* name;
    std::string data;
    const char* error;
  } cases[] = {
      {"garbage", std::string(4096, '\xAB'), "soubor nemá hlavičku moov"},
      {"truncated in a header", Ftyp("isom").substr(0, 13), "soubor nemá hlavičku moov"},
      {"truncated in the movie box", (Ftyp("isom") + movie(Mvhd(0, kMac2024, 1, 1))).substr(0, 60),
       "poškozená struktura MP4"},
      {"64-bit size past the end", Ftyp("isom") + Box64("mdat", "x", 1ull << 62), "soubor nemá hlavičku moov"},
      {"huge movie box", Ftyp("isom") + Box64("moov", "x", 5ull << 30), "hlavička moov má 5368709104 B"},
      {"smaller than header", Ftyp("isom") + U32(3) + "skip", "poškozená struktura MP4"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file.
    Meta m = ReadMeta(write("bad.mp4", c.data), "video");
    EXPECT_EQ(m.error, c.error) << c.name;
    EXPECT_EQ(m.version, 1) << c.name;
    EXPECT_EQ(m.format, "mp4") << c.name;
  }
}

// A file that cannot be opened fails before any reader is chosen, so `reader` and `format` stay
// empty for both kinds, while `version` is still set.
TEST_F(ReadMetaFile, OpenAndReadErrors) {
  auto missing = tmp_ / "missing.mp4";
  for (const char* kind : {"video", "photo"}) {
    Meta m = ReadMeta(missing, kind);
    EXPECT_EQ(m.error, "open " + missing + ": no such file or directory") << kind;
    EXPECT_EQ(m.reader, "") << kind;
    EXPECT_EQ(m.format, "") << kind;
    EXPECT_EQ(m.version, 1) << kind;
  }
  // A directory can be opened, so the failure comes from the read, and the text starts with "read"
  // instead of "open".
  Meta d = ReadMeta(tmp_.path(), "video");
  EXPECT_EQ(d.error, "read " + tmp_.path() + ": is a directory");
}

}  // namespace
}  // namespace kms::media
