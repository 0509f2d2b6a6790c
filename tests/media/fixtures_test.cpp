// Metadata read from clips made by ffmpeg and photos tagged by exiftool.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media/meta.h"

namespace kms::media {
namespace {

namespace fs = std::filesystem;

// Asks the shell itself: "command -v" exits with 0 when it can resolve the name. The name goes
// into the command unquoted, so callers pass plain words such as "ffmpeg".
bool haveTool(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Runs a shell command built from fixed arguments and paths in our own temporary folder.
void run(const std::string& cmd) {
  // The redirection silences the tool, so a failure shows just the command text from the
  // assertion.
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  // ASSERT_EQ needs a function returning void and leaves run alone, not its caller. After a failed
  // command clip and photo still return their path and the test body goes on, already marked as
  // failed.
  ASSERT_EQ(rc, 0) << cmd;
}

// Binary mode keeps every byte, so offsets found in the string are offsets in the file. A file
// that cannot be opened gives an empty string.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Owns the temporary folder for a whole suite. The static dir_ is one variable for both derived
// suites: each suite sets it and creates the folder before its first test, and removes the folder
// after its last.
class Fixtures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test programs running at the same time out of each other's folder.
    dir_ = fs::path(::testing::TempDir()) / ("media-fixtures-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  // Runs once per suite, not per test, so a file made by one test is still there for the next one
  // in the suite.
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  static std::string path(const std::string& name) { return (dir_ / name).string(); }
  static inline fs::path dir_;
};

class VideoFixtures : public Fixtures {
 protected:
  // A skip raised in SetUp keeps the test body from running, so a machine without ffmpeg reports
  // skipped tests, not failures.
  void SetUp() override {
    if (!haveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed; video fixtures cannot be made";
  }
  // A two-second test picture encoded with H.264.
  static std::string clip(const std::string& name, const std::string& extra, const char* size = "320x240",
                          const char* rate = "25") {
    std::string p = path(name);
    // The name alone decides reuse: a second call with the same name but other flags or size would
    // get the first file back. Both users of "late.mp4" therefore pass the same empty flags, and
    // either may run first.
    if (!fs::exists(p)) {
      // ffmpeg picks the container from the extension of the name. The extra text stands just
      // before the output path, so its flags apply to the output. The fixed creation_time gives
      // the tests an exact time to expect.
      run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=" + std::string(size) + ":rate=" + rate +
          " -t 2 -c:v libx264 -pix_fmt yuv420p -metadata creation_time=2024-05-01T12:00:00Z " + extra + " '" + p + "'");
    }
    return p;
  }
};

TEST_F(VideoFixtures, MovWithLocation) {
  // The signed fields are latitude, longitude and altitude, so this must come back as 50.0875,
  // 14.4213 and 235.
  auto p = clip("clip.mov", "-metadata location=+50.0875+014.4213+235.000/");
  Meta m = ReadMeta(p, "video");
  EXPECT_EQ(m.error, "");
  // The reader and the format are separate facts: one parser, "mp4", handles both containers, and
  // the format tells a MOV from an MP4.
  EXPECT_EQ(m.reader, "mp4");
  EXPECT_EQ(m.format, "mov");
  ASSERT_TRUE(m.taken_at);
  EXPECT_EQ(m.taken_at->Format(), "2024-05-01T12:00:00Z");
  EXPECT_EQ(m.duration_s, 2);
  EXPECT_EQ(m.frame_rate, 25);
  EXPECT_EQ(m.codec, "avc1");
  EXPECT_EQ(m.width, 320);
  EXPECT_EQ(m.height, 240);
  ASSERT_TRUE(m.location);
  EXPECT_EQ(m.location->lat, 50.0875);
  EXPECT_EQ(m.location->lon, 14.4213);
  EXPECT_EQ(m.location->alt_m, 235);
  // A position taken from a video container carries the source "exif" as well.
  EXPECT_EQ(m.location->source, "exif");
  // The summary spells UTC as +00:00, where Format() above writes Z.
  EXPECT_EQ(Summary(m), "2024-05-01 12:00:00 +00:00 · 320×240 · 2.0 s");
}

TEST_F(VideoFixtures, MovieBoxBeforeAndAfterMediaData) {
  struct Case {
    const char* name;
    const char* flags;
    bool moovFirst;
  } cases[] = {{"late.mp4", "", false}, {"fast.mp4", "-movflags +faststart", true}};
  for (const auto& c : cases) {
    auto p = clip(c.name, c.flags);
    std::string data = readAll(p);
    // Guards the fixture, not the reader. If ffmpeg wrote both clips in the same order, the test
    // would pass without covering the other layout. In "late.mp4" mdat comes first, so the
    // comparison is false, as the case expects.
    ASSERT_EQ(data.find("moov") < data.find("mdat"), c.moovFirst) << c.name << ": fixture has the wrong layout";
    Meta m = ReadMeta(p, "video");
    EXPECT_EQ(m.error, "") << c.name;
    EXPECT_EQ(m.format, "mp4") << c.name;
    ASSERT_TRUE(m.taken_at) << c.name;
    EXPECT_EQ(m.taken_at->Format(), "2024-05-01T12:00:00Z") << c.name;
    EXPECT_EQ(m.duration_s, 2) << c.name;
    EXPECT_EQ(m.frame_rate, 25) << c.name;
    EXPECT_EQ(m.codec, "avc1") << c.name;
    EXPECT_EQ(m.width, 320) << c.name;
    EXPECT_FALSE(m.location) << c.name;
  }
}

TEST_F(VideoFixtures, AudioFirstTrackAndNTSCRate) {
  std::string p = path("audio-first.mp4");
  // Built by hand because clip has a single input. Mapping 0:a before 1:v makes the sound the
  // first track, so a reader that took its size and codec from the first track would fail here.
  run("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:duration=2 -f lavfi -i "
      "testsrc=size=160x120:rate=30000/1001 -t 2 -map 0:a -map 1:v -c:a aac -c:v libx264 -tag:v avc1 "
      "-pix_fmt yuv420p '" +
      p + "'");
  Meta m = ReadMeta(p, "video");
  EXPECT_EQ(m.error, "");
  EXPECT_EQ(m.width, 160);
  EXPECT_EQ(m.height, 120);
  EXPECT_EQ(m.codec, "avc1");
  // 30000/1001 is 29.97002997..., which is rounded to 29.97 in the record.
  EXPECT_EQ(m.frame_rate, 29.97);
  // Needs a tolerance: 60 frames of 1001/30000 s already last 2.002 s, and AAC sound is stored in
  // whole frames too.
  EXPECT_NEAR(m.duration_s, 2, 0.05);
}

TEST_F(VideoFixtures, OtherContainers) {
  // Matroska and MPEG transport streams are walked as boxes and fail cleanly.
  for (const char* name : {"clip.mkv", "clip.ts", "clip.avi"}) {
    auto p = clip(name, "");
    Meta m = ReadMeta(p, "video");
    // The messages mean "the file has no moov header" and "damaged MP4 structure". Either will do,
    // since foreign bytes read as box lengths may end the walk in different ways.
    EXPECT_TRUE(m.error == "soubor nemá hlavičku moov" || m.error == "poškozená struktura MP4")
        << name << ": " << m.error;
    // The format stays "mp4" even though the read failed, so callers must look at error before
    // they rely on it.
    EXPECT_EQ(m.format, "mp4") << name;
    EXPECT_EQ(m.duration_s, 0) << name;
  }
}

TEST_F(VideoFixtures, TruncatedClip) {
  // This layout has moov after the media data, so the end of the file belongs to the box that the
  // reader needs.
  auto p = clip("late.mp4", "");
  std::string data = readAll(p);
  std::string cut = path("cut.mp4");
  // Dropping 100 bytes leaves moov in place but shorter than its declared size, hence "damaged
  // structure" and not "no moov". The unnamed stream closes at the end of the statement, so the
  // data is on disk before ReadMeta opens it.
  std::ofstream(cut, std::ios::binary) << data.substr(0, data.size() - 100);
  Meta m = ReadMeta(cut, "video");
  EXPECT_EQ(m.error, "poškozená struktura MP4");
  EXPECT_EQ(m.duration_s, 0);
}

class PhotoFixtures : public Fixtures {
 protected:
  void SetUp() override {
    if (!haveTool("ffmpeg") || !haveTool("exiftool"))
      GTEST_SKIP() << "ffmpeg and exiftool are needed to make the photo fixtures";
  }
  // A tiny image made by ffmpeg, then tagged by exiftool.
  static std::string photo(const std::string& name, const std::string& tags, const char* size = "64x48") {
    std::string p = path(name);
    // Unlike clip, this makes the picture anew on each call, and -y replaces an earlier one, so
    // tags never pile up from a previous use of the name.
    run("ffmpeg -nostdin -v error -y -f lavfi -i color=c=red:s=" + std::string(size) + " -frames:v 1 '" + p + "'");
    // With no tags the picture stays as ffmpeg wrote it. -overwrite_original stops exiftool from
    // leaving a backup copy beside it.
    if (!tags.empty()) run("exiftool -q -overwrite_original " + tags + " '" + p + "'");
    return p;
  }
};

// Several tags compete on purpose: the 2020 digitised time must lose to the original one, and
// OTHER must lose to the padded EXIF serial number. The "#" in -Orientation#=6 passes the raw
// number instead of a text.
const char* kFullTags =
    "-Make='NIKON CORPORATION' -Model='NIKON D850' -DateTimeOriginal='2024:05:01 14:03:22' "
    "-OffsetTimeOriginal=+02:00 -SubSecTimeOriginal=25 -DateTimeDigitized='2020:01:01 00:00:00' "
    "-ExifIFD:SerialNumber='  3001234 ' -CameraSerialNumber=OTHER -LensModel='24-70mm f/2.8' -ExposureTime=0.004 "
    "-FNumber=2.8 -ISO=400 "
    "-FocalLength=35 -Orientation#=6 -GPSLatitude=50.0875 -GPSLatitudeRef=N -GPSLongitude=14.4213 "
    "-GPSLongitudeRef=W -GPSAltitude=235 -GPSAltitudeRef=0 -GPSHPositioningError=5.25 "
    "-GPSDateStamp=2024:05:01 -GPSTimeStamp=12:03:20";

TEST_F(PhotoFixtures, JpegWithEverything) {
  Meta m = ReadMeta(photo("full.jpg", kFullTags), "photo");
  EXPECT_EQ(m.error, "");
  EXPECT_EQ(m.reader, "exiv2");
  EXPECT_EQ(m.format, "jpg");
  ASSERT_TRUE(m.taken_at);
  // The sub-second text 25 is a decimal fraction, .25 s, not 25 milliseconds.
  EXPECT_EQ(m.taken_at->Format(), "2024-05-01T14:03:22.25+02:00");
  EXPECT_EQ(m.taken_at_local, "");
  EXPECT_EQ(m.make, "Nikon");
  EXPECT_EQ(m.model, "NIKON D850");
  EXPECT_EQ(m.serial, "3001234");
  EXPECT_EQ(m.lens, "24-70mm f/2.8");
  EXPECT_EQ(m.width, 64);
  EXPECT_EQ(m.height, 48);
  EXPECT_EQ(m.orientation, 6);
  EXPECT_EQ(m.exposure_time, "1/250");
  EXPECT_EQ(m.f_number, 2.8);
  EXPECT_EQ(m.iso, 400);
  EXPECT_EQ(m.focal_length_mm, 35);
  ASSERT_TRUE(m.location);
  EXPECT_EQ(m.location->lat, 50.0875);
  // The tag holds 14.4213 and the reference W makes it negative.
  EXPECT_EQ(m.location->lon, -14.4213);
  EXPECT_EQ(m.location->alt_m, 235);
  // 5.25 is rounded to one decimal with the half going up.
  EXPECT_EQ(m.location->accuracy_m, 5.3);
  ASSERT_TRUE(m.location->taken_at);
  // The GPS clock reads 12:03:20 UTC while the capture time is 12:03:22 UTC, so a mix-up of the
  // two would show.
  EXPECT_EQ(m.location->taken_at->Format(), "2024-05-01T12:03:20Z");
  // "Nikon" is not repeated because the model already begins with it in another case, and the
  // fraction of the second is dropped.
  EXPECT_EQ(Summary(m), "NIKON D850 · 2024-05-01 14:03:22 +02:00 · 64×48");
  EXPECT_EQ(Json(m).value("f_number", 0.0), 2.8);
}

// The announcer reads up to four files at once.
TEST_F(PhotoFixtures, ParallelReads) {
  std::string p = photo("parallel.jpg", kFullTags);
  Meta want = ReadMeta(p, "photo");
  ASSERT_EQ(want.error, "");
  // Sized before the threads start, so each one writes its own element and nothing moves the
  // storage; no lock is needed.
  std::vector<Meta> got(8);
  {
    // The inner block matters: leaving it destroys the jthreads, which joins them, so every result
    // is complete before the comparison.
    std::vector<std::jthread> readers;
    // The index is captured by value; by reference, the threads would read a counter that the loop
    // is still changing.
    for (size_t i = 0; i < got.size(); ++i) readers.emplace_back([&, i] { got[i] = ReadMeta(p, "photo"); });
  }
  for (auto& m : got) {
    // The read time differs from run to run, so it is levelled before the whole records are
    // compared.
    m.read_ms = want.read_ms;
    EXPECT_EQ(m, want);
  }
}

TEST_F(PhotoFixtures, TimesAndSerialsAndPositions) {
  // The first case has a time without a zone, which goes to taken_at_local, and a 0/0 position,
  // which is dropped. The second falls back to ModifyDate, loses its position to latitude 91 and
  // takes the EXIF size 4000×3000. The third has an EXIF width without a height, so the real 64×48
  // is used.
  struct Case {
    const char* name;
    std::string tags;
    std::string taken_at, taken_at_local, serial;
    int width, height;
    bool location;
  } cases[] = {
      {"no-offset.jpg",
       "-DateTimeOriginal='2023:12:24 18:30:00' -GPSLatitude=0 -GPSLatitudeRef=N "
       "-GPSLongitude=0 -GPSLongitudeRef=E",
       "", "2023-12-24T18:30:00", "", 64, 48, false},
      {"lat91.jpg",
       "-ModifyDate='2021:06:07 08:09:10' -OffsetTime=-03:30 -GPSLatitude=91 -GPSLatitudeRef=N "
       "-GPSLongitude=14 -GPSLongitudeRef=E -ExifImageWidth=4000 -ExifImageHeight=3000",
       "2021-06-07T08:09:10-03:30", "", "", 4000, 3000, false},
      {"camera-serial.jpg",
       "-CameraSerialNumber=CAM-88 -GPSLatitude=10 -GPSLatitudeRef=S -GPSLongitude=20 "
       "-GPSLongitudeRef=E -ExifImageWidth=4000",
       "", "", "CAM-88", 64, 48, true},
  };
  for (const auto& c : cases) {
    Meta m = ReadMeta(photo(c.name, c.tags), "photo");
    EXPECT_EQ(m.error, "") << c.name;
    EXPECT_EQ(m.taken_at ? m.taken_at->Format() : "", c.taken_at) << c.name;
    EXPECT_EQ(m.taken_at_local, c.taken_at_local) << c.name;
    EXPECT_EQ(m.serial, c.serial) << c.name;
    EXPECT_EQ(m.width, c.width) << c.name;
    EXPECT_EQ(m.height, c.height) << c.name;
    EXPECT_EQ(m.location.has_value(), c.location) << c.name;
  }
}

TEST_F(PhotoFixtures, Tiff) {
  Meta m = ReadMeta(photo("shot.tiff",
                          "-Make=Canon -Model='Canon EOS R5' -DateTimeOriginal='2022:02:02 02:02:02' "
                          "-OffsetTimeOriginal=-05:00 -ExposureTime=2",
                          "40x30"),
                    "photo");
  EXPECT_EQ(m.error, "");
  EXPECT_EQ(m.format, "tiff");
  EXPECT_EQ(m.make, "Canon");
  EXPECT_EQ(m.exposure_time, "2.00");
  EXPECT_EQ(Summary(m), "Canon EOS R5 · 2022-02-02 02:02:02 -05:00 · 40×30");
}

TEST_F(PhotoFixtures, BrokenFiles) {
  std::string full = readAll(photo("src.jpg", kFullTags));
  // Cut just after the EXIF block: the reader fails, but what it decoded is kept.
  size_t exifEnd = full.find("\xFF\xFE");
  // FF FE is the JPEG comment marker; without it there would be no place to cut.
  ASSERT_NE(exifEnd, std::string::npos);
  std::string cut = path("cut.jpg");
  // The four extra bytes are the marker and its two-byte length, so the file ends where the
  // comment text should begin.
  std::ofstream(cut, std::ios::binary) << full.substr(0, exifEnd + 4);
  Meta m = ReadMeta(cut, "photo");
  EXPECT_NE(m.error, "");
  EXPECT_EQ(m.format, "jpg");
  EXPECT_EQ(m.make, "Nikon");
  EXPECT_EQ(m.exposure_time, "1/250");
  EXPECT_TRUE(m.location);

  std::string garbage = path("garbage.jpg");
  std::string noise;
  // The formula gives the same bytes in every run, and the remainder stays at 250 or below, so the
  // byte FF that starts each JPEG marker never occurs.
  for (int i = 0; i < 4096; ++i) noise.push_back(char((i * 7919 + 13) % 251));
  std::ofstream(garbage, std::ios::binary) << noise;
  m = ReadMeta(garbage, "photo");
  EXPECT_NE(m.error, "");
  EXPECT_EQ(m.reader, "exiv2");
  // Nothing was recognised, so the format is empty, although the reader and the version are still
  // filled in.
  EXPECT_EQ(m.format, "");
  EXPECT_EQ(m.version, 1);

  std::string empty = path("empty.jpg");
  // Writing an empty string still creates the file, so the read fails on its zero length and not
  // on a missing path.
  std::ofstream(empty, std::ios::binary) << "";
  m = ReadMeta(empty, "photo");
  EXPECT_NE(m.error, "");

  // A JPEG header followed by nothing useful.
  std::string header = path("header.jpg");
  std::ofstream(header, std::ios::binary) << full.substr(0, 30);
  m = ReadMeta(header, "photo");
  EXPECT_NE(m.error, "");
}

}  // namespace
}  // namespace kms::media
