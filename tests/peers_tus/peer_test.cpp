// The tus client against a real tus server: @tus/server with its file store,
// run by Node on 127.0.0.1. The upload is created with a plain creation POST;
// our client only resumes and appends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/strings.h"
#include "net/curl_transport.h"
#include "tus/client.h"

// Runs the client against a child Node process that NodePeer starts with pipes on its stdin and
// stdout, and whose port it reads from the first output line. PeerTest gives each test its own
// server and temporary store, with helpers that create an upload, write a source file and read the
// stored bytes from disk. The first test takes one upload through a cancel, a stale append, a
// resume and a repeated resume; the order matters, as each step starts from the server state left
// by the one before.
extern char** environ;

namespace kms::tus {
namespace {

namespace fs = std::filesystem;

// Runs the Node script; it ends when its stdin closes.
class NodePeer {
 public:
  // On failure `why` holds the reason. Once the child runs, its pid and pipe ends are in the
  // fields, so the destructor cleans up after a failed start too.
  bool Start(const std::string& modules, const std::string& store, std::string& why) {
    int in[2], out[2];
    // Close-on-exec keeps our pipe ends out of the child. If it inherited the write end of its own
    // stdin, closing ours would never give it an end of file.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      why = "pipe";
      return false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The duplicates made by dup2 do not carry the close-on-exec flag, so descriptors 0 and 1
    // survive the exec.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string script = std::string(KMS_PEER_DIR) + "/tus_server.mjs";
    std::vector<std::string> args = {"node", script, modules, store};
    std::vector<char*> argv;
    // argv points into the strings of `args`, which must stay unchanged until the spawn has
    // returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // Drops our copies of the child's ends. With out[1] still open here, read() would not report
    // the end of output when the child dies.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    if (rc != 0) {
      pid_ = -1;
      why = "node cannot be started";
      return false;
    }
    // Wait for "PORT <n>".
    std::string line;
    // One deadline for the whole wait: the time left is computed anew for each poll, so output in
    // small pieces cannot extend it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      pollfd p{stdout_, POLLIN, 0};
      // The check for zero or less comes first because a negative timeout would make poll wait
      // forever.
      if (left <= 0 || poll(&p, 1, left) <= 0) {
        why = "the tus server did not start";
        return false;
      }
      char buf[256];
      ssize_t n = read(stdout_, buf, sizeof buf);
      if (n <= 0) {
        why = "the tus server ended: " + line;
        return false;
      }
      line.append(buf, static_cast<size_t>(n));
    }
    if (!line.starts_with("PORT ")) {
      why = "unexpected output: " + line;
      return false;
    }
    // Skips the five characters of "PORT "; stoi stops at the newline, so "PORT 40123\n" gives
    // 40123.
    port_ = std::stoi(line.substr(5));
    return true;
  }
  // Closing stdin asks the child to end. It gets about a second (50 waits of 20 ms), then SIGTERM
  // and a blocking wait, so no zombie stays behind.
  ~NodePeer() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      int status = 0;
      for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // If the loop has already reaped the child, this returns -1 rather than 0, and no signal
      // goes to a pid that is no longer ours.
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, &status, 0);
      }
    }
    if (stdout_ >= 0) close(stdout_);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int port_ = 0;
};

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string modules = std::string(KMS_SOURCE_ROOT) + "/node_modules";
    if (!fs::exists(modules + "/@tus/server") || !fs::exists(modules + "/@tus/file-store"))
      GTEST_SKIP() << "node_modules with @tus/server and @tus/file-store is missing (run npm install at the repo root)";
    root = fs::temp_directory_path() / ("kms-tus-peer-" + NewID());
    fs::create_directories(root / "store");
    std::string why;
    if (!peer.Start(modules, (root / "store").string(), why)) GTEST_SKIP() << "tus peer not available: " << why;
    net::Client http;
    http.transport = net::NewCurlTransport();
    c = New(http);
    c.backoff = [](int) { return std::chrono::milliseconds(5); };
    c.stall_timeout = std::chrono::seconds(5);
  }
  void TearDown() override {
    // TearDown also runs after a skip in SetUp; `root` is still empty when the modules were
    // missing.
    if (!root.empty()) fs::remove_all(root);
  }

  // A creation POST (the creation extension); returns the upload's URL.
  std::string create(int64_t length) {
    auto req = net::NewRequest({}, "POST", "http://127.0.0.1:" + std::to_string(peer.port()) + "/files");
    EXPECT_TRUE(req.has_value());
    req->header.Set("Tus-Resumable", "1.0.0");
    req->header.Set("Upload-Length", std::to_string(length));
    net::Client http;
    http.transport = net::NewCurlTransport();
    auto resp = http.Do(*req);
    EXPECT_TRUE(resp.has_value()) << resp.error().Text();
    // EXPECT does not stop the test, so the empty URL tells the caller to give up before using it.
    if (!resp) return "";
    net::DrainAndClose(*resp->body);
    EXPECT_EQ(resp->status, 201);
    return resp->header.Get("Location");
  }

  std::string stored(const std::string& url) {
    // The last path segment names the file in the store: ".../files/abc" is read from store/abc.
    auto id = url.substr(url.rfind('/') + 1);
    auto data = ReadFile((root / "store" / id).string());
    return data ? *data : "";
  }

  std::string makeFile(size_t size) {
    std::string data(size, '\0');
    // A fixed seed gives the same bytes in each run, and varied content makes a chunk written at
    // the wrong place show up in the comparison.
    std::mt19937_64 rng(42);
    for (auto& ch : data) ch = static_cast<char>(rng());
    std::ofstream(root / "file.bin", std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
    return data;
  }

  NodePeer peer;
  fs::path root;
  Client c;
};

TEST_F(PeerTest, ResumesAfterACancelledPatchAndCompletes) {
  // 5243003 bytes: with 2 MiB chunks that is two full ones and a last one of 1 MiB + 123 bytes.
  const size_t size = 5 * 1024 * 1024 + 123;
  std::string data = makeFile(size);
  std::string url = create(static_cast<int64_t>(size));
  ASSERT_FALSE(url.empty());
  auto file = FileReaderAt::Open((root / "file.bin").string());
  ASSERT_TRUE(file.has_value());
  Target t{url, {}, {}};

  // The first attempt is cancelled in the middle of its second chunk.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> cancelled{false};
  auto r = c.Upload(
      ctx, t, **file, static_cast<int64_t>(size), 2 << 20, 0,
      [&, cancel = cancel](int64_t pos) {
        // 3 MiB lies halfway through the second chunk, which spans 2 to 4 MiB. The exchange lets
        // only the first report past it call cancel.
        if (pos > (3 << 20) && !cancelled.exchange(true)) cancel();
      },
      nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err->Is(ErrCanceled)) << r.err->Text();
  // The result counts completed chunks only: 2 MiB, although progress had been reported beyond 3
  // MiB.
  EXPECT_EQ(r.offset, 2 << 20);

  // The server may have kept part of the cancelled chunk; its offset wins.
  auto h = c.Head({}, t);
  ASSERT_TRUE(h.has_value()) << h.error().Text();
  EXPECT_GE(h->offset, 2 << 20);
  EXPECT_EQ(h->length, static_cast<int64_t>(size));

  // Appending at a stale offset is an offset mismatch.
  auto p = c.Patch({}, t, **file, 0, 10, nullptr);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(KindOf(p.error()), Kind::OffsetMismatch) << p.error().Text();

  std::vector<ChunkStat> stats;
  // Set only now, so the earlier requests are not recorded. The lambda refers to `stats`, which
  // must outlive the calls made with `t`.
  t.observe = [&](const ChunkStat& s) { stats.push_back(s); };
  std::vector<int64_t> offsets;
  // Start offset -1, unlike the 0 of the first attempt, makes the upload ask the server where to
  // go on; hence the "head" record first.
  r = c.Upload({}, t, **file, static_cast<int64_t>(size), 2 << 20, -1, nullptr,
               [&](int64_t o) { offsets.push_back(o); });
  ASSERT_TRUE(r.ok()) << r.err->Text();
  EXPECT_EQ(r.offset, static_cast<int64_t>(size));
  ASSERT_FALSE(stats.empty());
  EXPECT_EQ(stats[0].kind, "head");
  EXPECT_EQ(stats[0].offset, h->offset);
  for (size_t i = 1; i < stats.size(); i++) {
    EXPECT_EQ(stats[i].kind, "patch");
    EXPECT_EQ(stats[i].status, 204);
    // Each patch must advance by exactly what it sent: from 2 MiB, a full chunk ends at 4 MiB.
    EXPECT_EQ(stats[i].new_offset, stats[i].offset + stats[i].bytes);
  }
  EXPECT_EQ(offsets.back(), static_cast<int64_t>(size));
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
  EXPECT_TRUE(stored(url) == data) << "stored bytes differ from the file";

  // Everything sent: a resume does nothing but a HEAD.
  stats.clear();
  r = c.Upload({}, t, **file, static_cast<int64_t>(size), 2 << 20, -1, nullptr, nullptr);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].kind, "head");
}

TEST_F(PeerTest, UnknownUploadIsGone) {
  // A well-formed URL whose id was never created in this test's fresh store.
  auto r = c.Head({}, Target{"http://127.0.0.1:" + std::to_string(peer.port()) + "/files/0123456789abcdef", {}, {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(KindOf(r.error()), Kind::Gone) << r.error().Text();
}

}  // namespace
}  // namespace kms::tus
