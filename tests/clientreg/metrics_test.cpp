// The figures of a ping: queue counts, rates between two measurements.
#include <gtest/gtest.h>

#include "appsvc/report.h"

namespace kms::appsvc {
namespace {

using namespace std::chrono_literals;

// Checks the figures MeasurePing derives from a queue snapshot, download figures and network
// totals. One test sums a hand-made queue; the parameterised one measures twice with the same
// Meter, which carries the earlier values and their time from one call to the next. Rates
// therefore depend on call order: the first call on a fresh Meter yields zero, the second an
// average over the gap.
syncer::ItemView item(std::string status, int64_t size, bool held = false, bool announced = false) {
  syncer::ItemView v;
  v.Status = std::move(status);
  v.Size = size;
  v.Held = held;
  v.Announced = announced;
  return v;
}

TEST(MeasurePing, QueueUploadAndState) {
  syncer::Snapshot q;
  // The sizes give 100 + 200 + 50 + 25 = 375 bytes. The two queued items merge into one entry of 2
  // files and 75 bytes, though one of them is held.
  q.Items = {item("done", 100, false, true), item("uploading", 200, false, true), item("queued", 50, true),
             item("queued", 25)};
  // 180 matches no sum of the item sizes, which shows that bytes_done comes from the totals and
  // not from the finished items.
  q.Totals.BytesDone = 180;
  q.Totals.Speed = 1234.5;
  q.Totals.Active = 1;
  q.Totals.ETA = 12;
  q.Totals.Running = true;
  Meter m;
  auto out = MeasurePing(m, q, DownloadFigures{}, journal::Stats{}, 777, Time::Unix(1000));
  EXPECT_EQ(out.State, (Json{{"queue_running", true}, {"download_running", false}}));
  const Json& qm = out.Metrics["queue"];
  EXPECT_EQ(qm["files"], 4);
  EXPECT_EQ(qm["bytes"], 375);
  EXPECT_EQ(qm["bytes_done"], 180);
  EXPECT_EQ(qm["held"], 1);
  EXPECT_EQ(qm["announced"], 2);
  EXPECT_EQ(qm["by_status"], (Json{{"done", {{"files", 1}, {"bytes", 100}}},
                                   {"uploading", {{"files", 1}, {"bytes", 200}}},
                                   {"queued", {{"files", 2}, {"bytes", 75}}}}));
  EXPECT_EQ(out.Metrics["upload"], (Json{{"speed_bps", 1234.5}, {"active", 1}, {"eta_s", 12}}));
  EXPECT_EQ(out.Metrics["free_disk_bytes"], 777);

  // An empty queue: no estimate, no free space when unknown, an empty map.
  Meter m2;
  out = MeasurePing(m2, syncer::Snapshot{}, DownloadFigures{}, journal::Stats{}, std::nullopt, Time::Unix(1000));
  EXPECT_FALSE(out.Metrics["upload"].contains("eta_s"));
  EXPECT_FALSE(out.Metrics.contains("free_disk_bytes"));
  EXPECT_EQ(out.Metrics["queue"]["by_status"], Json::object());
}

// Suffix 0 marks the input of the first measurement, suffix 1 that of the second; the BPS fields
// are the rates expected from the second.
struct RateCase {
  const char* name;
  Duration gap;
  int64_t sent0, sent1, recv0, recv1;
  DownloadFigures dl0, dl1;
  double sentBPS, recvBPS, dlBPS;
};

// The start time tells downloads apart: two figures with the same Started belong to one download.
DownloadFigures dl(bool running, int64_t startSec, int64_t done) {
  DownloadFigures d;
  d.Running = running;
  d.Started = Time::Unix(startSec);
  d.BytesDone = done;
  return d;
}

class MeasureRates : public ::testing::TestWithParam<RateCase> {};

TEST_P(MeasureRates, AveragesSinceTheLastMeasurement) {
  const auto& c = GetParam();
  Meter m;
  journal::Stats n;
  n.sent = c.sent0;
  n.received = c.recv0;
  const Time t0 = Time::Unix(5000);
  auto first = MeasurePing(m, syncer::Snapshot{}, c.dl0, n, std::nullopt, t0);
  // The first measurement has no rates.
  EXPECT_EQ(first.Metrics["network"]["sent_bps"], 0);
  EXPECT_EQ(first.Metrics["download"]["speed_bps"], 0);

  n.sent = c.sent1;
  n.received = c.recv1;
  n.requests = 9;
  n.failed = 2;
  auto second = MeasurePing(m, syncer::Snapshot{}, c.dl1, n, std::nullopt, t0.Add(c.gap));
  const Json& net = second.Metrics["network"];
  EXPECT_EQ(net["sent_bps"], JsonNumber(c.sentBPS));
  EXPECT_EQ(net["received_bps"], JsonNumber(c.recvBPS));
  EXPECT_EQ(second.Metrics["download"]["speed_bps"], JsonNumber(c.dlBPS));
  // The totals pass through as given, even in the row where the sent counter went back.
  EXPECT_EQ(net["sent_bytes"], c.sent1);
  EXPECT_EQ(net["received_bytes"], c.recv1);
  EXPECT_EQ(net["requests"], 9);
  EXPECT_EQ(net["failed"], 2);
  // The Meter now holds the second time, so a third measurement would average from there.
  EXPECT_TRUE(m.at.Equal(t0.Add(c.gap)));
}

// Sent is 3000000 / 30 s = 100000, received 600000 / 30 = 20000, and the same download (51000 -
// 1000) / 10 = 5000. When the sent counter falls, the received rate is zero too, although 300 / 30
// would give 10. A zero gap gives 0 instead of a division by zero, and a download that restarted,
// ended or went back has no rate.
INSTANTIATE_TEST_SUITE_P(
    All, MeasureRates,
    ::testing::Values(RateCase{"threeMBin30s", 30s, 0, 3000000, 0, 600000, {}, {}, 100000, 20000, 0},
                      RateCase{"counterWentBack", 30s, 5000, 100, 0, 300, {}, {}, 0, 0, 0},
                      RateCase{"noTimePassed", 0s, 0, 1000, 0, 1000, {}, {}, 0, 0, 0},
                      RateCase{"sameDownload", 10s, 0, 0, 0, 0, dl(true, 1, 1000), dl(true, 1, 51000), 0, 0, 5000},
                      RateCase{"anotherDownload", 10s, 0, 0, 0, 0, dl(true, 1, 1000), dl(true, 2, 51000), 0, 0, 0},
                      RateCase{"downloadEnded", 10s, 0, 0, 0, 0, dl(true, 1, 1000), dl(false, 1, 51000), 0, 0, 0},
                      RateCase{"downloadWentBack", 10s, 0, 0, 0, 0, dl(true, 1, 9000), dl(true, 1, 100), 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kms::appsvc
