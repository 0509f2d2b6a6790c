// App, the bound object, against the real service on a temporary data
// directory and a fake shell; server checks go to the stand-in server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "desktop/app.h"
#include "desktop/shell/assets.h"
#include "desktop/shell/bridge.h"
#include "devserver/server.h"
#include "media/formats.h"
#include "secret/store.h"
#include "support/testing.h"

namespace kms::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The shell as App sees it, recording what App asks of it.
class FakeHost : public shell::Host {
 public:
  // Returns the default-constructed context; the tests never set another one, so work that App
  // runs under it is not cancelled from the shell's side.
  Context Ctx() const override { return ctx_; }
  void Emit(std::string_view name, const Json& value) override {
    // App may call in from threads of its own, so each recording method takes the lock; Emit and
    // SetTitle also wake WaitFor, because tests wait for events and titles.
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(name), value);
    cv_.notify_all();
  }
  void SetTitle(std::string title) override {
    std::lock_guard lock(mu_);
    titles_.push_back(std::move(title));
    cv_.notify_all();
  }
  Status OpenURL(const std::string& url) override {
    std::lock_guard lock(mu_);
    opened_.push_back(url);
    return OK();
  }
  Result<std::vector<std::string>> PickFiles(const shell::FileDialog& d) override {
    std::lock_guard lock(mu_);
    fileDialog_ = d;
    return files_;
  }
  Result<std::string> PickFolder(const shell::FolderDialog& d) override {
    std::lock_guard lock(mu_);
    folderDialog_ = d;
    return folder_;
  }
  // The handler is kept, not called. A test plays a drop by calling `drop_` itself with paths and
  // coordinates.
  void OnFileDrop(shell::DropHandler h) override {
    std::lock_guard lock(mu_);
    drop_ = std::move(h);
  }

  // Waits until `pred` holds over the recorded state (under the lock).
  template <class P>
  bool WaitFor(P pred, std::chrono::milliseconds limit = 5000ms) {
    // The predicate runs with `mu_` held, and the mutex is not recursive, so it must read the
    // fields directly and never call a recording method. On time-out the result is the predicate's
    // last value, which lets a test also check that something does not happen, at the cost of the
    // full limit.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(); });
  }

  Context ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> events_;
  std::vector<std::string> titles_;
  std::vector<std::string> opened_;
  // An empty list that is not an error is how a cancelled dialog looks, so that is the starting
  // state. A test assigns chosen paths or a Fail before calling PickFiles; `folder_` works the
  // same way with an empty string.
  Result<std::vector<std::string>> files_ = std::vector<std::string>{};
  Result<std::string> folder_ = std::string();
  shell::FileDialog fileDialog_;
  shell::FolderDialog folderDialog_;
  shell::DropHandler drop_;
};

// Runs App against a temporary directory, with the calls going through the bindings as they would
// from a page. Each test calls Start itself, so it can first prepare the data directory or a
// server.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made before App exists, so a test can place a config.json there for startup to find.
    fs::create_directories(dir_ / "data");
    fs::create_directories(dir_ / "photos" / "DCIM");
  }
  void TearDown() override {
    // A test that ends before Start leaves `app_` null. Otherwise the shut-down comes first and
    // the object goes after it, while `host_` and `bindings_` still exist.
    if (app_) app_->shutdown();
    app_.reset();
  }

  void Start(bool browser = false) {
    App::Options o;
    o.service.Dir = (dir_ / "data").string();
    o.service.Secrets = std::make_shared<secret::MemoryStore>();
    // A short interval lets change events arrive well within WaitFor's 5 s default.
    o.service.EmitEvery = 20ms;
    o.service.CloseWait = 2s;
    o.browser = browser;
    app_ = std::make_unique<App>(std::move(o));
    // Methods are bound before startup runs, so they can be called even when startup fails;
    // StartupError depends on that.
    app_->Bind(bindings_);
    app_->startup(host_);
  }

  // `args` is the positional argument list: a method with two parameters gets a two-element array,
  // and one that takes a list gets an array inside the array.
  Result<Json> Call(const std::string& method, Json args = Json::array()) { return bindings_.Invoke(method, args); }

  std::string Photo(const std::string& name) {
    auto p = dir_ / "photos" / "DCIM" / name;
    // The content is plain text whatever the name says, so a file made here can only be accepted
    // or refused by its extension.
    std::ofstream(p) << "not really a photo";
    return p.string();
  }

  // Members are initialised in this order and destroyed in reverse: `dir_` reads `tmp_`, and
  // `app_` comes last so that it goes before the host and bindings it was given.
  kms::testing::TempDir tmp_;
  fs::path dir_{tmp_.path()};
  FakeHost host_;
  shell::Bindings bindings_;
  std::unique_ptr<App> app_;
};

TEST(Title, ServerPart) {
  const std::string t = "Kamvio Media Sync 0.6.1 — PROD";
  struct Case {
    const char* name;
    // A Result, so that one table can hold both answers and a failed check. The revision is cut to
    // seven characters ("0123456789ab" gives "0123456"), a shorter one stays whole, and one equal
    // to the version is left out. An empty version counts as unknown even when a revision is
    // present.
    Result<kamvio::ServerInfo> info;
    std::string want;
  } cases[] = {
      {"version and long revision", kamvio::ServerInfo{"1.4", "0123456789ab"}, t + " (server 1.4 · 0123456)"},
      {"short revision", kamvio::ServerInfo{"1.4", "abc"}, t + " (server 1.4 · abc)"},
      {"revision equal to version", kamvio::ServerInfo{"1.4", "1.4"}, t + " (server 1.4)"},
      {"no revision", kamvio::ServerInfo{"1.4", ""}, t + " (server 1.4)"},
      {"no version", kamvio::ServerInfo{"", "0123456789ab"}, t + " (server nezjištěn)"},
      {"failed check", Fail(Error("spojení selhalo")), t + " (server nezjištěn)"},
  };
  for (const auto& c : cases) EXPECT_EQ(TitleWithServer(t, c.info), c.want) << c.name;
  EXPECT_EQ(BaseTitle(), "Kamvio Media Sync 0.6.1");
  EXPECT_EQ(TitleFor(""), "Kamvio Media Sync 0.6.1");
  EXPECT_EQ(TitleFor("PROD"), "Kamvio Media Sync 0.6.1 — PROD");
}

TEST_F(AppTest, FirstStartHasTheBaseTitleAndNoServerCheck) {
  Start();
  EXPECT_EQ(*Call("StartupError"), "");
  ASSERT_FALSE(host_.titles_.empty());
  EXPECT_EQ(host_.titles_.front(), "Kamvio Media Sync 0.6.1");
  // Without a server address no check runs, so no second title comes.
  EXPECT_FALSE(host_.WaitFor([&] { return host_.titles_.size() > 1; }, 300ms));
}

TEST_F(AppTest, StartupFailureIsKeptForThePage) {
  // Written before Start, because startup is what reads it.
  std::ofstream(dir_ / "data" / "config.json") << "{ not json";
  Start();
  auto err = Call("StartupError");
  ASSERT_TRUE(err);
  EXPECT_NE(err->get<std::string>().find("config.json je poškozený"), std::string::npos) << *err;
  // The other methods fail instead of touching a service that is not there.
  auto v = Call("View");
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().Text().find("config.json"), std::string::npos);
  // A failed startup sets no title at all, not even the base one.
  EXPECT_TRUE(host_.titles_.empty());
}

TEST_F(AppTest, TitleNamesTheInstanceAndTheServerVersion) {
  devserver::Options so;
  so.version = "1.4";
  so.revision = "0123456789ab";
  devserver::Server server(so);
  ASSERT_TRUE(server.Start());
  Start();
  auto id = Call("AddInstance", Json::array({"Ateliér", server.BaseURL()}));
  ASSERT_TRUE(id) << id.error().Text();
  const std::string want = "Kamvio Media Sync 0.6.1 — Ateliér (server 1.4 · 0123456)";
  // Compares the last title, since the base title from startup is already recorded and the
  // server's version arrives only after its check.
  EXPECT_TRUE(host_.WaitFor([&] { return !host_.titles_.empty() && host_.titles_.back() == want; }))
      << (host_.titles_.empty() ? "" : host_.titles_.back());
}

TEST_F(AppTest, UnreachableServerLeavesTheVersionUnknown) {
  Start();
  // Nothing is expected to listen on loopback port 1, so the check fails. Adding the instance must
  // still succeed: the address is not required to answer.
  ASSERT_TRUE(Call("AddInstance", Json::array({"Dům", "http://127.0.0.1:1"})));
  const std::string want = "Kamvio Media Sync 0.6.1 — Dům (server nezjištěn)";
  EXPECT_TRUE(host_.WaitFor([&] { return !host_.titles_.empty() && host_.titles_.back() == want; }));
}

TEST_F(AppTest, UploadLimitRoundTripsThroughTheBoundMethods) {
  Start();
  auto none = Call("UploadLimit");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(*none, Json::parse(R"({"kbps":0,"schedule":null,"now_kbps":0})"));
  Json in = Json::parse(R"({"kbps":300,"schedule":{"day_start":"07:30","day_end":"19:00","day_kbps":100,"night_kbps":0}})");
  ASSERT_TRUE(Call("SetUploadLimit", Json::array({in})));
  auto got = Call("UploadLimit");
  ASSERT_TRUE(got);
  // Only the two fields that were sent are compared; `now_kbps` is left out here.
  EXPECT_EQ((*got)["kbps"], 300);
  EXPECT_EQ((*got)["schedule"], in["schedule"]);
  auto bad = Call("SetUploadLimit", Json::array({Json::parse(R"({"kbps":-5})")}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "omezení odesílání musí být 0 až 1000000 kB/s");
}

TEST_F(AppTest, FileDialog) {
  Start();
  // Cancelled: an empty result and no error.
  auto none = Call("PickFiles");
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ((*none)["added"], 0);
  EXPECT_EQ(host_.fileDialog_.title, "Vyber fotky a videa");
  ASSERT_EQ(host_.fileDialog_.filters.size(), 1u);
  EXPECT_EQ(host_.fileDialog_.filters[0].name, "Fotky a videa");
  // One pattern for each supported format, so a format added to the media list must show up in the
  // dialog too.
  EXPECT_EQ(host_.fileDialog_.filters[0].patterns.size(), media::Formats().size());
  EXPECT_EQ(host_.fileDialog_.filters[0].patterns.front().substr(0, 2), "*.");

  // A failing dialog: its error.
  host_.files_ = Fail(Error("dialog selhal"));
  auto failed = Call("PickFiles");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "dialog selhal");

  // Chosen files are queued.
  host_.files_ = std::vector<std::string>{Photo("a.jpg"), Photo("b.txt")};
  auto added = Call("PickFiles");
  ASSERT_TRUE(added) << added.error().Text();
  // A file of an unsupported type is counted, not treated as a failure: of the two paths one is
  // queued, and View then holds one item.
  EXPECT_EQ((*added)["added"], 1);
  EXPECT_EQ((*added)["unsupported"], 1);
  EXPECT_EQ((*Call("View"))["items"].size(), 1u);
}

TEST_F(AppTest, FolderDialogQueuesTheFolder) {
  Start();
  EXPECT_EQ((*Call("PickFolder"))["added"], 0);  // cancelled
  EXPECT_EQ(host_.folderDialog_.title, "Vyber složku");
  Photo("1.jpg");
  Photo("2.mp4");
  // The photos lie in photos/DCIM while the parent is chosen, so a count of 2 shows that
  // subfolders are searched.
  host_.folder_ = (dir_ / "photos").string();
  auto r = Call("PickFolder");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ((*r)["added"], 2);
}

TEST_F(AppTest, DropsAreQueuedAndTheirFailuresBecomeErrorEvents) {
  Start();
  ASSERT_TRUE(host_.drop_);
  host_.drop_({Photo("drop.jpg")}, 10, 10);
  // The change feed sends the new queue to the page.
  EXPECT_TRUE(host_.WaitFor([&] {
    // Other queue events may come first; only a full one with exactly one item counts. The name is
    // tested first because `value` throws on JSON that is not an object, such as an error's
    // string.
    for (const auto& [name, v] : host_.events_)
      if (name == "queue" && v.value("full", false) && v["items"].size() == 1) return true;
    return false;
  }));
  host_.drop_({(dir_ / "missing" / "x.jpg").string()}, 0, 0);
  // Taken only after the handler has returned, since Emit needs the same lock. There is no wait
  // here, so the error event must already have been sent by then.
  std::lock_guard lock(host_.mu_);
  bool error = false;
  for (const auto& [name, v] : host_.events_)
    if (name == "error" && v.is_string() && !v.get<std::string>().empty()) error = true;
  EXPECT_TRUE(error);
}

TEST_F(AppTest, QueueMethods) {
  Start();
  host_.files_ = std::vector<std::string>{Photo("a.jpg"), Photo("b.jpg")};
  ASSERT_TRUE(Call("PickFiles"));
  auto view = *Call("View");
  ASSERT_EQ(view["items"].size(), 2u);
  std::string a = view["items"][0]["id"], b = view["items"][1]["id"];

  EXPECT_TRUE(Call("ItemDetail", Json::array({a}))->is_object());
  // An unknown id is no error: the call succeeds with null.
  EXPECT_TRUE(Call("ItemDetail", Json::array({"0000000000000000"}))->is_null());

  // The outer array is the argument list and the inner one the single argument, a list of ids. The
  // result is the number of items changed.
  EXPECT_EQ(*Call("HoldItems", Json::array({Json::array({a})})), 1);
  EXPECT_EQ((*Call("View"))["totals"]["held"], 1);
  EXPECT_EQ(*Call("ResumeItems", Json::array({Json::array({a})})), 1);
  ASSERT_TRUE(Call("Remove", Json::array({a})));
  EXPECT_EQ(*Call("RemoveItems", Json::array({Json::array({b})})), 1);
  EXPECT_TRUE((*Call("View"))["items"].empty());

  // Wrong argument types fail the call, not the program.
  EXPECT_FALSE(Call("HoldItems", Json::array({"not a list"})));
  EXPECT_FALSE(Call("Retry", Json::array({5})));

  auto formats = *Call("Formats");
  EXPECT_EQ(formats.size(), media::Formats().size());
  EXPECT_TRUE(formats[0].contains("ext"));
}

TEST_F(AppTest, OpenFolderHandsAFileURLToTheShell) {
  Start();
  ASSERT_TRUE(Call("OpenFolder", Json::array({"/home/u/Moje fotky"})));
  ASSERT_EQ(host_.opened_.size(), 1u);
  // The space is percent-encoded while the slashes stay as they are.
  EXPECT_EQ(host_.opened_[0], "file:///home/u/Moje%20fotky");
  EXPECT_FALSE(Call("OpenFolder", Json::array({""})));
}

TEST_F(AppTest, TypedPathsOnlyInTheBrowser) {
  {
    Start(false);
    EXPECT_FALSE(bindings_.Has("AddPaths"));
  }
  shell::Bindings browser;
  App::Options o;
  o.browser = true;
  // This App is bound but never started, so it needs no data directory: the option alone decides
  // which methods Bind registers.
  App b(std::move(o));
  b.Bind(browser);
  EXPECT_TRUE(browser.Has("AddPaths"));
}

TEST_F(AppTest, WorkspaceDestinationAndInviteMethods) {
  devserver::Server srv;
  ASSERT_TRUE(srv.Start());
  devserver::Project house;
  house.id = "p-dum";
  house.tenant_id = "reality";
  house.title = "Rodinný dům";
  srv.AddProject(house);
  devserver::Collection photos;
  photos.id = "c-dum";
  photos.project_id = "p-dum";
  photos.title = "Fotky domu";
  srv.AddCollection(photos);
  devserver::Invite inv;
  inv.grant.project_id = "p-dum";
  inv.grant.collection_id = "c-dum";
  inv.grant.from_user = "Petr Makléř";
  inv.supplier_name = "Foto Dvořák";
  // The server makes the code, so it is kept to build the invite link below.
  const std::string code = srv.AddInvite(inv);
  Start();
  ASSERT_TRUE(Call("AddInstance", Json::array({"Partner", srv.BaseURL()})));

  auto ws = Call("Workspace", Json::array({"open"}));
  ASSERT_TRUE(ws) << ws.error().Text();
  // Not being connected is reported inside a successful result. The lists are still arrays and
  // `dest` still an object, so a reader of the result need not handle missing fields.
  EXPECT_EQ((*ws)["available"], false);
  EXPECT_EQ((*ws)["error"], "instance není připojená — zadej kód");
  EXPECT_TRUE((*ws)["tenants"].is_array() && (*ws)["projects"].is_array() && (*ws)["grants"].is_array());
  EXPECT_TRUE((*ws)["dest"].is_object());

  // A failed invite still refreshes the title: it may have switched the instance.
  const size_t titles = host_.titles_.size();
  auto bad = Call("RedeemInvite", Json::array({"KMV-1"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "to nevypadá jako kód pozvánky (KMV-XXXX-XXXX) ani odkaz z pozvánky");
  EXPECT_GT(host_.titles_.size(), titles);

  auto r = Call("RedeemInvite", Json::array({srv.BaseURL() + "/d/" + code}));
  ASSERT_TRUE(r) << r.error().Text();
  std::vector<std::string> keys;
  for (auto it = r->begin(); it != r->end(); ++it) keys.push_back(it.key());
  // The order is compared as well, and it is not alphabetical, so this relies on Json keeping keys
  // in insertion order.
  EXPECT_EQ(keys, (std::vector<std::string>{"instance", "grant", "supplier", "new_key"}));
  EXPECT_EQ((*r)["grant"]["label"], "Rodinný dům — od: Petr Makléř");
  EXPECT_EQ((*r)["new_key"], true);
  // Nothing has set a destination yet; redeeming the invite did. The label joins the grant's label
  // and the collection's title, and the grant id is taken from the answer because it is not known
  // beforehand.
  auto dest = Call("UploadDest");
  ASSERT_TRUE(dest);
  EXPECT_EQ(*dest, Json::parse(R"({"project_id":"p-dum","collection_id":"c-dum",)"
                               R"("label":"Rodinný dům — od: Petr Makléř › Fotky domu","supplier":true,"grant_id":")" +
                               (*r)["grant"]["id"].get<std::string>() + "\"}"));
  auto ups = Call("SupplierUploads", Json::array({(*r)["grant"]["id"]}));
  ASSERT_TRUE(ups) << ups.error().Text();
  EXPECT_EQ(*ups, Json::array());

  ASSERT_TRUE(Call("SetUploadDest", Json::array({Json{{"project_id", "p1"}, {"label", "Moje"}}})));
  // The new destination replaces the old one whole: `supplier` and `grant_id` from the invite are
  // gone.
  EXPECT_EQ(*Call("UploadDest"), (Json{{"project_id", "p1"}, {"label", "Moje"}}));
  auto refused = Call("SetUploadDest", Json::array({Json{{"collection_id", "c1"}}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "kolekce bez zakázky");
  EXPECT_TRUE(Call("SelectTenant", Json::array({"t1", "Studio"})));
  EXPECT_EQ(Call("SelectProject", Json::array({"a/b", "x"})).error().Text(), "neplatné ID zakázky \"a/b\"");
  EXPECT_TRUE(Call("SelectProject", Json::array({"", ""})));
}

// A server that takes connections and never answers; fires `asked` once
// the title's server check has come in.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port was left at 0, so the kernel picks one and getsockname reads it back. On any
    // failure `port_` stays 0 and no thread starts, which the test checks before going on.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
    loop_ = std::thread([this] {
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
        // Kept open, because closing it would give the client an end of connection instead of a
        // wait.
        conns_.push_back(c);
        // Connections are handled one at a time, so a client that sends nothing may hold the loop
        // for 0.2 s at most.
        timeval tv{0, 200000};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[4096];
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n > 0 && std::string_view(buf, static_cast<size_t>(n)).starts_with("GET /health")) asked.Fire();
      }
    });
  }
  ~SilentServer() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);  // ends the accept
    // After the join the loop no longer touches `conns_` or `fd_`, so both can be closed without a
    // lock and no descriptor number is reused under it.
    if (loop_.joinable()) loop_.join();
    for (int c : conns_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  Signal asked;

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread loop_;
  std::vector<int> conns_;  // the loop's
};

TEST(AppInTheBridge, ASignalEndsTheProgramWithoutWaitingForTheTitlesServerCheck) {
  // Declared before the app, so it is destroyed after it and stays silent throughout the
  // shut-down.
  SilentServer server;
  ASSERT_GT(server.port(), 0);
  kms::testing::TempDir tmp;
  App::Options ao;
  ao.service.Dir = tmp.path();
  ao.service.Secrets = std::make_shared<secret::MemoryStore>();
  ao.service.CloseWait = 2s;
  ao.browser = true;
  App app(std::move(ao));
  shell::Bindings bindings;
  app.Bind(bindings);
  Signal up;
  shell::Hooks hooks{[&](shell::Host& h) {
                       // Runs on the runner's thread inside RunBridge; `up` fires only once
                       // startup has returned, so the AddInstance call below finds a started app.
                       app.startup(h);
                       up.Fire();
                     },
                     [&] { app.shutdown(); }};
  shell::BridgeOptions bo;
  bo.assets = shell::MapAssets({{"index.html", "<!DOCTYPE html><title>x</title>"}});
  Signal returned;
  std::thread runner([&] {
    (void)shell::RunBridge(std::move(bo), bindings, hooks);
    returned.Fire();
  });
  ASSERT_TRUE(up.WaitFor(10s));
  // The new instance's title check goes to the server and waits there.
  auto id = bindings.Invoke("AddInstance", Json::array({"Ticho", server.URL()}));
  EXPECT_TRUE(id) << id.error().Text();
  // Stored and asserted only after the join, because returning from the test with a joinable
  // thread would end the whole program.
  const bool asked = server.asked.WaitFor(10s);

  const auto t0 = std::chrono::steady_clock::now();
  // Sent to the runner's thread itself, since RunBridge waits for the signal there.
  ASSERT_EQ(::pthread_kill(runner.native_handle(), SIGINT), 0);
  // Allows far more than the 4 s limit below, so a slow shut-down is reported as a measured time.
  const bool inTime = returned.WaitFor(20s);
  const auto took = std::chrono::steady_clock::now() - t0;
  runner.join();
  ASSERT_TRUE(asked) << "the title check never reached the server";
  ASSERT_TRUE(inTime);
  // The close wait is 2 s; an idle service closes at once.
  EXPECT_LT(took, 4s) << "the shut-down waited for the server check";
}

}  // namespace
}  // namespace kms::desktop
