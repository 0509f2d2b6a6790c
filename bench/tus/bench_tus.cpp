// tus upload benchmark helper.
//   bench_tus sink                     a loopback tus endpoint that counts and drops the bytes;
//                                      prints "PORT <n>", serves until stdin closes
//   bench_tus upload URL FILE CHUNK [KIB_S]
//                                      uploads FILE to the existing upload URL with our client
//                                      from offset 0, under an upload limit of KIB_S KiB/s when
//                                      given; prints the seconds taken
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <httplib.h>

#include "net/curl_transport.h"
#include "tus/client.h"

namespace {

int sink() {
  httplib::Server svr;
  // httplib runs handlers on its worker threads, so the map is read and changed only under mu.
  std::mutex mu;
  std::map<std::string, std::pair<int64_t, int64_t>> uploads;  // id -> (length, offset)
  std::atomic<int> next{0};

  svr.Post("/files", [&](const httplib::Request& req, httplib::Response& res) {
    std::string id = "u" + std::to_string(++next);
    int64_t length = req.has_header("Upload-Length") ? std::stoll(req.get_header_value("Upload-Length")) : 0;
    {
      std::lock_guard lk(mu);
      uploads[id] = {length, 0};
    }
    res.status = 201;
    res.set_header("Tus-Resumable", "1.0.0");
    // Built from the request's Host header, so the client gets back the address and port it
    // connected to.
    res.set_header("Location", "http://" + req.get_header_value("Host") + "/files/" + id);
  });
  // httplib also routes HEAD requests to Get handlers; that is how a tus client asks for the
  // stored offset.
  svr.Get(R"(/files/(\w+))", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu);
    auto it = uploads.find(req.matches[1]);
    if (it == uploads.end()) {
      res.status = 404;
      return;
    }
    res.status = 200;
    res.set_header("Tus-Resumable", "1.0.0");
    res.set_header("Upload-Length", std::to_string(it->second.first));
    res.set_header("Upload-Offset", std::to_string(it->second.second));
  });
  svr.Patch(R"(/files/(\w+))",
            [&](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
              std::string id = req.matches[1];
              // A missing header becomes -1, which matches no stored offset, as these start at 0
              // and only grow, so the request ends in 409.
              int64_t at = req.has_header("Upload-Offset") ? std::stoll(req.get_header_value("Upload-Offset")) : -1;
              int64_t got = 0;
              // The body is drained before mu is taken, so a slow transfer doesn't block the other
              // requests.
              reader([&](const char*, size_t n) {
                got += static_cast<int64_t>(n);
                return true;
              });
              std::lock_guard lk(mu);
              auto it = uploads.find(id);
              if (it == uploads.end()) {
                res.status = 404;
                return;
              }
              // A chunk must start where the last one ended: after 4194304 bytes at offset 0 the
              // answer says 4194304, and another PATCH at 0 gets 409 and leaves the stored offset
              // as it was.
              if (at != it->second.second) {
                res.status = 409;
                return;
              }
              it->second.second += got;
              res.status = 204;
              res.set_header("Tus-Resumable", "1.0.0");
              res.set_header("Upload-Offset", std::to_string(it->second.second));
            });
  svr.Options(R"(.*)", [](const httplib::Request&, httplib::Response& res) {
    res.status = 204;
    res.set_header("Tus-Resumable", "1.0.0");
    res.set_header("Tus-Version", "1.0.0");
  });
  int port = svr.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  std::thread th([&] { svr.listen_after_bind(); });
  while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::printf("PORT %d\n", port);
  // Stdout to a pipe is buffered and the loop below blocks, so without the flush the caller would
  // keep waiting for the port.
  std::fflush(stdout);
  char buf[64];
  // What arrives is ignored; read gives 0 once the writing end is closed, or -1 on an error, and
  // either ends the service.
  while (::read(0, buf, sizeof buf) > 0) {
  }
  // The handlers hold references to mu, uploads and next, so the server has to be down before
  // these go out of scope.
  svr.stop();
  th.join();
  return 0;
}

int upload(const std::string& url, const std::string& path, int64_t chunk, int64_t kibPerSec) {
  auto file = kms::tus::FileReaderAt::Open(path);
  if (!file) {
    std::cerr << file.error().Text() << "\n";
    return 1;
  }
  int64_t size = *(*file)->Size();
  kms::net::Client http;
  http.transport = kms::net::NewCurlTransport();
  kms::tus::Client c = kms::tus::New(http);
  // With 0, which main passes when KIB_S is left out, no limit is set here; 2048 KiB/s becomes
  // 2097152 bytes per second.
  if (kibPerSec > 0) {
    c.limit = std::make_shared<kms::net::RateLimit>();
    c.limit->Set(kms::net::LimitPolicy::Flat(kibPerSec * 1024));
  }
  kms::tus::Target t;
  t.url = url;
  auto t0 = std::chrono::steady_clock::now();
  auto r = c.Upload({}, t, **file, size, chunk, 0, nullptr, nullptr);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // An upload that ends without an error but before the last byte also fails; r.err is then empty
  // and the message says "short".
  if (!r.ok() || r.offset != size) {
    std::cerr << "upload failed: " << (r.err ? r.err->Text() : "short") << "\n";
    return 1;
  }
  std::printf("%.6f\n", s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "sink") return sink();
  if (mode == "upload" && (argc == 5 || argc == 6))
    return upload(argv[2], argv[3], std::stoll(argv[4]), argc == 6 ? std::stoll(argv[5]) : 0);
  std::cerr << "usage: bench_tus sink | bench_tus upload URL FILE CHUNK [KIB_S]\n";
  return 2;
}
