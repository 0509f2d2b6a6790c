// The real window under Xvfb with a watched folder that uploads by itself:
// when the run ends while the window is not in front, a desktop notification
// goes to the real notification server (dunst on the private session bus of
// with_dunst.sh, whose calls are in $KMS_NOTIFY_LOG).
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "../appsvc/support.h"
#include "appsvc/service.h"
#include "net/curl_transport.h"
#include "screen.h"
#include "secret/store.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kms::testing;

std::string notifications() {
  const char* log = std::getenv("KMS_NOTIFY_LOG");
  if (!log) return "";
  std::ifstream f(log);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(WindowNotification, OnlyARunEndingWhileTheWindowIsNotInFrontIsNotifiedAndTheClickRaisesIt) {
  if (!std::getenv("KMS_NOTIFY_LOG")) GTEST_SKIP() << "needs with_dunst.sh";
  Xvfb x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  TempDir tmp;
  const fs::path home = tmp.path();
  const std::string watched = tmp / "karta";
  fs::create_directories(watched);

  kms::devserver::Options so;
  auto srv = std::make_unique<kms::devserver::Server>(so);
  ASSERT_TRUE(srv->Start());
  kms::devserver::Account a;
  a.id = 1;
  a.name = "Jana";
  srv->AddAccount("kod-pro-test", a);
  {
    // The configuration a user leaves behind: the server, a destination and
    // a folder that starts uploading by itself.
    kms::appsvc::Options o;
    o.Dir = (home / "data").string();
    o.Secrets = std::make_shared<kms::secret::MemoryStore>();
    auto s = kms::appsvc::Service::New(std::move(o));
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_FALSE((*s)->AddInstance("test", srv->BaseURL()).error);
    ASSERT_TRUE((*s)->SetUploadDest({"p1", "", "Svatba", false, ""}));
    ASSERT_TRUE((*s)->AddWatchFolder(watched, true));
  }

  Program p(x, home, true);
  ASSERT_TRUE(p.started());
  const std::string X = "DISPLAY=" + x.display() + " ";
  auto focusedName = [&] { return Shell(X + "xdotool getwindowfocus getwindowname 2>/dev/null"); };
  // The user works in the window (no window manager here gives it the focus).
  ASSERT_TRUE(eventually([&] {
    Shell(X + "xdotool search --name 'Kamvio Media Sync' windowfocus --sync 2>/dev/null");
    return focusedName().find("Kamvio Media Sync") != std::string::npos;
  })) << focusedName();

  // A run that ends while the window is in front tells nothing.
  writeFile(watched + "/IMG_0001.jpg", 150000, 1);
  ASSERT_TRUE(eventually([&] { return srv->StoredFiles().size() == 1; }, 30s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(notifications().find("member=Notify"), std::string::npos) << notifications();

  // The user works elsewhere (the focus goes to the root window): the next run is notified.
  const std::string root = Shell(X + "xwininfo -root | sed -n 's/.*Window id: \\(0x[0-9a-f]*\\).*/\\1/p'");
  ASSERT_FALSE(root.empty());
  // (With the root focused, X gives the keys to the window under the pointer:
  // the pointer leaves it first.)
  Shell(X + "xdotool mousemove 1279 899");
  Shell(X + "xdotool windowfocus --sync " + root);
  ASSERT_TRUE(eventually([&] { return focusedName().find("Kamvio Media Sync") == std::string::npos; }));
  writeFile(watched + "/IMG_0002.jpg", 150000, 2);
  ASSERT_TRUE(eventually([&] { return srv->StoredFiles().size() == 2; }, 30s));
  ASSERT_TRUE(eventually([&] { return notifications().find("Nahrávání dokončeno") != std::string::npos; }, 30s))
      << notifications();
  EXPECT_NE(notifications().find("Nahráno: 1 · přeskočeno: 0 · chyb: 0"), std::string::npos) << notifications();
  // Clicking it brings the window to the front.
  ASSERT_TRUE(eventually([] { return std::system("dunstctl count displayed | grep -qv '^0$'") == 0; }));
  EXPECT_EQ(std::system("dunstctl action 0"), 0);
  EXPECT_TRUE(eventually([&] { return focusedName().find("Kamvio Media Sync") != std::string::npos; }))
      << focusedName();
  EXPECT_TRUE(p.End()) << "the window closes cleanly";
}

}  // namespace
