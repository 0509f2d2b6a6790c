// The tus client under an upload limit, over real sockets: the curl transport
// against the small tus server on 127.0.0.1. Rates are measured from the
// first body byte to the last, so connection set-up and a loaded machine's
// start-up do not count.
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "mini_tus.h"
#include "net/curl_transport.h"
#include "tus/client.h"

namespace kms::tus {
namespace {

namespace fs = std::filesystem;
using testing::MiniTus;
using steady = std::chrono::steady_clock;

constexpr int64_t kMiB = 1024 * 1024;

class LimitTest : public ::testing::Test {
 public:
  // Progress of one upload: when its first and last body bytes were read.
  struct Track {
    std::mutex mu;
    steady::time_point first, last;
    int64_t firstPos = -1, lastPos = 0;
    std::atomic<int64_t> pos{0};
    void at(int64_t p) {
      std::lock_guard lk(mu);
      auto now = steady::now();
      if (firstPos < 0) {
        first = now;
        firstPos = p;
      }
      last = now;
      lastPos = p;
      pos.store(p);
    }
  };

 protected:
  void SetUp() override {
    path = fs::temp_directory_path() / ("kms-tus-limit-" + NewID());
    net::CurlOptions opts;
    opts.response_header_timeout = std::chrono::seconds(10);
    net::Client http;
    http.transport = net::NewCurlTransport(opts);
    c = New(http);
    c.backoff = [](int) { return std::chrono::milliseconds(1); };
    c.limit = limit;
  }
  void TearDown() override { fs::remove(path); }

  std::string makeFile(size_t size) {
    // Eight bytes per draw: took the 48 MiB stall case from 4.5 s to 2.1 s under ASan.
    std::string data(size, '\0');
    std::mt19937_64 rng(size);
    for (size_t i = 0; i < size; i += 8) {
      const uint64_t v = rng();
      std::memcpy(data.data() + i, &v, std::min<size_t>(8, size - i));
    }
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    return data;
  }

  UploadResult upload(const Context& ctx, const std::string& id, int64_t size, int64_t chunk, Track& track) {
    auto file = FileReaderAt::Open(path.string());
    EXPECT_TRUE(file.has_value());
    Target t;
    t.url = server.url(id);
    t.observe = [this](const ChunkStat& s) {
      std::lock_guard lk(mu);
      stats.push_back(s);
    };
    return c.Upload(ctx, t, **file, size, chunk, 0, [&](int64_t p) { track.at(p); }, nullptr);
  }

  std::vector<std::string> errors() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& s : stats)
      if (!s.err.empty()) out.push_back(s.err);
    return out;
  }

  MiniTus server;
  fs::path path;
  std::shared_ptr<net::RateLimit> limit = std::make_shared<net::RateLimit>();
  Client c;
  std::mutex mu;
  std::vector<ChunkStat> stats;
};

double rateOf(LimitTest::Track& t) {
  std::lock_guard lk(t.mu);
  double secs = std::chrono::duration<double>(t.last - t.first).count();
  return secs > 0 ? static_cast<double>(t.lastPos - t.firstPos) / secs : 0;
}

TEST_F(LimitTest, TwoMegabytesPerSecondOverTwentyMebibytes) {
  const int64_t size = 20 * kMiB;
  std::string data = makeFile(size);
  server.create("big", size);
  const double want = 2.0 * kMiB;
  limit->Set(net::LimitPolicy::Flat(2 * kMiB));
  Track track;
  auto r = upload({}, "big", size, 5 * kMiB, track);
  ASSERT_TRUE(r.ok()) << r.err->Text();
  EXPECT_TRUE(server.data("big") == data);
  double got = rateOf(track);
  EXPECT_NEAR(got, want, want * 0.10) << "achieved " << got / kMiB << " MiB/s";
  // Measured from the first byte, 20 MiB at 2 MiB/s takes about 10 s.
  std::lock_guard lk(track.mu);
  EXPECT_NEAR(std::chrono::duration<double>(track.last - track.first).count(), 10.0, 1.0);
}

TEST_F(LimitTest, WorkersShareOneLimit) {
  const int64_t size = 2 * kMiB;
  makeFile(size);
  server.create("a", size);
  server.create("b", size);
  limit->Set(net::LimitPolicy::Flat(2 * kMiB));
  // Two workers on one client, as in a run: two connections, one limit.
  Track ta, tb;
  UploadResult ra, rb;
  {
    std::jthread wa([&] { ra = upload({}, "a", size, size, ta); });
    std::jthread wb([&] { rb = upload({}, "b", size, size, tb); });
  }
  ASSERT_TRUE(ra.ok()) << ra.err->Text();
  ASSERT_TRUE(rb.ok()) << rb.err->Text();
  std::scoped_lock lk(ta.mu, tb.mu);
  auto first = std::min(ta.first, tb.first), last = std::max(ta.last, tb.last);
  double secs = std::chrono::duration<double>(last - first).count();
  double together = static_cast<double>(2 * size) / secs;
  EXPECT_NEAR(together, 2.0 * kMiB, 0.2 * 2.0 * kMiB) << "together " << together / kMiB << " MiB/s";
  // Neither starves: both went on during the same stretch of time.
  EXPECT_LT(std::max(ta.first, tb.first), std::min(ta.last, tb.last));
}

TEST_F(LimitTest, WaitingForTheLimitIsNoStall) {
  // Six uploads share 30 KiB/s in pieces of 1.5 KiB taken in turn, so each
  // body is read only every 300 ms: longer than the 200 ms the stall watch
  // allows a body to stand still. Waiting for the limit must count as
  // movement; the transport may be late by up to 200 ms on a loaded machine.
  const int64_t size = 6 * 1024;
  std::string data = makeFile(size);
  limit->Set(net::LimitPolicy::Flat(30 * 1024));
  c.stall_timeout = std::chrono::milliseconds(200);
  constexpr int kUploads = 6;
  std::vector<std::string> ids;
  for (int i = 0; i < kUploads; i++) ids.push_back("s" + std::to_string(i));
  Track tracks[kUploads];
  UploadResult results[kUploads];
  for (const auto& id : ids) server.create(id, size);
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < kUploads; i++)
      workers.emplace_back([&, i] { results[i] = upload({}, ids[i], size, size, tracks[i]); });
  }
  for (int i = 0; i < kUploads; i++) {
    ASSERT_TRUE(results[i].ok()) << results[i].err->Text();
    EXPECT_TRUE(server.data(ids[i]) == data);
  }
  EXPECT_EQ(server.patches(), kUploads);
  EXPECT_TRUE(errors().empty()) << errors().front();
}

TEST_F(LimitTest, ARealStallUnderTheLimitIsStillNoticed) {
  // The server stops reading: once the socket buffers are full the body is
  // no longer read, however often it waited for the limit before.
  const int64_t size = 48 * kMiB;
  std::string data = makeFile(size);
  server.create("stuck", size);
  server.fault(MiniTus::Fault::Stall);
  limit->Set(net::LimitPolicy::Flat(64 * kMiB));
  c.stall_timeout = std::chrono::milliseconds(200);
  Track track;
  auto r = upload({}, "stuck", size, size, track);
  ASSERT_TRUE(r.ok()) << r.err->Text();
  EXPECT_TRUE(server.data("stuck") == data);
  std::lock_guard lk(mu);
  ASSERT_GE(stats.size(), 3u);
  EXPECT_THAT(stats[0].err, ::testing::StartsWith("tus transient: přenos stál"));
  EXPECT_LT(stats[0].sent, size);
}

TEST_F(LimitTest, LiftingTheLimitMidRunAppliesAtOnce) {
  const int64_t size = 4 * kMiB;
  std::string data = makeFile(size);
  server.create("lift", size);
  limit->Set(net::LimitPolicy::Flat(8 * 1024));  // would take over eight minutes
  Track track;
  UploadResult r;
  steady::time_point lifted;
  {
    std::jthread w([&] { r = upload({}, "lift", size, size, track); });
    while (track.pos.load() < 4 * 1024) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    lifted = steady::now();
    limit->Set({});
  }
  ASSERT_TRUE(r.ok()) << r.err->Text();
  EXPECT_TRUE(server.data("lift") == data);
  EXPECT_LT(std::chrono::duration<double>(steady::now() - lifted).count(), 5.0);
}

TEST_F(LimitTest, CancelEndsTheWaitForTokens) {
  // Pause, closing and holding the item all end the upload's context.
  const int64_t size = kMiB;
  makeFile(size);
  server.create("stop", size);
  limit->Set(net::LimitPolicy::Flat(20));  // 20 B/s: the body waits nearly all the time
  auto [ctx, cancel] = WithCancel(Context::Background());
  Track track;
  UploadResult r;
  steady::time_point cancelled;
  {
    std::jthread w([&] { r = upload(ctx, "stop", size, size, track); });
    while (track.pos.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancelled = steady::now();
    cancel();
  }
  EXPECT_LT(std::chrono::duration<double>(steady::now() - cancelled).count(), 1.0);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err->Is(ErrCanceled)) << r.err->Text();
  EXPECT_EQ(r.offset, 0);
}

}  // namespace
}  // namespace kms::tus
