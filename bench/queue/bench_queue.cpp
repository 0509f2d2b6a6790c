// Driver of the queue benchmarks (see run.sh):
//   bench_queue gen DIR N       makes N small photo files under DIR (100 per folder), once
//   bench_queue intake DIR DB   queues the tree DIR into a fresh database DB
//   bench_queue load DB         loads the queue of DB, lists it (and reads the list through), touches
//                               1000 items while a list is held and flushes them
// Each prints name=value lines.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "state/store.h"
#include "syncer/intake.h"

namespace fs = std::filesystem;
using namespace kms;

namespace {

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int gen(const std::string& dir, int n) {
  for (int i = 0; i < n; ++i) {
    char sub[32], name[48];
    std::snprintf(sub, sizeof sub, "d%04d", i / 100);
    std::snprintf(name, sizeof name, "IMG_%06d.jpg", i);
    fs::path folder = fs::path(dir) / sub;
    if (i % 100 == 0) fs::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary) << "small photo " << i;
  }
  return 0;
}

int intake(const std::string& dir, const std::string& dbPath) {
  fs::remove(dbPath);
  fs::remove(dbPath + "-wal");
  fs::remove(dbPath + "-shm");
  auto db = state::OpenDB(dbPath);
  if (!db) return std::fprintf(stderr, "%s\n", db.error().Text().c_str()), 1;
  auto st = (*db)->Queue("");
  if (!st) return std::fprintf(stderr, "%s\n", st.error().Text().c_str()), 1;
  auto t0 = std::chrono::steady_clock::now();
  auto r = syncer::AddPathsTo(**st, {dir}, state::Dest{"project", "collection", "Bench", false});
  double s = since(t0);
  if (!r.ok()) return std::fprintf(stderr, "%s\n", r.error->Text().c_str()), 1;
  std::printf("intake_items=%d\nintake_s=%.3f\nintake_items_per_s=%.0f\n", r.value.added, s, r.value.added / s);
  return 0;
}

int load(const std::string& dbPath) {
  auto t0 = std::chrono::steady_clock::now();
  auto db = state::OpenDB(dbPath);
  if (!db) return std::fprintf(stderr, "%s\n", db.error().Text().c_str()), 1;
  auto st = (*db)->Queue("");
  if (!st) return std::fprintf(stderr, "%s\n", st.error().Text().c_str()), 1;
  double loadMS = since(t0) * 1e3;
  state::Store& store = **st;
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  const double rssMB = static_cast<double>(ru.ru_maxrss) / 1024.0;

  // The list a caller gets, and that list read through (every item's id,
  // path, size and status: what the callers of List read).
  double listUS = 1e18, walkUS = 1e18;
  size_t n = 0;
  int64_t sink = 0;
  for (int round = 0; round < 5; ++round) {
    auto t1 = std::chrono::steady_clock::now();
    auto items = store.List();
    listUS = std::min(listUS, since(t1) * 1e6);
    for (const state::Item& it : items)
      sink += static_cast<int64_t>(it.id.size() + it.path.size()) + it.size + static_cast<int>(it.status.code());
    walkUS = std::min(walkUS, since(t1) * 1e6);
    n = items.size();
  }

  // The list is held while the items change: the store copies each block
  // a change reaches first (1000 items spread over the whole queue).
  auto items = store.List();
  double flushMS = 1e18, touchUS = 1e18;
  for (int round = 0; round < 5; ++round) {
    auto held = store.List();
    auto t3 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < 1000 && i < items.size(); ++i) {
      size_t k = (i * 97 + static_cast<size_t>(round)) % items.size();
      auto r = store.Touch(items[k].id, [round](state::Item& it) { it.offset = round + 1; });
      if (!r) return std::fprintf(stderr, "%s\n", r.error().Text().c_str()), 1;
    }
    touchUS = std::min(touchUS, since(t3) * 1e6);
    auto t2 = std::chrono::steady_clock::now();
    auto f = store.Flush();
    flushMS = std::min(flushMS, since(t2) * 1e3);
    if (!f) return std::fprintf(stderr, "%s\n", f.error().Text().c_str()), 1;
  }

  std::printf(
      "items_loaded=%zu\nload_ms_100k=%.1f\nlist_us_100k=%.0f\nlist_walk_us_100k=%.0f\ntouch_us_1000_list_held=%.0f\n"
      "flush_ms_1000=%.2f\npeak_rss_mb=%.1f\n",
      n, loadMS, listUS, walkUS, touchUS, flushMS, rssMB);
  if (sink == 42) std::printf("\n");  // keeps the walk
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "gen" && argc == 4) return gen(argv[2], std::stoi(argv[3]));
  if (mode == "intake" && argc == 4) return intake(argv[2], argv[3]);
  if (mode == "load" && argc == 3) return load(argv[2]);
  std::fprintf(stderr, "usage: bench_queue gen DIR N | intake DIR DB | load DB\n");
  return 2;
}
