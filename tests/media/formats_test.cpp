/*
 * Pins down the list of accepted media extensions and what is derived from it. Formats() gives the
 * rows, Classify() looks up a path's kind and content type, and Patterns() offers the same
 * extensions as wildcards. The tests feed rows and patterns back into Classify(), so the three
 * cannot drift apart unnoticed; Skip() is checked on its own. They share no state and may run in
 * any order. The row count, the full table and one row index are written out, so a new extension
 * means updating several tests.
 */
#include "media/formats.h"

#include <set>

#include <gtest/gtest.h>

namespace kms::media {
namespace {

TEST(Classify, Names) {
  struct Case {
    const char* path;
    const char* kind;
    const char* ct;
  } cases[] = {
      {"IMG_0001.JPG", "photo", "image/jpeg"},
      {"img.jpeg", "photo", "image/jpeg"},
      {"PHOTO.HEIC", "photo", "image/heic"},
      {"a/b/c.HiF", "photo", "image/heif"},
      {"C:\\Fotky\\DSC0001.NEF", "photo", "image/x-nikon-nef"},
      {"shot.3FR", "photo", "image/x-hasselblad-3fr"},
      {"clip.tar.mp4", "video", "video/mp4"},
      {"clip.MOV", "video", "video/quicktime"},
      {"cam/00001.MTS", "video", "video/mp2t"},
      {"broadcast.mxf", "video", "application/mxf"},
      {"thumbs.db.jpg", "photo", "image/jpeg"},
      {".hidden.png", "photo", "image/png"},
      // Unicode upper-case letters whose lower case is ASCII.
      {"film.M\u212AV", "video", "video/x-matroska"},
      {"x.\u0130\u0130Q", "photo", "image/x-phaseone-iiq"},
      // Not accepted.
      {"archive.mp4.zip", "", ""},
      {"folder.jpg/file", "", ""},
      {"folder.jpg\\file", "", ""},
      {"name.", "", ""},
      {"jpg", "", ""},
      {"", "", ""},
      {"notes.txt", "", ""},
      {"a.jpg ", "", ""},
      {"x.\u00c9PG", "", ""},
  };
  // Case is folded beyond ASCII: U+212A, the Kelvin sign, lowers to k and makes "mkv", and U+0130
  // counts as i and makes "iiq". É stays outside ASCII and matches nothing. A trailing space
  // belongs to the extension, so "a.jpg " is refused.
  for (const auto& c : cases) {
    auto [kind, ct] = Classify(c.path);
    EXPECT_EQ(kind, c.kind) << c.path;
    EXPECT_EQ(ct, c.ct) << c.path;
  }
}

// The skipped names either start with a dot or equal thumbs.db or desktop.ini as a whole, with the
// same wide case folding as in Classify. A longer name such as "my.desktop.ini" is kept, and so is
// the empty name.
TEST(Skip, Names) {
  struct Case {
    const char* name;
    bool skip;
  } cases[] = {
      {".DS_Store", true},      {".git", true},        {".", true},
      {"Thumbs.db", true},      {"THUMBS.DB", true},   {"thumbs.db", true},
      {"DESKTOP.INI", true},    {"desktop.ini", true}, {"DES\u212ATOP.\u0130NI", true},
      {"thumbs.db.jpg", false}, {"thumbs", false},     {"my.desktop.ini", false},
      {"IMG_0001.JPG", false},  {"", false},           {"folder", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Skip(c.name), c.skip) << c.name;
}

TEST(Formats, TableOrderAndContent) {
  auto f = Formats();
  ASSERT_EQ(f.size(), 53u);
  // Collects the extensions to count distinct ones, because the order check below compares
  // neighbours and would miss one extension listed in two groups.
  std::set<std::string> exts;
  for (size_t i = 0; i < f.size(); ++i) {
    exts.insert(f[i].ext);
    // Extensions are stored without the dot; the line below adds its own.
    EXPECT_EQ(f[i].ext.find('.'), std::string::npos) << f[i].ext;
    // Every row classifies back to itself.
    auto [kind, ct] = Classify("x." + f[i].ext);
    EXPECT_EQ(kind, f[i].kind) << f[i].ext;
    EXPECT_EQ(ct, f[i].content_type) << f[i].ext;
    // The group settles the kind: the video group is video, and the others are photo.
    EXPECT_EQ(f[i].kind, f[i].group == GroupVideo ? KindVideo : KindPhoto) << f[i].ext;
    if (i > 0) {
      // Rows go by group rank first and by extension within a group. The comparison is strict, so
      // equal neighbours fail too.
      int ra = GroupRank(f[i - 1].group), rb = GroupRank(f[i].group);
      EXPECT_TRUE(ra < rb || (ra == rb && f[i - 1].ext < f[i].ext)) << f[i - 1].ext << " " << f[i].ext;
    }
  }
  EXPECT_EQ(exts.size(), 53u);
}

// The whole table as the page must see it, in order.
TEST(Formats, FullTable) {
  const char* want[] = {
      "avif photo photo image/avif",
      "bmp photo photo image/bmp",
      "gif photo photo image/gif",
      "jpeg photo photo image/jpeg",
      "jpg photo photo image/jpeg",
      "jxl photo photo image/jxl",
      "png photo photo image/png",
      "psb photo photo image/vnd.adobe.photoshop",
      "psd photo photo image/vnd.adobe.photoshop",
      "tif photo photo image/tiff",
      "tiff photo photo image/tiff",
      "webp photo photo image/webp",
      "heic photo heif image/heic",
      "heif photo heif image/heif",
      "hif photo heif image/heif",
      "3fr photo raw image/x-hasselblad-3fr",
      "arw photo raw image/x-sony-arw",
      "cr2 photo raw image/x-canon-cr2",
      "cr3 photo raw image/x-canon-cr3",
      "crw photo raw image/x-canon-crw",
      "dng photo raw image/x-adobe-dng",
      "erf photo raw image/x-epson-erf",
      "fff photo raw image/x-hasselblad-fff",
      "gpr photo raw image/x-gopro-gpr",
      "iiq photo raw image/x-phaseone-iiq",
      "kdc photo raw image/x-kodak-kdc",
      "mos photo raw image/x-leaf-mos",
      "mrw photo raw image/x-minolta-mrw",
      "nef photo raw image/x-nikon-nef",
      "nrw photo raw image/x-nikon-nrw",
      "orf photo raw image/x-olympus-orf",
      "pef photo raw image/x-pentax-pef",
      "raf photo raw image/x-fuji-raf",
      "raw photo raw image/x-panasonic-raw",
      "rw2 photo raw image/x-panasonic-rw2",
      "rwl photo raw image/x-leica-rwl",
      "sr2 photo raw image/x-sony-sr2",
      "srf photo raw image/x-sony-srf",
      "srw photo raw image/x-samsung-srw",
      "x3f photo raw image/x-sigma-x3f",
      "3gp video video video/3gpp",
      "avi video video video/x-msvideo",
      "flv video video video/x-flv",
      "m2ts video video video/mp2t",
      "m4v video video video/x-m4v",
      "mkv video video video/x-matroska",
      "mov video video video/quicktime",
      "mp4 video video video/mp4",
      "mpeg video video video/mpeg",
      "mpg video video video/mpeg",
      "mts video video video/mp2t",
      "mxf video video application/mxf",
      "webm video video video/webm",
  };
  auto f = Formats();
  // Must stop the test on a mismatch, or the loop could read past the end of want.
  ASSERT_EQ(f.size(), std::size(want));
  for (size_t i = 0; i < f.size(); ++i) {
    // Joins a row into "ext kind group type", the form used above, so one comparison covers all
    // four fields.
    EXPECT_EQ(f[i].ext + " " + f[i].kind + " " + f[i].group + " " + f[i].content_type, want[i]) << i;
  }
}

TEST(Formats, JSONKeys) {
  // Row 51 is the last but one, just before webm; a row added ahead of it shifts this index.
  Json j = Formats()[51];
  // Comparing the dumped text fixes the order of the keys as well as their names.
  EXPECT_EQ(j.dump(), R"({"ext":"mxf","kind":"video","group":"video","content_type":"application/mxf"})");
  EXPECT_EQ(j.get<Format>().content_type, "application/mxf");
}

TEST(Patterns, ByteOrder) {
  std::string p = Patterns();
  std::vector<std::string> parts;
  size_t start = 0;
  // Runs one step past the last character so that the final pattern, which no semicolon follows,
  // is stored too. The size test comes first and keeps p[i] within the string.
  for (size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == ';') {
      parts.push_back(p.substr(start, i - start));
      start = i + 1;
    }
  }
  ASSERT_EQ(parts.size(), 53u);
  // The patterns are sorted across groups, unlike the table: 3fr is raw, 3gp is video, and avif,
  // the first row there, comes fifth here. rfind with position 0 tests for a prefix.
  EXPECT_EQ(p.rfind("*.3fr;*.3gp;*.arw;*.avi;*.avif;", 0), 0u) << p;
  for (size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i].rfind("*.", 0), 0u) << parts[i];
    // The star is an ordinary file name to Classify, so "*.3fr" is looked up like "x.3fr".
    EXPECT_FALSE(Classify(parts[i]).kind.empty()) << parts[i];
    if (i > 0) {
      // A shorter pattern sorts before a longer one that it begins, as with "*.avi" and "*.avif".
      EXPECT_LT(parts[i - 1], parts[i]);
    }
  }
  EXPECT_EQ(parts.back(), "*.x3f");
}

}  // namespace
}  // namespace kms::media
