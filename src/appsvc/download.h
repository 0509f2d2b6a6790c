// Records of the project tree and the download job of the service, as they
// cross to the page (JSON with snake_case keys), the cached listing of a
// project (the metadata cache file), and the pure steps behind the service
// methods: the tree compared with the disk (buildTree) and the files a
// download request picks (pickFiles).
//
// Plain values and pure functions (buildTree reads file status only); no
// locking here. The service's methods are in service.h (tree.cpp,
// download.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "download/download.h"
#include "kamvio/assets.h"
#include "kamvio/workspace.h"

namespace kms::appsvc {

// What the page asks to download. JSON: scope ("project", "collection",
// "photos"), collection_id, unassigned (with "collection": the photos in no
// collection), photo_ids, role ("" is "source"); all but scope omitted when
// empty.
struct DownloadRequest {
  std::string Scope{};
  std::string CollectionID{};
  bool Unassigned = false;
  std::vector<std::string> PhotoIDs{};
  std::string Role{};
};
Json ToJson(const DownloadRequest& r);
Status FromJson(const Json& j, DownloadRequest& out);

// The download job as the page sees it. JSON in this order: running, scope,
// label, files, done, fetched, skipped, unavailable, failed, bytes,
// bytes_done, current, errors (always an array), canceled, started, finished
// (also when unset), dir; scope, label, current, canceled and dir omitted
// when empty.
struct DownloadStatus {
  bool Running = false;
  std::string Scope;
  std::string Label;  // what is being downloaded, in Czech
  int Files = 0;      // planned
  int Done = 0;       // fetched or already present
  int Fetched = 0;
  int Skipped = 0;      // already on disk
  int Unavailable = 0;  // not downloadable
  int Failed = 0;
  int64_t Bytes = 0;  // total size of the downloadable files
  int64_t BytesDone = 0;
  std::string Current;              // the file being fetched
  std::vector<std::string> Errors;  // at most 50: "name: text"
  bool Canceled = false;
  Time Started;
  Time Finished;
  std::string Dir;  // the project's folder on disk
};
Json ToJson(const DownloadStatus& s);

// Most entries of DownloadStatus::Errors; Failed keeps counting beyond.
inline constexpr size_t kMaxDownloadErrors = 50;

// One photo of the tree. JSON in this order: id, name, kind, created_at,
// asset_id (omitted when empty), size, downloadable, reason (omitted when
// empty), thumb_id (omitted when empty), roles (always an array), on_disk,
// path.
struct PhotoView {
  std::string ID;
  std::string Name;
  std::string Kind;
  Time CreatedAt;
  std::string AssetID;  // the "source" asset
  int64_t Size = 0;     // of the "source" asset; 0 when unknown
  bool Downloadable = false;
  std::string Reason;
  std::string ThumbID;             // the asset to show as thumbnail
  std::vector<std::string> Roles;  // of all assets of the current version
  bool OnDisk = false;
  std::string Path;  // the planned place on disk (without a "(2)" suffix)
};
Json ToJson(const PhotoView& p);

// One collection of the tree, or the photos in no collection (empty id,
// title "Mimo kolekce", unassigned). JSON: id, title, unassigned (omitted
// when false), photos (always an array), bytes, missing, missing_bytes.
struct CollectionView {
  std::string ID;
  std::string Title;
  bool Unassigned = false;
  std::vector<PhotoView> Photos;
  int64_t Bytes = 0;
  int Missing = 0;
  int64_t MissingBytes = 0;
};
Json ToJson(const CollectionView& c);

// The selected project compared with the download folder. JSON in this
// order: project_id, title, fetched_at, collections (always an array),
// photos, bytes, missing, missing_bytes, unavailable, download_dir,
// project_dir.
struct ProjectTree {
  std::string ProjectID;
  std::string Title;
  Time FetchedAt;
  std::vector<CollectionView> Collections;
  int Photos = 0;
  int64_t Bytes = 0;
  int Missing = 0;  // downloadable photos not on disk
  int64_t MissingBytes = 0;
  int Unavailable = 0;  // photos that cannot be downloaded
  std::string DownloadDir;
  std::string ProjectDir;
};
Json ToJson(const ProjectTree& t);

// ---- the metadata cache: data directory › meta › instance › project.json ----

struct metaCollection {
  kamvio::Collection Collection;
  std::vector<kamvio::Photo> Photos;  // in the server's order
};

// The cached listing of one project. JSON: fetched_at (UTC), project,
// collections [{collection, photos}], unassigned (null when there are none).
struct metaCache {
  Time FetchedAt;
  kamvio::Project Project;
  std::vector<metaCollection> Cols;
  std::vector<kamvio::Photo> Unassigned;  // the photos in no collection
};
Json ToJson(const metaCache& m);
Status FromJson(const Json& j, metaCache& out);

// The tree of `cache` with the download folder `root`: each collection in
// order, then (when there are any) the photos in no collection. A
// downloadable photo is on disk when its planned path, or one of the names a
// download would take instead ("name (2).jpg", ...), is a regular file of its
// size: the series is followed while its names exist, so what the tree calls
// missing is what a download would fetch.
ProjectTree buildTree(const metaCache& cache, const std::string& root);

// The files of a download request and its label: the role is the request's
// or "source"; each selection in cache order, photos in no collection last,
// titled "Mimo kolekce". Errors: "kolekce %q v zakázce není", "žádná z
// vybraných fotek nemá soubor ke stažení", "neznámý rozsah stahování %q".
struct Picked {
  std::vector<kamvio::RemoteFile> Files;
  std::string Label;
};
Result<Picked> pickFiles(const metaCache& cache, const DownloadRequest& req);

// "data:" + the sniffed image type (image/webp when the bytes are not
// recognised as an image) + ";base64," + the bytes in padded base64.
std::string dataURL(std::string_view bytes);

}  // namespace kms::appsvc
