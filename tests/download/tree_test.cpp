// The project tree compared with a real folder, the files a download
// request picks, and the JSON shapes the page and the metadata cache get.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "appsvc/download.h"
#include "support/testing.h"

namespace kms::appsvc {
namespace {

using kms::testing::TempDir;
using ::testing::ElementsAre;

// Builds one sample project in memory, turns it into a tree, a pick of files and JSON, and
// compares each result with values worked out by hand. The folder tests write files into a
// temporary directory first and then call buildTree, because on-disk flags reflect what the folder
// holds at that moment. The totals, ids and labels expected further down are derived from
// sample(), so a change to a size, an id or the order of its photos must be carried into those
// tests too.
void spit(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Passing no size leaves the SHA-256 unset as well, which gives the shape of an asset without an
// original. Otherwise the hash is the same 64 characters for each asset, so no test here can tell
// two files apart by it.
kamvio::Asset asset(const std::string& id, const std::string& role, std::optional<int64_t> size = 100,
                    bool downloadable = true) {
  kamvio::Asset a;
  a.ID = id;
  a.Role = role;
  a.Mime = "image/jpeg";
  a.Size = size;
  if (size) a.SHA256 = std::string(64, 'b');
  a.Downloadable = downloadable;
  return a;
}

// The single version carries number 1 to match CurrentVersion. An empty `thumb` leaves the choice
// of thumbnail to the roles among `assets`.
kamvio::Photo photo(const std::string& id, const std::string& name, std::vector<kamvio::Asset> assets,
                    const std::string& thumb = "") {
  kamvio::Photo p;
  p.ID = id;
  p.Name = name;
  p.Kind = "photo";
  p.CurrentVersion = 1;
  p.ThumbnailAssetID = thumb;
  p.CreatedAt = Time::Unix(1600000000);
  p.Versions.push_back(kamvio::Version{.No = 1, .PublishState = {}, .CreatedAt = {}, .Assets = std::move(assets)});
  return p;
}

// Source sizes are all different, so the length of a file on disk is enough to say which photo it
// stands for.
metaCache sample() {
  metaCache m;
  m.FetchedAt = Time::Unix(1700000000);
  m.Project.ID = "pr1";
  m.Project.Title = "Svatba: Nováková";
  metaCollection a;
  a.Collection.ID = "c1";
  a.Collection.Title = "Obřad";
  // Thumbnails keep the default size of 100, yet the expected totals add up the sources alone.
  // "given" is an id that none of p2's assets has.
  a.Photos = {
      photo("p1", "IMG_1.jpg", {asset("s1", "source", 100), asset("t1", "thumb_standard"), asset("l1", "thumb_light")}),
      photo("p2", "IMG_2.jpg", {asset("s2", "source", 200), asset("t2", "thumb_standard")}, "given"),
      // Two photos of one name: the download puts the second under "(2)".
      photo("p3", "DUP.jpg", {asset("s3", "source", 300)}),
      photo("p4", "DUP.jpg", {asset("s4", "source", 400)}),
  };
  metaCollection b;
  b.Collection.ID = "c2";
  b.Collection.Title = "Hostina";
  kamvio::Asset stream = asset("v1", "source", std::nullopt, false);
  stream.Reason = "video_stream_no_original";
  b.Photos = {photo("p5", "klip.mp4", {stream, asset("t5", "thumb_standard")})};
  m.Cols = {a, b};
  m.Unassigned = {photo("p6", "volná.jpg", {asset("s6", "source", 600)})};
  return m;
}

TEST(BuildTree, ViewsThumbnailsAndTotals) {
  TempDir dir;
  const ProjectTree t = buildTree(sample(), dir.path());
  EXPECT_EQ(t.ProjectID, "pr1");
  // The colon of the title becomes "_" in the folder name, while the space and the accented
  // letters stay.
  EXPECT_EQ(t.ProjectDir, dir.path() + "/Svatba_ Nováková");
  // Two real collections and one made up for the unassigned photos, which comes last and has an
  // empty id.
  ASSERT_EQ(t.Collections.size(), 3u);
  EXPECT_EQ(t.Collections[0].Title, "Obřad");
  EXPECT_EQ(t.Collections[2].Title, "Mimo kolekce");
  EXPECT_TRUE(t.Collections[2].Unassigned);
  EXPECT_EQ(t.Collections[2].ID, "");
  const auto& p1 = t.Collections[0].Photos[0];
  EXPECT_EQ(p1.ThumbID, "l1");  // the light thumbnail over the standard one
  EXPECT_THAT(p1.Roles, ElementsAre("source", "thumb_standard", "thumb_light"));
  EXPECT_EQ(p1.AssetID, "s1");
  EXPECT_EQ(p1.Path, dir.path() + "/Svatba_ Nováková/Obřad/IMG_1.jpg");
  // An explicitly named thumbnail wins over t2 of role thumb_standard, and its id is passed on
  // although the photo lists no such asset.
  EXPECT_EQ(t.Collections[0].Photos[1].ThumbID, "given");
  const auto& clip = t.Collections[1].Photos[0];
  EXPECT_FALSE(clip.Downloadable);
  EXPECT_EQ(clip.Reason, "video_stream_no_original");
  // The tree holds a plain number, so the clip's null size turns into 0 and adds nothing to the
  // byte totals.
  EXPECT_EQ(clip.Size, 0);
  EXPECT_EQ(clip.ThumbID, "t5");
  // The clip counts as a photo but not as missing: 6 photos, 1 unavailable, 5 missing, with 100 +
  // 200 + 300 + 400 + 600 = 1600 bytes still to fetch.
  EXPECT_EQ(t.Photos, 6);
  EXPECT_EQ(t.Bytes, 100 + 200 + 300 + 400 + 600);
  EXPECT_EQ(t.Missing, 5);
  EXPECT_EQ(t.MissingBytes, t.Bytes);
  EXPECT_EQ(t.Unavailable, 1);
  EXPECT_EQ(t.Collections[0].Missing, 4);
  EXPECT_EQ(t.Collections[1].Missing, 0);

  metaCache none = sample();
  // With no unassigned photos the extra collection is dropped, not shown empty.
  none.Unassigned.clear();
  EXPECT_EQ(buildTree(none, dir.path()).Collections.size(), 2u);
}

// What is in the folder decides on_disk: the planned name and the names a
// download would take instead, by size.
TEST(BuildTree, OnDiskByTheDownloadsNames) {
  // p3 (300 bytes) and p4 (400 bytes) are both planned as DUP.jpg. Each tries DUP.jpg, then "(2)"
  // and so on, until a size matches or a name is absent. With files of 7 and 300 bytes, p3 passes
  // the first and matches "(2)", while p4 matches neither and stops at the absent "(3)".
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, size_t>> files;  // in the collection's folder
    bool p3, p4;
  } cases[] = {
      {"nothing there", {}, false, false},
      {"the first of two same-named photos", {{"DUP.jpg", 300}}, true, false},
      {"both, the second under (2)", {{"DUP.jpg", 300}, {"DUP (2).jpg", 400}}, true, true},
      {"a stranger in the planned name, the photo in (2)", {{"DUP.jpg", 7}, {"DUP (2).jpg", 300}}, true, false},
      {"a gap ends the series", {{"DUP.jpg", 7}, {"DUP (3).jpg", 400}}, false, false},
      {"a folder in the planned name", {{"DUP.jpg/x", 1}, {"DUP (2).jpg", 400}}, false, true},
      {"same size, other bytes: on disk", {{"DUP.jpg", 400}}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case, as files left from the previous one would count as downloaded.
    TempDir dir;
    const std::string folder = dir.path() + "/Svatba_ Nováková/Obřad/";
    // Parent folders are created on the way, so the entry "DUP.jpg/x" makes DUP.jpg itself a
    // directory.
    for (const auto& [name, size] : c.files) spit(folder + name, std::string(size, 'x'));
    const ProjectTree t = buildTree(sample(), dir.path());
    const auto& photos = t.Collections[0].Photos;
    EXPECT_EQ(photos[2].OnDisk, c.p3);
    EXPECT_EQ(photos[3].OnDisk, c.p4);
    // The path stays the planned one.
    EXPECT_EQ(photos[3].Path, folder + "DUP.jpg");
    // The 2 stands for p1 and p2, whose files no case writes; each false flag adds one more. With
    // p3 alone on disk the count is 2 + 0 + 1 = 3.
    EXPECT_EQ(t.Collections[0].Missing, 2 + !c.p3 + !c.p4);
  }
}

TEST(PickFiles, Scopes) {
  const metaCache m = sample();
  struct Case {
    // Without a role the source assets are picked, including v1, which cannot be downloaded.
    // Photos lacking the requested role are skipped, and it becomes an error when a selection of
    // photos ends up with nothing. Ids follow the project's order and not the request's: asking
    // for p6, p2, p4 gives s2, s4, s6.
    DownloadRequest req;
    std::vector<std::string> ids;  // asset ids picked
    std::string label, error;
  } cases[] = {
      {{.Scope = "project"}, {"s1", "s2", "s3", "s4", "v1", "s6"}, "zakázka Svatba: Nováková", ""},
      {{.Scope = "project", .Role = "thumb_standard"}, {"t1", "t2", "t5"}, "zakázka Svatba: Nováková", ""},
      {{.Scope = "collection", .CollectionID = "c2"}, {"v1"}, "kolekce Hostina", ""},
      {{.Scope = "collection", .Unassigned = true}, {"s6"}, "Mimo kolekce", ""},
      {{.Scope = "collection", .CollectionID = "c9"}, {}, "", "kolekce \"c9\" v zakázce není"},
      {{.Scope = "photos", .PhotoIDs = {"p6", "p2", "p4"}}, {"s2", "s4", "s6"}, "3 vybraných fotek", ""},
      {{.Scope = "photos", .PhotoIDs = {"p3"}, .Role = "thumb_light"},
       {},
       "",
       "žádná z vybraných fotek nemá soubor ke stažení"},
      {{.Scope = "photos"}, {}, "", "žádná z vybraných fotek nemá soubor ke stažení"},
      {{.Scope = "all"}, {}, "", "neznámý rozsah stahování \"all\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.Scope + " " + c.label + c.error);
    auto p = pickFiles(m, c.req);
    // A failed pick has no value to read, so the case ends once the message is compared.
    if (!c.error.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(p) << p.error().Text();
    std::vector<std::string> ids;
    for (const auto& f : p->Files) ids.push_back(f.ID);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(p->Label, c.label);
  }
  auto p = pickFiles(m, {.Scope = "project"});
  ASSERT_TRUE(p);
  // Collections come first and unassigned photos last, so the final file is s6, under the same
  // title the tree gives its extra collection.
  EXPECT_EQ(p->Files.back().CollectionTitle, "Mimo kolekce");
  EXPECT_EQ(p->Files[0].CollectionTitle, "Obřad");
  EXPECT_EQ(p->Files[1].Name, "IMG_2.jpg");
}

TEST(Records, JsonShapes) {
  // A null size and SHA-256 stay null in the cache, and the cache reads back.
  const metaCache m = sample();
  const Json j = ToJson(m);
  // Second collection, first photo, first asset: the stream v1 built without a size.
  const Json& clipAsset = j["collections"][1]["photos"][0]["versions"][0]["assets"][0];
  EXPECT_TRUE(clipAsset["size"].is_null());
  EXPECT_TRUE(clipAsset["sha256"].is_null());
  metaCache back;
  ASSERT_TRUE(FromJson(j, back));
  // Comparing the dumped text covers key order and nested values in one step, without needing
  // equality operators on the records.
  EXPECT_EQ(DumpCompact(ToJson(back)), DumpCompact(j));
  metaCache none = m;
  none.Unassigned.clear();
  // An empty list must read as null here, not as [].
  EXPECT_TRUE(ToJson(none)["unassigned"].is_null());

  // A status that was never filled in still writes all its keys: `errors` is an empty array, not
  // null, and unset times appear as year 1.
  EXPECT_EQ(DumpCompact(ToJson(DownloadStatus{})),
            R"({"running":false,"files":0,"done":0,"fetched":0,"skipped":0,"unavailable":0,"failed":0,"bytes":0,)"
            R"("bytes_done":0,"errors":[],"started":"0001-01-01T00:00:00Z","finished":"0001-01-01T00:00:00Z"})");

  TempDir dir;
  const Json tree = ToJson(buildTree(m, dir.path()));
  // Keys are gathered in iteration order and ElementsAre is strict about it, so adding, dropping
  // or moving a field fails the test.
  std::vector<std::string> keys;
  for (const auto& [k, v] : tree.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("project_id", "title", "fetched_at", "collections", "photos", "bytes", "missing",
                                "missing_bytes", "unavailable", "download_dir", "project_dir"));
  keys.clear();
  for (const auto& [k, v] : tree["collections"][1]["photos"][0].items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("id", "name", "kind", "created_at", "asset_id", "size", "downloadable", "reason",
                                "thumb_id", "roles", "on_disk", "path"));
  // The flag is left out for ordinary collections instead of being written as false.
  EXPECT_FALSE(tree["collections"][0].contains("unassigned"));
  EXPECT_TRUE(tree["collections"][2]["unassigned"].get<bool>());

  DownloadRequest r;
  ASSERT_TRUE(FromJson(ParseJson(R"({"scope":"photos","photo_ids":["a","b"],"role":"thumb_light"})").value(), r));
  EXPECT_EQ(r.Scope, "photos");
  EXPECT_THAT(r.PhotoIDs, ElementsAre("a", "b"));
  EXPECT_EQ(r.Role, "thumb_light");
  // A bare string where a list is expected makes the conversion fail; it is not taken as a list of
  // one.
  EXPECT_FALSE(FromJson(ParseJson(R"({"scope":"photos","photo_ids":"a"})").value(), r));
}

TEST(DataURL, SniffedTypes) {
  // The type comes from the leading bytes, here the PNG signature. Data that matches no known
  // image is labelled image/webp, as the second case shows.
  EXPECT_EQ(dataURL("\x89PNG\r\n\x1a\nxx"), "data:image/png;base64,iVBORw0KGgp4eA==");
  EXPECT_EQ(dataURL("not an image"), "data:image/webp;base64,bm90IGFuIGltYWdl");
}

}  // namespace
}  // namespace kms::appsvc
