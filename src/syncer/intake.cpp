#include "syncer/intake.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/file.h"
#include "base/strings.h"
#include "media/formats.h"

namespace kms::syncer {

namespace {

using state::Item;
using state::Status;
using state::Store;

// Lexical clean-up of a slash-separated path: one separator between
// elements, no "." elements, ".." resolved against the preceding element,
// no trailing separator.
std::string cleanPath(std::string_view p) {
  const bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  if (!rooted && parts.empty()) return std::string(".");
  std::string out;
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  return out;
}

Result<std::string> absPath(const std::string& p) {
  if (!p.empty() && p.front() == '/') return cleanPath(p);
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return Fail(PathError("getwd", "", errno));
  return cleanPath(std::string(buf) + "/" + p);
}

std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos && p.size() > 1) p.remove_prefix(slash + 1);
  return p.empty() ? "." : std::string(p);
}

Time modTime(const struct stat& st) { return Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).Local(); }

// Writes the batches the walk cuts, one after another in the order they
// come, on a thread of its own while the walk goes on: the walk and the
// writes of an intake of 100,000 files took about 0.7 s and 2.2 s one after
// the other. At most one batch waits beside the one being written, so the
// walk gets at most two batches ahead of the table. The first failed write
// ends the writing: the batches after it are dropped, and the walk learns of
// it at its next hand-over.
//
// Lock rules: mu_ guards waiting_, closing_, counts_, error_,
// unsupportedAtError_ and thrown_; thread_ and serial_ are touched by the
// caller's thread only. The store is called without mu_ held, on the writer
// thread (or on the caller's, for an intake of one batch or when no thread
// could be started). The thread starts with the first batch handed over and
// is joined by finish() or the destructor.
class BatchWriter {
 public:
  explicit BatchWriter(Store& store) : store_(store) {}
  ~BatchWriter() { join(); }
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;

  // Hands a batch over, cut when `unsupported` files had been passed over;
  // waits while another batch waits. False, with the batch dropped, once a
  // write has failed.
  bool submit(std::vector<Item> items, int unsupported) {
    std::unique_lock lock(mu_);
    if (error_) return false;
    if (!thread_.joinable() && !serial_) {
      try {
        thread_ = std::jthread([this] { run(); });
      } catch (const std::system_error&) {
        // No thread to be had (the process is at its limit): the batches
        // are written on the caller's thread, as before there was a writer,
        // rather than the intake failing with an exception.
        serial_ = true;
      }
    }
    if (serial_) {
      lock.unlock();
      return write(Batch{std::move(items), unsupported});
    }
    cv_.wait(lock, [this] { return !waiting_ || error_; });
    if (error_) return false;
    waiting_ = Batch{std::move(items), unsupported};
    cv_.notify_all();
    return true;
  }

  // The last batch: written on the caller's thread when no batch went
  // before it (a small intake starts no thread), else handed over. Then
  // waits until every batch is written or a write failed, and ends the
  // thread.
  void finish(std::vector<Item> last, int unsupported) {
    bool inline_write = false;
    {
      std::lock_guard lock(mu_);
      inline_write = !thread_.joinable();
      if (error_) last.clear();  // an earlier inline write failed
    }
    if (inline_write) {
      if (!last.empty()) write(Batch{std::move(last), unsupported});
    } else if (!last.empty()) {
      submit(std::move(last), unsupported);
    }
    join();
    if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
  }

  // The counts of the batches written, and the first failed write with the
  // number of files passed over when its batch was cut.
  AddResult counts() {
    std::lock_guard lock(mu_);
    return counts_;
  }
  std::optional<Error> error() {
    std::lock_guard lock(mu_);
    return error_;
  }
  int unsupportedAtError() {
    std::lock_guard lock(mu_);
    return unsupportedAtError_;
  }

 private:
  struct Batch {
    std::vector<Item> items;
    int unsupported = 0;
  };

  // Lets the thread write what waits, then ends it.
  void join() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void run() {
    for (;;) {
      Batch b;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return waiting_.has_value() || closing_; });
        if (!waiting_) return;
        b = std::move(*waiting_);
        waiting_.reset();
      }
      cv_.notify_all();  // the place for the next batch is free
      bool ok = false;
      try {
        ok = write(std::move(b));
      } catch (...) {
        // Rethrown to the caller by finish(), as a write on the caller's
        // thread would have thrown; the error only stops the walk.
        std::lock_guard lock(mu_);
        thrown_ = std::current_exception();
        error_ = Error("zápis do fronty selhal");
        waiting_.reset();
      }
      if (!ok) {
        cv_.notify_all();
        return;
      }
    }
  }

  // Adds one batch to the store; false when its write failed.
  bool write(Batch b) {
    auto added = store_.AddBatch(std::move(b.items));
    std::lock_guard lock(mu_);
    // An item whose row could not be written is queued all the same (it is
    // written with the next flush): it counts as added, then the error stops
    // the intake, and the files after it are not queued.
    counts_.added += added.value.added;
    counts_.duplicates += added.value.duplicates;
    if (!added.error) return true;
    error_ = *added.error;
    unsupportedAtError_ = b.unsupported;
    waiting_.reset();  // cut after the failed one: never written
    return false;
  }

  Store& store_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Batch> waiting_;
  bool closing_ = false;
  AddResult counts_{};  // added and duplicates
  std::optional<Error> error_;
  int unsupportedAtError_ = 0;
  std::exception_ptr thrown_;
  bool serial_ = false;  // no thread could be started: every write inline
  std::jthread thread_;
};

class Intake {
 public:
  Intake(Store& store, const state::Dest& dest, const IntakeOptions& opt) : writer_(store), dest_(dest), opt_(opt) {}

  int unsupported = 0;

  // Hands the files met so far to the writer as one batch (one transaction).
  // Fails once a batch before has failed to be written.
  kms::Status flush() {
    if (pending_.empty()) return OK();
    std::vector<Item> batch = std::move(pending_);
    pending_.clear();
    if (!writer_.submit(std::move(batch), unsupported)) return Fail(*writer_.error());
    return OK();
  }

  // Writes the files met before the end or the first error and waits for
  // every write; gives the counts and the error, `walkError` unless a write
  // failed. A failed write stopped the serial intake at once, before any
  // file after its batch was met, so it comes first, and only the files
  // passed over before its batch was cut count as unsupported.
  Outcome<AddResult> finish(std::optional<Error> walkError) {
    std::vector<Item> last = std::move(pending_);
    pending_.clear();
    writer_.finish(std::move(last), unsupported);
    Outcome<AddResult> out;
    out.value = writer_.counts();
    out.value.unsupported = unsupported;
    out.error = std::move(walkError);
    if (auto err = writer_.error()) {
      out.error = std::move(err);
      out.value.unsupported = writer_.unsupportedAtError();
    }
    return out;
  }

  // Classifies one file and queues it for the store when supported.
  kms::Status file(const std::string& path, const struct stat& st) {
    auto cls = media::Classify(path);
    if (cls.kind.empty()) {
      ++unsupported;
      return OK();
    }
    Item item;
    // The id the store would draw, drawn here on the walk's thread: the
    // getrandom call was 4 % of the writer thread's time, and an intake of
    // 100,000 files took about 10 % less (medians 1.89-2.02 s -> 1.65-1.83 s
    // in two series of seven runs). A duplicate's id is dropped with it.
    item.id = NewID();
    item.path = TRY(absPath(path));
    item.name = baseName(item.path);
    item.size = static_cast<int64_t>(st.st_size);
    item.mod_time = modTime(st);
    item.kind = std::move(cls.kind);
    item.content_type = std::move(cls.content_type);
    item.dest = dest_;
    const Time now = opt_.clock->Now();
    if (pending_.empty()) first_ = now;
    pending_.push_back(std::move(item));
    if (pending_.size() >= opt_.batch_items || now.Sub(first_) >= opt_.batch_time) return flush();
    return OK();
  }

  // Walks a folder depth first, entries in byte order of their names.
  kms::Status walk(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return Fail(PathError("open", dir, errno));
    struct Entry {
      std::string name;
      unsigned char type;
    };
    std::vector<Entry> entries;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      entries.push_back({std::string(name), e->d_type});
      errno = 0;
    }
    int readErr = errno;
    ::closedir(d);
    if (readErr != 0) return Fail(PathError("readdirent", dir, readErr));
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });

    for (const Entry& e : entries) {
      if (media::Skip(e.name)) continue;
      std::string path = dir;
      if (path.empty() || path.back() != '/') path += '/';
      path += e.name;
      bool isDir = e.type == DT_DIR;
      if (e.type == DT_UNKNOWN) {
        struct stat lst {};
        if (::lstat(path.c_str(), &lst) != 0) return Fail(PathError("lstat", path, errno));
        isDir = S_ISDIR(lst.st_mode);
      }
      if (isDir) {
        TRY(walk(path));
        continue;
      }
      // Links are followed to files only: a link to a folder is not regular.
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      TRY(file(path, st));
    }
    return OK();
  }

 private:
  BatchWriter writer_;
  const state::Dest& dest_;
  const IntakeOptions& opt_;
  std::vector<Item> pending_;  // files met and not yet handed to the writer
  Time first_{};               // when the first of them was met
};

Outcome<int> setHeld(Store& store, const std::vector<std::string>& ids, bool held, const Clock& clock,
                     const HeldFunc& marked = nullptr) {
  Outcome<int> out;
  // The ids this call changed: only their work is to be interrupted.
  std::vector<std::string> changed;
  for (const auto& id : ids) {
    auto item = store.Get(id);
    if (!item || item->Finished() || item->held == held) continue;
    auto r = store.Touch(id, [&](Item& it) {
      it.held = held;
      it.Log(clock.Now(), held ? "held" : "released", it.offset);
      if (!held && it.status == Status::Paused) it.status = it.sha256.empty() ? Status::Queued : Status::Ready;
    });
    if (!r) {
      if (Is(r.error(), state::ErrNotQueued)) continue;
      out.error = r.error();
      if (marked) marked(changed);  // the items held so far
      return out;
    }
    changed.push_back(id);
    ++out.value;
  }
  if (marked) marked(changed);
  if (auto f = store.Flush(); !f) out.error = f.error();
  return out;
}

}  // namespace

void to_json(Json& j, const AddResult& r) {
  j = Json::object();
  j["added"] = r.added;
  j["duplicates"] = r.duplicates;
  j["unsupported"] = r.unsupported;
}

Outcome<AddResult> AddPathsTo(Store& store, const std::vector<std::string>& paths, const state::Dest& dest,
                              const IntakeOptions& opt) {
  Intake in(store, dest, opt);
  std::optional<Error> walkError;
  for (const auto& path : paths) {
    struct stat st {};
    kms::Status r;
    if (::stat(path.c_str(), &st) != 0) {
      r = Fail(PathError("stat", path, errno));
    } else if (S_ISDIR(st.st_mode)) {
      r = in.walk(path);
    } else {
      r = in.file(path, st);
    }
    if (!r) {
      walkError = r.error();
      break;
    }
  }
  // The files met before an error are added; a failed write of theirs came
  // before that error, so it is the one reported.
  return in.finish(std::move(walkError));
}

Outcome<int> Retry(Store& store, std::string_view id, const Clock& clock) {
  Outcome<int> out;
  for (const Item& item : store.List()) {
    if (item.status != Status::Failed || (!id.empty() && item.id != id)) continue;
    auto r = store.Update(item.id, [&](Item& it) {
      it.Log(clock.Now(), "retry", it.offset, it.error);
      it.error.clear();
      it.status = it.sha256.empty() ? Status::Queued : Status::Ready;
    });
    // An item whose row could not be written is retried in memory (and
    // written with the next flush): it counts, then the error ends the walk.
    if (!r.value.id.empty()) ++out.value;
    if (r.error) {
      out.error = r.error;
      return out;
    }
  }
  return out;
}

Outcome<int> Hold(Store& store, const std::vector<std::string>& ids, const Clock& clock, const HeldFunc& marked) {
  return setHeld(store, ids, true, clock, marked);
}

Outcome<int> Release(Store& store, const std::vector<std::string>& ids, const Clock& clock) {
  return setHeld(store, ids, false, clock);
}

Outcome<int> ClearFinished(Store& store) {
  Outcome<int> out;
  auto r = store.Remove([](const Item& it) { return it.Finished(); });
  if (!r) {
    out.error = r.error();
  } else {
    out.value = *r;
  }
  return out;
}

}  // namespace kms::syncer
