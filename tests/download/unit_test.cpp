// The pure parts of downloading: safe names and the folder plan, the
// collision series, Content-Range and entity tags, derivative names with the
// MIME table, image sniffing and the choice of files of photos.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "download/download.h"
#include "kamvio/assets.h"

namespace kms {
namespace {

using ::testing::ElementsAre;

// Feeds small tables of inputs to the naming, header parsing and type sniffing functions and
// compares the results, then runs Files over hand-made photos. The pieces build on each other: the
// cleaning rules checked first show up again in the paths from Plan, and the derivative names
// reappear in what Files returns for a thumbnail role. Tests share no state, and photo() and
// asset() serve the last one.
TEST(SafeName, Table) {
  // Each forbidden or control character becomes its own "_", so the newline and the 0x7f at the
  // end of one row give two. Spaces and dots are trimmed from both ends, and a name with nothing
  // left becomes "_", which keeps ".." from ever being a path step.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Výlet: Praha.", "Výlet_ Praha"},
      {"", "_"},
      {" . ", "_"},
      {"..", "_"},
      {"a/b\\c", "a_b_c"},
      {"x*y?z<w>v|u\"t", "x_y_z_w_v_u_t"},
      {std::string("tab\tnl\n\x7f"), "tab_nl__"},
      {"  IMG_0001.JPG  ", "IMG_0001.JPG"},
      {"...skryté", "skryté"},
      {"Svatba 2024 — hosté", "Svatba 2024 — hosté"},
  };
  for (const auto& c : cases) EXPECT_EQ(download::SafeName(c.in), c.want) << c.in;
}

TEST(Plan, LayoutAndFallbackTitle) {
  kamvio::RemoteFile a;
  a.Name = "IMG:1.jpg";
  a.CollectionTitle = "Obřad";
  kamvio::RemoteFile b;
  b.Name = "b.jpg";  // no collection title: the fallback
  // The root's trailing slash must not be doubled. Project title, collection title and file name
  // are cleaned one by one, so a slash inside a name could not add a folder level.
  auto items = download::Plan("/data/Kamvio/", "Svatba: Nováková.", "Mimo kolekce", {a, b});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Dest, "/data/Kamvio/Svatba_ Nováková/Obřad/IMG_1.jpg");
  EXPECT_EQ(items[1].Dest, "/data/Kamvio/Svatba_ Nováková/Mimo kolekce/b.jpg");
  // Cleaning affects Dest alone; the file record keeps the listed name with its colon.
  EXPECT_EQ(items[0].File.Name, "IMG:1.jpg");
}

// Number 1 is the planned path itself and counting starts at "(2)". The number goes before the
// last dot of the file name, so IMG.tar.gz becomes IMG.tar (3).gz. A dot in a folder name does not
// start an extension, and a backslash ends a folder as a slash does.
TEST(CandidateName, Series) {
  EXPECT_EQ(download::candidateName("/a/IMG.jpg", 1), "/a/IMG.jpg");
  EXPECT_EQ(download::candidateName("/a/IMG.jpg", 2), "/a/IMG (2).jpg");
  EXPECT_EQ(download::candidateName("/a/IMG.tar.gz", 3), "/a/IMG.tar (3).gz");
  EXPECT_EQ(download::candidateName("/a.b/README", 2), "/a.b/README (2)");
  EXPECT_EQ(download::candidateName("C:\\x.y\\soubor", 2), "C:\\x.y\\soubor (2)");
}

TEST(ContentRange, Table) {
  struct Case {
    std::string in;
    bool ok;
    int64_t first, total;
  } cases[] = {
      {"bytes 100-199/*", true, 100, -1}, {"  bytes 0-9/10 ", true, 0, 10},
      {"bytes 5-/10", true, 5, 10},  // the last byte is not checked
      {"bytes 5-x/10", true, 5, 10},      {"bytes */10", false, 0, 0},
      {"bytes 5-9", false, 0, 0},         {"bytes 5/10", false, 0, 0},
      {"bytes a-9/10", false, 0, 0},      {"bytes 5-9/ten", false, 0, 0},
      {"items 5-9/10", false, 0, 0},      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = kamvio::parseContentRange(c.in);
    // Must stop the test on a mismatch, since the lines below read through `r`.
    ASSERT_EQ(r.has_value(), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(r->First, c.first) << c.in;
    EXPECT_EQ(r->Total, c.total) << c.in;
  }
}

// The weak marker W/ is dropped with or without quotes, and an escaped quote inside is resolved. A
// tag with broken quoting, either unterminated or with a bare quote in the middle, comes back
// unchanged.
TEST(EntityTag, Unquote) {
  EXPECT_EQ(kamvio::unquote("W/\"abc\""), "abc");
  EXPECT_EQ(kamvio::unquote(" \"abc\" "), "abc");
  EXPECT_EQ(kamvio::unquote("abc"), "abc");
  EXPECT_EQ(kamvio::unquote("W/abc"), "abc");
  EXPECT_EQ(kamvio::unquote("\"a\\\"b\""), "a\"b");
  EXPECT_EQ(kamvio::unquote("\"unterminated"), "\"unterminated");
  EXPECT_EQ(kamvio::unquote("\"a\"b\""), "\"a\"b\"");
  EXPECT_EQ(kamvio::unquote(""), "");
}

TEST(DerivativeName, Table) {
  // The role goes between the stem and an extension chosen from the MIME type, so a CR3 photo
  // yields a .jpg thumbnail. Case, outer spaces and parameters after ";" do not matter. With an
  // unknown type and no extension in the name, nothing follows the role, and the dot in "dir.v2"
  // is not mistaken for one.
  struct Case {
    std::string name, role, mime, want;
  } cases[] = {
      {"IMG_0001.CR3", "thumb_standard", "image/jpeg", "IMG_0001.thumb_standard.jpg"},
      {"clip.mov", "thumb_standard", "image/png", "clip.thumb_standard.png"},
      {"a.jpg", "thumb_light", "image/jpeg; charset=binary", "a.thumb_light.jpg"},
      {"a.jpg", "thumb_light", " IMAGE/WEBP ", "a.thumb_light.webp"},
      {"a.heic", "preview", "image/avif", "a.preview.avif"},
      {"a.mov", "proxy", "video/mp4", "a.proxy.mp4"},
      // Not fixed: the first sorted extension of /etc/mime.types ("tif" before "tiff").
      {"scan.png", "print", "image/tiff", "scan.print.tif"},
      // Unknown to every table: the name's own extension.
      {"raw.CR3", "x", "application/x-kamvio-unknown", "raw.x.CR3"},
      {"noext", "x", "application/x-kamvio-unknown", "noext.x"},
      {"dir.v2/noext", "thumb_light", "image/jpeg", "dir.v2/noext.thumb_light.jpg"},
  };
  for (const auto& c : cases) EXPECT_EQ(kamvio::derivativeName(c.name, c.role, c.mime), c.want) << c.name;
}

TEST(Sniff, ImageTypes) {
  using namespace std::string_literals;
  // The `s` suffix keeps the zero bytes: as plain C strings the icon row would be empty and the
  // RIFF rows would end after the fifth byte. RIFF alone proves nothing, so WEBP must follow the
  // length field and the WAVE row gives no type. Two bytes of a JPEG are too few to match.
  struct Case {
    std::string data, want;
  } cases[] = {
      {"\xff\xd8\xff\xe0rest"s, "image/jpeg"},
      {"\x89PNG\r\n\x1a\n...."s, "image/png"},
      {"GIF89a..."s, "image/gif"},
      {"GIF87a..."s, "image/gif"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, ""},
      {"BM...."s, "image/bmp"},
      {"\x00\x00\x01\x00...."s, "image/x-icon"},
      {"<svg xmlns=...>"s, ""},
      {"\xff\xd8"s, ""},
      {""s, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(kamvio::SniffImageType(c.data), c.want) << c.data;
}

// The current number is passed apart from the versions, so a photo can point to one it does not
// list.
kamvio::Photo photo(const std::string& id, const std::string& name, int current,
                    std::vector<kamvio::Version> versions) {
  kamvio::Photo p;
  p.ID = id;
  p.Name = name;
  p.Kind = "photo";
  p.CurrentVersion = current;
  p.CreatedAt = Time::Unix(1700000000);
  p.Versions = std::move(versions);
  return p;
}

kamvio::Asset asset(const std::string& id, const std::string& role, const std::string& mime = "image/jpeg") {
  kamvio::Asset a;
  a.ID = id;
  a.Role = role;
  a.Mime = mime;
  a.Size = 10;
  a.SHA256 = std::string(64, 'a');
  a.Downloadable = true;
  return a;
}

TEST(Files, RolesVersionsAndNames) {
  std::vector<kamvio::Photo> photos = {
      // Current version 2 holds the source; version 1 is older.
      photo("p1", "IMG_1.CR3", 2,
            {kamvio::Version{.No = 1, .PublishState = {}, .CreatedAt = {}, .Assets = {asset("old", "source")}},
             kamvio::Version{.No = 2,
                             .PublishState = {},
                             .CreatedAt = {},
                             .Assets = {asset("new", "source"), asset("t1", "thumb_standard", "image/png")}}}),
      // A current version that is not listed: the first version counts.
      photo("p2", "clip.mov", 9,
            {kamvio::Version{.No = 1, .PublishState = {}, .CreatedAt = {}, .Assets = {asset("clip", "source")}}}),
      // No asset of the role: left out. A role with a capital letter is another role.
      photo("p3", "b.jpg", 1,
            {kamvio::Version{.No = 1, .PublishState = {}, .CreatedAt = {}, .Assets = {asset("b", "Source")}}}),
      photo("p4", "none.jpg", 1, {}),
  };
  // An empty role means "source". Photos with nothing to offer are left out without an error, so
  // four photos give two files, in the order of the input.
  auto src = kamvio::Files(photos, "", "Obřad");
  ASSERT_EQ(src.size(), 2u);
  // Picked by version number: version 1 stands first in the list, yet its asset "old" is not the
  // one returned.
  EXPECT_EQ(src[0].ID, "new");
  EXPECT_EQ(src[0].Name, "IMG_1.CR3");
  EXPECT_EQ(src[0].PhotoID, "p1");
  EXPECT_EQ(src[0].CollectionTitle, "Obřad");
  EXPECT_EQ(src[0].CreatedAt, Time::Unix(1700000000));
  EXPECT_EQ(src[1].ID, "clip");

  auto thumbs = kamvio::Files(photos, "thumb_standard", "Obřad");
  ASSERT_EQ(thumbs.size(), 1u);
  // Sources keep the photo's name, but a derivative is renamed from its role and MIME type, here
  // image/png in place of CR3.
  EXPECT_EQ(thumbs[0].Name, "IMG_1.thumb_standard.png");
  EXPECT_EQ(thumbs[0].Role, "thumb_standard");

  // An asset that cannot be downloaded is still returned, with its reason, so callers can count
  // and report it. Its size and hash stay absent; they do not turn into 0 or an empty string.
  kamvio::Asset stream = asset("v", "source", "video/mp4");
  stream.Downloadable = false;
  stream.Size.reset();
  stream.SHA256.reset();
  stream.Reason = "video_stream_no_original";
  auto f = kamvio::Files(
      {photo("p5", "v.mp4", 1, {kamvio::Version{.No = 1, .PublishState = {}, .CreatedAt = {}, .Assets = {stream}}})},
      "source", "x");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_FALSE(f[0].Downloadable);
  EXPECT_FALSE(f[0].Size.has_value());
  EXPECT_FALSE(f[0].SHA256.has_value());
  EXPECT_EQ(f[0].Reason, "video_stream_no_original");
}

}  // namespace
}  // namespace kms
