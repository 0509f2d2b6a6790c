// Screens of the real program under Xvfb: screenshots as raw pixels, colour
// shares and boxes, the program started on a display with its data directory,
// input through XTEST (xdotool) and the folder screenshots are kept in.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "xvfb.h"

namespace kms::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string Shell(const std::string& cmd) {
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
// One capture: the picture kept at `png` is the one whose pixels are returned.
inline std::vector<unsigned char> Grab(const std::string& display, const std::string& png) {
  const std::string rgb = png + ".rgb";
  Shell("ffmpeg -loglevel error -y -f x11grab -video_size 1280x900 -i " + display +
        " -frames:v 1 -f rawvideo -pix_fmt rgb24 '" + rgb + "'");
  Shell("ffmpeg -loglevel error -y -f rawvideo -pix_fmt rgb24 -video_size 1280x900 -i '" + rgb + "' '" + png + "'");
  std::ifstream in(rgb, std::ios::binary);
  std::vector<unsigned char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::error_code ec;
  fs::remove(rgb, ec);
  return raw;
}

// Share of the window's area (1100 × 760 at the top left) in the colour.
inline double Share(const std::vector<unsigned char>& px, int r, int g, int b) {
  if (px.size() < 1280u * 900u * 3u) return 0;
  long hits = 0;
  for (int y = 0; y < 760; y++)
    for (int x = 0; x < 1100; x++) {
      const unsigned char* p = &px[(y * 1280 + x) * 3];
      if (std::abs(p[0] - r) <= 2 && std::abs(p[1] - g) <= 2 && std::abs(p[2] - b) <= 2) hits++;
    }
  return static_cast<double>(hits) / (1100.0 * 760.0);
}

// The run button's colours: the accent (#1f6feb) when it can be pressed, the
// accent at half opacity over its white card (#8fb7f5) when disabled.
inline constexpr int kAccent[3] = {0x1f, 0x6f, 0xeb};
inline constexpr int kDisabledAccent[3] = {0x8f, 0xb7, 0xf5};

// The bounding box of the window's pixels in a colour, and how many there are.
struct Box {
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
  long count = 0;
  int w() const { return x1 - x0 + 1; }
  int h() const { return y1 - y0 + 1; }
};

inline bool Is(const unsigned char* p, const int (&c)[3]) {
  return std::abs(p[0] - c[0]) <= 3 && std::abs(p[1] - c[1]) <= 3 && std::abs(p[2] - c[2]) <= 3;
}

inline Box Find(const std::vector<unsigned char>& px, const int (&c)[3]) {
  Box b;
  if (px.size() < 1280u * 900u * 3u) return b;
  for (int y = 0; y < 760; y++)
    for (int x = 0; x < 1100; x++) {
      if (!Is(&px[(y * 1280 + x) * 3], c)) continue;
      b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y), b.x1 = std::max(b.x1, x), b.y1 = std::max(b.y1, y);
      b.count++;
    }
  return b;
}

// Share of the box's pixels in the colour.
inline double ShareIn(const std::vector<unsigned char>& px, const Box& b, const int (&c)[3]) {
  if (px.size() < 1280u * 900u * 3u || b.count == 0) return 0;
  long hits = 0;
  for (int y = b.y0; y <= b.y1; y++)
    for (int x = b.x0; x <= b.x1; x++) hits += Is(&px[(y * 1280 + x) * 3], c) ? 1 : 0;
  return static_cast<double>(hits) / (static_cast<double>(b.w()) * b.h());
}

// Whether a box has the size of a button of the page and is mostly filled.
inline bool ButtonShaped(const std::vector<unsigned char>& px, const Box& b, const int (&c)[3]) {
  return b.count > 0 && b.w() >= 40 && b.w() <= 200 && b.h() >= 18 && b.h() <= 60 && ShareIn(px, b, c) > 0.5;
}

// The program on the display with the data directory under `home`, until
// `stop` returns true for a screenshot (or 15 s pass); then SIGTERM, which
// must close the window and end the program with status 0.
class Program {
 public:
  Program(const kms::testing::Xvfb& x, const fs::path& home, bool token) : display_(x.display()) {
    pid_ = fork();
    if (pid_ == 0) {
      setenv("DISPLAY", x.display().c_str(), 1);
      setenv("KAMVIO_UPLOADER_HOME", (home / "data").c_str(), 1);
      setenv("XDG_DATA_HOME", home.c_str(), 1);
      setenv("XDG_CACHE_HOME", home.c_str(), 1);
      if (token) {
        setenv("KAMVIO_TOKEN", "kod-pro-test", 1);
      } else {
        unsetenv("KAMVIO_TOKEN");
      }
      execl(KMS_APP, KMS_APP, nullptr);
      _exit(127);
    }
  }
  ~Program() { End(); }

  bool started() const { return pid_ > 0; }

  // Screenshots until `done` holds for one; the last one is kept at `shot`.
  std::vector<unsigned char> GrabUntil(const fs::path& shot,
                                       const std::function<bool(const std::vector<unsigned char>&)>& done) {
    std::vector<unsigned char> px;
    for (int i = 0; i < 60; i++) {
      std::this_thread::sleep_for(250ms);
      px = Grab(display_, shot.string());
      if (done(px)) break;
    }
    return px;
  }

  // Closes the window with SIGTERM; true when the program ended with status 0.
  bool End() {
    if (pid_ <= 0) return ended_;
    kill(pid_, SIGTERM);
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 150 && done == 0; i++) {
      done = waitpid(pid_, &status, WNOHANG);
      if (done == 0) std::this_thread::sleep_for(100ms);
    }
    if (done == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    ended_ = done != 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return ended_;
  }

 private:
  std::string display_;
  pid_t pid_ = -1;
  bool ended_ = false;
};

// Input as a user gives it, through the XTEST extension (xdotool): with no
// window manager the keyboard goes to the window under the pointer.
inline void Xdo(const std::string& display, const std::string& args) {
  Shell("DISPLAY=" + display + " xdotool " + args + " 2>&1");
}

// Share of the screen rows y0..y1 (within the window's width) that differ
// between two screenshots.
inline double Changed(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b, int y0, int y1) {
  if (a.size() != b.size() || a.size() < 1280u * 900u * 3u) return 0;
  long diff = 0;
  for (int y = y0; y < y1; y++)
    for (int x = 0; x < 1100; x++) {
      const size_t i = (static_cast<size_t>(y) * 1280 + x) * 3;
      if (std::abs(a[i] - b[i]) + std::abs(a[i + 1] - b[i + 1]) + std::abs(a[i + 2] - b[i + 2]) > 30) diff++;
    }
  return static_cast<double>(diff) / (1100.0 * (y1 - y0));
}

inline fs::path Artifacts() {
  const char* bin = std::getenv("KMS_BINARY_DIR");
  fs::path a = fs::path(bin ? bin : ".") / "tests" / "gui" / "artifacts";
  fs::create_directories(a);
  return a;
}

}  // namespace kms::testing
