// The real program under Xvfb: it opens its window with the page from the
// compiled-in files, the page draws the queue view it got from the program
// with the run button disabled on a first start and enabled once there is a
// file to upload and a code (read from the screen's pixels), screenshots are
// kept under the build folder, and a terminating signal closes the window
// cleanly.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appsvc/service.h"
#include "screen.h"
#include "secret/store.h"
#include "support/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kms::testing;

TEST(Program, OpensThePageFromItsOwnFilesAndShowsTheRunButtonsState) {
  kms::testing::Xvfb x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  const fs::path artifacts = Artifacts();
  kms::testing::TempDir tmp;
  const fs::path home = tmp.path();

  Box off;
  {
    // A first start: no server, no sign-in, an empty queue.
    Program p(x, home, false);
    ASSERT_TRUE(p.started());

    // The window appears with the program's title.
    bool titled = false;
    std::string tree;
    for (int i = 0; i < 100 && !titled; i++) {
      tree = Shell("DISPLAY=" + x.display() + " xwininfo -root -tree 2>/dev/null");
      titled = tree.find("\"Kamvio Media Sync 0.6.1\"") != std::string::npos;
      if (!titled) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(titled) << tree;

    // A first start shows the start screen over the window: its white card
    // with the sign-in area (no instance is chosen) hides the page, whose
    // run button is not to be seen.
    const fs::path start = artifacts / "start-screen.png";
    // (The card grows by the sign-in area once the settings are loaded.)
    auto first = p.GrabUntil(start, [&](const std::vector<unsigned char>& px) {
      return Share(px, 0xff, 0xff, 0xff) > 0.3 && !ButtonShaped(px, Find(px, kDisabledAccent), kDisabledAccent);
    });
    EXPECT_GT(Share(first, 0xff, 0xff, 0xff), 0.3) << "no start screen with its sign-in area; see " << start;
    EXPECT_FALSE(ButtonShaped(first, Find(first, kDisabledAccent), kDisabledAccent))
        << "the page shows through the start screen; see " << start;
    // Escape goes on to the application.
    Xdo(x.display(), "mousemove 550 380 key Escape");

    // The page draws: its background and its white cards fill most of the
    // window once the start-up calls have answered and the queue view is
    // shown, and the run button "Spustit" is there, disabled: nothing to
    // upload and nobody signed in.
    const fs::path shot = artifacts / "window.png";
    double bg = 0, card = 0;
    auto px = p.GrabUntil(shot, [&](const std::vector<unsigned char>& px) {
      bg = Share(px, 0xf6, 0xf6, 0xf4);
      card = Share(px, 0xff, 0xff, 0xff);
      return bg > 0.02 && card > 0.5 && ButtonShaped(px, Find(px, kDisabledAccent), kDisabledAccent);
    });
    EXPECT_GT(bg, 0.02) << "page background missing; see " << shot;
    EXPECT_GT(card, 0.5) << "queue card missing; see " << shot;
    off = Find(px, kDisabledAccent);
    EXPECT_TRUE(ButtonShaped(px, off, kDisabledAccent)) << "no disabled run button (" << off.w() << "×" << off.h()
                                                        << " at " << off.x0 << "," << off.y0 << "); see " << shot;
    // (A few pixels of the text's edges may come near the other colour.)
    EXPECT_LT(ShareIn(px, off, kAccent), 0.02) << "the disabled button is drawn in the full accent; see " << shot;
    EXPECT_TRUE(p.End()) << "the program did not end cleanly after SIGTERM";
  }
  ASSERT_GT(off.count, 0);

  // With a server, a code and a file in the queue, the same button can be
  // pressed: it is drawn in the full accent colour.
  {
    kms::appsvc::Options o;
    o.Dir = (home / "data").string();
    o.Secrets = std::make_shared<kms::secret::MemoryStore>();
    auto s = kms::appsvc::Service::New(o);
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_TRUE((*s)->AddInstance("Ateliér", "http://127.0.0.1:1"));
    const std::string photo = tmp / "IMG_0001.jpg";
    std::ofstream(photo) << "not really a photo";
    auto r = (*s)->AddPaths({photo});
    ASSERT_TRUE(r && r->added == 1);
  }
  Program p(x, home, true);
  ASSERT_TRUE(p.started());
  // Signed in, the start screen closes by itself after its display time.
  const fs::path shot = artifacts / "window-ready.png";
  auto px = p.GrabUntil(shot, [&](const std::vector<unsigned char>& px) { return ShareIn(px, off, kAccent) > 0.5; });
  EXPECT_GT(ShareIn(px, off, kAccent), 0.5) << "the run button did not become enabled; see " << shot;
  EXPECT_LT(ShareIn(px, off, kDisabledAccent), 0.02) << "see " << shot;

  // The settings panel opens from the header's "⚙︎" at the window's top
  // right and takes the space under the tabs. The run button shows in its
  // colour at the very end of the start screen's fade; one more picture a
  // moment later is taken once the start screen is gone for the clicks.
  px = p.GrabUntil(shot, [&](const std::vector<unsigned char>& px) { return ShareIn(px, off, kAccent) > 0.5; });
  Xdo(x.display(), "mousemove 1066 24 click 1");
  const fs::path settings = artifacts / "settings.png";
  auto open =
      p.GrabUntil(settings, [&](const std::vector<unsigned char>& now) { return Changed(px, now, 110, 400) > 0.2; });
  EXPECT_GT(Changed(px, open, 110, 400), 0.2) << "the settings panel did not open; see " << settings;
  EXPECT_TRUE(p.End()) << "the program did not end cleanly after SIGTERM";
}

}  // namespace
