// The account and workspace listings: /api/v1/me, a tenant's projects, one
// project, its collections, and the paged photo listings; and the JSON form
// of their records.
#include "kamvio/workspace.h"

#include "base/strings.h"
#include "kamvio/client.h"

namespace kms::kamvio {

namespace {

// Reads the account, its tenants, projects, collections and photos from the API, and converts
// these records to and from JSON. Each request method builds an escaped path and calls Do with a
// decoder, which empties its target and runs FromJson; nested records and lists go down through
// getList and the FromJson of the element type. Photo listings alone are paged, and allPhotos
// joins their pages into one vector. FromJson functions accept null as "nothing to read" and stop
// at the first error, with earlier fields already written.
Status requireObject(const Json& j) {
  if (!j.is_object()) return Fail(Errorf("čekal jsem objekt JSON, přišlo {}", j.type_name()));
  return OK();
}

// The member `key` when it is present and not null.
const Json* member(const Json& j, const char* key) {
  // The returned pointer refers into j, so it must not outlive it.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// An absent or null key, or a value that is not an array, leaves `out` untouched; an array
// replaces it. An unreadable element ends the loop with the elements before it already in `out`. A
// null element is accepted by the record readers and becomes a default record.
template <class T>
Status getList(const Json& j, const char* key, std::vector<T>& out) {
  const Json* v = member(j, key);
  if (!v) return OK();
  if (!v->is_array()) return Fail(Errorf("pole {} musí být seznam", Quote(key)));
  out.clear();
  for (const auto& e : *v) {
    T rec;
    TRY(FromJson(e, rec));
    out.push_back(std::move(rec));
  }
  return OK();
}

// Works like getList but is stricter about elements: a null among the strings is an error, not an
// empty string.
Status getStrings(const Json& j, const char* key, std::vector<std::string>& out) {
  const Json* v = member(j, key);
  if (!v) return OK();
  if (!v->is_array()) return Fail(Errorf("pole {} musí být seznam", Quote(key)));
  out.clear();
  for (const auto& e : *v) {
    if (!e.is_string()) return Fail(Errorf("pole {} musí obsahovat texty", Quote(key)));
    out.push_back(e.get<std::string>());
  }
  return OK();
}

// A nullable member: absent or null leaves `out` empty.
Status getNullable(const Json& j, const char* key, std::optional<std::string>& out) {
  // Clearing first means that neither an absent key nor a failed read can leave an older value
  // behind.
  out.reset();
  if (!member(j, key)) return OK();
  std::string v;
  TRY(GetString(j, key, v));
  out = std::move(v);
  return OK();
}

// The optional keeps "unknown" apart from zero: a null size gives an empty `out`, a size of 0
// gives a set value of 0.
Status getNullable(const Json& j, const char* key, std::optional<int64_t>& out) {
  out.reset();
  if (!member(j, key)) return OK();
  int64_t v = 0;
  TRY(GetInt(j, key, v));
  out = v;
  return OK();
}

// Separate from the overloads above because a time is parsed by GetTime from its own JSON form.
Status getNullable(const Json& j, const char* key, std::optional<Time>& out) {
  out.reset();
  if (!member(j, key)) return OK();
  Time v;
  TRY(GetTime(j, key, v));
  out = v;
  return OK();
}

// An empty optional is written as an explicit null, so the key stays in the object, unlike with
// PutOmit.
template <class T>
Json nullable(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// Being no template, this overload wins over the one above for times and sends them through
// TimeJson.
Json nullable(const std::optional<Time>& v) { return v ? TimeJson(*v) : Json(nullptr); }

// An empty list gives an empty array, not null. The ToJson that is called depends on the element
// type.
template <class T>
Json listJson(const std::vector<T>& list) {
  Json out = Json::array();
  for (const auto& e : list) out.push_back(ToJson(e));
  return out;
}

}  // namespace

// ---- records ----

Json ToJson(const Tenant& r) {
  Json j = Json::object();
  j["id"] = r.ID;
  j["name"] = r.Name;
  PutOmit(j, "role", r.Role);
  return j;
}

// JSON null leaves r as it was and succeeds; the other record readers below keep the same rule,
// and getList relies on it for null elements.
Status FromJson(const Json& j, Tenant& r) {
  if (j.is_null()) return OK();
  TRY(requireObject(j));
  TRY(GetString(j, "id", r.ID));
  TRY(GetString(j, "name", r.Name));
  return GetString(j, "role", r.Role);
}

// The nested project, collection and from objects are written even when their fields are empty,
// and valid_until is null for a grant without an end.
Json ToJson(const Grant& r) {
  Json j = Json::object();
  j["id"] = r.ID;
  j["status"] = r.Status;
  j["project"] = Json{{"id", r.Project.ID}, {"title", r.Project.Title}, {"status", r.Project.Status}};
  j["collection"] = Json{{"id", r.Collection.ID}, {"title", r.Collection.Title}};
  j["from"] = Json{{"tenant", r.From.Tenant}, {"user", r.From.User}};
  j["valid_until"] = nullable(r.ValidUntil);
  Json scopes = Json::array();
  for (const auto& s : r.Scopes) scopes.push_back(s);
  j["scopes"] = std::move(scopes);
  return j;
}

Status FromJson(const Json& j, Grant& r) {
  if (j.is_null()) return OK();
  TRY(requireObject(j));
  TRY(GetString(j, "id", r.ID));
  TRY(GetString(j, "status", r.Status));
  // Each nested object is optional: absent or null keeps the fields in r, while any other
  // non-object fails the whole grant.
  if (const Json* p = member(j, "project")) {
    TRY(requireObject(*p));
    TRY(GetString(*p, "id", r.Project.ID));
    TRY(GetString(*p, "title", r.Project.Title));
    TRY(GetString(*p, "status", r.Project.Status));
  }
  if (const Json* c = member(j, "collection")) {
    TRY(requireObject(*c));
    TRY(GetString(*c, "id", r.Collection.ID));
    TRY(GetString(*c, "title", r.Collection.Title));
  }
  if (const Json* f = member(j, "from")) {
    TRY(requireObject(*f));
    TRY(GetString(*f, "tenant", r.From.Tenant));
    TRY(GetString(*f, "user", r.From.User));
  }
  TRY(getNullable(j, "valid_until", r.ValidUntil));
  return getStrings(j, "scopes", r.Scopes);
}

// "tenants" is written even when empty, as an empty array, but "grants" appears only when there
// are some.
Json ToJson(const Account& r) {
  Json j = Json::object();
  PutOmit(j, "kind", r.Kind);
  Json user = Json::object();
  user["id"] = r.User.ID;
  user["name"] = r.User.Name;
  PutOmit(user, "email", r.User.Email);
  j["user"] = std::move(user);
  j["tenants"] = listJson(r.Tenants);
  PutOmit(j, "default_tenant", r.DefaultTenant);
  if (!r.Grants.empty()) j["grants"] = listJson(r.Grants);
  return j;
}

// A missing user object is no error and leaves the user's fields as they were, so a successful
// read does not prove that an account has an id.
Status FromJson(const Json& j, Account& r) {
  if (j.is_null()) return OK();
  TRY(requireObject(j));
  TRY(GetString(j, "kind", r.Kind));
  if (const Json* u = member(j, "user")) {
    TRY(requireObject(*u));
    TRY(GetInt(*u, "id", r.User.ID));
    TRY(GetString(*u, "name", r.User.Name));
    TRY(GetString(*u, "email", r.User.Email));
  }
  TRY(getList(j, "tenants", r.Tenants));
  TRY(GetString(j, "default_tenant", r.DefaultTenant));
  return getList(j, "grants", r.Grants);
}

Json ToJson(const Person& r) { return Json{{"id", r.ID}, {"name", r.Name}}; }

Status FromJson(const Json& j, Person& r) {
  if (j.is_null()) return OK();
  TRY(requireObject(j));
  TRY(GetInt(j, "id", r.ID));
  return GetString(j, "name", r.Name);
}

Json ToJson(const Project& r) {
  Json j = Json::object();
  j["id"] = r.ID;
  PutOmit(j, "tenant_id", r.TenantID);
  j["title"] = r.Title;
  PutOmit(j, "client_name", r.ClientName);
  j["status"] = r.Status;
  j["updated_at"] = TimeJson(r.UpdatedAt);
  // A project without an owner leaves the key out instead of writing null; the reader treats both
  // the same.
  if (r.Owner) j["owner"] = ToJson(*r.Owner);
  j["can_upload"] = r.CanUpload;
  j["collections"] = r.Collections;
  j["photos"] = r.Photos;
  j["bytes"] = r.Bytes;
  return j;
}

Status FromJson(const Json& j, Project& r) {
  if (j.is_null()) return OK();
  TRY(requireObject(j));
  TRY(GetString(j, "id", r.ID));
  TRY(GetString(j, "tenant_id", r.TenantID));
  TRY(GetString(j, "title", r.Title));
  TRY(GetString(j, "client_name", r.ClientName));
  TRY(GetString(j, "status", r.Status));
  TRY(GetTime(j, "updated_at", r.UpdatedAt));
  // The owner is read into a separate Person, so that r.Owner changes only after a complete read.
  // An absent or null owner leaves r.Owner as it was; it is not cleared.
  if (const Json* o = member(j, "owner")) {
    Person p;
    TRY(FromJson(*o, p));
    r.Owner = p;
  }
  TRY(GetBool(j, "can_upload", r.CanUpload));
  TRY(GetInt(j, "collections", r.Collections));
  TRY(GetInt(j, "photos", r.Photos));
  return GetInt(j, "bytes", r.Bytes);
}

Json ToJson(const Collection& r) {
  Json j = Json::object();
  j["id"] = r.ID;
  j["title"] = r.Title;
  PutOmit(j, "kind", r.Kind);
  PutOmit(j, "purpose", r.Purpose);
  PutOmit(j, "publish_state", r.PublishState);
  j["position"] = r.Position;
  j["photos"] = r.Photos;
  j["bytes"] = r.Bytes;
  // The cover is written when it is set, and then with both ids, even if one is empty.
  if (r.Cover) j["cover"] = Json{{"photo_id", r.Cover->PhotoID}, {"thumbnail_asset_id", r.Cover->ThumbnailAssetID}};
  return j;
}

Status FromJson(const Json& j, Collection& r) {
  if (j.is_null()) return OK();
  TRY(requireObject(j));
  TRY(GetString(j, "id", r.ID));
  TRY(GetString(j, "title", r.Title));
  TRY(GetString(j, "kind", r.Kind));
  TRY(GetString(j, "purpose", r.Purpose));
  TRY(GetString(j, "publish_state", r.PublishState));
  TRY(GetInt(j, "position", r.Position));
  TRY(GetInt(j, "photos", r.Photos));
  TRY(GetInt(j, "bytes", r.Bytes));
  // Built in a local value first: a cover that fails halfway is not stored in r.
  if (const Json* c = member(j, "cover")) {
    TRY(requireObject(*c));
    Collection::CoverRef cover;
    TRY(GetString(*c, "photo_id", cover.PhotoID));
    TRY(GetString(*c, "thumbnail_asset_id", cover.ThumbnailAssetID));
    r.Cover = cover;
  }
  return OK();
}

// The photos that belong to no collection are not in the list; their totals go into the
// "unassigned" object, which is written even when both are zero.
Json ToJson(const Collections& r) {
  Json j = Json::object();
  j["collections"] = listJson(r.List);
  j["unassigned"] = Json{{"photos", r.Unassigned.Photos}, {"bytes", r.Unassigned.Bytes}};
  return j;
}

// Both members are optional. An answer without "collections" leaves the list as it was, which is
// empty when the call comes through into().
Status FromJson(const Json& j, Collections& r) {
  if (j.is_null()) return OK();
  TRY(requireObject(j));
  TRY(getList(j, "collections", r.List));
  if (const Json* u = member(j, "unassigned")) {
    TRY(requireObject(*u));
    TRY(GetInt(*u, "photos", r.Unassigned.Photos));
    TRY(GetInt(*u, "bytes", r.Unassigned.Bytes));
  }
  return OK();
}

// Size, hash and reason are written as null when they are not known, so a reader can tell an
// unknown size from an empty file.
Json ToJson(const kamvio::Asset& r) {
  Json j = Json::object();
  j["id"] = r.ID;
  j["role"] = r.Role;
  j["mime"] = r.Mime;
  j["size"] = nullable(r.Size);
  j["sha256"] = nullable(r.SHA256);
  PutOmit(j, "width", r.Width);
  PutOmit(j, "height", r.Height);
  j["downloadable"] = r.Downloadable;
  j["reason"] = nullable(r.Reason);
  return j;
}

// Because getNullable clears its target, size, sha256 and reason lose any old value when the key
// is absent or null.
Status FromJson(const Json& j, kamvio::Asset& r) {
  if (j.is_null()) return OK();
  TRY(requireObject(j));
  TRY(GetString(j, "id", r.ID));
  TRY(GetString(j, "role", r.Role));
  TRY(GetString(j, "mime", r.Mime));
  TRY(getNullable(j, "size", r.Size));
  TRY(getNullable(j, "sha256", r.SHA256));
  TRY(GetInt(j, "width", r.Width));
  TRY(GetInt(j, "height", r.Height));
  TRY(GetBool(j, "downloadable", r.Downloadable));
  return getNullable(j, "reason", r.Reason);
}

// The assets are nested in the version, so writing a photo writes the whole tree of versions and
// their assets.
Json ToJson(const Version& r) {
  Json j = Json::object();
  j["no"] = r.No;
  PutOmit(j, "publish_state", r.PublishState);
  j["created_at"] = TimeJson(r.CreatedAt);
  j["assets"] = listJson(r.Assets);
  return j;
}

// Assets come last, so a bad asset fails the version after its number, state and time have been
// set.
Status FromJson(const Json& j, Version& r) {
  if (j.is_null()) return OK();
  TRY(requireObject(j));
  TRY(GetInt(j, "no", r.No));
  TRY(GetString(j, "publish_state", r.PublishState));
  TRY(GetTime(j, "created_at", r.CreatedAt));
  return getList(j, "assets", r.Assets);
}

// The current version is stored as a number, not as a position in "versions"; Photo::Current does
// the lookup.
Json ToJson(const Photo& r) {
  Json j = Json::object();
  j["id"] = r.ID;
  j["name"] = r.Name;
  j["kind"] = r.Kind;
  j["position"] = r.Position;
  PutOmit(j, "publish_state", r.PublishState);
  j["created_at"] = TimeJson(r.CreatedAt);
  j["current_version"] = r.CurrentVersion;
  PutOmit(j, "thumbnail_asset_id", r.ThumbnailAssetID);
  j["versions"] = listJson(r.Versions);
  return j;
}

// Nothing checks here that current_version names one of the versions read; Photo::Current copes
// with a number that is not in the list.
Status FromJson(const Json& j, Photo& r) {
  if (j.is_null()) return OK();
  TRY(requireObject(j));
  TRY(GetString(j, "id", r.ID));
  TRY(GetString(j, "name", r.Name));
  TRY(GetString(j, "kind", r.Kind));
  TRY(GetInt(j, "position", r.Position));
  TRY(GetString(j, "publish_state", r.PublishState));
  TRY(GetTime(j, "created_at", r.CreatedAt));
  TRY(GetInt(j, "current_version", r.CurrentVersion));
  TRY(GetString(j, "thumbnail_asset_id", r.ThumbnailAssetID));
  return getList(j, "versions", r.Versions);
}

// Looks for the version numbered CurrentVersion. With versions 3, 2, 1 and CurrentVersion 2 it
// returns the second; with CurrentVersion 5 it falls back to the first in the list, number 3. It
// is null only when there are no versions. The pointer refers into Versions and is invalid once
// that vector changes.
const Version* Photo::Current() const {
  for (const auto& v : Versions)
    if (v.No == CurrentVersion) return &v;
  return Versions.empty() ? nullptr : &Versions.front();
}

// Searches the version chosen by Current() and no other: a role found only in another version
// gives null. The first asset with exactly this role wins, upper and lower case being distinct.
// The same lifetime rule applies as for Current().
const kamvio::Asset* Photo::Asset(std::string_view role) const {
  const Version* v = Current();
  if (!v) return nullptr;
  for (const auto& a : v->Assets)
    if (a.Role == role) return &a;
  return nullptr;
}

// ---- requests ----

namespace {

// Decodes a 2xx answer into `out`, starting from an empty record.
template <class T>
Client::Decoder into(T& out) {
  // The decoder holds a reference to `out`, so the record must live until Do has returned. The
  // reset matters because the readers skip absent keys and would otherwise keep old values.
  return [&out](const Json& j) {
    out = {};
    return FromJson(j, out);
  };
}

}  // namespace

Result<Account> Client::Account(const Context& ctx) const {
  // The namespace is needed because Account alone names this method inside Client; the same holds
  // for Project and Collections below.
  kamvio::Account a;
  TRY(Do(ctx, "GET", "/api/v1/me", Json(), into(a)));
  return a;
}

// An empty status asks for "open" projects; there is no value here that leaves the filter out,
// since the parameter is sent in every case.
Result<std::vector<Project>> Client::Projects(const Context& ctx, std::string_view tenantID,
                                              std::string_view status) const {
  net::Values q;
  q.Set("status", status.empty() ? "open" : std::string(status));
  std::vector<kamvio::Project> list;
  const std::string path = "/api/v1/tenants/" + net::PathEscape(tenantID) + "/projects?" + q.Encode();
  // The answer is an object around the list, not a record of its own, so into() does not fit. A
  // null answer is refused here, but a missing "projects" gives an empty list.
  TRY(Do(ctx, "GET", path, Json(), [&](const Json& j) -> Status {
    list.clear();
    TRY(requireObject(j));
    return getList(j, "projects", list);
  }));
  return list;
}

// An answer of JSON null passes the reader and comes back as an empty Project.
Result<Project> Client::Project(const Context& ctx, std::string_view projectID) const {
  kamvio::Project p;
  TRY(Do(ctx, "GET", "/api/v1/projects/" + net::PathEscape(projectID), Json(), into(p)));
  return p;
}

// Returns the whole answer in one request, without paging.
Result<Collections> Client::Collections(const Context& ctx, std::string_view projectID) const {
  kamvio::Collections c;
  TRY(Do(ctx, "GET", "/api/v1/projects/" + net::PathEscape(projectID) + "/collections", Json(), into(c)));
  return c;
}

// Collects all pages before returning; the empty braces mean no query parameters beyond those of
// the paging.
Result<std::vector<Photo>> Client::CollectionPhotos(const Context& ctx, std::string_view collectionID) const {
  return allPhotos(ctx, "/api/v1/collections/" + net::PathEscape(collectionID) + "/photos", {});
}

// Goes through the project's photo listing, narrowed by the extra parameter, which allPhotos
// repeats on every page.
Result<std::vector<Photo>> Client::UnassignedPhotos(const Context& ctx, std::string_view projectID) const {
  net::Values extra;
  extra.Set("unassigned", "1");
  return allPhotos(ctx, "/api/v1/projects/" + net::PathEscape(projectID) + "/photos", extra);
}

// Follows next_cursor from page to page and joins the photos in the order they arrive. An error on
// any page fails the whole call, so the caller gets a full listing or none.
Result<std::vector<Photo>> Client::allPhotos(const Context& ctx, const std::string& path,
                                             const net::Values& extra) const {
  std::vector<Photo> all;
  std::string cursor;
  // The bound also ends loops that the cursor test below misses, such as a server that alternates
  // between two cursors. A listing of exactly kMaxPhotoPages pages still succeeds, because the
  // last one returns from inside the loop.
  for (int page = 0; page < kMaxPhotoPages; page++) {
    // A fresh copy for each page keeps `extra` unchanged; limit and cursor are set after it and
    // would replace values of the same name.
    net::Values q = extra;
    q.Set("limit", std::to_string(kPhotoPageSize));
    if (page > 0) q.Set("cursor", cursor);
    std::vector<Photo> photos;
    // Optional, because a null or absent next_cursor marks the last page; an empty string is taken
    // the same way below.
    std::optional<std::string> next;
    TRY(Do(ctx, "GET", path + "?" + q.Encode(), Json(), [&](const Json& j) -> Status {
      photos.clear();
      TRY(requireObject(j));
      TRY(getList(j, "photos", photos));
      return getNullable(j, "next_cursor", next);
    }));
    // Moving spares a copy of every photo with its versions and assets; `photos` is not used again
    // on this page. It comes before the end test so that the last page is included.
    all.insert(all.end(), std::make_move_iterator(photos.begin()), std::make_move_iterator(photos.end()));
    // A server that repeats the cursor it was given would page forever.
    if (!next || next->empty() || (page > 0 && *next == cursor)) return all;
    // Must follow the test above, which compares the new cursor with the one this page was asked
    // with.
    cursor = std::move(*next);
  }
  // Reached when the last allowed page still named a further one; the photos gathered so far are
  // dropped, not returned as if complete.
  return Fail(Errorf("výpis fotek se nezastavil po {} stránkách", kMaxPhotoPages));
}

}  // namespace kms::kamvio
