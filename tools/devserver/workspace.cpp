// The workspace of the stand-in server: tenants' projects, a project with its
// collections, and the paged photo listings; who may upload where; completed
// uploads recorded as photos of their project.
#include <algorithm>

#include "devserver/routes.h"

namespace kms::devserver {

using nlohmann::json;

namespace {

constexpr int kDefaultPageSize = 200;
constexpr int kMaxPageSize = 500;

bool memberOf(const Account& acc, const std::string& tenant) {
  return std::any_of(acc.tenants.begin(), acc.tenants.end(), [&](const Tenant& t) { return t.id == tenant; });
}

// For fields that are always present: a missing value becomes null, unlike the optional fields
// below, which are left out when empty.
template <class T>
json nullableJSON(const std::optional<T>& v) {
  return v ? json(*v) : json(nullptr);
}

json assetJSON(const Asset& a) {
  json j = {{"id", a.id},
            {"role", a.role},
            {"mime", a.mime},
            {"size", nullableJSON(a.size)},
            {"sha256", nullableJSON(a.sha256)}};
  // A width or height of 0 stands for unknown and is left out.
  if (a.width != 0) j["width"] = a.width;
  if (a.height != 0) j["height"] = a.height;
  j["downloadable"] = a.downloadable;
  j["reason"] = nullableJSON(a.reason);
  return j;
}

// Nests the data as photo, versions and assets, with versions and assets in their stored order.
// Empty publish states and thumbnail ids are left out, not sent as empty strings.
json photoJSON(const Photo& p) {
  json versions = json::array();
  for (const auto& v : p.versions) {
    json assets = json::array();
    for (const auto& a : v.assets) assets.push_back(assetJSON(a));
    json vj = {{"no", v.no}};
    if (!v.publish_state.empty()) vj["publish_state"] = v.publish_state;
    vj["created_at"] = RFC3339(v.created_at);
    vj["assets"] = assets;
    versions.push_back(vj);
  }
  json j = {{"id", p.id}, {"name", p.name}, {"kind", p.kind}, {"position", p.position}};
  if (!p.publish_state.empty()) j["publish_state"] = p.publish_state;
  j["created_at"] = RFC3339(p.created_at);
  j["current_version"] = p.current_version;
  if (!p.thumbnail_asset_id.empty()) j["thumbnail_asset_id"] = p.thumbnail_asset_id;
  j["versions"] = versions;
  return j;
}

// The size of a photo: its current version's source asset, if it has one.
int64_t photoBytes(const Photo& p) {
  for (const auto& v : p.versions) {
    // Older versions do not count. With versions of 10 and 30 bytes and current_version 2, the
    // photo counts as 30. If no version matches or the source has no size, it counts as 0.
    if (v.no != p.current_version) continue;
    for (const auto& a : v.assets)
      if (a.role == "source" && a.size) return *a.size;
  }
  return 0;
}

// The handlers first settle who is asking and whether a tenant of theirs owns the data, then lock
// m.mu and build the answer from the server's lists. Counts and byte sums are not stored anywhere
// but added up for each request. Both photo listings share photoPage() and differ just in the
// filter they pass.
struct Workspace : Endpoint {
  // The account of the request and the project it names, or an answer.
  std::optional<std::pair<Account, Project>> project(const std::string& id) {
    auto a = auth();
    if (!a) return std::nullopt;
    std::lock_guard lk(m.mu);
    const Project* p = m.ProjectLocked(id);
    // A project the account may not see gets the same 404 as one that does not exist.
    if (!p || !memberOf(a->second, p->tenant_id)) {
      ReplyError(c.res, 404, "project_not_found", "zakázka neexistuje nebo k ní nemáš přístup");
      return std::nullopt;
    }
    // Returns copies, because the lock ends here and the list may change before the caller uses
    // them.
    return std::make_pair(a->second, *p);
  }

  // The caller holds mu, since this walks all collections and photos. Doing so on each call keeps
  // the numbers right without updating them on every upload.
  json projectJSONLocked(const Project& p) const {
    int collections = 0, photos = 0;
    int64_t bytes = 0;
    // The comparison counts as 1 or 0, so this adds up the matches.
    for (const auto& c : m.collections) collections += c.project_id == p.id;
    for (const auto& ph : m.photos) {
      if (ph.project_id != p.id) continue;
      photos++;
      bytes += photoBytes(ph);
    }
    json j = {{"id", p.id}};
    if (!p.tenant_id.empty()) j["tenant_id"] = p.tenant_id;
    j["title"] = p.title;
    if (!p.client_name.empty()) j["client_name"] = p.client_name;
    j["status"] = p.status;
    j["updated_at"] = RFC3339(p.updated_at);
    // An owner_id of 0 means the project has no owner, and the field is left out.
    if (p.owner_id != 0) j["owner"] = {{"id", p.owner_id}, {"name", p.owner_name}};
    j["can_upload"] = p.can_upload;
    j["collections"] = collections;
    j["photos"] = photos;
    j["bytes"] = bytes;
    return j;
  }

  void tenantProjects() {
    auto a = auth();
    if (!a) return;
    const std::string tenant = param("tenant");
    std::string status = c.req.has_param("status") ? c.req.get_param_value("status") : "open";
    // An empty "status=" is treated like a missing one and gives the open projects.
    if (status.empty()) status = "open";
    if (status != "open" && status != "closed" && status != "all") {
      return ReplyError(c.res, 400, "invalid_status", "stav zakázek je open, closed nebo all");
    }
    // Tested before the list is walked, so a stranger gets 403 and not an empty list.
    if (!memberOf(a->second, tenant)) return ReplyError(c.res, 403, "forbidden", "do tohoto tenanta nepatříš");
    json list = json::array();
    std::lock_guard lk(m.mu);
    for (const auto& p : m.projects) {
      if (p.tenant_id != tenant || (status != "all" && p.status != status)) continue;
      list.push_back(projectJSONLocked(p));
    }
    ReplyJSON(c.res, 200, {{"projects", list}});
  }

  void getProject() {
    auto p = project(param("project"));
    if (!p) return;
    // project() has released its lock by now, so it is taken again for counting. The project's own
    // fields come from the copy, the counts from the current state.
    std::lock_guard lk(m.mu);
    ReplyJSON(c.res, 200, projectJSONLocked(p->second));
  }

  void projectCollections() {
    auto p = project(param("project"));
    if (!p) return;
    std::lock_guard lk(m.mu);
    // Pointers into m.collections avoid copies and allow sorting without touching the stored
    // order; they are good only while the lock is held.
    std::vector<const Collection*> cols;
    for (const auto& col : m.collections)
      if (col.project_id == p->second.id) cols.push_back(&col);
    // Stable, so collections with equal positions stay in the order they were added.
    std::stable_sort(cols.begin(), cols.end(),
                     [](const Collection* x, const Collection* y) { return x->position < y->position; });
    json list = json::array();
    for (const Collection* col : cols) {
      int photos = 0;
      int64_t bytes = 0;
      const Photo* cover = nullptr;
      for (const auto& ph : m.photos) {
        if (ph.collection_id != col->id) continue;
        photos++;
        bytes += photoBytes(ph);
        // The first photo in stored order becomes the cover; an empty collection has no "cover"
        // field.
        if (!cover) cover = &ph;
      }
      json j = {{"id", col->id}, {"title", col->title}};
      if (!col->kind.empty()) j["kind"] = col->kind;
      if (!col->purpose.empty()) j["purpose"] = col->purpose;
      if (!col->publish_state.empty()) j["publish_state"] = col->publish_state;
      j["position"] = col->position;
      j["photos"] = photos;
      j["bytes"] = bytes;
      if (cover) j["cover"] = {{"photo_id", cover->id}, {"thumbnail_asset_id", cover->thumbnail_asset_id}};
      list.push_back(j);
    }
    int unassigned = 0;
    int64_t unassignedBytes = 0;
    for (const auto& ph : m.photos) {
      // Photos of the project without a collection appear in none of the entries above, so they
      // are summed up separately.
      if (ph.project_id != p->second.id || !ph.collection_id.empty()) continue;
      unassigned++;
      unassignedBytes += photoBytes(ph);
    }
    ReplyJSON(c.res, 200,
              {{"collections", list}, {"unassigned", {{"photos", unassigned}, {"bytes", unassignedBytes}}}});
  }

  // One page of `pick`ed photos: "limit" (1..500, default 200) from the
  // offset that "cursor" names ("c" + offset).
  void photoPage(const std::function<bool(const Photo&)>& pick) {
    int limit = kDefaultPageSize;
    if (c.req.has_param("limit")) {
      auto v = ParseInt64(c.req.get_param_value("limit"));
      // A limit of 0 or below is an error, while one that is too large is cut: 900 gives 500.
      if (!v || *v < 1) return ReplyError(c.res, 400, "invalid_limit", "limit musí být kladné číslo");
      // The minimum is taken in 64 bits before the cast, so a huge limit cannot wrap around in an
      // int.
      limit = static_cast<int>(std::min<int64_t>(*v, kMaxPageSize));
    }
    const std::string cursor = c.req.get_param_value("cursor");
    size_t from = 0;
    if (!cursor.empty()) {
      auto v = cursor[0] == 'c' ? ParseInt64(cursor.substr(1)) : std::nullopt;
      if (!v) return ReplyError(c.res, 400, "invalid_cursor", "neplatný kurzor");
      from = static_cast<size_t>(*v);
    }
    json list = json::array();
    // seen counts the photos that match, shown or skipped, and end is the offset after the last
    // one shown.
    size_t seen = 0, end = from;
    bool more = false;
    std::lock_guard lk(m.mu);
    for (const auto& ph : m.photos) {
      if (!pick(ph)) continue;
      // The offset counts matching photos, not places in m.photos. New photos are appended, so
      // they do not shift the pages before them.
      if (seen++ < from) continue;
      // The page is closed only when one more match turns up, so a full last page gets null and
      // not a cursor to an empty one. With 5 matches, offset 2 and limit 2, the fifth match ends
      // the loop and the cursor is "c4".
      if (list.size() == static_cast<size_t>(limit)) {
        more = true;
        break;
      }
      list.push_back(photoJSON(ph));
      end++;
    }
    json next = more ? json("c" + std::to_string(end)) : json(nullptr);
    // With this option a request that carries a cursor gets the same one back, so a client that
    // follows it sees the same page again. The first page has no cursor and still gets a normal
    // one.
    if (m.opts.repeat_cursor && !cursor.empty()) next = cursor;
    ReplyJSON(c.res, 200, {{"photos", list}, {"next_cursor", next}});
  }

  void collectionPhotos() {
    auto a = auth();
    if (!a) return;
    const std::string id = param("collection");
    {
      // The lock is confined to this block because photoPage() takes it again.
      std::lock_guard lk(m.mu);
      const Collection* col = m.CollectionLocked(id);
      // An unknown collection leaves p null, which joins it with the case of no access in one 404.
      const Project* p = col ? m.ProjectLocked(col->project_id) : nullptr;
      if (!p || !memberOf(a->second, p->tenant_id)) {
        return ReplyError(c.res, 404, "collection_not_found", "kolekce neexistuje nebo k ní nemáš přístup");
      }
    }
    photoPage([&](const Photo& ph) { return ph.collection_id == id; });
  }

  void projectPhotos() {
    auto p = project(param("project"));
    if (!p) return;
    // Just the value "1" turns the filter on; anything else lists all photos of the project.
    const bool unassigned = c.req.get_param_value("unassigned") == "1";
    const std::string id = p->second.id;
    photoPage([&](const Photo& ph) { return ph.project_id == id && (!unassigned || ph.collection_id.empty()); });
  }
};

}  // namespace

void AddWorkspaceRoutes(Router& r) {
  r.Add("GET", "/api/v1/tenants/{tenant}/projects", [](Endpoint& e) { Workspace{e}.tenantProjects(); });
  r.Add("GET", "/api/v1/projects/{project}", [](Endpoint& e) { Workspace{e}.getProject(); });
  r.Add("GET", "/api/v1/projects/{project}/collections", [](Endpoint& e) { Workspace{e}.projectCollections(); });
  r.Add("GET", "/api/v1/projects/{project}/photos", [](Endpoint& e) { Workspace{e}.projectPhotos(); });
  r.Add("GET", "/api/v1/collections/{collection}/photos", [](Endpoint& e) { Workspace{e}.collectionPhotos(); });
}

// ---- the inside ----

const Project* Server::Impl::ProjectLocked(const std::string& id) const {
  // Returns a pointer into the list, or null if the id is unknown. It is valid only while the
  // caller holds mu, as the list can change afterwards. The two lookups below work the same way.
  for (const auto& p : projects)
    if (p.id == id) return &p;
  return nullptr;
}

const Collection* Server::Impl::CollectionLocked(const std::string& id) const {
  for (const auto& c : collections)
    if (c.id == id) return &c;
  return nullptr;
}

Grant* Server::Impl::GrantLocked(const std::string& id) {
  for (auto& g : grants)
    if (g.id == id) return &g;
  return nullptr;
}

// Finds a grant of this account that allows an upload right now. Project and collection must both
// match exactly, so a grant for one collection does not open the rest of the project. A match that
// is inactive or out of time is passed over and the search goes on, as another grant may cover the
// same place.
const Grant* Server::Impl::UploadGrantLocked(const Account& acc, const std::string& project,
                                             const std::string& collection) const {
  const auto now = Clock::now() + skew;  // mu is held: Now() would take it again
  for (const auto& id : acc.grants) {
    for (const auto& g : grants) {
      if (g.id != id || g.project_id != project || g.collection_id != collection) continue;
      if (g.status == "active" && (!g.valid_until || now < *g.valid_until)) return &g;
    }
  }
  return nullptr;
}

// Returns nothing if the upload may go ahead, otherwise an error code and message. create() turns
// these into a response, announce() into the result of one file. The caller holds mu.
std::optional<std::pair<std::string, std::string>> Server::Impl::DestRefusalLocked(
    const Account& acc, const std::string& project, const std::string& collection) const {
  // Tested first, so a valid grant is enough even for an account outside the project's tenant. A
  // supplier has no other way in and is refused on the next lines.
  if (!project.empty() && UploadGrantLocked(acc, project, collection)) return std::nullopt;
  if (acc.kind == "supplier") {
    return std::make_pair(std::string("forbidden"), std::string("dodavatel nahrává jen do kolekce z platné pozvánky"));
  }
  const Project* p = project.empty() ? nullptr : ProjectLocked(project);
  if (p && !memberOf(acc, p->tenant_id)) {
    return std::make_pair(std::string("forbidden"), std::string("do této zakázky nemáš přístup"));
  }
  if (!collection.empty()) {
    const Collection* c = CollectionLocked(collection);
    // Catches a collection that is unknown or belongs to a different project than the one named.
    if (p && (!c || c->project_id != p->id)) {
      return std::make_pair(std::string("invalid_request"), std::string("kolekce do zakázky nepatří"));
    }
  }
  return std::nullopt;
}

// Called by complete() under mu, after the result is set. It does two independent things: it adds
// a photo to the project, if that is known, and it lists the upload under the grant that covered
// it, if there is one.
void Server::Impl::RecordUploadLocked(const UploadRec& r, const StoredFile& f) {
  const UploadInfo& u = r.info;
  const auto now = Clock::now() + skew;  // mu is held: Now() would take it again
  if (const Project* p = ProjectLocked(u.project_id)) {
    Photo ph;
    // Takes the id that complete() reports to the client, so the client can find its photo in the
    // listings. Without one, as for an upload with no collection, a new id is made.
    ph.id = r.result.photo_id.empty() ? "p" + RandomHex(8) : r.result.photo_id;
    ph.project_id = p->id;
    ph.collection_id = u.collection_id;
    ph.name = u.name;
    ph.kind = u.media_type.empty() ? "photo" : u.media_type;
    // The position is the number of photos already in the project, so after three photos at 0, 1
    // and 2 the new one gets 3. This must run before the photo itself is appended.
    for (const auto& other : photos) ph.position += other.project_id == ph.project_id;
    ph.created_at = now;
    Asset a;
    a.id = "a" + RandomHex(8);
    a.mime = u.content_type;
    a.size = f.size;
    a.sha256 = f.sha256;
    a.path = f.path;
    ph.versions.push_back(Version{.no = 1, .publish_state = {}, .created_at = now, .assets = {a}});
    photos.push_back(std::move(ph));
  }
  auto acc = accounts.find(r.token);
  if (acc == accounts.end()) return;
  // The grant is looked up afresh at completion; one that ran out after create() no longer lists
  // the upload.
  if (const Grant* g = UploadGrantLocked(acc->second, u.project_id, u.collection_id)) {
    // These entries are what the supplier's uploads listing pages through, oldest first.
    grant_uploads[g->id].push_back(GrantUpload{.id = u.id,
                                               .name = u.name,
                                               .size = u.size,
                                               .sha256 = f.sha256,
                                               .status = opts.complete_processing ? "processing" : "done",
                                               .uploaded_at = now});
  }
}

json Server::Impl::GrantJSONLocked(const Grant& g) const {
  std::string status = g.status;
  // Expiry is worked out for the answer and not written back, so the stored status stays "active".
  if (status == "active" && g.valid_until && Clock::now() + skew >= *g.valid_until) status = "expired";
  // The project or collection may be unknown to the server; its id is still sent, with an empty
  // title.
  const Project* p = ProjectLocked(g.project_id);
  const Collection* c = CollectionLocked(g.collection_id);
  return {{"id", g.id},
          {"status", status},
          {"project", {{"id", g.project_id}, {"title", p ? p->title : ""}, {"status", p ? p->status : ""}}},
          {"collection", {{"id", g.collection_id}, {"title", c ? c->title : ""}}},
          {"from", {{"tenant", g.from_tenant}, {"user", g.from_user}}},
          {"valid_until", g.valid_until ? json(RFC3339(*g.valid_until)) : json(nullptr)},
          {"scopes", g.scopes}};
}

// ---- seeding and inspection ----

std::string Server::AddProject(Project p) {
  std::lock_guard lk(impl_->mu);
  if (p.id.empty()) p.id = "pr" + RandomHex(6);
  // A default time point means the caller gave no time. The skewed clock is used so that the time
  // fits the rest of the server's answers.
  if (p.updated_at == Clock::time_point{}) p.updated_at = Clock::now() + impl_->skew;
  impl_->projects.push_back(p);
  return p.id;
}

std::string Server::AddCollection(Collection c) {
  std::lock_guard lk(impl_->mu);
  if (c.id.empty()) c.id = "col" + RandomHex(6);
  impl_->collections.push_back(c);
  return c.id;
}

// Fills in missing ids and times but keeps given ones, so a test can set exact values. It returns
// the id, which the caller needs when it was generated.
std::string Server::AddPhoto(Photo p) {
  std::lock_guard lk(impl_->mu);
  if (p.id.empty()) p.id = "ph" + RandomHex(6);
  if (p.created_at == Clock::time_point{}) p.created_at = Clock::now() + impl_->skew;
  for (auto& v : p.versions) {
    // Must follow the line that settles the photo's own time, since versions without one take it
    // over.
    if (v.created_at == Clock::time_point{}) v.created_at = p.created_at;
    for (auto& a : v.assets)
      if (a.id.empty()) a.id = "a" + RandomHex(8);
  }
  impl_->photos.push_back(p);
  return p.id;
}

// Returns a copy made under the lock, so the caller can read it while requests go on; later
// changes do not show in it.
std::vector<Photo> Server::Photos() const {
  std::lock_guard lk(impl_->mu);
  return impl_->photos;
}

std::vector<Grant> Server::Grants() const {
  std::lock_guard lk(impl_->mu);
  return impl_->grants;
}

std::vector<GrantUpload> Server::GrantUploads(const std::string& grantID) const {
  std::lock_guard lk(impl_->mu);
  // Uses find, so asking about an unknown grant gives an empty list and adds no entry to the map.
  auto it = impl_->grant_uploads.find(grantID);
  return it == impl_->grant_uploads.end() ? std::vector<GrantUpload>{} : it->second;
}

}  // namespace kms::devserver
