// Benchmark driver for file hashing and the queue snapshot. run.sh calls it
// beside the reference tools and prints the ratios.
//
//   bench_hashing file PATH            hash one file with Hasher::File
//   bench_hashing threads PATH...      hash each file on its own thread
//   bench_hashing snapshot N [ROUNDS]  one snapshot with estimate over a store of N items
//                                      (best of ROUNDS, default 7; more for profiling)
//
// Each prints "seconds=<wall time>" (snapshot: "ms=<best of several>") and,
// for hashing, the digests so the caller can check them.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include "hashing/hasher.h"
#include "state/store.h"
#include "syncer/snapshot.h"

using namespace kms;

namespace {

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

// One snapshot the way the upload manager makes it: the store's items read
// first, then the run's live progress and speed, then the estimate. The
// queue sits in a real store (imported in one transaction into a scratch
// database). Also times the older form that copied the whole list first.
int SnapshotBench(int n, int rounds) {
  char tmpl[] = "/tmp/kms-bench-snap-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::filesystem::path dir = tmpl;
  const Time now = Time::NowLocal();
  int rc = 1;
  {
    std::vector<state::Item> queue = MakeQueue(n, now);
    syncer::LiveMap live;
    if (n >= 2) {
      live[queue[0].id] = queue[0].size / 3;
      live[queue[1].id] = queue[1].size / 2;
    }
    Json items = Json::array();
    for (const state::Item& it : queue) items.push_back(state::ItemToJson(it));
    queue.clear();
    const std::string file = (dir / "state-bench.json").string();
    auto db = state::OpenDB((dir / "kamvio-sync.db").string());
    if (!db || !WriteFileAtomic(file, DumpCompact(Json{{"version", 1}, {"items", std::move(items)}}), 0600)) {
      std::filesystem::remove_all(dir);
      return 1;
    }
    auto imported = (*db)->ImportJSON("bench", file);
    auto store = (*db)->Queue("bench");
    if (imported && *imported == n && store) {
      const state::Store& st = **store;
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
      std::printf("items=%d\ndraft_ms=%.3f\nfinish_ms=%.3f\nestimate_ms=%.3f\nlist_build_ms=%.3f\nms=%.3f\n", n,
                  bestDraft, bestFinish, bestEstimate, bestList, best);
      // Every round must have seen the whole queue and a positive estimate.
      rc = seen == static_cast<size_t>(2 * rounds) * static_cast<size_t>(n) ? 0 : 1;
    }
    if (store) store->reset();
    (void)(*db)->Close();
  }
  std::filesystem::remove_all(dir);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_hashing file PATH | threads PATH... | snapshot N\n");
    return 2;
  }
  std::string cmd = argv[1];
  if (cmd == "file") return HashFiles({argv[2]});
  if (cmd == "threads") return HashFiles(std::vector<std::string>(argv + 2, argv + argc));
  if (cmd == "snapshot") return SnapshotBench(std::atoi(argv[2]), argc > 3 ? std::max(1, std::atoi(argv[3])) : 7);
  std::fprintf(stderr, "unknown command %s\n", cmd.c_str());
  return 2;
}
