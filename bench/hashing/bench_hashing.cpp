// Benchmark driver for file hashing and the queue snapshot. run.sh calls it
// beside the reference tools and prints the ratios.
//
//   bench_hashing file PATH              hash one file with Hasher::File
//   bench_hashing manager PARALLEL PATH... hash the files through the upload manager's
//                                        hash workers (HashParallel = PARALLEL)
//   bench_hashing snapshot N [ROUNDS]    one snapshot with estimate over a store of N items
//                                        (best of ROUNDS, default 7; more for profiling)
//   bench_hashing manager-snapshot N     Manager::Snapshot of an idle manager over N items
//
// Each prints "seconds=<wall time>" (snapshots: "ms=<best of several>") and,
// for hashing, the digests so the caller can check them.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include "hashing/hasher.h"
#include "state/store.h"
#include "syncer/manager.h"
#include "syncer/snapshot.h"

using namespace kms;

namespace {

// Never reached while nobody is signed in; fails cleanly if it ever is.
class NoUploads : public syncer::Uploader {
 public:
  tus::UploadResult Upload(const Context&, const tus::Target&, tus::ReaderAt&, int64_t, int64_t, int64_t start,
                           const tus::ProgressFunc&, const tus::OffsetFunc&) override {
    return tus::UploadResult{start, Error("benchmark: no uploads")};
  }
};

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int HashFiles(const std::vector<std::string>& paths) {
  std::vector<std::string> digests(paths.size());
  std::vector<std::string> errors(paths.size());
  auto t0 = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> workers;
    for (size_t i = 0; i < paths.size(); ++i) {
      workers.emplace_back([&, i] {
        hashing::Hasher h;
        h.Save = [](int64_t, const std::string&, int64_t, const Time&) {};  // checkpoints cost too
        auto d = h.File(Context::Background(), paths[i]);
        if (d) {
          digests[i] = *d;
        } else {
          errors[i] = d.error().Text();
        }
      });
    }
  }
  double secs = Since(t0);
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!errors[i].empty()) {
      std::fprintf(stderr, "%s\n", errors[i].c_str());
      return 1;
    }
    std::printf("digest=%s\n", digests[i].c_str());
  }
  std::printf("seconds=%.6f\n", secs);
  return 0;
}

// A queue of n items in a realistic mix: most waiting or queued, some done,
// two uploading, a few held, each with the events a real run leaves.
std::vector<state::Item> MakeQueue(int n, const Time& now) {
  std::vector<state::Item> items;
  items.reserve(n);
  for (int i = 0; i < n; ++i) {
    state::Item it;
    it.id = NewID();
    it.name = "IMG_" + std::to_string(i) + ".CR3";
    it.path = "/home/foto/zakazka/" + it.name;
    it.kind = "photo";
    it.size = 20'000'000 + (i * 7919LL) % 40'000'000;
    it.added_at = now.Add(-3h);
    it.mod_time = now.Add(-48h);
    it.Log(it.added_at, "added");
    it.Log(it.added_at.Add(1s), "announced");
    const int r = i % 10;
    if (r < 4) {
      it.status = state::Status::Queued;
    } else {
      it.sha256 = std::string(64, 'c');
      it.Log(it.added_at.Add(10s), "hash_start");
      it.Log(it.added_at.Add(12s), "hash_done");
      it.Log(it.added_at.Add(13s), "meta");
      it.status = r < 8 ? state::Status::Ready : state::Status::Done;
      if (it.status == state::Status::Done) {
        it.Log(it.added_at.Add(60s), "upload_start");
        it.Log(it.added_at.Add(90s), "done");
      }
    }
    if (i % 97 == 0 && !it.Finished()) it.held = true;
    items.push_back(std::move(it));
  }
  for (int k = 0; k < 2 && k < n; ++k) {
    items[k].status = state::Status::Uploading;
    items[k].held = false;
    items[k].Log(now.Add(-20s), "upload_start");
  }
  return items;
}

// A scratch database in a temporary folder holding one queue, removed with the object.
class ScratchQueue {
 public:
  ScratchQueue() {
    char tmpl[] = "/tmp/kms-bench-XXXXXX";
    if (::mkdtemp(tmpl)) dir_ = tmpl;
  }
  ~ScratchQueue() {
    store_.reset();
    if (db_) (void)db_->Close();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // Opens the database and its queue; with `items`, imports them first in one transaction.
  bool Open(const std::vector<state::Item>* items = nullptr) {
    if (dir_.empty()) return false;
    auto db = state::OpenDB((dir_ / "kamvio-sync.db").string());
    if (!db) {
      std::fprintf(stderr, "%s\n", db.error().Text().c_str());
      return false;
    }
    db_ = *db;
    if (items) {
      Json list = Json::array();
      for (const state::Item& it : *items) list.push_back(state::ItemToJson(it));
      const std::string file = (dir_ / "state-bench.json").string();
      if (!WriteFileAtomic(file, DumpCompact(Json{{"version", 1}, {"items", std::move(list)}}), 0600)) return false;
      auto imported = db_->ImportJSON("bench", file);
      if (!imported || imported.value != static_cast<int>(items->size())) return false;
    }
    auto store = db_->Queue("bench");
    if (!store) {
      std::fprintf(stderr, "%s\n", store.error().Text().c_str());
      return false;
    }
    store_ = std::move(*store);
    return true;
  }
  state::Store& store() { return *store_; }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<state::DB> db_;
  std::unique_ptr<state::Store> store_;
};

// One snapshot the way the upload manager makes it: the store's items read
// first, then the run's live progress and speed, then the estimate. The
// queue sits in a real store. Also times the older form that copied the
// whole list first.
int SnapshotBench(int n, int rounds) {
  const Time now = Time::NowLocal();
  std::vector<state::Item> queue = MakeQueue(n, now);
  syncer::LiveMap live;
  if (n >= 2) {
    live[queue[0].id] = queue[0].size / 3;
    live[queue[1].id] = queue[1].size / 2;
  }
  ScratchQueue q;
  if (!q.Open(&queue)) return 1;
  queue.clear();
  const state::Store& st = q.store();
  double best = 1e9, bestDraft = 1e9, bestFinish = 1e9, bestEstimate = 1e9, bestList = 1e9;
  size_t seen = 0;
  for (int round = 0; round < rounds; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    syncer::Draft d = syncer::draft(st);
    const double drafted = Since(t0);
    syncer::Snapshot s = syncer::finish(std::move(d), &live, now, 25e6);
    const double built = Since(t0);
    syncer::estimate(s, 2);
    const double total = Since(t0);
    best = std::min(best, total * 1000);
    bestDraft = std::min(bestDraft, drafted * 1000);
    bestFinish = std::min(bestFinish, (built - drafted) * 1000);
    bestEstimate = std::min(bestEstimate, (total - built) * 1000);
    seen += s.Items.size() + (s.Totals.ETA > 0 ? 0 : 1);
  }
  for (int round = 0; round < rounds; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    std::vector<state::Item> list = st.List();
    syncer::Snapshot s = syncer::build(list, &live, now, 25e6);
    syncer::estimate(s, 2);
    bestList = std::min(bestList, Since(t0) * 1000);
    seen += s.Items.size() + (s.Totals.ETA > 0 ? 0 : 1);
  }
  std::printf("items=%d\ndraft_ms=%.3f\nfinish_ms=%.3f\nestimate_ms=%.3f\nlist_build_ms=%.3f\nms=%.3f\n", n, bestDraft,
              bestFinish, bestEstimate, bestList, best);
  // Every round must have seen the whole queue and a positive estimate.
  return seen == static_cast<size_t>(2 * rounds) * static_cast<size_t>(n) ? 0 : 1;
}

// Manager::Snapshot of an idle manager over a store of n items: the store
// read and the build, without estimates since an idle manager has no speed.
int ManagerSnapshotBench(int n) {
  std::vector<state::Item> queue = MakeQueue(n, Time::NowLocal());
  ScratchQueue q;
  if (!q.Open(&queue)) return 1;
  auto m = syncer::Manager::New(
      q.store(), nullptr, std::make_shared<NoUploads>(), [] {}, syncer::Options{});
  double best = 1e9;
  size_t seen = 0;
  for (int round = 0; round < 7; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    syncer::Snapshot s = m->Snapshot();
    best = std::min(best, Since(t0) * 1000);
    seen += s.Items.size();
  }
  std::printf("items=%d\nms=%.3f\n", n, best);
  return seen == static_cast<size_t>(7 * n) ? 0 : 1;
}

// Hashes the files through one manager run over a fresh queue holding them,
// with uploads and announces out of the way (nobody signed in, no announcer,
// no duplicate check).
int ManagerHash(int parallel, const std::vector<std::string>& paths) {
  ScratchQueue q;
  if (!q.Open()) return 1;
  for (const std::string& path : paths) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 1;
    state::Item it;
    it.path = path;
    it.name = std::filesystem::path(path).filename().string();
    it.size = st.st_size;
    it.mod_time = Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).Local();
    it.kind = "video";
    if (auto r = q.store().Add(it); !r) return 1;
  }
  syncer::Options opt;
  opt.HashParallel = parallel;
  opt.Parallel = 1;
  opt.AnnounceOff = true;
  opt.GapThreshold = std::numeric_limits<int64_t>::max();
  auto m = syncer::Manager::New(
      q.store(), nullptr, std::make_shared<NoUploads>(), [] {}, opt);
  auto t0 = std::chrono::steady_clock::now();
  Status run = m->Run(Context::Background());
  const double secs = Since(t0);
  int rc = 0;
  if (!run) {
    std::fprintf(stderr, "%s\n", run.error().Text().c_str());
    rc = 1;
  }
  for (const state::Item& it : q.store().List()) {
    if (it.sha256.empty()) {
      std::fprintf(stderr, "%s: not hashed (%s)\n", it.path.c_str(), it.error.c_str());
      rc = 1;
    }
    std::printf("digest=%s\n", it.sha256.c_str());
  }
  std::printf("seconds=%.6f\n", secs);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: bench_hashing file PATH | manager PARALLEL PATH... | snapshot N | "
                 "manager-snapshot N\n");
    return 2;
  }
  std::string cmd = argv[1];
  if (cmd == "file") return HashFiles({argv[2]});
  if (cmd == "manager" && argc > 3)
    return ManagerHash(std::atoi(argv[2]), std::vector<std::string>(argv + 3, argv + argc));
  if (cmd == "manager-snapshot") return ManagerSnapshotBench(std::atoi(argv[2]));
  if (cmd == "snapshot") return SnapshotBench(std::atoi(argv[2]), argc > 3 ? std::max(1, std::atoi(argv[3])) : 7);
  std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
  return 2;
}
