// Upload throughput: one file as one PUT body through our Client, and the
// same file with `curl -T`, both to one loopback sink that counts and
// discards. Prints name=value lines.
//
//   bench_http_upload FILE [ROUNDS]
#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "net/curl_transport.h"
#include "net/http.h"

using namespace kms;
using SteadyClock = std::chrono::steady_clock;

namespace {

// A file as a request body, read with plain read(2) as curl does.
class FileBody : public net::Body {
 public:
  explicit FileBody(const char* path) : fd_(open(path, O_RDONLY | O_CLOEXEC)) {}
  ~FileBody() override { Close(); }
  bool ok() const { return fd_ >= 0; }
  // Returns 0 at the end of the file. If the open failed, fd_ is -1 and this gives an error, which
  // the warm-up loop turns into 0 and stops.
  Result<size_t> Read(std::span<char> buf) override {
    ssize_t n = read(fd_, buf.data(), buf.size());
    if (n < 0) return Fail(Error("read failed"));
    return static_cast<size_t>(n);
  }
  // Setting fd_ to -1 makes a second call do nothing, so the destructor can follow an earlier
  // Close without closing a descriptor number reused elsewhere.
  void Close() override {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

double seconds(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [ROUNDS]\n", argv[0]);
    return 2;
  }
  const char* path = argv[1];
  // Text that atoi can't read gives 0, which is raised to one round, so the best times are set
  // before anything is divided by them.
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  struct stat st {};
  if (stat(path, &st) != 0) {
    std::perror(path);
    return 1;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);

  std::atomic<uint64_t> received{0};
  httplib::Server srv;
  // Counts without storing and reports the total two ways: in the answer, which ours() checks, and
  // in received, which theirs() reads because curl's output is thrown away.
  srv.Put("/sink", [&](const httplib::Request&, httplib::Response& res, const httplib::ContentReader& rd) {
    uint64_t n = 0;
    rd([&](const char*, size_t len) {
      n += len;
      return true;
    });
    received.store(n);
    res.set_content(std::to_string(n), "text/plain");
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread th([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/sink";

  // Page-cache the file so that both sides read from memory.
  {
    FileBody warm(path);
    std::vector<char> buf(1 << 20);
    while (warm.Read(buf).value_or(0) > 0) {
    }
  }

  net::Client client;
  client.transport = net::NewCurlTransport();
  auto ours = [&]() -> double {
    // A new body for each round, since the descriptor of the last one stands at the end of the
    // file.
    auto body = std::make_shared<FileBody>(path);
    auto req = net::NewRequest(Context::Background(), "PUT", url);
    if (!body->ok() || !req) return -1;
    req->SetBody(body, static_cast<int64_t>(size));
    auto t0 = SteadyClock::now();
    auto resp = client.Do(*req);
    if (!resp) {
      std::fprintf(stderr, "ours: %s\n", resp.error().Text().c_str());
      return -1;
    }
    auto text = net::ReadAll(*resp->body);
    double s = seconds(SteadyClock::now() - t0);
    if (resp->status != 200 || !text || *text != std::to_string(size)) {
      std::fprintf(stderr, "ours: unexpected answer %d\n", resp->status);
      return -1;
    }
    return s;
  };
  auto theirs = [&]() -> double {
    // The empty Expect header keeps curl from waiting for a 100 Continue, and -f turns an HTTP
    // error into a nonzero exit code. The timed span includes starting the shell and curl.
    std::string cmd = "curl -sS -f -o /dev/null -H 'Expect:' -T '" + std::string(path) + "' " + url;
    // Cleared because ours() has just left the same byte count here, which would hide a curl run
    // that sent nothing.
    received.store(0);
    auto t0 = SteadyClock::now();
    int rc = std::system(cmd.c_str());
    double s = seconds(SteadyClock::now() - t0);
    if (rc != 0 || received.load() != size) {
      std::fprintf(stderr, "curl failed (%d)\n", rc);
      return -1;
    }
    return s;
  };

  double best_ours = 0, best_curl = 0;
  for (int i = 0; i < rounds; ++i) {
    double a = ours();
    double b = theirs();
    if (a <= 0 || b <= 0) {
      // Joined before returning, because destroying a joinable std::thread terminates the program.
      srv.stop();
      th.join();
      return 1;
    }
    best_ours = best_ours == 0 ? a : std::min(best_ours, a);
    best_curl = best_curl == 0 ? b : std::min(best_curl, b);
  }
  client.transport.reset();
  srv.stop();
  th.join();

  double mb = static_cast<double>(size) / 1e6;
  // For example, 500 MB in 0.25 s against 0.5 s gives 2000 and 1000 MB/s, a ratio of 2.000; above
  // 1 our client is faster.
  double ours_mb_s = mb / best_ours, curl_mb_s = mb / best_curl;
  std::printf("http_upload_ours_mb_s=%.1f\n", ours_mb_s);
  std::printf("http_upload_curl_mb_s=%.1f\n", curl_mb_s);
  std::printf("http_upload_ratio_vs_curl=%.3f\n", ours_mb_s / curl_mb_s);
  return 0;
}
