// Progress updates over a large queue (bench/upload/run.sh runs it):
//   bench_touch DIR N     N queued items (hashed and announced) over files under DIR; two
//                         uploads run through a stand-in service while the announcer
//                         watches the queue; prints the latency of the uploads' progress
//                         updates (the offset callback, which stores the item's offset)
// Prints touch_p50_us_<N/1000>k, touch_p99_us_<N/1000>k, touch_p999_us_<N/1000>k,
// touch_max_us_<N/1000>k and touch_samples.
//
// The stand-in service answers at once; each upload reports 50 steps a file,
// 1 ms apart, each with a request record for the transfer statistics, as a
// fast link with small chunks would.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/strings.h"
#include "state/store.h"
#include "syncer/manager.h"

using namespace kms;
namespace fs = std::filesystem;

namespace {

constexpr int kFiles = 100;               // distinct files behind the items
constexpr int64_t kFileSize = 256 << 10;  // bytes each
constexpr int kSteps = 50;                // progress updates per file
constexpr double kStepUS = 1000;          // pause between two updates of an upload, µs
constexpr size_t kSamples = 15000;        // updates measured before the run is stopped

// The service: every file is announced already, uploads are made at once.
struct Service : syncer::API, syncer::Announcer {
  std::atomic<int> next{0};
  Result<std::set<std::string>> Check(const Context&, const std::vector<kamvio::FileRef>&) override {
    return std::set<std::string>{};
  }
  Result<kamvio::CompleteResult> Complete(const Context&, std::string_view, std::string_view) override {
    return kamvio::CompleteResult{};
  }
  Result<kamvio::Upload> CreateUpload(const Context&, const kamvio::CreateRequest& req) override {
    kamvio::Upload up;
    up.ID = req.AnnouncedUploadID.empty() ? "up" + std::to_string(++next) : req.AnnouncedUploadID;
    up.TusURL = "http://127.0.0.1:9/files/" + up.ID;
    return up;
  }
  Result<net::Header> TusHeader(const kamvio::Upload&) override { return net::Header{}; }
  Outcome<std::vector<kamvio::AnnounceResult>> Announce(const Context&,
                                                        const std::vector<kamvio::AnnounceFile>& files) override {
    std::vector<kamvio::AnnounceResult> out;
    for (const auto& f : files) out.push_back(kamvio::AnnounceResult{f.Ref, "ann-" + f.Ref, "announced", "", ""});
    return out;
  }
  Outcome<std::vector<kamvio::AnnounceResult>> UpdateAnnounced(
      const Context&, const std::vector<kamvio::AnnounceUpdate>& ups) override {
    std::vector<kamvio::AnnounceResult> out;
    for (const auto& u : ups) out.push_back(kamvio::AnnounceResult{"", u.UploadID, "ok", "", ""});
    return out;
  }
};

// The uploads: kSteps progress reports per file, each timed around the
// offset callback, and a request record per step.
struct Uploads : syncer::Uploader {
  std::mutex mu;
  std::vector<double> us;  // latency of each offset callback
  CancelFunc stop;         // ends the run once enough updates are measured

  tus::UploadResult Upload(const Context& ctx, const tus::Target& t, tus::ReaderAt&, int64_t size, int64_t,
                           int64_t start, const tus::ProgressFunc& progress, const tus::OffsetFunc& onOffset) override {
    int64_t pos = std::max<int64_t>(start, 0);
    for (int k = 1; k <= kSteps; ++k) {
      if (ctx.IsDone()) return {pos, Error("zastaveno")};
      int64_t next = size * k / kSteps;
      const Time began = Time::NowLocal();
      progress(next);
      auto t0 = std::chrono::steady_clock::now();
      onOffset(next);
      double took = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
      if (t.observe) {
        tus::ChunkStat cs;
        cs.kind = "patch";
        cs.offset = pos;
        cs.bytes = cs.sent = next - pos;
        cs.new_offset = next;
        cs.started = began;
        cs.duration = std::chrono::microseconds(900);
        cs.status = 204;
        cs.proto = "HTTP/1.1";
        t.observe(cs);
      }
      pos = next;
      bool enough;
      {
        std::lock_guard lk(mu);
        us.push_back(took);
        // An update that waited kept this upload from making the ones due
        // meanwhile, each of which would have waited out the rest of it:
        // they are counted too (HdrHistogram's correction for coordinated
        // omission), or the stalls would hide behind the samples they prevent.
        for (double v = took - kStepUS; v > kStepUS; v -= kStepUS) us.push_back(v);
        enough = us.size() >= kSamples;
      }
      if (enough) stop();
      (void)Sleep(ctx, std::chrono::microseconds(static_cast<int64_t>(kStepUS)));
    }
    return {pos, std::nullopt};
  }
};

// Writes the files and a queue file of n items in the legacy form, which
// the database imports in one transaction.
Result<std::string> prepare(const fs::path& dir, int n) {
  fs::create_directories(dir / "files");
  std::vector<std::pair<std::string, Time>> files;
  for (int i = 0; i < kFiles; ++i) {
    fs::path p = dir / "files" / fmt::format("clip-{:03}.mp4", i);
    std::error_code ec;
    if (!fs::exists(p, ec) || static_cast<int64_t>(fs::file_size(p, ec)) != kFileSize) {
      std::ofstream f(p, std::ios::binary | std::ios::trunc);
      std::string block(kFileSize, static_cast<char>('a' + i % 26));
      f << block;
    }
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return Fail(PathError("stat", p.string(), errno));
    files.emplace_back(p.string(), Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).Local());
  }
  auto meta = std::make_shared<const Json>(Json{{"reader", "bench"}});
  const Time at = Time::NowLocal();
  Json items = Json::array();
  for (int i = 0; i < n; ++i) {
    const auto& [path, mtime] = files[static_cast<size_t>(i % kFiles)];
    state::Item it;
    it.id = fmt::format("{:016x}", 0x1000000 + i);
    it.path = path;
    it.name = fmt::format("clip-{:06}.mp4", i);
    it.size = kFileSize;
    it.mod_time = mtime;
    it.kind = "video";
    it.content_type = "video/mp4";
    it.sha256 = fmt::format("{:064x}", i);
    it.status = state::Status::Ready;
    it.dest = state::Dest{"bench-project", "", "Bench", false};
    it.meta = meta;
    it.announce = state::Announce{"ann-" + it.id, at, true, ""};
    it.added_at = at;
    it.updated_at = at;
    it.Log(at, "added");
    it.Log(at, "hash_start");
    it.Log(at, "hash_done", kFileSize);
    it.Log(at, "meta", 0, "video");
    it.Log(at, "announced", 0, "server zná soubor s metadaty, čeká na data");
    items.push_back(state::ItemToJson(it));
  }
  const std::string queueFile = (dir / "state.json").string();
  TRY(WriteFileAtomic(queueFile, DumpCompact(Json{{"version", 1}, {"items", std::move(items)}}), 0600));
  return queueFile;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  return v[k];
}

int run(const fs::path& dir, int n) {
  auto queueFile = prepare(dir, n);
  if (!queueFile) return std::fprintf(stderr, "%s\n", queueFile.error().Text().c_str()), 1;
  const fs::path dbPath = dir / "kamvio-sync.db";
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(dbPath.string() + suffix);
  auto db = state::OpenDB(dbPath.string());
  if (!db) return std::fprintf(stderr, "%s\n", db.error().Text().c_str()), 1;
  auto imported = (*db)->ImportJSON("bench", *queueFile);
  if (!imported.ok()) return std::fprintf(stderr, "%s\n", imported.error->Text().c_str()), 1;
  // Closed and opened again, as the application finds a large queue at its
  // start: the import's log is checkpointed into the file, not left for the
  // first write of the run.
  (void)(*db)->Close();
  db = state::OpenDB(dbPath.string());
  if (!db) return std::fprintf(stderr, "%s\n", db.error().Text().c_str()), 1;
  auto store = (*db)->Queue("bench");
  if (!store) return std::fprintf(stderr, "%s\n", store.error().Text().c_str()), 1;

  auto service = std::make_shared<Service>();
  auto uploads = std::make_shared<Uploads>();
  auto [ctx, cancel] = WithCancel(Context::Background());
  uploads->stop = cancel;
  syncer::Options o;           // the application's defaults, but
  o.GapThreshold = INT64_MAX;  // no duplicate check: every item goes to upload
  auto m = syncer::Manager::New(**store, service, uploads, nullptr, o);
  auto r = m->Run(ctx);
  if (!r) return std::fprintf(stderr, "run: %s\n", r.error().Text().c_str()), 1;

  std::vector<double> us;
  {
    std::lock_guard lk(uploads->mu);
    us = uploads->us;
  }
  const int k = n / 1000;
  std::printf("touch_samples=%zu\n", us.size());
  std::printf("touch_p50_us_%dk=%.0f\n", k, percentile(us, 0.50));
  std::printf("touch_p99_us_%dk=%.0f\n", k, percentile(us, 0.99));
  std::printf("touch_p999_us_%dk=%.0f\n", k, percentile(us, 0.999));
  std::printf("touch_max_us_%dk=%.0f\n", k, us.empty() ? 0.0 : *std::max_element(us.begin(), us.end()));
  store->reset();
  (void)(*db)->Close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_touch DIR N\n");
    return 2;
  }
  return run(argv[1], std::atoi(argv[2]));
}
