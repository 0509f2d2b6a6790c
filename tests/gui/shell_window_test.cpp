// The GTK window with WebKit: a page served from the shell's files uses the
// page's real bridge script to call bound methods, get results and failures,
// keep local storage, and receive an event; messages of the wrong shape get an
// error answer; a terminating signal closes the window and runs the shut-down
// hook.
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <gtest/gtest.h>

#include "base/file.h"
#include "desktop/shell/shell.h"
#include "support/testing.h"
#include "xvfb.h"

namespace kms::shell {
namespace {

std::string ReadSource(const std::string& rel) {
  const char* root = std::getenv("KMS_SOURCE_DIR");
  auto text = ReadFile(std::string(root ? root : ".") + "/" + rel);
  return text ? *text : std::string();
}

constexpr const char* kPage = R"(<!DOCTYPE html><html><head><meta charset="utf-8">
<script type="module" src="t.js"></script></head><body>test</body></html>)";

constexpr const char* kScript = R"(
import { bridge, waitForBridge } from './bridge.js';
await waitForBridge();
bridge.on('ping', (v) => bridge.call('Got', v));
const echo = await bridge.call('Echo', 'žluť', 2, [true]);
let failure = '';
try { await bridge.call('Fails'); } catch (e) { failure = e.message; }
localStorage.setItem('kamvio.test', 'kept');
// Messages of the wrong shape are answered with an error, not a crash.
const refused = [];
for (const m of [{op: 1}, {op: 'call', method: 7}, {op: 'open', url: true}, {op: 'clipboard', text: {}}]) {
  try {
    await window.webkit.messageHandlers.kms.postMessage(JSON.stringify(m));
    refused.push('answered');
  } catch (e) {
    refused.push(String(e && e.message !== undefined ? e.message : e));
  }
}
await bridge.call('Report', echo, failure, localStorage.getItem('kamvio.test'), bridge.kind, refused);
)";

TEST(Window, CallsResultsFailuresAndEventsCrossTheBridge) {
  testing::Xvfb x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  setenv("DISPLAY", x.display().c_str(), 1);
  // WebKit keeps its data (local storage) under the user's data folder.
  kms::testing::TempDir home;
  setenv("XDG_DATA_HOME", home.path().c_str(), 1);
  setenv("XDG_CACHE_HOME", home.path().c_str(), 1);

  std::mutex mu;
  Json report, got;
  Host* host = nullptr;
  std::atomic<bool> shutdown{false};

  Bindings b;
  b.Bind("Echo", [](const Json& a) -> Result<Json> { return Json{{"args", a}}; });
  b.Bind("Fails", [](const Json&) -> Result<Json> { return Fail(Error("soubor nelze číst")); });
  b.Bind("Report", [&](const Json& a) -> Result<Json> {
    {
      std::lock_guard lock(mu);
      report = a;
    }
    host->Emit("ping", Json{{"n", 1}, {"text", "ahoj"}});
    return Json();
  });
  b.Bind("Got", [&](const Json& a) -> Result<Json> {
    {
      std::lock_guard lock(mu);
      got = a;
    }
    host->SetTitle("konec");
    raise(SIGTERM);  // the window closes as for its close button
    return Json();
  });

  WindowOptions o;
  o.title = "Zkouška";
  o.assets = MapAssets({{"index.html", kPage}, {"t.js", kScript}, {"bridge.js", ReadSource("web/bridge.js")}});
  Hooks hooks{[&](Host& h) { host = &h; }, [&] { shutdown = true; }};
  // A page that never reports would leave the window open: end it after a while.
  std::thread guard([] {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    raise(SIGTERM);
  });
  guard.detach();
  auto st = RunWindow(o, b, hooks);
  ASSERT_TRUE(st) << st.error().Text();

  std::lock_guard lock(mu);
  ASSERT_TRUE(report.is_array()) << "the page did not report";
  EXPECT_EQ(report[0], Json::parse(R"({"args":["žluť",2,[true]]})"));
  EXPECT_EQ(report[1], "soubor nelze číst");
  EXPECT_EQ(report[2], "kept");
  EXPECT_EQ(report[3], "window");
  EXPECT_EQ(report[4], Json::parse(R"([
    "neplatná zpráva stránky: \"op\" musí být text",
    "neplatná zpráva stránky: \"method\" musí být text",
    "neplatná zpráva stránky: \"url\" musí být text",
    "neplatná zpráva stránky: \"text\" musí být text"])"));
  EXPECT_EQ(got, Json::parse(R"([{"n":1,"text":"ahoj"}])"));
  EXPECT_TRUE(shutdown.load());
}

}  // namespace
}  // namespace kms::shell
