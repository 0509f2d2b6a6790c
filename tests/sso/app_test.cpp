// The window's sign-on methods with a shell whose "system browser" follows
// the stand-in provider's redirect, against the real service.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "desktop/app.h"
#include "net/curl_transport.h"
#include "secret/store.h"
#include "sso/support.h"

namespace kms::sso {
namespace {

using namespace testing;

// The shell: OpenURL hands the address to `browser` (by default it visits
// it at once, as a browser that is already signed in at the provider).
class BrowserHost : public shell::Host {
 public:
  // The cancel function is kept as closeWindow, so a test can end the context that Ctx() hands to
  // the app, as a closing window would.
  BrowserHost() {
    auto [c, cancel] = WithCancel(Context::Background());
    ctx_ = c;
    closeWindow = cancel;
  }
  Context Ctx() const override { return ctx_; }
  void Emit(std::string_view, const Json&) override {}
  void SetTitle(std::string) override {}
  // The lock covers only the record of the address and is released before browser runs, so a slow
  // visit does not hold it. Whatever browser returns becomes the result of OpenURL, which lets a
  // test play a browser that fails to start.
  Status OpenURL(const std::string& url) override {
    {
      std::lock_guard lk(mu);
      opened.push_back(url);
    }
    return browser(url);
  }
  Result<std::vector<std::string>> PickFiles(const shell::FileDialog&) override { return std::vector<std::string>{}; }
  Result<std::string> PickFolder(const shell::FolderDialog&) override { return std::string(); }
  void OnFileDrop(shell::DropHandler) override {}

  std::function<Status(const std::string&)> browser = [](const std::string& url) {
    browse(url);
    return OK();
  };
  CancelFunc closeWindow;
  std::mutex mu;
  std::vector<std::string> opened;

 private:
  Context ctx_;
};

class AppSSOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devserver::Options so;
    so.read_timeout = std::chrono::seconds(2);
    srv_ = std::make_unique<devserver::Server>(so);
    ASSERT_TRUE(srv_->Start());
    // Written after Start, because it needs the running server's addresses, and before the App is
    // made over the same directory.
    writeConfig(tmp_.path(), srv_->BaseURL(), srv_->SSOIssuer());
    desktop::App::Options o;
    o.service.Dir = tmp_.path();
    o.service.Secrets = secrets_;
    net::Client h;
    h.transport = net::NewCurlTransport();  // closed with the service, before the server stops
    h.timeout = std::chrono::seconds(30);
    o.service.HTTP = h;
    app_ = std::make_unique<desktop::App>(std::move(o));
    app_->Bind(bindings_);
    app_->startup(host_);
  }
  // The app goes first, while the host, the bindings and the server it uses still exist; those are
  // members and are destroyed only after TearDown.
  void TearDown() override {
    app_->shutdown();
    app_.reset();
  }
  // Goes through the bound method name with an empty argument list, so the tests see the JSON the
  // window would get.
  Result<Json> call(const std::string& m) { return bindings_.Invoke(m, Json::array()); }

  kms::testing::TempDir tmp_;
  std::unique_ptr<devserver::Server> srv_;
  std::shared_ptr<secret::MemoryStore> secrets_ = std::make_shared<secret::MemoryStore>();
  BrowserHost host_;
  shell::Bindings bindings_;
  std::unique_ptr<desktop::App> app_;
};

TEST_F(AppSSOTest, SignInOpensTheProviderInTheBrowserAndSignOutForgets) {
  auto before = call("SSO");
  ASSERT_TRUE(before);
  EXPECT_EQ((*before)["available"], true);
  EXPECT_EQ((*before)["signed_in"], false);

  // The default browser makes its whole visit inside OpenURL, so the sign-in must already be
  // answering on its callback port before OpenURL returns.
  auto st = call("SSOLogin");
  ASSERT_TRUE(st) << st.error().Text();
  ASSERT_EQ(host_.opened.size(), 1u);
  EXPECT_TRUE(host_.opened[0].starts_with(srv_->SSOIssuer() + "/auth?"));
  EXPECT_EQ((*st)["signed_in"], true);
  EXPECT_EQ((*st)["user"], "Jana Nováková (jana@example.invalid)");
  EXPECT_EQ(*call("SSO"), *st);

  ASSERT_TRUE(call("SSOLogout"));
  auto after = call("SSO");
  EXPECT_EQ((*after)["signed_in"], false);
  // Signed out, the field is absent altogether, not present with an empty value.
  EXPECT_FALSE(after->contains("user"));
  EXPECT_TRUE(call("SSOCancel"));  // nothing in progress: nothing happens
}

TEST_F(AppSSOTest, ABrowserThatDoesNotOpenEndsTheSignIn) {
  host_.browser = [](const std::string& url) -> Status {
    return Fail(Errorf("adresu {} se nepodařilo otevřít: žádný prohlížeč", url));
  };
  auto st = call("SSOLogin");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("se nepodařilo otevřít: žádný prohlížeč"), std::string::npos);
  ASSERT_EQ(host_.opened.size(), 1u);
  // The port is taken from the address that was opened. It must be closed once SSOLogin has
  // returned, so a failed sign-in leaves no listener behind.
  EXPECT_FALSE(portOpen(callbackPort(host_.opened[0])));
  EXPECT_EQ((*call("SSO"))["signed_in"], false);
}

TEST_F(AppSSOTest, ClosingTheWindowEndsAWaitingSignIn) {
  // The user never comes back from the browser; the window closes instead.
  host_.browser = [this](const std::string&) {
    // The context is cancelled from within OpenURL, which still reports success. The error below
    // can therefore come only from the cancelled wait, not from a browser that failed to open.
    host_.closeWindow();
    return OK();
  };
  auto st = call("SSOLogin");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "přihlášení přes SSO bylo zrušeno");
  EXPECT_FALSE(portOpen(callbackPort(host_.opened[0])));
  // A cancelled sign-in stores no token under the server's "sso|" key.
  EXPECT_TRUE(secrets_->Get("sso|" + srv_->BaseURL()).error().Is(secret::ErrNotFound));
}

}  // namespace
}  // namespace kms::sso
