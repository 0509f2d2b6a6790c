// The hashing stage: one queued item to its SHA-256, resumable from the
// checkpoint kept in the item.
#include <sys/stat.h>

#include <cerrno>

#include "base/file.h"
#include "hashing/hasher.h"
#include "state/store.h"
#include "syncer/manager.h"

namespace kms::syncer {

namespace {

struct fileStatus {
  int64_t size = 0;
  Time modTime;
};

// The status of `path` with links followed, as "stat <path>: <reason>" on failure.
Result<fileStatus> statFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  return fileStatus{static_cast<int64_t>(st.st_size), Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).Local()};
}

// The item's checkpoint, or nullopt when it has none or it cannot be read.
std::optional<hashing::Partial> partialOf(const state::Item& it) {
  if (!it.hash_part || it.hash_part->is_null()) return std::nullopt;
  auto p = hashing::PartialFromJson(*it.hash_part);
  if (!p) return std::nullopt;
  return *p;
}

}  // namespace

Status Manager::hashOne(const Context& ctx, const std::string& id) {
  auto got = store_.Get(id);
  if (!got) return OK();
  const std::string path = got->path;

  auto fs = statFile(path);
  if (!fs) {
    fail(id, "soubor nejde otevřít: " + fs.error().Text());
    return OK();
  }

  std::optional<hashing::Partial> part = partialOf(*got);
  if (!hashing::Fits(part, fs->size, fs->modTime)) part.reset();

  {
    Time at = now();
    auto r = store_.Touch(id, [&](state::Item& it) {
      it.status = state::Status::Hashing;
      it.size = fs->size;
      it.mod_time = fs->modTime;
      it.error.clear();
      if (part) {
        it.Log(at, "hash_start", part->Done, "pokračuje od uloženého stavu");
      } else {
        it.hash_part.reset();
        it.Log(at, "hash_start", 0);
      }
    });
    if (!r) return Fail(r.error());
  }
  notify();

  if (opt_.BeforeHash) opt_.BeforeHash(path);
  if (part) setLive(id, part->Done);

  hashing::Hasher h;
  h.Checkpoint = opt_.HashCheckpoint;
  h.Progress = [&](int64_t done) {
    setLive(id, done);
    if (opt_.HashProgress) opt_.HashProgress(path, done);
  };
  h.Save = [&](int64_t done, const std::string& state, int64_t size, const Time& modTime) {
    auto saved = std::make_shared<const Json>(hashing::ToJson(hashing::Partial{done, state, size, modTime}));
    // Only marked here; the periodic flush writes it.
    (void)store_.Touch(id, [&](state::Item& it) { it.hash_part = saved; });
  };
  Result<std::string> digest = h.File(ctx, path, part);
  clearLive(id);

  if (ctx.IsDone()) {
    Time at = now();
    (void)store_.Touch(id, [&](state::Item& it) {
      auto kept = partialOf(it);
      it.status = state::Status::Queued;
      it.Log(at, "hash_stopped", kept ? kept->Done : 0);
    });
    notify();
    return OK();
  }

  if (digest) {
    Time at = now();
    auto r = store_.Touch(id, [&](state::Item& it) {
      it.sha256 = *digest;
      it.status = state::Status::Ready;
      it.hash_part.reset();
      it.Log(at, "hash_done", 0);
    });
    notify();
    if (!r) return Fail(r.error());
    return OK();
  }

  // The checkpoint stays, so a retry resumes from it if the file is unchanged.
  fail(id, "čtení souboru selhalo: " + digest.error().Text());
  return OK();
}

}  // namespace kms::syncer
