// Desktop notifications: the texts of a run's end, and the real calls to a
// notification server (dunst on a private session bus, see with_dunst.sh).
#include "notify/notify.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace kms::notify {
namespace {

using namespace std::chrono_literals;

// Covers two halves of the notifier: RunEnded, which turns two Totals snapshots and an error text
// into a message or nothing, and Send, which passes a message to the desktop. totals() builds the
// snapshots; its Items sum leaves out the held count, because held items are already among the
// pending ones. KMS_NOTIFY_LOG decides which server test runs: with it set, the message is looked
// for in the log and a click has to come back; without it, Send has to fail.
syncer::Totals totals(int done, int skipped, int failed, int pending = 0, int held = 0) {
  syncer::Totals t;
  t.Done = done;
  t.Skipped = skipped;
  t.Failed = failed;
  t.Pending = pending;
  t.Held = held;
  t.Items = done + skipped + failed + pending;
  return t;
}

TEST(RunEnded, TellsHowTheRunEndedWithTheCountsOfThisRun) {
  struct Case {
    const char* name;
    syncer::Totals before, after;
    std::string error;
    std::optional<Message> want;
  };
  // The expected counts are after minus before: done 100 to 102 and skipped 5 to 6 give 2 and 1. A
  // nullopt means that no notification is due.
  const std::vector<Case> cases = {
      {"all done: only this run's files count", totals(100, 5, 0, 3), totals(102, 6, 0), "",
       Message{"Nahrávání dokončeno", "Nahráno: 2 · přeskočeno: 1 · chyb: 0"}},
      {"some failed", totals(0, 0, 1, 4), totals(2, 0, 3), "",
       Message{"Nahrávání skončilo s chybami", "Nahráno: 2 · přeskočeno: 0 · chyb: 2"}},
      {"stopped by a sign-in problem, even with nothing uploaded", totals(0, 0, 0, 4), totals(0, 0, 0, 4),
       "přístupový kód už neplatí — přihlas se znovu",
       Message{"Nahrávání se zastavilo",
               "přístupový kód už neplatí — přihlas se znovu\nNahráno: 0 · přeskočeno: 0 · chyb: 0"}},
      {"paused by the user: work left, no error", totals(0, 0, 0, 4), totals(1, 0, 0, 3), "", std::nullopt},
      {"only held items left counts as ended", totals(0, 0, 0, 4), totals(3, 0, 0, 1, 1), "",
       Message{"Nahrávání dokončeno", "Nahráno: 3 · přeskočeno: 0 · chyb: 0"}},
      {"nothing to do", totals(7, 0, 0), totals(7, 0, 0), "", std::nullopt},
      {"finished items cleared during the run do not count negative", totals(10, 0, 0, 1), totals(1, 0, 0), "",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = RunEnded({.Before = c.before, .After = c.after, .Error = c.error});
    // Presence is compared first, since the texts below dereference both optionals; a mismatch
    // ends the test and leaves out the later cases.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->Summary, c.want->Summary) << c.name;
    EXPECT_EQ(got->Body, c.want->Body) << c.name;
  }
}

const char* serverLog() { return std::getenv("KMS_NOTIFY_LOG"); }

// A file that cannot be opened gives an empty string, so polling a log that does not exist yet
// just finds no match.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Spins the default main context (where libnotify reports clicks) until
// `ok` holds or a generous wait has passed.
bool spinUntil(const std::function<bool()>& ok) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    // Handles everything already queued without blocking, so `ok` sees the effect of all events
    // that have arrived.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (ok()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // A last look, for a condition that came true during the final sleep.
  return ok();
}

TEST(NotifyServer, WithoutANotificationServiceSendFails) {
  if (serverLog()) GTEST_SKIP() << "a notification server runs";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kms-no-bus", 1);
  auto st = Send({"Nahrávání dokončeno", "Nahráno: 1"});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("oznámení"), std::string::npos) << st.error().Text();
}

TEST(NotifyServer, SendsTheMessageToTheRealServerAndAClickCallsBack) {
  if (!serverLog()) GTEST_SKIP() << "needs with_dunst.sh";
  // Done goes from 0 to 2 and failed from 0 to 1 with no error text, which selects the "skončilo s
  // chybami" summary searched for below.
  auto msg = RunEnded({.Before = totals(0, 0, 0, 3), .After = totals(2, 0, 1), .Error = ""});
  ASSERT_TRUE(msg);
  bool clicked = false;
  ASSERT_TRUE(Send(*msg, [&] { clicked = true; }));
  // The server saw the real Notify call with our texts and application name.
  ASSERT_TRUE(spinUntil([&] {
    const std::string log = slurp(serverLog());
    return log.find("member=Notify") != std::string::npos &&
           log.find("Nahrávání skončilo s chybami") != std::string::npos;
  })) << slurp(serverLog());
  const std::string log = slurp(serverLog());
  EXPECT_NE(log.find("Nahráno: 2 · přeskočeno: 0 · chyb: 1"), std::string::npos) << log;
  EXPECT_NE(log.find("Kamvio Media Sync"), std::string::npos) << log;
  EXPECT_NE(log.find("\"default\""), std::string::npos) << "the click action is offered\n" << log;
  // A click on it (dunst's default action) comes back to us.
  EXPECT_FALSE(clicked);
  // The log proves that the call arrived, not that the popup is up. grep succeeds once the
  // displayed count is something other than 0, and only then is there a notification to act on.
  ASSERT_TRUE(spinUntil([] { return std::system("dunstctl count displayed | grep -qv '^0$'") == 0; }));
  ASSERT_EQ(std::system("dunstctl action 0"), 0);
  EXPECT_TRUE(spinUntil([&] { return clicked; })) << slurp(serverLog());
}

}  // namespace
}  // namespace kms::notify
