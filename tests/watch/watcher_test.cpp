// The folder watcher against the real file system and inotify.
#include "watch/watcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/testing.h"

namespace kms::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kSettle = 300ms;
// Waits are generous so that a loaded machine does not fail a test; the
// checks of what must NOT happen use the settle time itself as their margin.
constexpr auto kPatience = 10s;

void writeFile(const std::string& path, std::string_view data, std::ios::openmode mode = std::ios::trunc) {
  std::ofstream(path, std::ios::binary | mode) << data;
}

// Records every hand-over of the watcher.
class Recorder {
 public:
  Sink sink() {
    return [this](const std::string& root, const std::vector<std::string>& files) {
      std::lock_guard lk(mu_);
      for (const auto& f : files) {
        struct stat st {};
        ::stat(f.c_str(), &st);
        got_.push_back({root, f, static_cast<int64_t>(st.st_size)});
      }
      cv_.notify_all();
    };
  }
  struct Got {
    std::string root, file;
    int64_t size;
  };
  std::vector<Got> got() {
    std::lock_guard lk(mu_);
    return got_;
  }
  // Waits until `n` files were handed over in all.
  bool waitCount(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kPatience, [&] { return got_.size() >= n; });
  }
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (auto& g : got()) out.push_back(g.file);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Got> got_;
};

bool eventually(const std::function<bool()>& ok) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return ok();
}

class WatcherTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  std::string root_ = tmp_ / "akce";
  Recorder rec_;
  std::unique_ptr<Watcher> w_;

  void start(std::vector<std::string> roots = {}) {
    if (roots.empty()) roots = {root_};
    w_ = std::make_unique<Watcher>(rec_.sink(), Options{.Settle = kSettle});
    w_->Set(roots);
    w_->Sync();
  }
  FolderStatus status(size_t i = 0) {
    auto f = w_->Folders();
    return i < f.size() ? f[i] : FolderStatus{};
  }
};

TEST_F(WatcherTest, FirstWalkFindsSupportedFilesAndSkipsHiddenAndSystemNames) {
  fs::create_directories(root_ + "/karta/DCIM");
  fs::create_directories(root_ + "/.skryta");
  writeFile(root_ + "/a.jpg", "a");
  writeFile(root_ + "/karta/DCIM/b.CR3", "bb");
  writeFile(root_ + "/poznamky.txt", "není médium");
  writeFile(root_ + "/.c.jpg", "hidden");
  writeFile(root_ + "/.skryta/d.jpg", "in a hidden folder");
  writeFile(root_ + "/Thumbs.db", "system");
  start();
  ASSERT_TRUE(rec_.waitCount(2));
  std::this_thread::sleep_for(kSettle * 2);  // nothing more comes
  auto files = rec_.files();
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{root_ + "/a.jpg", root_ + "/karta/DCIM/b.CR3"}));
  EXPECT_EQ(rec_.got()[0].root, root_);
  EXPECT_EQ(status(), (FolderStatus{root_, true, 0}));
}

TEST_F(WatcherTest, FileStillBeingWrittenIsHandedOverOnlyOnceItStopsChanging) {
  fs::create_directories(root_);
  start();
  const std::string f = root_ + "/IMG_0001.JPG";
  // Appends for four settle times, a piece every sixth of one.
  const auto until = std::chrono::steady_clock::now() + kSettle * 4;
  int64_t size = 0;
  auto last = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < until) {
    writeFile(f, std::string(1000, 'x'), std::ios::app);
    size += 1000;
    // A writer held up for a settle time (a loaded machine) really left the
    // file alone that long: then an early hand-over is right, not a fault.
    const auto now = std::chrono::steady_clock::now();
    if (now - last >= kSettle / 2) GTEST_SKIP() << "the writer was held up for half a settle time";
    last = now;
    EXPECT_TRUE(rec_.got().empty()) << "taken while still being written";
    std::this_thread::sleep_for(kSettle / 6);
  }
  ASSERT_TRUE(rec_.waitCount(1));
  std::this_thread::sleep_for(kSettle * 2);
  ASSERT_EQ(rec_.got().size(), 1u);
  EXPECT_EQ(rec_.got()[0].size, size);
}

TEST_F(WatcherTest, NewFilesRenamedIntoPlaceAndNewFoldersAreFound) {
  fs::create_directories(root_);
  start();
  // Written under a temporary name, then renamed: only the final name counts.
  writeFile(root_ + "/IMG_2.jpg.part", "partial");
  writeFile(root_ + "/IMG_2.jpg.part", "complete", std::ios::app);
  fs::rename(root_ + "/IMG_2.jpg.part", root_ + "/IMG_2.jpg");
  // A folder with files made at once, before its monitor can exist.
  fs::create_directories(root_ + "/den2/rano");
  writeFile(root_ + "/den2/rano/c.mp4", "video");
  // Moved in from outside the tree.
  writeFile(tmp_ / "venku.png", "png");
  fs::rename(tmp_ / "venku.png", root_ + "/venku.png");
  ASSERT_TRUE(rec_.waitCount(3));
  std::this_thread::sleep_for(kSettle * 2);
  auto files = rec_.files();
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{root_ + "/IMG_2.jpg", root_ + "/den2/rano/c.mp4", root_ + "/venku.png"}));
}

TEST_F(WatcherTest, ChangedFileIsHandedOverAgainAndDeletedCandidateIsDropped) {
  fs::create_directories(root_);
  writeFile(root_ + "/a.jpg", "first");
  start();
  ASSERT_TRUE(rec_.waitCount(1));
  writeFile(root_ + "/a.jpg", "second, longer");
  ASSERT_TRUE(rec_.waitCount(2));
  EXPECT_EQ(rec_.got()[1].size, 14);
  // A file deleted before it settles is never handed over.
  writeFile(root_ + "/b.jpg", "gone soon");
  ASSERT_TRUE(eventually([&] { return status().Waiting == 1; }));
  fs::remove(root_ + "/b.jpg");
  ASSERT_TRUE(eventually([&] { return status().Waiting == 0; }));
  std::this_thread::sleep_for(kSettle * 2);
  EXPECT_EQ(rec_.got().size(), 2u);
}

TEST_F(WatcherTest, FolderThatDisappearsIsWatchedAgainWhenItComesBack) {
  fs::create_directories(root_);
  writeFile(root_ + "/a.jpg", "a");
  start();
  ASSERT_TRUE(rec_.waitCount(1));
  fs::remove_all(root_);
  ASSERT_TRUE(eventually([&] { return !status().Present; }));
  // It comes back with an old file and a new one; both are walked.
  fs::create_directories(root_);
  writeFile(root_ + "/a.jpg", "a");
  writeFile(root_ + "/b.jpg", "b");
  ASSERT_TRUE(eventually([&] { return status().Present; }));
  ASSERT_TRUE(rec_.waitCount(3));
  // And it is watched again, not only walked.
  writeFile(root_ + "/c.jpg", "c");
  ASSERT_TRUE(rec_.waitCount(4));
  EXPECT_EQ(rec_.got()[3].file, root_ + "/c.jpg");
}

TEST_F(WatcherTest, RootMissingWithItsParentIsPickedUpWhenCreated) {
  const std::string deep = tmp_ / "media/karta/DCIM";
  start({deep});
  EXPECT_FALSE(status().Present);
  fs::create_directories(deep);
  writeFile(deep + "/x.jpg", "x");
  ASSERT_TRUE(rec_.waitCount(1));
  EXPECT_EQ(rec_.got()[0].file, deep + "/x.jpg");
  EXPECT_TRUE(status().Present);
}

// Many roots whose whole paths are made at once: a folder made below the
// nearest existing one while its monitor is being set up must not be missed.
TEST_F(WatcherTest, RootsMadeWithTheirParentsAtOnceAreAllPickedUp) {
  std::vector<std::string> roots;
  for (int i = 0; i < 100; ++i) roots.push_back(tmp_ / ("m" + std::to_string(i) + "/karta/DCIM"));
  start(roots);
  for (const auto& r : roots) {
    fs::create_directories(r);
    writeFile(r + "/x.jpg", "x");
  }
  ASSERT_TRUE(rec_.waitCount(roots.size())) << rec_.got().size() << " of " << roots.size();
  for (size_t i = 0; i < roots.size(); ++i) EXPECT_TRUE(status(i).Present) << roots[i];
}

TEST_F(WatcherTest, RootThatIsALinkIsWatchedButLinksBelowItAreNotFollowed) {
  const std::string real = tmp_ / "mnt/karta";
  fs::create_directories(real + "/DCIM");
  fs::create_directories(tmp_ / "jinde");
  writeFile(tmp_ / "jinde/cizi.jpg", "outside the tree");
  fs::create_directory_symlink(tmp_ / "jinde", real + "/odkaz");
  fs::create_directory_symlink(real, root_);
  start();
  ASSERT_TRUE(eventually([&] { return status().Present; }));
  writeFile(real + "/DCIM/a.jpg", "a");
  ASSERT_TRUE(rec_.waitCount(1));
  std::this_thread::sleep_for(kSettle * 2);
  EXPECT_EQ(rec_.files(), (std::vector<std::string>{root_ + "/DCIM/a.jpg"}));
}

TEST_F(WatcherTest, RenamedAwayRootIsDroppedAndRemovedRootsStopHandingOver) {
  const std::string other = tmp_ / "druha";
  fs::create_directories(root_);
  fs::create_directories(other);
  start({root_, other});
  fs::rename(root_, tmp_ / "akce.stara");
  ASSERT_TRUE(eventually([&] { return !status(0).Present; }));
  writeFile(tmp_ / "akce.stara/a.jpg", "not watched any more");
  // A root taken off the list hands nothing over, even with a file waiting.
  writeFile(other + "/b.jpg", "b");
  ASSERT_TRUE(eventually([&] { return status(1).Waiting == 1; }));
  w_->Set({});
  w_->Sync();
  EXPECT_TRUE(w_->Folders().empty());
  std::this_thread::sleep_for(kSettle * 2);
  EXPECT_TRUE(rec_.got().empty());
}

// What is posted runs on the watcher's thread, and what is still waiting
// when the watcher goes runs before its destructor returns.
TEST(WatcherPostTest, RunsOnItsThreadAndIsDrainedByTheDestructor) {
  Recorder rec;
  auto w = std::make_unique<Watcher>(rec.sink(), Options{.Settle = kSettle});
  std::thread::id ran;
  w->Post([&] { ran = std::this_thread::get_id(); });
  w->Sync();
  EXPECT_NE(ran, std::thread::id());
  EXPECT_NE(ran, std::this_thread::get_id());
  int later = 0;
  for (int i = 0; i < 20; ++i) w->Post([&] { ++later; });
  w.reset();
  EXPECT_EQ(later, 20);
}

}  // namespace
}  // namespace kms::watch
