// The tus client over real sockets: the curl transport against a small tus
// server on 127.0.0.1, reading a real file.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "mini_tus.h"
#include "net/curl_transport.h"
#include "tus/client.h"

namespace kms::tus {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::MiniTus;

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = fs::temp_directory_path() / ("kms-tus-" + NewID());
    net::CurlOptions opts;
    opts.response_header_timeout = std::chrono::seconds(10);
    net::Client http;
    http.transport = net::NewCurlTransport(opts);
    c = New(http);
    c.backoff = [](int) { return std::chrono::milliseconds(1); };
  }
  void TearDown() override { fs::remove(path); }

  std::string makeFile(size_t size) {
    std::string data(size, '\0');
    std::mt19937_64 rng(size);
    for (auto& ch : data) ch = static_cast<char>(rng());
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    return data;
  }

  UploadResult upload(const std::string& id, int64_t size, int64_t chunk, int64_t start, std::string url = "") {
    auto file = FileReaderAt::Open(path.string());
    EXPECT_TRUE(file.has_value());
    Target t;
    t.url = url.empty() ? server.url(id) : url;
    t.header.Set("Authorization", "Bearer t0k");
    t.observe = [this](const ChunkStat& s) {
      std::lock_guard lk(mu);
      stats.push_back(s);
    };
    return c.Upload({}, t, **file, size, chunk, start, nullptr, [this](int64_t o) { offsets.push_back(o); });
  }

  MiniTus server;
  fs::path path;
  Client c;
  std::mutex mu;
  std::vector<ChunkStat> stats;
  std::vector<int64_t> offsets;
};

TEST_F(SocketTest, UploadsAFileThroughFaults) {
  const size_t size = 3 * 1024 * 1024 + 17;
  std::string data = makeFile(size);
  server.create("a1", size);
  server.fault(MiniTus::Fault::Unavailable);
  server.fault(MiniTus::Fault::None);
  server.fault(MiniTus::Fault::NoOffset);
  auto r = upload("a1", size, 1 << 20, -1);
  ASSERT_TRUE(r.ok()) << r.err->Text();
  EXPECT_EQ(r.offset, static_cast<int64_t>(size));
  EXPECT_TRUE(server.data("a1") == data);
  EXPECT_EQ(server.heads(), 2);    // the start and after the 503
  EXPECT_EQ(server.patches(), 5);  // four chunks and the failed one
  ASSERT_EQ(stats.size(), 7u);
  EXPECT_EQ(stats[1].kind, "patch");
  EXPECT_EQ(stats[1].status, 503);
  EXPECT_EQ(stats[1].err, "tus transient (HTTP 503): unavailable: zkuste později");
  EXPECT_EQ(stats[1].sent, 1 << 20);
  for (auto& s : stats) EXPECT_EQ(s.proto, "HTTP/1.1");
  EXPECT_EQ(offsets.back(), static_cast<int64_t>(size));
}

TEST_F(SocketTest, OffsetMismatchTakesTheServersOffset) {
  const size_t size = 2 * 1024 * 1024;
  std::string data = makeFile(size);
  server.create("b2", size, data.substr(0, 1 << 20));
  auto r = upload("b2", size, 1 << 20, 0);  // the client thinks nothing was sent yet
  ASSERT_TRUE(r.ok()) << r.err->Text();
  EXPECT_TRUE(server.data("b2") == data);
  ASSERT_GE(stats.size(), 3u);
  EXPECT_EQ(stats[0].status, 409);
  EXPECT_EQ(stats[1].kind, "head");
  EXPECT_EQ(stats[1].offset, 1 << 20);
}

TEST_F(SocketTest, GoneUpload) {
  makeFile(10);
  auto r = upload("nope", 10, 4, -1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(KindOf(*r.err), Kind::Gone);
  EXPECT_EQ(r.err->Text(), "tus gone (HTTP 404)");
}

// The client's HTTP policy follows redirects; tus requests still follow none.
TEST_F(SocketTest, RedirectsAreRejectedNotFollowed) {
  ASSERT_TRUE(c.http.redirect.follow);
  makeFile(10);
  server.create("r1", 10);
  for (int status : {301, 302, 303, 307, 308}) {
    for (int64_t start : {-1, 0}) {  // the first request is a HEAD, or a PATCH
      SCOPED_TRACE(fmt::format("{} start {}", status, start));
      stats.clear();
      offsets.clear();
      auto r = upload("r1", 10, 10, start, server.movedURL(status, "r1"));
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.offset, 0);
      EXPECT_EQ(KindOf(*r.err), Kind::Rejected);
      EXPECT_EQ(r.err->Text(), fmt::format("tus rejected (HTTP {})", status));
      EXPECT_TRUE(offsets.empty());
      ASSERT_EQ(stats.size(), 1u);
      EXPECT_EQ(stats[0].kind, start < 0 ? "head" : "patch");
      EXPECT_EQ(stats[0].status, status);
    }
  }
  EXPECT_EQ(server.landed(), 0);
  EXPECT_EQ(server.data("r1"), "");
}

TEST_F(SocketTest, EmptyOffsetInTheAnswerIsRejected) {
  makeFile(8);
  server.create("e1", 8);
  server.fault(MiniTus::Fault::EmptyOffset);
  auto r = upload("e1", 8, 8, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.offset, 0);
  EXPECT_EQ(r.err->Text(), "tus rejected (HTTP 204): neplatný Upload-Offset v odpovědi");
}

TEST_F(SocketTest, StalledConnectionIsCancelledAndResumed) {
  // Large enough that the socket buffers fill while the server does not read.
  const size_t size = 48 * 1024 * 1024;
  std::string data = makeFile(size);
  server.create("c3", size);
  server.fault(MiniTus::Fault::Stall);
  c.stall_timeout = std::chrono::milliseconds(200);
  auto r = upload("c3", size, size, 0);
  ASSERT_TRUE(r.ok()) << r.err->Text();
  EXPECT_TRUE(server.data("c3") == data);
  // A stalled PATCH, a HEAD, and the PATCH that finishes. On a loaded
  // machine the resumed PATCH can sit unread past the 200 ms watch too; each
  // such stall adds one more stalled PATCH and HEAD before the last one.
  ASSERT_GE(stats.size(), 3u);
  ASSERT_EQ(stats.size() % 2, 1u);
  EXPECT_THAT(stats[0].err, ::testing::StartsWith("tus transient: přenos stál"));
  EXPECT_LT(stats[0].sent, static_cast<int64_t>(size));
  for (size_t i = 1; i + 1 < stats.size(); i += 2) {
    EXPECT_EQ(stats[i].kind, "head") << i;
    if (i + 2 < stats.size()) {
      EXPECT_THAT(stats[i + 1].err, ::testing::StartsWith("tus transient: přenos stál")) << i + 1;
    }
  }
  EXPECT_EQ(stats.back().kind, "patch");
  EXPECT_EQ(stats.back().err, "");
}

}  // namespace
}  // namespace kms::tus
