// The keeper of the sleep inhibitor against a host of the test's own, whose
// inhibitors are pipes: a held inhibitor is a write end still open.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "power/power.h"

namespace kms::power {
namespace {

using namespace std::chrono_literals;

// Checks when a Keeper takes and releases its inhibitor as transfers, sessions, battery readings
// and settings change. fakeHost keeps the read end of a pipe for each inhibitor it hands out, so
// it can tell at any time how many are still held. The keeper acts some time after a call has
// returned, so the tests wait for a state with eventually() and use short sleeps where nothing
// should happen. The mutex guards the host's counters and switches, shared between the test and
// the keeper.
class fakeHost : public Host {
 public:
  ~fakeHost() override {
    for (int fd : readers_) ::close(fd);
  }
  Result<Inhibitor> Inhibit(const std::string& who, const std::string& why) override {
    std::lock_guard lk(mu_);
    // Counted before the failure check, so refused requests count too; the test without a login
    // manager relies on it.
    calls_++;
    whys_.push_back(who + "|" + why);
    if (fail_) return Fail(Error(kErrNoLogin));
    int p[2];
    if (::pipe(p) != 0) return Fail(Error("pipe"));
    readers_.push_back(p[0]);
    // The write end now belongs to the Inhibitor; releasing it closes the pipe, which the kept
    // read end notices.
    return Inhibitor(p[1]);
  }
  std::optional<power::Battery> Battery() override {
    std::lock_guard lk(mu_);
    return battery_;
  }
  std::optional<bool> Metered() override { return std::nullopt; }
  // The callback is dropped, so a setBattery() alone goes unnoticed: a test has to follow it with
  // Recheck() or a settings change.
  void OnChange(std::function<void()>) override {}

  // Inhibitors whose descriptor is still open.
  int open() {
    std::lock_guard lk(mu_);
    int n = 0;
    for (int fd : readers_) {
      pollfd pf{fd, POLLIN, 0};
      // Nothing is ever written to the pipes, so 0 means open and silent. A closed write end gives
      // POLLHUP, which poll reports unasked.
      if (::poll(&pf, 1, 0) == 0) n++;  // no hang-up: the write end is open
    }
    return n;
  }
  int calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<std::string> whys() {
    std::lock_guard lk(mu_);
    return whys_;
  }
  void setBattery(std::optional<power::Battery> b) {
    std::lock_guard lk(mu_);
    battery_ = b;
  }
  void setFail(bool f) {
    std::lock_guard lk(mu_);
    fail_ = f;
  }

 private:
  std::mutex mu_;
  std::vector<int> readers_;
  std::vector<std::string> whys_;
  int calls_ = 0;
  bool fail_ = false;
  std::optional<power::Battery> battery_;
};

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return cond();
}

// The default linger of 60 s is far longer than the 10 s limit of eventually(), so a release seen
// in time cannot come from the linger running out.
Keeper::Options opts(std::chrono::milliseconds linger = 60s) {
  Keeper::Options o;
  o.Linger = linger;
  return o;
}

TEST(Keeper, HoldsOnlyWhileBytesMove) {
  fakeHost h;
  Keeper k(h, opts());
  // Transfers() gives a function that starts a transfer; the transfer lasts as long as the token
  // it returns.
  auto begin = k.Transfers();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(h.calls(), 0) << "nothing is taken while idle";
  {
    auto t = begin("nahrávání souborů");
    ASSERT_TRUE(eventually([&] { return h.open() == 1 && k.State().Held; }));
  }
  // A transfer outside any run or job lets go at once, linger or not.
  ASSERT_TRUE(eventually([&] { return h.open() == 0 && !k.State().Held; }));
  ASSERT_EQ(h.whys().size(), 1u);
  EXPECT_EQ(h.whys()[0], "Kamvio Media Sync|Probíhá nahrávání souborů — uspání by přenos přerušilo");
}

TEST(Keeper, ARunKeepsItBetweenItsFilesAndItsEndLetsGoAtOnce) {
  fakeHost h;
  Keeper k(h, opts(60s));
  auto begin = k.Transfers();
  auto run = k.Session();
  for (int i = 0; i < 3; i++) {
    auto t = begin("nahrávání");
    // The token dies at the end of each round, yet the session keeps the inhibitor open until the
    // next round.
    ASSERT_TRUE(eventually([&] { return h.open() == 1; }));
  }
  EXPECT_EQ(h.calls(), 1) << "the next file follows within the linger: no second take";
  run.End();  // the run ends (pause, failure or done) long before the linger is over
  ASSERT_TRUE(eventually([&] { return h.open() == 0; }, 5s));
}

TEST(Keeper, LingerEndsWithoutAnotherTransfer) {
  fakeHost h;
  Keeper k(h, opts(50ms));
  // The session stays open to the end of the test, so only the 50 ms linger can cause the release.
  auto run = k.Session();
  { auto t = k.Transfers()("stahování"); ASSERT_TRUE(eventually([&] { return h.open() == 1; })); }
  ASSERT_TRUE(eventually([&] { return h.open() == 0; })) << "a run stuck between files does not keep the computer awake";
}

TEST(Keeper, LowBatteryHoldsNothingAndADropLetsGo) {
  fakeHost h;
  h.setBattery(power::Battery{.Percent = 5, .Discharging = true});
  Keeper k(h, opts());
  auto t = k.Transfers()("nahrávání");
  // Waiting for the flag proves that the keeper has already decided; only then does a count of 0
  // calls mean anything.
  ASSERT_TRUE(eventually([&] { return k.State().LowBattery; }));
  EXPECT_EQ(h.calls(), 0);
  // Plugged in: charging at 5 % holds again.
  h.setBattery(power::Battery{.Percent = 5, .Discharging = false});
  k.Recheck();
  ASSERT_TRUE(eventually([&] { return h.open() == 1 && !k.State().LowBattery; }));
  // Unplugged and below the threshold (raised to 20 %) while held: let go.
  h.setBattery(power::Battery{.Percent = 15, .Discharging = true});
  // 15 % is under the new limit of 20 %. The setter makes the keeper look at the battery again,
  // with no Recheck() needed.
  k.SetMinBattery(20);
  ASSERT_TRUE(eventually([&] { return h.open() == 0 && k.State().LowBattery; }));
}

TEST(Keeper, OffOrWithoutALoginManagerNothingFails) {
  fakeHost h;
  Keeper k(h, opts());
  k.SetEnabled(false);
  {
    auto t = k.Transfers()("nahrávání");
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(h.calls(), 0);
    // The transfer began while the keeper was off; switching on takes the inhibitor for it without
    // a new start.
    k.SetEnabled(true);
    ASSERT_TRUE(eventually([&] { return h.open() == 1; }));
    k.SetEnabled(false);
    ASSERT_TRUE(eventually([&] { return h.open() == 0; }));
  }
  k.SetEnabled(true);
  h.setFail(true);
  {
    auto t = k.Transfers()("nahrávání");
    ASSERT_TRUE(eventually([&] { return k.State().Note == kErrNoLogin; }));
  }
  // Taken after the note has appeared, so the first refused request is already counted.
  const int calls = h.calls();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(h.calls(), calls) << "a missing login manager is not asked in a loop";
  // Tokens may outlive the keeper.
  auto late = std::make_unique<Keeper::Token>();
  {
    // k2 is destroyed at the end of this block while its token lives on in `late`.
    Keeper k2(h, opts());
    *late = k2.Transfers()("x");
  }
  // Ending the transfer now must not reach into the destroyed keeper.
  late.reset();
}

}  // namespace
}  // namespace kms::power
