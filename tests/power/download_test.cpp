// A download job over the mocked NetworkManager: paused by a metered
// network and started again, from its ".part" files, when it is no longer
// metered; a user's cancel is never undone. Needs with_dbusmock.sh.
#include <filesystem>

#include <gtest/gtest.h>

#include "appsvc/service.h"
#include "mocks.h"
#include "net/curl_transport.h"
#include "support.h"

namespace kms::appsvc {
namespace {

using namespace std::chrono_literals;
using kms::testing::AssetServer;
using kms::testing::eventually;
using kms::testing::fault;
using kms::testing::fileSize;
using kms::testing::kDLToken;
using kms::testing::pattern;
using kms::testing::sameBytes;
using kms::testing::slurp;
using kms::testing::TempDir;

// Runs a real Service against a local asset server and the mocked system bus, and steers it by
// switching the Metered property. SetUp builds a project with a small and a large file;
// startHalfWay() stalls the large one, turns the network metered and returns once the job has
// stopped. From that common state one test lets the network come back and expects a resume, while
// the other cancels first and expects none.
class MeteredDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kms::testing::haveMocks()) GTEST_SKIP() << "needs with_dbusmock.sh";
    // The mocks keep their values from earlier tests, so both are set to a known state before the
    // service is created.
    m_.setBattery(80, false);
    m_.setMetered(2);
    devserver::Collection c;
    c.id = "c1";
    c.project_id = kms::testing::kProjectID;
    c.title = "Obřad";
    s_.srv->AddCollection(c);
    img1_ = pattern(300000, 21);
    // 3 MiB, so that a stall at kStallAt (1 MiB) leaves 2 MiB still to fetch.
    img2_ = pattern(3 << 20, 22);
    f1_ = s_.add({.name = "IMG_1.jpg", .content = img1_, .collection = "c1"});
    f2_ = s_.add({.name = "IMG_2.jpg", .content = img2_, .collection = "c1"});

    Options o;
    o.Dir = data_.path();
    o.Secrets = secrets_;
    o.CloseWait = 5s;
    net::Client http;
    http.timeout = 60s;
    http.transport = net::NewCurlTransport();
    o.HTTP = http;
    o.Power = PowerOptions{};  // the window's defaults: no transfers over a metered network
    auto made = Service::New(std::move(o));
    ASSERT_TRUE(made) << made.error().Text();
    svc_ = std::move(*made);
    auto id = svc_->AddInstance("test", s_.srv->BaseURL());
    ASSERT_TRUE(id) << id.error->Text();
    // The store is shared with the service, so a token put in through the fixture's pointer is the
    // one the service finds.
    ASSERT_TRUE(secrets_->Set(s_.srv->BaseURL(), kDLToken));
    ASSERT_TRUE(svc_->SelectTenant("t1", "Studio Jana"));
    ASSERT_TRUE(svc_->SelectProject(kms::testing::kProjectID, "zakázka"));
    ASSERT_TRUE(svc_->SetDownloadDir(downloads_.path()));
    ASSERT_TRUE(svc_->ProjectTree(Context::Background(), true));
  }

  // Starts the collection's download and waits until the second file hangs half-way.
  void startHalfWay() {
    // The fault is in place before the job starts. The 60 s stall outlasts the 20 s wait below, so
    // the file is still incomplete when the network changes.
    s_.srv->AddFault(fault("/api/v1/assets/" + f2_.ID, devserver::FaultKind::StallResponse, 1, kStallAt, 60s));
    ASSERT_TRUE(svc_->DownloadStart({.Scope = "collection", .CollectionID = "c1"}));
    ASSERT_TRUE(s_.srv->WaitAssetBytes(f2_.ID, kStallAt, 20s));
    ASSERT_TRUE(eventually([&] { return !m_.inhibitors().empty(); })) << "awake while the file comes";
    m_.setMetered(1);
    ASSERT_TRUE(eventually([&] {
      auto st = svc_->DownloadStatus();
      // A pause by the network also shows as Canceled in the job's status; PausedDownload is what
      // tells it from a user's cancel.
      return !st.Running && st.Canceled;
    })) << "the metered network pauses the job";
    EXPECT_TRUE(svc_->Power().PausedDownload);
    EXPECT_EQ(svc_->View().PauseReason, kMeteredPauseText);
    ASSERT_TRUE(eventually([&] { return m_.inhibitors().empty(); }));
  }

  std::string part() const { return downloads_.path() + "/Svatba_ Nováková/Obřad/IMG_2.jpg"; }

  static constexpr int64_t kStallAt = 1 << 20;
  kms::testing::mocks m_;
  AssetServer s_;
  TempDir data_, downloads_;
  std::shared_ptr<secret::MemoryStore> secrets_ = std::make_shared<secret::MemoryStore>();
  // Declared after the mocks, the server and the folders, so it is destroyed before them.
  std::unique_ptr<Service> svc_;
  std::string img1_, img2_;
  kamvio::RemoteFile f1_, f2_;
};

TEST_F(MeteredDownload, PausedAndStartedAgainFromWhereItWas) {
  startHalfWay();
  // Read after the job has stopped, when the partial file no longer grows.
  const int64_t kept = fileSize(part() + ".part");
  EXPECT_EQ(kept, kStallAt);

  m_.setMetered(2);
  ASSERT_TRUE(eventually([&] {
    auto st = svc_->DownloadStatus();
    // Done counts both files, although the first one was finished before the pause.
    return !st.Running && !st.Canceled && st.Done == 2;
  })) << "started again by the network";
  EXPECT_TRUE(sameBytes(slurp(part()), img2_));
  EXPECT_EQ(s_.requests(f1_.ID).size(), 1u) << "the finished file is not fetched again";
  auto reqs = s_.requests(f2_.ID);
  ASSERT_EQ(reqs.size(), 2u);
  // The second request asks only for the rest: "bytes=1048576-".
  EXPECT_EQ(reqs[1].range, "bytes=" + std::to_string(kept) + "-");
  EXPECT_TRUE(svc_->View().PauseReason.empty());
}

TEST_F(MeteredDownload, TheUsersCancelIsNotUndone) {
  startHalfWay();
  // No job is running at this point; the call withdraws the pending restart, which the cleared
  // PausedDownload shows.
  svc_->DownloadCancel();
  EXPECT_FALSE(svc_->Power().PausedDownload);
  m_.setMetered(2);
  ASSERT_TRUE(eventually([&] { return !svc_->Power().Metered; }));
  // The next change is handled after the previous one has been acted on in full.
  m_.setMetered(1);
  ASSERT_TRUE(eventually([&] { return svc_->Power().Metered; }));
  // The one request is the stalled one from startHalfWay(); a restart would have added a second.
  EXPECT_EQ(s_.requests(f2_.ID).size(), 1u) << "no new job";
  EXPECT_TRUE(svc_->DownloadStatus().Canceled);
}

}  // namespace
}  // namespace kms::appsvc
