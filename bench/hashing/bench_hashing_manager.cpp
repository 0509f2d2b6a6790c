// Hashes files through the upload manager's hash workers: one run over a
// fresh queue holding the given files, with uploads and announces out of the
// way (nobody signed in, no announcer, no duplicate check).
//
//   bench_hashing_manager HASH_PARALLEL PATH...
//
// Prints the digests and "seconds=<wall time of the run>".
//
//   bench_hashing_manager snapshot N
//
// Manager::Snapshot of an idle manager over a store of N items (imported in
// one transaction): the store's list and the build, without estimates since
// an idle manager has no speed. Prints "ms=<best of several>".
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/strings.h"
#include "state/store.h"
#include "syncer/manager.h"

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

int SnapshotBench(const std::filesystem::path& dir, int n) {
  auto db = state::OpenDB((dir / "kamvio-sync.db").string());
  if (!db) return 1;
  const Time now = Time::NowLocal();
  Json items = Json::array();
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
    if (i % 10 >= 4) {
      it.sha256 = std::string(64, 'c');
      it.status = state::Status::Ready;
      it.Log(it.added_at.Add(10s), "hash_start");
      it.Log(it.added_at.Add(12s), "hash_done");
    }
    items.push_back(state::ItemToJson(it));
  }
  const std::string file = (dir / "state-bench.json").string();
  if (!WriteFileAtomic(file, DumpCompact(Json{{"version", 1}, {"items", items}}), 0600)) return 1;
  auto imported = (*db)->ImportJSON("bench", file);
  if (!imported || *imported != n) return 1;
  auto store = (*db)->Queue("bench");
  if (!store) return 1;
  auto m = syncer::Manager::New(
      **store, nullptr, std::make_shared<NoUploads>(), [] {}, syncer::Options{});
  double best = 1e9;
  size_t seen = 0;
  for (int round = 0; round < 7; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    syncer::Snapshot s = m->Snapshot();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() * 1000);
    seen += s.Items.size();
  }
  m.reset();
  store->reset();
  (void)(*db)->Close();
  std::printf("items=%d\nms=%.3f\n", n, best);
  return seen == static_cast<size_t>(7 * n) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "snapshot") {
    char tmpl[] = "/tmp/kms-bench-snap-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    int rc = SnapshotBench(tmpl, std::atoi(argv[2]));
    std::filesystem::remove_all(tmpl);
    return rc;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_hashing_manager HASH_PARALLEL PATH...\n");
    return 2;
  }
  const int parallel = std::atoi(argv[1]);
  char tmpl[] = "/tmp/kms-bench-hash-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::filesystem::path dir = tmpl;
  int rc = 0;
  {
    auto db = state::OpenDB((dir / "kamvio-sync.db").string());
    if (!db) {
      std::fprintf(stderr, "%s\n", db.error().Text().c_str());
      return 1;
    }
    auto store = (*db)->Queue("bench");
    if (!store) {
      std::fprintf(stderr, "%s\n", store.error().Text().c_str());
      return 1;
    }
    for (int i = 2; i < argc; ++i) {
      struct stat st {};
      if (::stat(argv[i], &st) != 0) return 1;
      state::Item it;
      it.path = argv[i];
      it.name = std::filesystem::path(argv[i]).filename().string();
      it.size = st.st_size;
      it.mod_time = Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).Local();
      it.kind = "video";
      if (auto r = (*store)->Add(it); !r) return 1;
    }

    syncer::Options opt;
    opt.HashParallel = parallel;
    opt.Parallel = 1;
    opt.AnnounceOff = true;
    opt.GapThreshold = std::numeric_limits<int64_t>::max();
    auto m = syncer::Manager::New(
        **store, nullptr, std::make_shared<NoUploads>(), [] {}, opt);

    auto t0 = std::chrono::steady_clock::now();
    Status run = m->Run(Context::Background());
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!run) {
      std::fprintf(stderr, "%s\n", run.error().Text().c_str());
      rc = 1;
    }
    for (const state::Item& it : (*store)->List()) {
      if (it.sha256.empty()) {
        std::fprintf(stderr, "%s: not hashed (%s)\n", it.path.c_str(), it.error.c_str());
        rc = 1;
      }
      std::printf("digest=%s\n", it.sha256.c_str());
    }
    std::printf("seconds=%.6f\n", secs);
    m.reset();
    store->reset();
    (void)(*db)->Close();
  }
  std::filesystem::remove_all(dir);
  return rc;
}
