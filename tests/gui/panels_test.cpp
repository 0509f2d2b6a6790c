// The real program's window under Xvfb against the stand-in server with the
// demo account: the project tab with a chosen project and its thumbnails,
// the HTTP journal panel and a file's detail panel, each kept as a
// screenshot under the build folder and checked by its pixels.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appsvc/service.h"
#include "devserver/server.h"
#include "screen.h"
#include "secret/store.h"
#include "support/testing.h"

namespace {

namespace fs = std::filesystem;
using namespace kms::testing;

// The thumbnails of the project's photos are one colour that the page itself
// never uses, so that their pixels on the screen can only be theirs.
constexpr int kThumb[3] = {0xff, 0x00, 0xff};

// A JPEG filled with the thumbnail colour.
void ThumbPicture(const fs::path& file, int w, int h) {
  fs::create_directories(file.parent_path());
  Shell("ffmpeg -loglevel error -y -f lavfi -i color=c=0xff00ff:s=" + std::to_string(w) + "x" + std::to_string(h) +
        " -frames:v 1 -q:v 1 '" + file.string() + "'");
}

// The box of the pixels in a colour within x0..x1, y0..y1.
Box FindIn(const std::vector<unsigned char>& px, const int (&c)[3], int x0, int y0, int x1, int y1) {
  Box b;
  if (px.size() < 1280u * 900u * 3u) return b;
  for (int y = y0; y < y1; y++)
    for (int x = x0; x < x1; x++) {
      if (!Is(&px[(y * 1280 + x) * 3], c)) continue;
      b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y), b.x1 = std::max(b.x1, x), b.y1 = std::max(b.y1, y);
      b.count++;
    }
  return b;
}

// The box of the pixels within `tol` of a colour in x0..x1, y0..y1 (JPEG
// and text edges leave them a few steps off).
Box FindNear(const std::vector<unsigned char>& px, const int (&c)[3], int tol = 12, int x0 = 0, int y0 = 0,
             int x1 = 1100, int y1 = 760) {
  Box b;
  if (px.size() < 1280u * 900u * 3u) return b;
  for (int y = y0; y < y1; y++)
    for (int x = x0; x < x1; x++) {
      const unsigned char* p = &px[(y * 1280 + x) * 3];
      if (std::abs(p[0] - c[0]) > tol || std::abs(p[1] - c[1]) > tol || std::abs(p[2] - c[2]) > tol) continue;
      b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y), b.x1 = std::max(b.x1, x), b.y1 = std::max(b.y1, y);
      b.count++;
    }
  return b;
}

// The colour of answered requests' status in the journal.
constexpr int kOk[3] = {0x2e, 0x7d, 0x32};

TEST(Panels, ProjectTabJournalAndDetailInTheWindow) {
  kms::testing::Xvfb x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  const fs::path artifacts = Artifacts();
  kms::testing::TempDir tmp;
  const fs::path home = tmp.path();

  // The stand-in server with the demo account (the code the program is
  // started with) and a project of two collections whose photos have
  // thumbnails.
  kms::devserver::Server server(kms::devserver::Options{});
  ASSERT_TRUE(server.Start());
  kms::devserver::Account demo;
  demo.id = 1;
  demo.name = "Demo Fotograf";
  demo.email = "demo@example.invalid";
  demo.kind = "photographer";
  demo.tenants = {{"demo", "Demo studio", "owner"}};
  demo.default_tenant = "demo";
  server.AddAccount("kod-pro-test", demo);
  const fs::path project = home / "server" / "Svatba Testovi";
  for (const char* name : {"Obřad/IMG_0201", "Přípravy/IMG_0101"}) {
    ThumbPicture(project / (std::string(name) + ".jpg"), 640, 480);
    ThumbPicture(project / (std::string(name) + ".thumb_standard.jpg"), 160, 120);
  }
  auto projectID = server.AddProjectFromFolder("demo", project.string());
  ASSERT_TRUE(projectID) << projectID.error();

  // The data directory: the instance, the tenant and the project chosen, and
  // one file in the queue.
  {
    kms::appsvc::Options o;
    o.Dir = (home / "data").string();
    o.Secrets = std::make_shared<kms::secret::MemoryStore>();
    auto s = kms::appsvc::Service::New(o);
    ASSERT_TRUE(s) << s.error().Text();
    ASSERT_TRUE((*s)->AddInstance("Testovací", server.BaseURL()));
    ASSERT_TRUE((*s)->SelectTenant("demo", "Demo studio"));
    ASSERT_TRUE((*s)->SelectProject(*projectID, "Svatba Testovi"));
    const std::string photo = tmp / "IMG_0001.jpg";
    std::ofstream(photo) << "not really a photo";
    auto r = (*s)->AddPaths({photo});
    ASSERT_TRUE(r && r->added == 1);
  }

  Program p(x, home, true);
  ASSERT_TRUE(p.started());

  // Signed in, the start screen closes by itself or by Escape; the upload
  // tab shows the queue with the run button enabled in the totals card.
  const fs::path ready = artifacts / "panels-upload.png";
  Xdo(x.display(), "mousemove 550 380 key Escape mousemove 1200 850");
  auto runButton = [](const std::vector<unsigned char>& px) { return FindIn(px, kAccent, 550, 130, 1100, 280); };
  auto base = p.GrabUntil(
      ready, [&](const std::vector<unsigned char>& px) { return ButtonShaped(px, runButton(px), kAccent); });
  const Box run = runButton(base);
  ASSERT_TRUE(ButtonShaped(base, run, kAccent)) << "the upload tab with its run button did not show; see " << ready;
  ASSERT_EQ(FindNear(base, kThumb).count, 0) << "the thumbnails' colour is on the upload tab; see " << ready;
  // (The start screen's fade ends with the button drawn; a moment later the
  // clicks reach the page.)
  base = p.GrabUntil(ready, [&](const std::vector<unsigned char>& px) { return ShareIn(px, run, kAccent) > 0.5; });

  // The tab "Zakázka a stahování" (under the header, right of "Nahrávání")
  // loads the chosen project: the tiles of its two collections, one under
  // the other, show the photos' thumbnails (about 130 × 86 pixels each).
  Xdo(x.display(), "mousemove 200 112 click 1 mousemove 1200 850");
  const fs::path tab = artifacts / "project-tab.png";
  auto ws = p.GrabUntil(tab, [&](const std::vector<unsigned char>& px) {
    const Box b = FindNear(px, kThumb);
    return b.count > 15000 && b.h() > 150;
  });
  const Box thumbs = FindNear(ws, kThumb);
  EXPECT_GT(thumbs.count, 15000) << "the thumbnails of the project's two photos do not show; see " << tab;
  EXPECT_GT(thumbs.h(), 150) << "the two collections' tiles are not one under the other; see " << tab;
  EXPECT_GT(thumbs.y0, 130) << "the thumbnails are not under the tabs; see " << tab;

  // Back on "Nahrávání" the run button is where it was.
  Xdo(x.display(), "mousemove 64 112 click 1 mousemove 1200 850");
  base = p.GrabUntil(ready, [&](const std::vector<unsigned char>& px) {
    return ShareIn(px, run, kAccent) > 0.5 && FindNear(px, kThumb).count == 0;
  });
  ASSERT_GT(ShareIn(base, run, kAccent), 0.5) << "the upload tab did not come back; see " << ready;

  // "Deník HTTP" in the header opens the journal under the tabs, in the
  // panel's fixed height (45 % of the window, 342 px): it pushes the totals
  // card with the run button down and lists the requests made so far, their
  // status in green.
  auto movedRun = [](const std::vector<unsigned char>& px) { return FindIn(px, kAccent, 550, 130, 1100, 760); };
  Xdo(x.display(), "mousemove 990 24 click 1 mousemove 1200 850");
  const fs::path journal = artifacts / "journal.png";
  auto jpx = p.GrabUntil(journal, [&](const std::vector<unsigned char>& now) {
    const Box b = movedRun(now);
    return ButtonShaped(now, b, kAccent) && b.y0 - run.y0 > 300 &&
           FindNear(now, kOk, 12, 640, 140, 720, b.y0 - 120).count > 20;
  });
  const Box jrun = movedRun(jpx);
  EXPECT_TRUE(ButtonShaped(jpx, jrun, kAccent)) << "no run button under the journal; see " << journal;
  EXPECT_GT(jrun.y0 - run.y0, 300) << "the journal panel did not open; see " << journal;
  EXPECT_GT(FindNear(jpx, kOk, 12, 640, 140, 720, jrun.y0 - 120).count, 20)
      << "no answered requests in the journal; see " << journal;

  // Pressed again, the button closes it.
  Xdo(x.display(), "mousemove 990 24 click 1 mousemove 1200 850");
  base = p.GrabUntil(ready, [&](const std::vector<unsigned char>& px) { return ShareIn(px, run, kAccent) > 0.5; });
  ASSERT_GT(ShareIn(base, run, kAccent), 0.5) << "the journal panel did not close; see " << ready;

  // A click on the file's name in the queue opens its detail in the same
  // place, as high as its content (the file's state and a timeline of one
  // event): the run button goes down, and the panel is not the journal.
  Xdo(x.display(), "mousemove 72 409 click 1 mousemove 1200 850");
  const fs::path detail = artifacts / "detail.png";
  auto dpx = p.GrabUntil(detail, [&](const std::vector<unsigned char>& now) {
    const Box b = movedRun(now);
    return ButtonShaped(now, b, kAccent) && b.y0 - run.y0 > 150 && Changed(jpx, now, 140, 330) > 0.1;
  });
  const Box drun = movedRun(dpx);
  EXPECT_TRUE(ButtonShaped(dpx, drun, kAccent)) << "no run button under the detail; see " << detail;
  EXPECT_GT(drun.y0 - run.y0, 150) << "the detail panel did not open; see " << detail;
  EXPECT_GT(Changed(jpx, dpx, 140, 330), 0.1) << "the detail looks like the journal; see " << detail;
  EXPECT_LT(FindNear(dpx, kOk, 12, 640, 140, 720, drun.y0 - 120).count, 20)
      << "the journal's answered requests show in the detail; see " << detail;
  EXPECT_TRUE(p.End()) << "the program did not end cleanly after SIGTERM";
}

}  // namespace
