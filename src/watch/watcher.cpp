#include "watch/watcher.h"

#include <dirent.h>
#include <gio/gio.h>
#include <gio/gunixmounts.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "media/formats.h"

namespace kms::watch {

namespace {

using steady = std::chrono::steady_clock;

// A monitor with its signal handler; dropped on the watcher's thread only.
struct Monitor {
  GFileMonitor* mon = nullptr;
  gulong handler = 0;
};

void drop(Monitor& m) {
  if (!m.mon) return;
  g_signal_handler_disconnect(m.mon, m.handler);
  g_file_monitor_cancel(m.mon);
  g_object_unref(m.mon);
  m.mon = nullptr;
}

std::string parentOf(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return p.substr(0, slash);
}

// A folder, not a link to one.
bool isDir(const std::string& p, struct stat* out = nullptr) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (out) *out = st;
  return true;
}

// A folder or a link to one: a root may be a link (to a card's mount, say).
bool isDirOrLink(const std::string& p, struct stat* out = nullptr) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (out) *out = st;
  return true;
}

// `p` equals `root` or lies below it.
bool within(const std::string& p, const std::string& root) {
  return p == root || (p.size() > root.size() && p.compare(0, root.size(), root) == 0 &&
                       (root.back() == '/' || p[root.size()] == '/'));
}

}  // namespace

struct Watcher::Impl {
  Sink sink;
  Options opt;
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;

  // ---- state of the watcher's thread ----
  struct Candidate {
    std::string root;
    int64_t size = -1;
    int64_t mtimeNs = 0;
    steady::time_point since;
  };
  struct Root {
    std::string path;
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::map<std::string, Monitor> dirs;  // the watched folders of the tree
    Monitor anchor;                       // the nearest existing folder above the root
    std::string anchorPath;
  };
  // Tells a monitor's callback which root it belongs to and what it watches.
  struct Tag {
    Impl* impl;
    std::string root;
    bool anchor;
  };
  std::vector<std::unique_ptr<Root>> roots;
  std::map<std::string, Candidate> candidates;  // path -> last seen size and time
  GSource* timer = nullptr;
  GUnixMountMonitor* mounts = nullptr;
  gulong mountsHandler = 0;

  // ---- the status copy ----
  mutable std::mutex mu;
  std::vector<FolderStatus> status;  // mu

  Impl(Sink s, Options o) : sink(std::move(s)), opt(o) {
    ctx = g_main_context_new();
    loop = g_main_loop_new(ctx, FALSE);
    thread = std::thread([this] {
      g_main_context_push_thread_default(ctx);
      // A card mounted over an existing empty folder makes no event in the
      // folder above it: a change of the mount table refreshes every root,
      // which sees the folder's device change.
      mounts = g_unix_mount_monitor_get();
      mountsHandler = g_signal_connect(mounts, "mounts-changed", G_CALLBACK(+[](GUnixMountMonitor*, gpointer data) {
                                         auto* self = static_cast<Impl*>(data);
                                         for (auto& r : self->roots) self->refresh(*r);
                                         self->publish();
                                       }),
                                       this);
      g_main_loop_run(loop);
      g_signal_handler_disconnect(mounts, mountsHandler);
      g_object_unref(mounts);
      for (auto& r : roots) forget(*r);
      roots.clear();
      candidates.clear();
      stopTimer();
      // Finishes what the cancelled monitors left pending in the context.
      while (g_main_context_iteration(ctx, FALSE)) {
      }
      g_main_context_pop_thread_default(ctx);
    });
  }

  ~Impl() {
    post([this] { g_main_loop_quit(loop); });
    thread.join();
    g_main_loop_unref(loop);
    g_main_context_unref(ctx);
  }

  // Runs `fn` on the watcher's thread. An idle source of our own rather than
  // g_main_context_invoke, which runs the function in the caller's thread
  // when no thread owns the context yet.
  void post(std::function<void()> fn) {
    GSource* src = g_idle_source_new();
    g_source_set_priority(src, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        src,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(src, ctx);
    g_source_unref(src);
  }

  Root* find(const std::string& path) {
    for (auto& r : roots)
      if (r->path == path) return r.get();
    return nullptr;
  }

  // ---- monitors ----

  Monitor watchDir(const std::string& dir, const std::string& root, bool anchor) {
    Monitor m;
    GFile* f = g_file_new_for_path(dir.c_str());
    GError* err = nullptr;
    m.mon = g_file_monitor_directory(f, G_FILE_MONITOR_WATCH_MOVES, nullptr, &err);
    g_object_unref(f);
    if (!m.mon) {
      if (err) g_error_free(err);
      return m;
    }
    auto* tag = new Tag{this, root, anchor};
    m.handler = g_signal_connect_data(
        m.mon, "changed", G_CALLBACK(&Impl::onChanged), tag,
        [](gpointer data, GClosure*) { delete static_cast<Tag*>(data); }, GConnectFlags(0));
    return m;
  }

  static void onChanged(GFileMonitor*, GFile* file, GFile* other, GFileMonitorEvent ev, gpointer data) {
    // Copied first: handling the event may drop this very monitor and its tag.
    const Tag tag = *static_cast<Tag*>(data);
    auto pathOf = [](GFile* f) {
      std::string s;
      if (!f) return s;
      if (char* p = g_file_get_path(f)) {
        s = p;
        g_free(p);
      }
      return s;
    };
    tag.impl->event(tag.root, tag.anchor, pathOf(file), pathOf(other), ev);
    tag.impl->publish();
  }

  void event(const std::string& rootPath, bool anchor, const std::string& path, const std::string& other,
             GFileMonitorEvent ev) {
    Root* r = find(rootPath);
    if (!r) return;
    if (anchor) {
      // Something changed beside the root or above it: the root may have
      // gone or come back.
      refresh(*r);
      return;
    }
    switch (ev) {
      case G_FILE_MONITOR_EVENT_CREATED:
      case G_FILE_MONITOR_EVENT_CHANGED:
      case G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT:
      case G_FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED:
      case G_FILE_MONITOR_EVENT_MOVED_IN:
        touch(*r, path);
        break;
      case G_FILE_MONITOR_EVENT_RENAMED:
        gone(*r, path);
        if (!other.empty()) touch(*r, other);
        break;
      case G_FILE_MONITOR_EVENT_DELETED:
      case G_FILE_MONITOR_EVENT_MOVED_OUT:
        gone(*r, path);
        break;
      case G_FILE_MONITOR_EVENT_UNMOUNTED:
        refresh(*r);
        break;
      default:
        break;
    }
  }

  // ---- the tree of a root ----

  // Every name between the root and `path` passes media::Skip.
  static bool visible(const Root& r, const std::string& path) {
    if (!within(path, r.path) || path == r.path) return false;
    size_t i = r.path.size() + 1;
    while (i < path.size()) {
      size_t j = path.find('/', i);
      if (j == std::string::npos) j = path.size();
      if (media::Skip(std::string_view(path).substr(i, j - i))) return false;
      i = j + 1;
    }
    return true;
  }

  void touch(Root& r, const std::string& path) {
    if (!visible(r, path)) return;
    if (isDir(path)) {
      addTree(r, path);
      return;
    }
    consider(r, path);
  }

  void gone(Root& r, const std::string& path) {
    if (path == r.path) {
      refresh(r);
      return;
    }
    for (auto it = r.dirs.begin(); it != r.dirs.end();) {
      if (within(it->first, path)) {
        drop(it->second);
        it = r.dirs.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = candidates.begin(); it != candidates.end();)
      it = within(it->first, path) ? candidates.erase(it) : std::next(it);
  }

  // Watches `dir` and everything below it, then walks it: a file written
  // between the two is met by the walk or by an event, never by neither.
  void addTree(Root& r, const std::string& dir) {
    if (r.dirs.contains(dir)) return;
    Monitor m = watchDir(dir, r.path, false);
    if (!m.mon) return;
    r.dirs.emplace(dir, m);
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == ".." || media::Skip(name)) continue;
      names.emplace_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      const std::string path = dir + "/" + name;
      if (isDir(path)) {
        addTree(r, path);
      } else {
        consider(r, path);
      }
    }
  }

  // A supported regular file (links to files followed) becomes a candidate;
  // its settle time starts again whenever its size or time differ.
  void consider(Root& r, const std::string& path) {
    if (media::Classify(path).kind.empty()) return;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const int64_t mt = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    auto& c = candidates[path];
    if (c.root != r.path || c.size != st.st_size || c.mtimeNs != mt) {
      c = Candidate{r.path, st.st_size, mt, steady::now()};
    }
    startTimer();
  }

  void forget(Root& r) {
    for (auto& [_, m] : r.dirs) drop(m);
    r.dirs.clear();
    drop(r.anchor);
    r.anchorPath.clear();
    for (auto it = candidates.begin(); it != candidates.end();)
      it = it->second.root == r.path ? candidates.erase(it) : std::next(it);
  }

  // Brings the root's watching in line with what is on disk: a root that
  // appeared (or was replaced by another folder of the same name) is walked
  // and watched, one that went away loses its monitors and candidates; the
  // anchor follows the nearest existing folder above it.
  //
  // A new anchor is checked once more after its monitor exists: a folder
  // made below it in between (`mkdir -p` of the root's path) makes no event
  // for it, so the loop goes on until the anchor stays the same. Bounded,
  // as folders may come and go meanwhile; the next event refreshes again.
  void refresh(Root& r) {
    for (int round = 0; round < 64; ++round) {
      struct stat st {};
      const bool there = isDirOrLink(r.path, &st);
      if (r.present && (!there || st.st_dev != r.dev || st.st_ino != r.ino)) {
        forget(r);
        r.present = false;
      }
      if (there && !r.present) {
        r.present = true;
        r.dev = st.st_dev;
        r.ino = st.st_ino;
        addTree(r, r.path);
      }
      std::string above = parentOf(r.path);
      while (above != "/" && !isDirOrLink(above)) above = parentOf(above);
      if (above == r.anchorPath && r.anchor.mon) return;
      drop(r.anchor);
      r.anchor = watchDir(above, r.path, true);
      r.anchorPath = above;
    }
  }

  // ---- settling ----

  Duration tick() const {
    return std::clamp<Duration>(opt.Settle / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(500));
  }

  void startTimer() {
    if (timer) return;
    timer =
        g_timeout_source_new(static_cast<guint>(std::chrono::duration_cast<std::chrono::milliseconds>(tick()).count()));
    g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Impl*>(data);
          const bool more = self->settle();
          self->publish();
          if (!more) {
            g_source_unref(self->timer);
            self->timer = nullptr;
            return G_SOURCE_REMOVE;
          }
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);
    g_source_attach(timer, ctx);
  }

  void stopTimer() {
    if (!timer) return;
    g_source_destroy(timer);
    g_source_unref(timer);
    timer = nullptr;
  }

  // Re-reads every candidate and hands over those that stayed the same for
  // the settle time; true while candidates remain.
  bool settle() {
    const auto now = steady::now();
    std::map<std::string, std::vector<std::string>> ready;
    for (auto it = candidates.begin(); it != candidates.end();) {
      struct stat st {};
      if (::stat(it->first.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        it = candidates.erase(it);
        continue;
      }
      const int64_t mt = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      auto& c = it->second;
      if (c.size != st.st_size || c.mtimeNs != mt) {
        c.size = st.st_size;
        c.mtimeNs = mt;
        c.since = now;
      } else if (now - c.since >= opt.Settle) {
        ready[c.root].push_back(it->first);
        it = candidates.erase(it);
        continue;
      }
      ++it;
    }
    const bool more = !candidates.empty();
    if (!ready.empty()) {
      publish();
      for (auto& [root, files] : ready) sink(root, files);
    }
    return more;
  }

  void publish() {
    std::vector<FolderStatus> st;
    st.reserve(roots.size());
    for (auto& r : roots) st.push_back({r->path, r->present, 0});
    for (auto& [_, c] : candidates)
      for (auto& f : st)
        if (f.Path == c.root) ++f.Waiting;
    std::lock_guard lk(mu);
    status = std::move(st);
  }

  void set(const std::vector<std::string>& want) {
    std::vector<std::unique_ptr<Root>> next;
    for (const auto& p : want) {
      if (std::any_of(next.begin(), next.end(), [&](auto& r) { return r->path == p; })) continue;
      auto it = std::find_if(roots.begin(), roots.end(), [&](auto& r) { return r && r->path == p; });
      if (it != roots.end()) {
        next.push_back(std::move(*it));
        continue;
      }
      auto r = std::make_unique<Root>();
      r->path = p;
      next.push_back(std::move(r));
    }
    for (auto& r : roots)
      if (r) forget(*r);
    roots = std::move(next);
    for (auto& r : roots) refresh(*r);
    publish();
  }
};

Watcher::Watcher(Sink sink, Options opt) : impl_(std::make_unique<Impl>(std::move(sink), opt)) {}

Watcher::~Watcher() = default;

void Watcher::Set(std::vector<std::string> roots) {
  for (auto& p : roots)
    while (p.size() > 1 && p.back() == '/') p.pop_back();
  impl_->post([impl = impl_.get(), roots = std::move(roots)] { impl->set(roots); });
}

std::vector<FolderStatus> Watcher::Folders() const {
  std::lock_guard lk(impl_->mu);
  return impl_->status;
}

void Watcher::Post(std::function<void()> fn) { impl_->post(std::move(fn)); }

void Watcher::Sync() {
  std::promise<void> done;
  impl_->post([&] { done.set_value(); });
  done.get_future().wait();
}

}  // namespace kms::watch
