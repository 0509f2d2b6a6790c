// The service's project tree, thumbnails, download settings and download
// job against the stand-in server on 127.0.0.1, with a real data directory,
// journal and download folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "appsvc/service.h"
#include "config/config.h"
#include "net/curl_transport.h"
#include "secret/store.h"
#include "support.h"

namespace kms::appsvc {
namespace {

using namespace std::chrono_literals;
using kms::testing::AssetServer;
using kms::testing::eventually;
using kms::testing::fault;
using kms::testing::fileSize;
using kms::testing::kDLToken;
using kms::testing::kProjectTitle;
using kms::testing::pattern;
using kms::testing::sameBytes;
using kms::testing::slurp;
using kms::testing::spit;
using kms::testing::TempDir;
using ::testing::HasSubstr;

// Gives the permission bits without the file type, or -1 when there is nothing at the path, which
// no expected mode equals.
int modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

class DownloadService : public ::testing::Test {
 protected:
  // Five photos: two in "Obřad", a stream and a photo in "Hostina", and one in no collection. Four
  // can be downloaded, 3520728 bytes together; the tests' counts are built on these figures.
  void SetUp() override {
    addCollection("c1", "Obřad", 0);
    addCollection("c2", "Hostina", 1);
    img1 = pattern(300000, 11);
    // At 3 MiB large enough for a transfer to be stopped after the first one and resumed.
    img2 = pattern(3 << 20, 12);
    img3 = pattern(70000, 13);
    loose = pattern(5000, 14);
    f1 =
        s.add({.name = "IMG_1.jpg",
               .content = img1,
               .collection = "c1",
               .extra = {s.derivative("thumb_standard", "image/jpeg", "\xff\xd8\xff" + pattern(2000, 1)),
                         s.derivative("thumb_light", "image/webp", "RIFF\x10\x00\x00\x00WEBPVP8 " + pattern(900, 2))}});
    f2 = s.add({.name = "IMG_2.jpg", .content = img2, .collection = "c1"});
    // A video without an original on the server: it counts as a photo of the project but as
    // unavailable, not as missing.
    clip = s.add({.name = "klip.mp4", .content = "", .collection = "c2", .stream = true});
    f3 = s.add({.name = "IMG_3.jpg", .content = img3, .collection = "c2"});
    f4 = s.add({.name = "volná.jpg", .content = loose});
    // Comes last, when the server is already filled, so the first listing of a test finds all five
    // files.
    svc = open();
  }

  void addCollection(const std::string& id, const std::string& title, int position) {
    devserver::Collection c;
    c.id = id;
    c.project_id = kms::testing::kProjectID;
    c.title = title;
    c.position = position;
    s.srv->AddCollection(c);
  }

  // Opens a service on the fixture's data directory. A second call gets the stored instance,
  // selection and settings back from there, so it acts like a restart of the program.
  std::unique_ptr<Service> open(std::string cacheDir = "") {
    Options o;
    o.Dir = data.path();
    o.Secrets = secrets;
    o.CloseWait = 5s;
    o.CacheDir = cacheDir;
    net::Client http;
    http.timeout = 60s;
    http.transport = transport;
    o.HTTP = http;
    auto made = Service::New(std::move(o));
    EXPECT_TRUE(made) << made.error().Text();
    auto svc = std::move(*made);
    // The setup is done by the first call alone; later ones would otherwise add a second instance
    // and the cache paths built from `instance` would no longer fit.
    if (instance.empty()) {
      auto id = svc->AddInstance("test", s.srv->BaseURL());
      EXPECT_TRUE(id) << id.error->Text();
      instance = id.value;
      // The token is stored under the server's address, which is how the service finds it for the
      // instance.
      EXPECT_TRUE(secrets->Set(s.srv->BaseURL(), kDLToken));
      EXPECT_TRUE(svc->SelectTenant("t1", "Studio Jana"));
      // The title is out of date on purpose, so a test can see the listing replace it.
      EXPECT_TRUE(svc->SelectProject(kms::testing::kProjectID, "starý název"));
      EXPECT_TRUE(svc->SetDownloadDir(downloads.path()));
    }
    return svc;
  }

  // Without `refresh` the cached listing is used when there is one. A failure is reported here and
  // gives an empty tree, so the caller's checks can go on.
  appsvc::ProjectTree tree(bool refresh = false) {
    auto t = svc->ProjectTree(Context::Background(), refresh);
    EXPECT_TRUE(t) << t.error().Text();
    return t ? *t : appsvc::ProjectTree{};
  }

  // Runs a job to its end and returns the final status. The tree has to be loaded beforehand, or
  // the start is refused.
  appsvc::DownloadStatus download(const DownloadRequest& r) {
    auto st = svc->DownloadStart(r);
    EXPECT_TRUE(st) << st.error().Text();
    svc->DownloadWait();
    return svc->DownloadStatus();
  }

  // The project is called "Svatba: Nováková"; the colon cannot stay in the folder name and becomes
  // an underscore.
  std::string projectDir() const { return downloads.path() + "/Svatba_ Nováková"; }
  std::string metaFile() const { return data.path() + "/meta/" + instance + "/pr1.json"; }

  AssetServer s;
  std::shared_ptr<net::Transport> transport = net::NewCurlTransport();
  TempDir data, downloads;
  std::shared_ptr<secret::MemoryStore> secrets = std::make_shared<secret::MemoryStore>();
  std::string instance;
  std::string img1, img2, img3, loose;
  kamvio::RemoteFile f1, f2, clip, f3, f4;
  // Declared last and so destroyed first: the service goes while its transport, its folders and
  // the server still exist.
  std::unique_ptr<Service> svc;
};

TEST_F(DownloadService, TreeIsListedOnceAndThenReadFromTheCache) {
  const auto t = tree();
  // Two real collections and a third entry for the photos in none, which comes after them.
  ASSERT_EQ(t.Collections.size(), 3u);
  EXPECT_EQ(t.Collections[0].Title, "Obřad");
  EXPECT_EQ(t.Collections[1].Title, "Hostina");
  EXPECT_EQ(t.Collections[2].Title, "Mimo kolekce");
  EXPECT_EQ(t.Photos, 5);
  // The stream is left out of the missing files and their bytes, as no download could bring it:
  // five photos are four missing and one unavailable.
  EXPECT_EQ(t.Missing, 4);
  EXPECT_EQ(t.Unavailable, 1);
  EXPECT_EQ(t.MissingBytes, static_cast<int64_t>(img1.size() + img2.size() + img3.size() + loose.size()));
  EXPECT_EQ(t.DownloadDir, downloads.path());
  EXPECT_EQ(t.ProjectDir, projectDir());
  // The listing is private to the user: the file to read and write, the folders above it to enter.
  EXPECT_EQ(modeOf(metaFile()), 0600);
  EXPECT_EQ(modeOf(data.path() + "/meta/" + instance), 0700);
  EXPECT_EQ(modeOf(data.path() + "/meta"), 0700);
  // The listing is written under this name and then renamed, so the name must be free again
  // afterwards.
  EXPECT_FALSE(std::filesystem::exists(metaFile() + ".tmp"));
  // The listed title replaces the one stored with the instance.
  for (const auto& in : svc->Settings().Instances) {
    if (in.ID == instance) {
      EXPECT_EQ(in.ProjectTitle, kProjectTitle);
    }
  }
  EXPECT_EQ(s.srv->Requests("GET", "/api/v1/projects/pr1"), 1);

  // From the cache: no request at all.
  const auto counts = s.srv->RequestCounts();
  tree();
  // Compares the counts of all requests, so a request to any other path would show as well.
  EXPECT_EQ(s.srv->RequestCounts(), counts);

  // A cache that does not parse is listed again and rewritten.
  spit(metaFile(), "{ half");
  // Called without `refresh`, so it is the unreadable cache that sets off the second listing, not
  // the caller.
  EXPECT_EQ(tree().Photos, 5);
  EXPECT_EQ(s.srv->Requests("GET", "/api/v1/projects/pr1"), 2);
  EXPECT_TRUE(ParseJson(slurp(metaFile())));

  // Another refresh that is still writing when this one renames its file
  // into place does not write into the cache file.
  const int other = ::open((metaFile() + ".tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(other, 0);
  // The open descriptor stays with the file it was opened on, whatever happens to the name. Had
  // the refresh filled that same file and renamed it, the six bytes written next would land at the
  // start of the cache and it would no longer parse.
  tree(true);
  ASSERT_EQ(::write(other, "{ half", 6), 6);
  ::close(other);
  std::filesystem::remove(metaFile() + ".tmp");
  EXPECT_TRUE(ParseJson(slurp(metaFile()))) << slurp(metaFile()).substr(0, 40);

  // A failed listing returns its error and leaves the cache as it was.
  const std::string before = slurp(metaFile());
  s.srv->AddFault(fault("/api/v1/projects/pr1/collections", devserver::FaultKind::Status, 1, 0, {}, 404));
  auto failed = svc->ProjectTree(Context::Background(), true);
  ASSERT_FALSE(failed);
  ASSERT_NE(failed.error().As<kamvio::APIError>(), nullptr);
  EXPECT_EQ(failed.error().As<kamvio::APIError>()->Status, 404);
  // Byte for byte the old listing: the new one may replace it only after every request has
  // succeeded.
  EXPECT_EQ(slurp(metaFile()), before);

  ASSERT_TRUE(svc->SelectProject("", ""));
  failed = svc->ProjectTree(Context::Background(), false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "nejdřív vyber zakázku");
}

TEST_F(DownloadService, Thumbnails) {
  // The assignment opens the new service first and then drops the one from SetUp. The data
  // directory is the same, so the instance and its token are still known.
  svc = open(data.path() + "/thumbs-cache");
  const std::string png = "\x89PNG\r\n\x1a\n" + pattern(3000, 3);
  // Exactly at the limit, 4 x 1024 x 1024 bytes, and so still accepted; `big` is one byte longer
  // and is refused.
  const std::string exact = pattern(4194304, 4);  // 4 MiB, not an image
  auto big = s.derivative("thumb_standard", "image/jpeg", pattern(4194305, 5));
  auto small = s.derivative("thumb_standard", "image/png", png);
  auto limit = s.derivative("thumb_light", "image/webp", exact);
  s.add({.name = "t.jpg", .content = "x", .collection = "c2", .extra = {big, small, limit}});
  const std::string cached = data.path() + "/thumbs-cache/thumbs/" + instance + "/";

  auto got = svc->Thumbnail(Context::Background(), small.id);
  ASSERT_TRUE(got) << got.error().Text();
  // Equal to what `dataURL` makes of the bytes, so the image arrives whole and with its type.
  EXPECT_EQ(*got, dataURL(png));
  EXPECT_THAT(*got, ::testing::StartsWith("data:image/png;base64,"));
  // The cached file is named after the asset ID and is readable by the user alone, like the
  // listing.
  EXPECT_EQ(modeOf(cached + small.id), 0600);
  EXPECT_EQ(modeOf(cached), 0700);

  got = svc->Thumbnail(Context::Background(), limit.id);
  ASSERT_TRUE(got) << got.error().Text();
  // The bytes are no image, so the type can come only from what the server declares.
  EXPECT_THAT(*got, ::testing::StartsWith("data:image/webp;base64,"));
  EXPECT_TRUE(sameBytes(slurp(cached + limit.id), exact));

  got = svc->Thumbnail(Context::Background(), big.id);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "náhled " + big.id + " je větší než 4 MiB");
  // A refused thumbnail leaves nothing in the cache, where a later call would find it and serve
  // it.
  EXPECT_FALSE(std::filesystem::exists(cached + big.id));

  // Cached: served from disk, also with thumbnails off; an uncached one is
  // then not fetched at all.
  ASSERT_TRUE(svc->SetThumbnails(false));
  // Taken after thumbnails are switched off, so the comparison below covers both the cached and
  // the uncached call.
  const auto counts = s.srv->RequestCounts();
  got = svc->Thumbnail(Context::Background(), small.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, dataURL(png));
  got = svc->Thumbnail(Context::Background(), f1.ID);
  ASSERT_TRUE(got);
  // Not an error: an empty string tells the page that there is no picture to show.
  EXPECT_EQ(*got, "");
  EXPECT_EQ(s.srv->RequestCounts(), counts);

  // The ID becomes a file name in the cache, so one that would lead out of the folder is refused
  // before it is used as a path.
  got = svc->Thumbnail(Context::Background(), "../x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "neplatné ID souboru \"../x\"");
}

TEST_F(DownloadService, ThumbnailCacheFolders) {
  // Without CacheDir the data directory's "cache" holds them (Dir is set).
  auto r = svc->Thumbnail(Context::Background(), f1.ID);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(std::filesystem::exists(data.path() + "/cache/thumbs/" + instance + "/" + f1.ID));

  // Neither option: the user's cache folder (XDG_CACHE_HOME), as the window has it.
  svc.reset();
  TempDir xdg;
  ::setenv("KAMVIO_UPLOADER_HOME", data.path().c_str(), 1);
  ::setenv("XDG_CACHE_HOME", xdg.path().c_str(), 1);
  // Neither Dir nor CacheDir is set. The environment variable leads to the fixture's data
  // directory, so the instance and its selection are found there again.
  Options o;
  o.Secrets = secrets;
  net::Client http;
  http.transport = transport;
  o.HTTP = http;
  auto made = Service::New(std::move(o));
  ASSERT_TRUE(made) << made.error().Text();
  // Another asset than before, so a file left in the data directory's cache cannot stand in for a
  // fresh one.
  r = (*made)->Thumbnail(Context::Background(), f3.ID);
  ::unsetenv("XDG_CACHE_HOME");
  ::unsetenv("KAMVIO_UPLOADER_HOME");
  // Comes after the variables are removed, because a failing ASSERT leaves the test at once and
  // would let them reach the tests that follow.
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(std::filesystem::exists(xdg.path() + "/kamvio-uploader/thumbs/" + instance + "/" + f3.ID));
}

TEST_F(DownloadService, DownloadSettingsAreSavedOrLeftAlone) {
  ASSERT_TRUE(svc->SetThumbnails(false));
  // Reads the file anew instead of asking the service, so it shows what was saved and not just
  // what is in memory.
  auto cfg = config::Load(data.path());
  ASSERT_FALSE(cfg.error);
  EXPECT_TRUE(cfg.config.NoThumbnails);
  EXPECT_EQ(cfg.config.DownloadDir, downloads.path());
  // An empty path means the default folder, not a download without one.
  ASSERT_TRUE(svc->SetDownloadDir(""));
  EXPECT_EQ(tree().DownloadDir, config::DefaultDownloadDir());

  // A configuration that cannot be saved changes nothing.
  std::filesystem::create_directories(data.path() + "/config.json.tmp");
  // A folder now stands where the temporary configuration file is to be written, so saving fails.
  // The service must then keep its old values in memory too, or it would differ from the file
  // until the next start.
  EXPECT_FALSE(svc->SetThumbnails(true));
  EXPECT_FALSE(svc->SetDownloadDir(downloads.path()));
  EXPECT_EQ(tree().DownloadDir, config::DefaultDownloadDir());
  // Empty, so thumbnails are still off although the failed call asked for them to be on.
  EXPECT_EQ(*svc->Thumbnail(Context::Background(), f3.ID), "");
}

TEST_F(DownloadService, RefusalsBeforeAJob) {
  // Compared as JSON, so one check covers all the fields that the page receives.
  EXPECT_EQ(DumpCompact(ToJson(svc->DownloadStatus())), DumpCompact(ToJson(appsvc::DownloadStatus{})));
  // The project is selected, but its tree has not been listed yet, so there is nothing to choose
  // files from.
  auto st = svc->DownloadStart({.Scope = "project"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "nejdřív načti obsah zakázky");
  tree();
  st = svc->DownloadStart({.Scope = "everything"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "neznámý rozsah stahování \"everything\"");
  // A refused start must leave no trace: neither a running job nor a start time.
  EXPECT_FALSE(svc->DownloadStatus().Running);
  EXPECT_TRUE(svc->DownloadStatus().Started.IsZero());
  ASSERT_TRUE(svc->SelectProject("", ""));
  st = svc->DownloadStart({.Scope = "project"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "nejdřív vyber zakázku");
  svc->DownloadWait();  // no job: returns at once
}

TEST_F(DownloadService, WholeProjectIsVerifiedAndThenSkipped) {
  tree();
  const auto st = download({.Scope = "project"});
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.Scope, "project");
  // Uses the title from the listing with its colon, unlike the folder name, and not the old title
  // given in `open`.
  EXPECT_EQ(st.Label, "zakázka Svatba: Nováková");
  // Files counts the stream too, so 5 is made up of 4 done and 1 unavailable.
  EXPECT_EQ(st.Files, 5);
  EXPECT_EQ(st.Fetched, 4);
  EXPECT_EQ(st.Done, 4);
  EXPECT_EQ(st.Skipped, 0);
  EXPECT_EQ(st.Unavailable, 1);
  EXPECT_EQ(st.Failed, 0);
  EXPECT_TRUE(st.Errors.empty());
  const int64_t total = static_cast<int64_t>(img1.size() + img2.size() + img3.size() + loose.size());
  EXPECT_EQ(st.Bytes, total);
  EXPECT_EQ(st.BytesDone, total);
  EXPECT_FALSE(st.Canceled);
  EXPECT_FALSE(st.Finished.IsZero());
  EXPECT_EQ(st.Dir, projectDir());
  EXPECT_TRUE(sameBytes(slurp(projectDir() + "/Obřad/IMG_1.jpg"), img1));
  EXPECT_TRUE(sameBytes(slurp(projectDir() + "/Obřad/IMG_2.jpg"), img2));
  EXPECT_TRUE(sameBytes(slurp(projectDir() + "/Hostina/IMG_3.jpg"), img3));
  EXPECT_TRUE(sameBytes(slurp(projectDir() + "/Mimo kolekce/volná.jpg"), loose));
  EXPECT_FALSE(std::filesystem::exists(projectDir() + "/Hostina/klip.mp4"));
  // The listing comes from the cache, but what is on disk is looked up again, so the finished
  // files show without a refresh.
  EXPECT_EQ(tree().Missing, 0);

  // Everything is there: skipped, counted as done, without an asset request.
  const size_t asked = s.srv->AssetRequests().size();
  const auto again = download({.Scope = "project"});
  EXPECT_EQ(again.Skipped, 4);
  EXPECT_EQ(again.Done, 4);
  EXPECT_EQ(again.Fetched, 0);
  // Skipped files count with their full size, so the progress reaches the total also when nothing
  // is transferred.
  EXPECT_EQ(again.BytesDone, total);
  EXPECT_EQ(s.srv->AssetRequests().size(), asked);
}

TEST_F(DownloadService, CancelledHalfWayThenResumedFetchesOnlyWhatIsMissing) {
  tree();
  constexpr int64_t kStallAt = 1 << 20;
  s.srv->AddFault(
      fault("/api/v1/assets/" + f2.ID, devserver::FaultKind::StallResponse, 1, kStallAt, std::chrono::seconds(60)));
  // The collection holds IMG_1 and IMG_2. The first is fetched whole, the second stops after 1 MiB
  // of its three.
  ASSERT_TRUE(svc->DownloadStart({.Scope = "collection", .CollectionID = "c1"}));
  ASSERT_TRUE(s.srv->WaitAssetBytes(f2.ID, kStallAt, 20s));
  // Progress reaches the page while the file is on its way.
  ASSERT_TRUE(eventually([&] {
    auto st = svc->DownloadStatus();
    // The finished file and the part that has arrived: 300000 + 1048576 = 1348576. Waiting for
    // this count also makes sure that all bytes sent before the stall were received.
    return st.Current == "IMG_2.jpg" && st.BytesDone == static_cast<int64_t>(img1.size()) + kStallAt;
  }));

  // One job at a time: the second start is refused, and the running one goes on undisturbed.
  auto second = svc->DownloadStart({.Scope = "project"});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "stahování už běží");

  svc->DownloadCancel();
  svc->DownloadWait();
  const auto st = svc->DownloadStatus();
  EXPECT_TRUE(st.Canceled);
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.Label, "kolekce Obřad");
  EXPECT_EQ(st.Fetched, 1);
  EXPECT_EQ(st.Done, 1);
  // The interrupted file is neither done nor failed, as it can be continued.
  EXPECT_EQ(st.Failed, 0);
  EXPECT_TRUE(st.Current.empty());
  const std::string part = projectDir() + "/Obřad/IMG_2.jpg.part";
  const int64_t kept = fileSize(part);
  // Exact, because the wait above has already seen all of these bytes counted.
  EXPECT_EQ(kept, kStallAt);

  // A new job replaces the finished one and continues from the .part file.
  const auto next = download({.Scope = "project"});
  EXPECT_GT(next.Started.UnixNano(), st.Started.UnixNano());
  EXPECT_EQ(next.Label, "zakázka Svatba: Nováková");
  EXPECT_FALSE(next.Canceled);
  // IMG_1 is skipped; IMG_2, IMG_3 and the loose photo are fetched.
  EXPECT_EQ(next.Skipped, 1);
  EXPECT_EQ(next.Fetched, 3);
  EXPECT_TRUE(sameBytes(slurp(projectDir() + "/Obřad/IMG_2.jpg"), img2));
  EXPECT_FALSE(std::filesystem::exists(part));
  EXPECT_EQ(s.requests(f1.ID).size(), 1u);  // the finished file is not asked for again
  auto reqs = s.requests(f2.ID);
  ASSERT_EQ(reqs.size(), 2u);
  // Resumes at 1048576, the length of the .part, and with If-Range, so a file changed in the
  // meantime would be sent whole.
  EXPECT_EQ(reqs[1].range, "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(reqs[1].if_range, "\"" + *f2.SHA256 + "\"");
  EXPECT_EQ(reqs[1].status, 206);
}

TEST_F(DownloadService, FailuresAreCountedAndTheirTextsCapped) {
  // Every photo added to this collection lists a hash that its bytes do not have, so each one
  // fails after a complete transfer.
  addCollection("bad", "Vadné", 2);
  for (int i = 0; i < 55; i++)
    s.add({.name = "V" + std::to_string(i) + ".jpg",
           .content = pattern(100, i),
           .collection = "bad",
           .sha = std::string(64, 'f')});
  tree(true);
  const auto st = download({.Scope = "collection", .CollectionID = "bad"});
  EXPECT_EQ(st.Files, 55);
  EXPECT_EQ(st.Failed, 55);
  EXPECT_EQ(st.Done, 0);
  // The count goes on to 55, but only the first 50 texts are kept, which bounds the size of the
  // status.
  ASSERT_EQ(st.Errors.size(), 50u);
  EXPECT_EQ(st.Errors[0], "V0.jpg: stažený soubor má jiný SHA-256 než na serveru");
  // Failed files count with their bytes, 55 x 100, so the progress still reaches the total.
  EXPECT_EQ(st.BytesDone, 5500);
  EXPECT_FALSE(std::filesystem::exists(projectDir() + "/Vadné/V0.jpg.part"));
}

TEST_F(DownloadService, StorageRedirectLeavesNoTokenInTheJournal) {
  s.srv->SetAssets({.storage = true});
  tree();
  const auto st = download({.Scope = "collection", .CollectionID = "c1"});
  // Shows the first error when the count is wrong; the check for an empty list keeps the message
  // itself from reading past its end.
  EXPECT_EQ(st.Fetched, 2) << (st.Errors.empty() ? "" : st.Errors[0]);
  EXPECT_TRUE(sameBytes(slurp(projectDir() + "/Obřad/IMG_2.jpg"), img2));
  int storage = 0;
  for (const auto& r : s.srv->AssetRequests()) {
    if (r.listener != "storage") continue;
    storage++;
    EXPECT_FALSE(r.authorization);
  }
  // One storage request for each of the two photos. Without this count the loop would also pass if
  // nothing had been redirected.
  EXPECT_EQ(storage, 2);

  svc.reset();  // the journal is complete on disk
  const std::string journal = slurp(data.path() + "/http-journal.jsonl");
  EXPECT_THAT(journal, HasSubstr("/api/v1/assets/" + f2.ID));
  // Host and port stay readable, while the path and the signed query are replaced as a whole.
  EXPECT_THAT(journal, HasSubstr("127.0.0.1:" + std::to_string(s.srv->StoragePort()) + "/<skryto>"));
  EXPECT_THAT(journal, ::testing::Not(HasSubstr(kDLToken)));
  // Looks for the form of a signature, not for one value, so a signature from any of the requests
  // would be found.
  EXPECT_FALSE(std::regex_search(journal, std::regex("signature=[0-9a-f]{16}")));
  EXPECT_FALSE(std::regex_search(journal, std::regex("expires=[0-9]")));
}

TEST_F(DownloadService, CloseCancelsTheJob) {
  tree();
  // Stalls for 60 seconds, far beyond the 5 seconds of CloseWait, so the job can end in time only
  // if Close cancels it.
  s.srv->AddFault(fault("/api/v1/assets/" + f1.ID, devserver::FaultKind::StallResponse, 1, 1000, 60s));
  ASSERT_TRUE(svc->DownloadStart({.Scope = "project"}));
  ASSERT_TRUE(s.srv->WaitAssetBytes(f1.ID, 1000, 20s));
  EXPECT_TRUE(svc->Close());
  // The status can still be read after Close and shows how the job ended.
  const auto st = svc->DownloadStatus();
  EXPECT_TRUE(st.Canceled);
  EXPECT_FALSE(st.Running);
  // Closing keeps the partial file, so the next run can continue from it.
  EXPECT_TRUE(std::filesystem::exists(projectDir() + "/Obřad/IMG_1.jpg.part"));
}

TEST_F(DownloadService, AJobStartedAfterCloseEndsAtOnce) {
  tree();
  ASSERT_TRUE(svc->Close());
  // Close has found no job to cancel; this one must not run on unwatched.
  ASSERT_TRUE(svc->DownloadStart({.Scope = "project"}));
  ASSERT_TRUE(eventually([&] { return !svc->DownloadStatus().Running; }));
  const auto st = svc->DownloadStatus();
  // The job ends as cancelled, not as failed, and its files are counted neither as done nor as
  // failed.
  EXPECT_TRUE(st.Canceled);
  EXPECT_EQ(st.Done, 0);
  EXPECT_EQ(st.Failed, 0);
  EXPECT_TRUE(s.srv->AssetRequests().empty());
  // Not even the project folder may be made, as the job ends before it touches the disk.
  EXPECT_FALSE(std::filesystem::exists(projectDir()));
}

// Two photos of one name in a collection: the second lands in "(2)", and
// the tree then shows both on disk, so it calls nothing missing that a
// download would skip.
TEST_F(DownloadService, SameNamedPhotosAreOnDiskOnceDownloaded) {
  // Different in content and size, so the second photo cannot pass for the one already in place.
  const std::string first = pattern(4000, 21), second = pattern(6000, 22);
  s.add({.name = "DUP.jpg", .content = first, .collection = "c2"});
  s.add({.name = "DUP.jpg", .content = second, .collection = "c2"});
  // Index 1 is "Hostina": IMG_3 and the two new photos are missing, the stream is not counted.
  EXPECT_EQ(tree().Collections[1].Missing, 3);
  const auto st = download({.Scope = "collection", .CollectionID = "c2"});
  EXPECT_EQ(st.Fetched, 3);
  EXPECT_TRUE(sameBytes(slurp(projectDir() + "/Hostina/DUP.jpg"), first));
  EXPECT_TRUE(sameBytes(slurp(projectDir() + "/Hostina/DUP (2).jpg"), second));
  const auto t = tree();
  EXPECT_EQ(t.Collections[1].Missing, 0);
  EXPECT_EQ(t.Collections[1].MissingBytes, 0);
  // Holds for the stream too, which is neither downloadable nor on disk. The other three have to
  // be both, including the one stored under "(2)".
  for (const auto& p : t.Collections[1].Photos) EXPECT_EQ(p.OnDisk, p.Downloadable) << p.Name;

  const size_t asked = s.srv->AssetRequests().size();
  // The second run has to find DUP (2).jpg again as its photo. Looking at the planned name alone,
  // it would fetch that photo once more and store it as "(3)".
  EXPECT_EQ(download({.Scope = "collection", .CollectionID = "c2"}).Skipped, 3);
  EXPECT_EQ(s.srv->AssetRequests().size(), asked);
}

}  // namespace
}  // namespace kms::appsvc
