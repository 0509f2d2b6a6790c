// The bound methods of the project tree and downloads, called the way the
// page calls them (JSON arguments and answers), on the real service against
// the stand-in server, with a fake shell for the folder dialog.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/app.h"
#include "net/curl_transport.h"
#include "secret/store.h"
#include "support.h"

namespace kms::desktop {
namespace {

using namespace std::chrono_literals;
using kms::testing::AssetServer;
using kms::testing::kDLToken;
using kms::testing::pattern;
using kms::testing::sameBytes;
using kms::testing::slurp;
using kms::testing::TempDir;
using ::testing::HasSubstr;

// The shell as App needs it here: a folder dialog that answers `folder`.
class fakeHost : public shell::Host {
 public:
  Context Ctx() const override { return Context::Background(); }
  void Emit(std::string_view, const Json&) override {}
  void SetTitle(std::string) override {}
  Status OpenURL(const std::string&) override { return OK(); }
  Result<std::vector<std::string>> PickFiles(const shell::FileDialog&) override { return std::vector<std::string>{}; }
  Result<std::string> PickFolder(const shell::FolderDialog& d) override {
    // The request is kept so that a test can check afterwards what the app asked the dialog for.
    dialog = d;
    return folder;
  }
  void OnFileDrop(shell::DropHandler) override {}

  // Being a Result, this plays all three outcomes of the dialog: the empty default for one closed
  // without a choice, a path for a chosen folder, and a Fail for a dialog that broke.
  Result<std::string> folder = std::string();
  shell::FolderDialog dialog;
};

// Each test gets its own server, folders and app, and reaches the app only through `bindings`.
// `app` is declared last so that it is destroyed first, while the host and bindings it was given
// still exist.
class DownloadApp : public ::testing::Test {
 protected:
  void SetUp() override {
    devserver::Collection c;
    c.id = "c1";
    c.project_id = kms::testing::kProjectID;
    c.title = "Obřad";
    s.srv->AddCollection(c);
    content = pattern(200000, 1);
    // The thumbnail has to exist before the photo, which takes it as an extra asset on the next
    // line.
    thumb = s.derivative("thumb_standard", "image/jpeg", "\xff\xd8\xff" + pattern(500, 2));
    file = s.add({.name = "IMG_1.jpg", .content = content, .collection = "c1", .extra = {thumb}});

    App::Options o;
    o.service.Dir = data.path();
    auto secrets = std::make_shared<secret::MemoryStore>();
    // The token is stored under the same URL that AddInstance gets below, before the app exists to
    // look for it.
    ASSERT_TRUE(secrets->Set(s.srv->BaseURL(), kDLToken));
    o.service.Secrets = secrets;
    o.service.CloseWait = 2s;
    net::Client http;
    http.timeout = 60s;
    http.transport = net::NewCurlTransport();  // its connections close with the app
    o.service.HTTP = http;
    // The options are moved into the app here, so everything in `o` must be set by now.
    app = std::make_unique<App>(std::move(o));
    app->Bind(bindings);
    app->startup(host);
    // The order matters: a tenant is picked within an instance and a project within a tenant.
    // Later calls such as ProjectTree name no project and work on this selection.
    ASSERT_TRUE(call("AddInstance", {"test", s.srv->BaseURL()}));
    ASSERT_TRUE(call("SelectTenant", {"t1", "Studio Jana"}));
    ASSERT_TRUE(call("SelectProject", {kms::testing::kProjectID, "Svatba"}));
  }
  void TearDown() override {
    // TearDown runs even when an ASSERT in SetUp failed, and then there may be no app yet.
    if (app) app->shutdown();
  }

  Result<Json> call(const std::string& method, Json args = Json::array()) { return bindings.Invoke(method, args); }

  AssetServer s;
  TempDir data, downloads;
  std::string content;
  devserver::Asset thumb;
  kamvio::RemoteFile file;
  fakeHost host;
  shell::Bindings bindings;
  std::unique_ptr<App> app;
};

TEST_F(DownloadApp, ChooseDownloadDir) {
  auto r = call("ChooseDownloadDir");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "");  // closed without a choice: nothing changes
  EXPECT_EQ(host.dialog.title, "Složka pro stažené soubory");
  EXPECT_TRUE(host.dialog.create_folders);
  // Still the default, so the empty answer was not stored as a folder.
  EXPECT_EQ((*call("ProjectTree", {false}))["download_dir"], config::DefaultDownloadDir());

  host.folder = downloads.path();
  r = call("ChooseDownloadDir");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, downloads.path());
  EXPECT_EQ((*call("ProjectTree", {false}))["download_dir"], downloads.path());

  // A failed dialog must reach the page as an error with its own text, not as the empty answer of
  // a closed one.
  host.folder = Fail(Error("dialog selhal"));
  r = call("ChooseDownloadDir");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "dialog selhal");
}

TEST_F(DownloadApp, TreeThumbnailAndDownloadThroughTheBoundMethods) {
  ASSERT_TRUE(call("SetDownloadDir", {downloads.path()}));
  auto status = call("DownloadStatus");
  ASSERT_TRUE(status);
  EXPECT_TRUE((*status)["errors"].is_array());
  EXPECT_FALSE((*status)["running"].get<bool>());

  auto tree = call("ProjectTree", {true});
  ASSERT_TRUE(tree) << tree.error().Text();
  // This is a reference into `tree`, so it shows the state before the download; the check after it
  // has to ask for a new tree.
  const Json& photo = (*tree)["collections"][0]["photos"][0];
  EXPECT_EQ(photo["thumb_id"], thumb.id);
  EXPECT_FALSE(photo["on_disk"].get<bool>());

  auto url = call("Thumbnail", {thumb.id});
  ASSERT_TRUE(url) << url.error().Text();
  EXPECT_THAT(url->get<std::string>(), ::testing::StartsWith("data:image/jpeg;base64,"));
  ASSERT_TRUE(call("SetThumbnails", {false}));
  EXPECT_EQ(*call("Thumbnail", {file.ID}), "");

  // A bare string is refused; the accepted call below passes one object with the scope and the
  // collection's id.
  auto bad = call("DownloadStart", {"project"});
  ASSERT_FALSE(bad);
  auto started = call("DownloadStart", {{{"scope", "collection"}, {"collection_id", "c1"}}});
  ASSERT_TRUE(started) << started.error().Text();
  // Waiting first makes the status below that of the finished job.
  ASSERT_TRUE(call("DownloadWait"));
  status = call("DownloadStatus");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["label"], "kolekce Obřad");
  // One, although the photo also has a thumbnail: only the original is fetched.
  EXPECT_EQ((*status)["fetched"], 1);
  // The top folder differs from the "Svatba" given to SelectProject, so it is not built from that
  // name.
  EXPECT_TRUE(sameBytes(slurp(downloads.path() + "/Svatba_ Nováková/Obřad/IMG_1.jpg"), content));
  EXPECT_TRUE((*call("ProjectTree", {false}))["collections"][0]["photos"][0]["on_disk"].get<bool>());
  EXPECT_TRUE(call("DownloadCancel"));  // nothing runs: nothing happens
}

}  // namespace
}  // namespace kms::desktop
