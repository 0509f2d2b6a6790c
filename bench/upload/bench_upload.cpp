// The upload benchmark's driver (bench/upload/run.sh runs it):
//   bench_upload gen DIR SCALE          makes the files of the queue (kept between runs)
//   bench_upload even DIR COUNT BYTES   makes COUNT files of BYTES each instead (bench/wan)
//   bench_upload engine DIR URL TOKEN   queues DIR and runs the upload manager to the end;
//                                       prints "SECONDS FILES BYTES"
//   bench_upload create DIR URL TOKEN   makes one server upload per file; prints "PATH TUS_URL"
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "kamvio/client.h"
#include "net/curl_transport.h"
#include "state/store.h"
#include "syncer/intake.h"
#include "syncer/manager.h"
#include "tus/client.h"

using namespace kms;
namespace fs = std::filesystem;

namespace {

// Returns 2 so a caller can print the help and exit in one statement. A run that fails later
// returns 1, which keeps the two apart for a script.
int usage() {
  std::fprintf(stderr,
               "usage: bench_upload gen DIR SCALE | even DIR COUNT BYTES | engine DIR URL TOKEN | "
               "create DIR URL TOKEN\n");
  return 2;
}

// Writes `size` pseudo-random bytes to `path` unless a file of that size is there.
bool makeFile(const fs::path& path, int64_t size, uint64_t seed) {
  std::error_code ec;
  // Only the size is compared, not the contents. A file cut short by an interrupted run has
  // another size, so it is truncated and written again from the start.
  if (fs::exists(path, ec) && static_cast<int64_t>(fs::file_size(path, ec)) == size) return true;
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  std::vector<uint64_t> buf(1 << 17);
  // The multiplication binds before the OR, which sets the lowest bit. The state therefore never
  // starts at zero, from which the shifts and XORs below could only produce more zeros.
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL | 1;
  // The buffer holds 131072 words of 8 bytes, 1 MiB. A 2 MiB file takes two passes, and a
  // 2097-byte one takes a single pass that writes just the first 2097 bytes.
  for (int64_t left = size; left > 0;) {
    for (auto& w : buf) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      w = x;
    }
    auto n = std::min<int64_t>(left, static_cast<int64_t>(buf.size() * sizeof(uint64_t)));
    f.write(reinterpret_cast<const char*>(buf.data()), n);
    left -= n;
  }
  // Stream failure bits stick, so a failed open or an earlier failed write still shows here after
  // the loop.
  return static_cast<bool>(f);
}

int gen(const fs::path& dir, int64_t scale) {
  // Keeps the division below away from zero. Text that is not a number also ends here, because
  // atoll turns it into 0.
  if (scale < 1) return usage();
  fs::create_directories(dir);
  // 1 x 4 GiB, 20 x 200 MiB, 2000 x 2 MiB, each divided by the scale.
  struct Group {
    const char* prefix;
    int count;
    int64_t size;
  };
  // The LL suffix matters: 4 << 30 does not fit a 32-bit int.
  const Group groups[] = {{"big", 1, 4LL << 30}, {"mid", 20, 200LL << 20}, {"small", 2000, 2LL << 20}};
  // Runs on across the groups and advances for files that are skipped too, so a given file gets
  // the same bytes whichever others already exist.
  uint64_t seed = 1;
  for (const auto& g : groups) {
    for (int i = 0; i < g.count; i++) {
      auto p = dir / fmt::format("{}-{:04}.mp4", g.prefix, i);
      // At scale 1000 the sizes become 4294967, 209715 and 2097 bytes. The lower bound of 1
      // applies once the scale exceeds a group's size.
      if (!makeFile(p, std::max<int64_t>(1, g.size / scale), seed++)) {
        std::fprintf(stderr, "cannot write %s\n", p.c_str());
        return 1;
      }
    }
  }
  return 0;
}

int even(const fs::path& dir, int count, int64_t bytes) {
  if (count < 1 || bytes < 1) return usage();
  fs::create_directories(dir);
  for (int i = 0; i < count; i++) {
    auto p = dir / fmt::format("file-{:04}.mp4", i);
    // The seed depends on the index alone, so raising COUNT later leaves the earlier files valid.
    if (!makeFile(p, bytes, uint64_t(i) + 1)) {
      std::fprintf(stderr, "cannot write %s\n", p.c_str());
      return 1;
    }
  }
  return 0;
}

Result<kamvio::Client> apiClient(const std::string& url, const std::string& token) {
  net::Client http;
  http.transport = net::NewCurlTransport();
  http.timeout = std::chrono::seconds(600);  // completion reads the whole file on the server
  return kamvio::Client::New(url, token, "kamvio-uploader/bench", http);
}

int engine(const fs::path& dir, const std::string& url, const std::string& token) {
  // A new ID for each run gives the database its own directory, so no items queued by an earlier
  // run are counted.
  auto home = fs::temp_directory_path() / ("kms-bench-upload-" + NewID());
  fs::create_directories(home);
  auto db = state::OpenDB((home / "kamvio-sync.db").string());
  if (!db) return std::fprintf(stderr, "%s\n", db.error().Text().c_str()), 1;
  auto store = (*db)->Queue("bench");
  if (!store) return std::fprintf(stderr, "%s\n", store.error().Text().c_str()), 1;
  auto api = apiClient(url, token);
  if (!api) return std::fprintf(stderr, "%s\n", api.error().Text().c_str()), 1;
  tus::Client tc = tus::New();

  // Opening the database and building the clients stay outside the measured time; adding the paths
  // to the queue is inside it.
  auto t0 = std::chrono::steady_clock::now();
  auto added = syncer::AddPathsTo(**store, {dir.string()}, state::Dest{"bench-project", "", "", false});
  if (!added.ok()) return std::fprintf(stderr, "%s\n", added.error->Text().c_str()), 1;
  syncer::Options o;  // the application's defaults
  o.GapThreshold = 5'000'000'000;
  auto m = syncer::Manager::New(**store, std::make_shared<syncer::ClientAPI>(*api),
                                std::make_shared<syncer::TusUploader>(tc), nullptr, o);
  auto r = m->Run(Context::Background());
  // Read before the result is checked and the queue is listed, so neither adds to the time.
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!r) return std::fprintf(stderr, "run: %s\n", r.error().Text().c_str()), 1;

  int64_t files = 0, bytes = 0;
  // A run that returns without error may still hold items that did not finish. One such item fails
  // the benchmark before the result line is printed.
  for (const auto& it : (*store)->List()) {
    if (it.status != state::Status::Done) {
      std::fprintf(stderr, "%s ended %s: %s\n", it.name.c_str(), std::string(state::StatusText(it.status)).c_str(),
                   it.error.c_str());
      return 1;
    }
    files++;
    bytes += it.size;
  }
  std::printf("%.6f %lld %lld\n", secs, static_cast<long long>(files), static_cast<long long>(bytes));
  // The order matters: the queue handle goes first, then the database closes, and only then is the
  // directory holding its file deleted.
  store->reset();
  (void)(*db)->Close();
  // With an error code the removal does not throw, so a failed clean-up leaves the printed result
  // and exit status alone.
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}

int create(const fs::path& dir, const std::string& url, const std::string& token) {
  auto api = apiClient(url, token);
  if (!api) return std::fprintf(stderr, "%s\n", api.error().Text().c_str()), 1;
  std::vector<fs::path> paths;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) paths.push_back(e.path());
  // Directory iteration has no specified order. Sorting makes the output repeatable, and the
  // zero-padded numbers keep it numeric up to 9999.
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    kamvio::CreateRequest req;
    req.Name = p.filename().string();
    req.Size = static_cast<int64_t>(fs::file_size(p));
    req.MediaType = "video";
    req.ContentType = "video/mp4";
    auto up = api->CreateUpload(Context::Background(), req);
    // Stops at the first failure; lines already printed belong to uploads that were created.
    if (!up) return std::fprintf(stderr, "%s\n", up.error().Text().c_str()), 1;
    std::printf("%s %s\n", p.c_str(), up->TusURL.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string mode = argv[1];
  // Each mode needs its exact argument count; anything else falls through to the usage text.
  if (mode == "gen" && argc == 4) return gen(argv[2], std::atoll(argv[3]));
  if (mode == "even" && argc == 5) return even(argv[2], std::atoi(argv[3]), std::atoll(argv[4]));
  if (mode == "engine" && argc == 5) return engine(argv[2], argv[3], argv[4]);
  if (mode == "create" && argc == 5) return create(argv[2], argv[3], argv[4]);
  return usage();
}
