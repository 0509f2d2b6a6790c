// Watched folders through the application service: the list kept with the
// instance, and files that appear going through the normal intake (and up
// to the stand-in server when the folder starts uploads by itself).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sys/stat.h>

#include "appsvc/service.h"
#include "config/config.h"
#include "net/curl_transport.h"
#include "secret/store.h"
#include "support.h"

namespace kms::appsvc {
namespace {

using namespace std::chrono_literals;
using kms::testing::eventually;
using kms::testing::kToken;
using kms::testing::TempDir;
using kms::testing::writeFile;
using ::testing::HasSubstr;

constexpr auto kSettle = 200ms;

class WatchServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv_ = kms::testing::startServer();
    secrets_ = std::make_shared<secret::MemoryStore>();
    std::filesystem::create_directories(watched_);
  }

  std::unique_ptr<Service> open() {
    Options o;
    o.Dir = dir_ / "data";
    o.Secrets = secrets_;
    o.CloseWait = 2s;
    net::Client http;
    http.timeout = 60s;
    http.transport = net::NewCurlTransport();
    o.HTTP = http;
    auto s = Service::New(std::move(o));
    EXPECT_TRUE(s) << s.error().Text();
    return s ? std::move(*s) : nullptr;
  }

  // A service on the stand-in server, signed in, uploading to project p1.
  std::unique_ptr<Service> ready() {
    auto s = open();
    if (!s) return nullptr;
    auto id = s->AddInstance("test", srv_->BaseURL());
    EXPECT_FALSE(id.error) << id.error->Text();
    EXPECT_TRUE(secrets_->Set(srv_->BaseURL(), kToken));
    EXPECT_TRUE(s->SetUploadDest({"p1", "", "Svatba", false, ""}));
    return s;
  }

  std::vector<syncer::ItemView> items(Service& s) { return s.View().Snapshot.Items; }

  TempDir dir_;
  std::string watched_ = dir_ / "tethered";
  std::unique_ptr<devserver::Server> srv_;
  std::shared_ptr<secret::MemoryStore> secrets_;
};

TEST_F(WatchServiceTest, FoldersAreKeptWithTheInstanceAndChecked) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->AddInstance("test", srv_->BaseURL()).error);
  // A folder needs a destination, and must exist.
  EXPECT_THAT(s->AddWatchFolder(watched_, false).error().Text(), HasSubstr("zakázku"));
  ASSERT_TRUE(s->SetUploadDest({"p1", "c1", "Svatba › Obřad", false, ""}));
  EXPECT_THAT(s->AddWatchFolder(dir_ / "neni", false).error().Text(), HasSubstr("neexistuje"));

  ASSERT_TRUE(s->AddWatchFolder(watched_ + "/./", true));
  // Nested either way is refused; the same folder again takes the new switch.
  std::filesystem::create_directories(watched_ + "/sub");
  EXPECT_THAT(s->AddWatchFolder(watched_ + "/sub", false).error().Text(), HasSubstr("leží ve sledované"));
  EXPECT_THAT(s->AddWatchFolder(dir_.path(), false).error().Text(), HasSubstr("obsahuje sledovanou"));
  ASSERT_TRUE(s->SetUploadDest({"p2", "", "Jiná", false, ""}));
  ASSERT_TRUE(s->AddWatchFolder(watched_, false));

  auto v = s->Watch();
  EXPECT_FALSE(v.Watching);
  ASSERT_EQ(v.Folders.size(), 1u);
  EXPECT_EQ(v.Folders[0].Path, watched_);
  EXPECT_FALSE(v.Folders[0].AutoStart);
  EXPECT_EQ(v.Folders[0].ProjectID, "p2");
  EXPECT_TRUE(v.Folders[0].Present);

  // Stored in config.json with the instance, and read back by a new service.
  s.reset();
  auto loaded = config::Load(dir_ / "data");
  ASSERT_FALSE(loaded.error);
  const auto* in = loaded.config.ActiveInstance();
  ASSERT_TRUE(in);
  ASSERT_EQ(in->WatchFolders.size(), 1u);
  EXPECT_EQ(in->WatchFolders[0].UploadDest->Label, "Jiná");
  s = open();
  ASSERT_EQ(s->Watch().Folders.size(), 1u);
  EXPECT_THAT(s->RemoveWatchFolder(dir_ / "jina").error().Text(), HasSubstr("není sledovaná"));
  ASSERT_TRUE(s->RemoveWatchFolder(watched_));
  EXPECT_TRUE(s->Watch().Folders.empty());
}

TEST_F(WatchServiceTest, SettledFilesAreQueuedWithTheFoldersDestinationOnce) {
  auto s = ready();
  ASSERT_TRUE(s);
  writeFile(watched_ + "/IMG_0001.jpg", 1000, 1);  // there before watching starts
  ASSERT_TRUE(s->AddWatchFolder(watched_, false));
  // The active destination changes later; the folder keeps its own.
  ASSERT_TRUE(s->SetUploadDest({"p9", "", "Jinam", false, ""}));
  ASSERT_TRUE(s->StartWatching(kSettle));
  EXPECT_TRUE(s->StartWatching(kSettle)) << "a second start is no error";
  writeFile(watched_ + "/den2/IMG_0002.jpg", 2000, 2);
  writeFile(watched_ + "/.IMG_0003.jpg", 3000, 3);
  ASSERT_TRUE(eventually([&] { return items(*s).size() == 2; }));
  for (const auto& it : items(*s)) EXPECT_EQ(it.Dest, "Svatba") << it.Path;
  // A file handed over again unchanged (its access time touched) is a duplicate.
  std::filesystem::last_write_time(watched_ + "/IMG_0001.jpg",
                                   std::filesystem::last_write_time(watched_ + "/IMG_0001.jpg"));
  std::this_thread::sleep_for(kSettle * 3);
  EXPECT_EQ(items(*s).size(), 2u);
  EXPECT_EQ(s->Watch().Added, 2);
  // Changed content is a new item.
  writeFile(watched_ + "/IMG_0001.jpg", 1500, 4);
  ASSERT_TRUE(eventually([&] { return items(*s).size() == 3; }));
  EXPECT_FALSE(s->Running()) << "without auto start nothing is uploaded";

  // A removed folder hands nothing over any more.
  ASSERT_TRUE(s->RemoveWatchFolder(watched_));
  writeFile(watched_ + "/IMG_0005.jpg", 1000, 5);
  std::this_thread::sleep_for(kSettle * 3);
  EXPECT_EQ(items(*s).size(), 3u);
}

TEST_F(WatchServiceTest, AFileTakenOffTheQueueIsNotQueuedAgainAtTheNextStartUnlessItChanged) {
  auto s = ready();
  ASSERT_TRUE(s);
  writeFile(watched_ + "/IMG_0001.jpg", 1000, 1);
  writeFile(watched_ + "/IMG_0002.jpg", 1000, 2);
  ASSERT_TRUE(s->AddWatchFolder(watched_, false));
  ASSERT_TRUE(s->StartWatching(kSettle));
  ASSERT_TRUE(eventually([&] { return items(*s).size() == 2; }));
  std::vector<std::string> ids;
  for (const auto& it : items(*s)) ids.push_back(it.ID);
  ASSERT_TRUE(s->RemoveItems(ids));
  s.reset();

  // The next start walks the folder: only the changed file comes back.
  writeFile(watched_ + "/IMG_0002.jpg", 1200, 3);
  s = open();
  ASSERT_TRUE(s->StartWatching(kSettle));
  ASSERT_TRUE(eventually([&] { return items(*s).size() == 1; }));
  std::this_thread::sleep_for(kSettle * 3);
  ASSERT_EQ(items(*s).size(), 1u);
  EXPECT_EQ(items(*s)[0].Name, "IMG_0002.jpg");
}

// The ledger of handed-over files: private, one line per file however often
// it changed, files gone forgotten at the next start, and a file of its own
// for every instance id, also one with characters unfit for a file name.
TEST_F(WatchServiceTest, TheLedgerIsPrivateBoundedAndOfItsOwnInstance) {
  auto s = ready();
  ASSERT_TRUE(s);
  const std::string id = s->Settings().Instances.back().ID;
  s.reset();
  // Ids that a hand-edited configuration may hold, which once mapped to one file name.
  for (const std::string odd : {"../a.b", "../a_b"}) {
    auto loaded = config::Load(dir_ / "data");
    ASSERT_FALSE(loaded.error);
    config::Instance copy = *loaded.config.ActiveInstance();
    copy.ID = odd;
    loaded.config.Instances.push_back(copy);
    ASSERT_TRUE(config::Save(dir_ / "data", loaded.config));
  }
  s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->AddWatchFolder(watched_, false));
  writeFile(watched_ + "/IMG_0001.jpg", 1000, 1);
  writeFile(watched_ + "/IMG_0002.jpg", 1000, 2);
  // A name that would add a line of its own making to the ledger.
  writeFile(watched_ + "/x\n1000 1 IMG_0004.jpg", 1000, 6);
  ASSERT_TRUE(s->StartWatching(kSettle));
  ASSERT_TRUE(eventually([&] { return items(*s).size() == 3; }));
  writeFile(watched_ + "/IMG_0001.jpg", 1100, 3);
  ASSERT_TRUE(eventually([&] { return items(*s).size() == 4; }));
  writeFile(watched_ + "/IMG_0001.jpg", 1200, 4);
  ASSERT_TRUE(eventually([&] { return items(*s).size() == 5; }));
  const std::string ledger = dir_ / ("data/watch-seen-" + id + ".txt");
  auto lines = [&](const std::string& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  };
  ASSERT_TRUE(eventually([&] { return lines(ledger).size() == 2 && lines(ledger)[0].starts_with("1200 "); }))
      << "one line per file, its latest version";
  struct stat st {};
  ASSERT_EQ(::stat(ledger.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(ledger + ".tmp"));

  // A file gone is forgotten when the ledger is next read.
  std::filesystem::remove(watched_ + "/IMG_0002.jpg");
  s.reset();
  s = open();
  ASSERT_TRUE(s->StartWatching(kSettle));
  writeFile(watched_ + "/IMG_0003.jpg", 1000, 5);
  ASSERT_TRUE(eventually([&] { return items(*s).size() == 6; }));
  auto mentions = [&](std::string_view name) {
    return std::ranges::any_of(lines(ledger), [&](const std::string& l) { return l.ends_with(name); });
  };
  ASSERT_TRUE(eventually([&] { return mentions("/IMG_0003.jpg"); }));
  EXPECT_EQ(lines(ledger).size(), 2u);
  EXPECT_FALSE(mentions("/IMG_0002.jpg"));

  // Each odd id has a file of its own inside the data directory.
  const std::map<std::string, std::string> files{{"../a.b", "watch-seen-_2e_2e_2fa_2eb.txt"},
                                                 {"../a_b", "watch-seen-_2e_2e_2fa_5fb.txt"}};
  for (const auto& [odd, file] : files) {
    ASSERT_TRUE(s->SelectInstance(odd));
    ASSERT_TRUE(s->AddWatchFolder(watched_, false));
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir_ / ("data/" + file)); })) << odd;
  }
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("watch-seen")) << e.path();
}

TEST_F(WatchServiceTest, AutoStartUploadsWhatAppearsAndAgainAfterTheRunEnded) {
  auto s = ready();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->AddWatchFolder(watched_, true));
  ASSERT_TRUE(s->StartWatching(kSettle));
  writeFile(watched_ + "/IMG_0001.jpg", 100000, 1);
  ASSERT_TRUE(eventually([&] { return srv_->StoredFiles().size() == 1; }));
  ASSERT_TRUE(eventually([&] { return !s->Running(); }));
  writeFile(watched_ + "/IMG_0002.jpg", 100000, 2);
  ASSERT_TRUE(eventually([&] { return srv_->StoredFiles().size() == 2; }));
  for (const auto& f : srv_->StoredFiles()) EXPECT_EQ(f.project_id, "p1") << f.name;
  EXPECT_EQ(s->Watch().LastError, "");
}

TEST_F(WatchServiceTest, OnlyTheActiveInstancesFoldersAreWatched) {
  auto s = ready();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->AddWatchFolder(watched_, false));
  ASSERT_TRUE(s->StartWatching(kSettle));
  ASSERT_TRUE(eventually([&] { return s->Watch().Folders.at(0).Present; }));
  ASSERT_TRUE(s->SelectInstance("dev"));
  EXPECT_TRUE(s->Watch().Folders.empty());
  writeFile(watched_ + "/IMG_0001.jpg", 1000, 1);
  std::this_thread::sleep_for(kSettle * 3);
  EXPECT_TRUE(items(*s).empty()) << "nothing goes to the other instance's queue";
  // Back on the instance, its folder is walked again and the file found.
  ASSERT_TRUE(s->SelectInstance(s->Settings().Instances.back().ID));
  ASSERT_TRUE(eventually([&] { return items(*s).size() == 1; }));
}

TEST_F(WatchServiceTest, CloseStopsWatchingAndRefusesChanges) {
  auto s = ready();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->AddWatchFolder(watched_, false));
  ASSERT_TRUE(s->StartWatching(kSettle));
  writeFile(watched_ + "/IMG_0001.jpg", 1000, 1);
  ASSERT_TRUE(s->Close());
  EXPECT_FALSE(s->Watch().Watching);
  EXPECT_FALSE(s->StartWatching(kSettle));
  EXPECT_FALSE(s->AddWatchFolder(watched_, true));
}

}  // namespace
}  // namespace kms::appsvc
