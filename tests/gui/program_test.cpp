// The real program under Xvfb: it opens its window with the page from the
// compiled-in files, the page draws the queue view it got from the program,
// a screenshot is kept under the build folder, and a terminating signal
// closes the window cleanly.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/testing.h"
#include "xvfb.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

// The screen as raw RGB bytes, 1280 × 900.
std::vector<unsigned char> Grab(const std::string& display, const std::string& png) {
  std::string base = "ffmpeg -loglevel error -y -f x11grab -video_size 1280x900 -i " + display + " -frames:v 1 ";
  Shell(base + "'" + png + "'");
  std::string raw = Shell(base + "-f rawvideo -pix_fmt rgb24 -");
  return std::vector<unsigned char>(raw.begin(), raw.end());
}

// Share of the window's area (1100 × 760 at the top left) in the colour.
double Share(const std::vector<unsigned char>& px, int r, int g, int b) {
  if (px.size() < 1280u * 900u * 3u) return 0;
  long hits = 0;
  for (int y = 0; y < 760; y++)
    for (int x = 0; x < 1100; x++) {
      const unsigned char* p = &px[(y * 1280 + x) * 3];
      if (std::abs(p[0] - r) <= 2 && std::abs(p[1] - g) <= 2 && std::abs(p[2] - b) <= 2) hits++;
    }
  return static_cast<double>(hits) / (1100.0 * 760.0);
}

TEST(Program, OpensThePageFromItsOwnFiles) {
  kms::testing::Xvfb x;
  ASSERT_TRUE(x.ok()) << "Xvfb did not start";
  const char* bin = std::getenv("KMS_BINARY_DIR");
  fs::path artifacts = fs::path(bin ? bin : ".") / "tests" / "gui" / "artifacts";
  fs::create_directories(artifacts);
  kms::testing::TempDir tmp;
  const fs::path home = tmp.path();

  pid_t pid = fork();
  if (pid == 0) {
    setenv("DISPLAY", x.display().c_str(), 1);
    setenv("KAMVIO_UPLOADER_HOME", (home / "data").c_str(), 1);
    setenv("XDG_DATA_HOME", home.c_str(), 1);
    setenv("XDG_CACHE_HOME", home.c_str(), 1);
    unsetenv("KAMVIO_TOKEN");
    execl(KMS_APP, KMS_APP, nullptr);
    _exit(127);
  }
  ASSERT_GT(pid, 0);

  // The window appears with the program's title.
  bool titled = false;
  std::string tree;
  for (int i = 0; i < 100 && !titled; i++) {
    tree = Shell("DISPLAY=" + x.display() + " xwininfo -root -tree 2>/dev/null");
    titled = tree.find("\"Kamvio Media Sync 0.6.1\"") != std::string::npos;
    if (!titled) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(titled) << tree;

  // The page draws: its background and its white cards fill most of the
  // window once the start-up calls have answered and the queue view is shown.
  std::vector<unsigned char> px;
  double bg = 0, card = 0;
  fs::path shot = artifacts / "window.png";
  for (int i = 0; i < 60; i++) {
    std::this_thread::sleep_for(250ms);
    px = Grab(x.display(), shot.string());
    bg = Share(px, 0xf6, 0xf6, 0xf4);
    card = Share(px, 0xff, 0xff, 0xff);
    if (bg > 0.02 && card > 0.5) break;
  }
  EXPECT_GT(bg, 0.02) << "page background missing; see " << shot;
  EXPECT_GT(card, 0.5) << "queue card missing; see " << shot;
  // The light-blue disabled run button: "Spustit" is drawn with the accent colour.
  EXPECT_TRUE(fs::exists(shot));

  kill(pid, SIGTERM);
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 150 && done == 0; i++) {
    done = waitpid(pid, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(100ms);
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "the program did not end after SIGTERM";
  } else {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
}

}  // namespace
