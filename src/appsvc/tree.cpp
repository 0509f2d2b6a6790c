// The project tree: the metadata cache of a project, its comparison with the
// download folder, thumbnails and their cache, and the two download
// settings (folder and thumbnail switch).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "appsvc/service.h"
#include "base/file.h"
#include "base/strings.h"

namespace kms::appsvc {

namespace {

constexpr const char* kNoProject = "nejdřív vyber zakázku";
// Largest thumbnail kept; one byte more is read to tell a larger one.
constexpr int64_t kMaxThumb = 4194304;
// Used only in the error text of Thumbnail. It must be changed together with kMaxThumb: 4194304 /
// 1048576 = 4.
constexpr int kMaxThumbMiB = 4;

// Purely textual: "." and ".." parts are collapsed without touching the disk, and an absolute `b`
// replaces `a` altogether.
std::string joinPath(const std::string& a, const std::string& b) {
  return (std::filesystem::path(a) / b).lexically_normal().string();
}

// Whether a file of `size` bytes is at `planned` or under one of the names
// a download would take instead; the series ends at the first free name.
bool onDisk(const std::string& planned, int64_t size) {
  for (int n = 1; n <= download::kMaxCandidates; n++) {
    struct stat st {};
    if (::stat(download::candidateName(planned, n).c_str(), &st) != 0) return false;
    // A candidate that is not a regular file, or has another size, is passed over and the next
    // name tried. Only the size is compared, so a different file of equal length counts as the
    // photo.
    if (S_ISREG(st.st_mode) && st.st_size == size) return true;
  }
  return false;
}

Json photosJson(const std::vector<kamvio::Photo>& photos) {
  Json a = Json::array();
  for (const auto& p : photos) a.push_back(kamvio::ToJson(p));
  return a;
}

Status photosFrom(const Json& j, const char* key, std::vector<kamvio::Photo>& out) {
  auto it = j.find(key);
  // A missing key and null both mean an empty list, which is how an empty Unassigned comes back
  // from the cache file.
  if (it == j.end() || it->is_null()) return OK();
  if (!it->is_array()) return Fail(Errorf("{}: není seznam", key));
  for (const auto& e : *it) {
    kamvio::Photo p;
    TRY(kamvio::FromJson(e, p));
    out.push_back(std::move(p));
  }
  return OK();
}

// Writes `data` to a temporary file of its own beside `path` (0600) and
// renames it over `path`: concurrent writers (two refreshes of one project,
// the window and the command line, two calls for one thumbnail) each leave a
// whole file, and the later rename wins. With one shared ".tmp" name the
// second writer's bytes would land in the file the first one had already
// renamed into place. `sync` flushes the file before the rename.
Status writeWhole(const std::string& path, std::string_view data, bool sync) {
  const std::string tmp = path + "." + NewID() + ".tmp";
  // O_EXCL makes the open fail if the name exists, so no other writer's temporary file is ever
  // opened here.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(PathError("open", tmp, errno));
  // A write may take only part of the data: if 6 of 10 bytes are accepted, the next round starts
  // at offset 6 with 4 left. Empty data skips the loop and yields an empty file.
  for (size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close and unlink may overwrite errno.
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(PathError("write", tmp, e));
    }
    off += static_cast<size_t>(n);
  }
  // The contents must reach the disk before the rename; otherwise a crash could leave `path`
  // naming a file whose data was never stored.
  if (sync && ::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(PathError("sync", tmp, e));
  }
  // A failed close skips the rename, so `path` keeps its previous contents. Both failures are
  // reported as "rename".
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Fail(PathError("rename", tmp, e));
  }
  return OK();
}

}  // namespace

// ---- records ----

Json ToJson(const PhotoView& p) {
  Json j = Json::object();
  j["id"] = p.ID;
  j["name"] = p.Name;
  j["kind"] = p.Kind;
  j["created_at"] = TimeJson(p.CreatedAt);
  PutOmit(j, "asset_id", p.AssetID);
  j["size"] = p.Size;
  j["downloadable"] = p.Downloadable;
  PutOmit(j, "reason", p.Reason);
  PutOmit(j, "thumb_id", p.ThumbID);
  j["roles"] = p.Roles;
  if (p.Roles.empty()) j["roles"] = Json::array();
  j["on_disk"] = p.OnDisk;
  j["path"] = p.Path;
  return j;
}

Json ToJson(const CollectionView& c) {
  Json j = Json::object();
  j["id"] = c.ID;
  j["title"] = c.Title;
  PutOmit(j, "unassigned", c.Unassigned);
  Json photos = Json::array();
  for (const auto& p : c.Photos) photos.push_back(ToJson(p));
  j["photos"] = std::move(photos);
  j["bytes"] = c.Bytes;
  j["missing"] = c.Missing;
  j["missing_bytes"] = c.MissingBytes;
  return j;
}

Json ToJson(const ProjectTree& t) {
  Json j = Json::object();
  j["project_id"] = t.ProjectID;
  j["title"] = t.Title;
  j["fetched_at"] = TimeJson(t.FetchedAt);
  Json cols = Json::array();
  for (const auto& c : t.Collections) cols.push_back(ToJson(c));
  j["collections"] = std::move(cols);
  j["photos"] = t.Photos;
  j["bytes"] = t.Bytes;
  j["missing"] = t.Missing;
  j["missing_bytes"] = t.MissingBytes;
  j["unavailable"] = t.Unavailable;
  j["download_dir"] = t.DownloadDir;
  j["project_dir"] = t.ProjectDir;
  return j;
}

// The cache file format. FromJson below reads the same keys, so the two must change together.
Json ToJson(const metaCache& m) {
  Json j = Json::object();
  j["fetched_at"] = TimeJson(m.FetchedAt);
  j["project"] = kamvio::ToJson(m.Project);
  Json cols = Json::array();
  for (const auto& c : m.Cols) {
    Json cj = Json::object();
    cj["collection"] = kamvio::ToJson(c.Collection);
    cj["photos"] = photosJson(c.Photos);
    cols.push_back(std::move(cj));
  }
  j["collections"] = std::move(cols);
  j["unassigned"] = m.Unassigned.empty() ? Json(nullptr) : photosJson(m.Unassigned);
  return j;
}

// Appends to `out` and may leave it half filled on failure, so the caller passes a fresh metaCache
// and drops it on error, as ProjectTree does. A missing project or collections key is accepted and
// leaves that part as it was.
Status FromJson(const Json& j, metaCache& out) {
  if (!j.is_object()) return Fail(Error("metadata zakázky nejsou objekt JSON"));
  TRY(GetTime(j, "fetched_at", out.FetchedAt));
  if (auto it = j.find("project"); it != j.end()) TRY(kamvio::FromJson(*it, out.Project));
  if (auto it = j.find("collections"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(Error("collections: není seznam"));
    for (const auto& e : *it) {
      metaCollection c;
      if (auto col = e.find("collection"); col != e.end()) TRY(kamvio::FromJson(*col, c.Collection));
      TRY(photosFrom(e, "photos", c.Photos));
      out.Cols.push_back(std::move(c));
    }
  }
  return photosFrom(j, "unassigned", out.Unassigned);
}

std::string dataURL(std::string_view bytes) {
  std::string type = kamvio::SniffImageType(bytes);
  // Bytes of no recognised image type are still given a type, since the URL needs one.
  if (type.empty()) type = "image/webp";
  return "data:" + type + ";base64," + Base64Encode(bytes);
}

// ---- the tree ----

ProjectTree buildTree(const metaCache& cache, const std::string& root) {
  // Needs no network: everything comes from the cache except the on-disk state, which is checked
  // anew on each call. A tree built from old metadata therefore still shows files downloaded
  // since.
  ProjectTree t;
  t.ProjectID = cache.Project.ID;
  t.Title = cache.Project.Title;
  t.FetchedAt = cache.FetchedAt;
  t.DownloadDir = root;
  t.ProjectDir = joinPath(root, download::SafeName(cache.Project.Title));

  // Builds one collection and adds its totals to `t`, which it captures by reference. Collections
  // appear in the order of the calls.
  auto view = [&](std::string id, std::string title, bool unassigned, const std::vector<kamvio::Photo>& photos) {
    CollectionView cv;
    cv.ID = std::move(id);
    cv.Title = std::move(title);
    cv.Unassigned = unassigned;
    const std::string folder = joinPath(t.ProjectDir, download::SafeName(cv.Title));
    for (const auto& ph : photos) {
      PhotoView pv;
      pv.ID = ph.ID;
      pv.Name = ph.Name;
      pv.Kind = ph.Kind;
      pv.CreatedAt = ph.CreatedAt;
      pv.ThumbID = ph.ThumbnailAssetID;
      if (const kamvio::Version* cur = ph.Current()) {
        for (const auto& a : cur->Assets) {
          pv.Roles.push_back(a.Role);
          // The photo's own thumbnail takes precedence over its assets. The role is recorded
          // before this check, so Roles stays complete either way.
          if (!ph.ThumbnailAssetID.empty()) continue;
          // The last light thumbnail wins, else the first standard one.
          if (a.Role == "thumb_light" || (a.Role == "thumb_standard" && pv.ThumbID.empty())) pv.ThumbID = a.ID;
        }
      }
      pv.Path = joinPath(folder, download::SafeName(ph.Name));
      if (const kamvio::Asset* src = ph.Asset("source")) {
        pv.AssetID = src->ID;
        pv.Downloadable = src->Downloadable;
        // An unknown size counts as 0, so such a photo is found on disk only as an empty file.
        pv.Size = src->Size.value_or(0);
        pv.Reason = src->Reason.value_or("");
      }
      // Missing covers downloadable photos only, while Bytes covers them all. With 10 bytes on
      // disk, 20 downloadable but absent and 30 not downloadable, Bytes is 60, Missing 1,
      // MissingBytes 20 and Unavailable 1.
      if (pv.Downloadable) {
        pv.OnDisk = onDisk(pv.Path, pv.Size);
        if (!pv.OnDisk) {
          cv.Missing++;
          cv.MissingBytes += pv.Size;
        }
      } else {
        t.Unavailable++;
      }
      cv.Bytes += pv.Size;
      cv.Photos.push_back(std::move(pv));
    }
    t.Photos += static_cast<int>(cv.Photos.size());
    t.Bytes += cv.Bytes;
    t.Missing += cv.Missing;
    t.MissingBytes += cv.MissingBytes;
    t.Collections.push_back(std::move(cv));
  };
  for (const auto& c : cache.Cols) view(c.Collection.ID, c.Collection.Title, false, c.Photos);
  // Photos without a collection come last, under an empty ID and a fixed title that also names
  // their folder.
  if (!cache.Unassigned.empty()) view("", kamvio::kUnassignedTitle, true, cache.Unassigned);
  return t;
}

// ---- the service ----

std::string Service::metaPath(const std::string& instance, const std::string& project) const {
  // The IDs go into the path unchanged; ProjectTree checks the project ID with ValidID before
  // calling this.
  return dir_ + "/meta/" + instance + "/" + project + ".json";
}

// The first that applies wins: the CacheDir option, the Dir option, XDG_CACHE_HOME if absolute,
// HOME if not empty, and last the service's own folder.
std::string Service::cacheDir() const {
  if (!opt_.CacheDir.empty()) return opt_.CacheDir;
  if (!opt_.Dir.empty()) return opt_.Dir + "/cache";
  // The user's cache folder, as the XDG base directories name it.
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg == '/') return std::string(xdg) + "/kamvio-uploader";
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.cache/kamvio-uploader";
  return dir_ + "/cache";
}

std::string Service::thumbPath(const std::string& instance, const std::string& asset) const {
  return cacheDir() + "/thumbs/" + instance + "/" + asset;
}

// Requests run one after another, and the first failure discards everything, so a partial listing
// never reaches the cache. Three collections plus unassigned photos take six calls.
Result<metaCache> Service::fetchMeta(const Context& ctx, const kamvio::Client& c, const std::string& project) {
  metaCache m;
  m.Project = TRY(c.Project(ctx, project));
  kamvio::Collections cols = TRY(c.Collections(ctx, project));
  for (const auto& col : cols.List) {
    metaCollection mc;
    mc.Collection = col;
    mc.Photos = TRY(c.CollectionPhotos(ctx, col.ID));
    m.Cols.push_back(std::move(mc));
  }
  if (cols.Unassigned.Photos > 0) m.Unassigned = TRY(c.UnassignedPhotos(ctx, project));
  return m;
}

Result<appsvc::ProjectTree> Service::ProjectTree(const Context& ctx, bool refresh) {
  userWorkspace ws = TRY(workspace());
  const config::Instance& in = ws.instance;
  if (in.Project.empty() || !ValidID(in.Project)) return Fail(Error(kNoProject));
  const std::string path = metaPath(in.ID, in.Project);

  std::optional<metaCache> cache;
  if (!refresh) {
    // An unreadable, unparsable or rejected cache file is no error: `cache` stays empty and the
    // project is fetched again. The file's age is not checked; only `refresh` forces a new fetch.
    if (auto data = ReadFile(path)) {
      if (auto j = ParseJson(*data)) {
        metaCache m;
        if (FromJson(*j, m)) cache = std::move(m);
      }
    }
  }
  if (!cache) {
    // A failed fetch returns here, before the write, so the earlier cache file survives a failed
    // refresh.
    metaCache m = TRY(fetchMeta(ctx, ws.client, in.Project));
    m.FetchedAt = opt_.Now->Now().UTC();
    TRY(MkdirAll(std::filesystem::path(path).parent_path().string(), 0700));
    TRY(writeWhole(path, DumpIndented(ToJson(m)), true));
    const std::string title = m.Project.Title;
    if (!title.empty() && title != in.ProjectTitle) {
      // A renamed project shows its new title with the instance; a failure
      // to store it changes nothing else.
      (void)updateInstance([&](config::Instance& e) {
        // The instance may have been switched to another project during the fetch, so both IDs are
        // compared again before the title is stored.
        if (e.ID == in.ID && e.Project == in.Project) e.ProjectTitle = title;
      });
    }
    cache = std::move(m);
  }
  std::string root;
  {
    // Held only to read the folder; the many stat calls in buildTree run without the lock.
    std::lock_guard lk(mu_);
    root = cfg_.DownloadRoot();
  }
  return buildTree(*cache, root);
}

Result<std::string> Service::Thumbnail(const Context& ctx, std::string_view assetID) {
  // Checked first because the ID becomes a file name in thumbPath.
  if (!ValidID(assetID)) return Fail(Errorf("neplatné ID souboru {}", Quote(assetID)));
  userWorkspace ws = TRY(workspace());
  const std::string path = thumbPath(ws.instance.ID, std::string(assetID));
  struct stat st {};
  // The cache is consulted before the switch, so thumbnails already stored are still shown when
  // downloading them is off.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return dataURL(TRY(ReadFile(path)));
  {
    std::lock_guard lk(mu_);
    // An empty string, not an error, means there is no thumbnail to show.
    if (cfg_.NoThumbnails) return std::string();
  }
  kamvio::Content c = TRY(ws.client.Open(ctx, assetID, 0, ""));
  auto data = net::ReadAll(*c.Body, kMaxThumb + 1);
  // Closed before the result is checked, so the failure path releases the body too.
  c.Body->Close();
  if (!data) return Fail(data.error());
  if (static_cast<int64_t>(data->size()) > kMaxThumb)
    return Fail(Errorf("náhled {} je větší než {} MiB", assetID, kMaxThumbMiB));
  TRY(MkdirAll(std::filesystem::path(path).parent_path().string(), 0700));
  // Not flushed to disk, unlike the metadata: the thumbnail can be fetched again.
  TRY(writeWhole(path, *data, false));
  return dataURL(*data);
}

// The cached metadata stays valid; the next ProjectTree call compares it with the new folder.
Status Service::SetDownloadDir(std::string_view dir) {
  std::lock_guard lk(mu_);
  config::Config c = cfg_;
  c.DownloadDir = std::string(dir);
  TRY(config::Save(dir_, c));
  cfg_ = std::move(c);
  return OK();
}

Status Service::SetThumbnails(bool on) {
  std::lock_guard lk(mu_);
  config::Config c = cfg_;
  // The configuration stores the switch inverted. Turning it off leaves the cached thumbnails in
  // place.
  c.NoThumbnails = !on;
  TRY(config::Save(dir_, c));
  cfg_ = std::move(c);
  return OK();
}

}  // namespace kms::appsvc
