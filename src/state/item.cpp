/*
 * Turns queue items into JSON and back and carries out their in-memory changes. Reading runs
 * through the read functions, which fill a struct member by member and return the first error as a
 * status; ItemFromJson passes that status on, while the from_json hooks turn it into an exception.
 * Writing goes through ItemToJson, which uses the to_json hooks for the nested parts. The timeline
 * is shared between copies of an item, so each change to its events goes through EventList::mut,
 * which gives the list storage of its own first.
 */
#include "state/item.h"

#include <array>
#include <ostream>

#include "base/strings.h"

namespace kms::state {

namespace {

// Indexed by Status::Code, so the order must match the enum: "done" is entry 6 and Status::Done is
// 6. Other has the value 9, the array's size, and so falls just past the end, which is how Text
// recognises it. A new status needs its word here at the same position, before Other.
constexpr std::array<std::string_view, 9> kStatusTexts = {
    "queued", "hashing", "ready", "uploading", "completing", "paused", "done", "skipped", "failed",
};

Error fieldError(const char* key, const Error& cause) { return Errorf("{}: {}", key, cause); }

// Reads an optional object member; absent or null leaves `out` as it is.
kms::Status getObject(const Json& j, const char* key, const Json*& out) {
  // Cleared first because readItem reuses one pointer for hash_part, dest, meta and announce.
  // Without this an item with hash_part but no dest would have its hash_part read as the
  // destination.
  out = nullptr;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return OK();
  if (!it->is_object()) return Fail(Errorf("pole {} musí být objekt", Quote(key)));
  out = &*it;
  return OK();
}

// GetString into a Text.
kms::Status getText(const Json& j, const char* key, Text& out) {
  // Starts from the current text, so if GetString leaves s alone the comparison below finds no
  // difference and `out` is not assigned.
  std::string s(out.view());
  TRY(GetString(j, key, s));
  if (s != out.view()) out = s;
  return OK();
}

kms::Status readEvent(const Json& j, Event& e) {
  if (!j.is_object()) return Fail(Error("událost musí být objekt"));
  TRY(GetTime(j, "at", e.at));
  TRY(GetString(j, "kind", e.kind));
  TRY(GetInt(j, "bytes", e.bytes));
  TRY(GetString(j, "note", e.note));
  return OK();
}

// Expects an object: getObject has checked that for readItem, and from_json checks it before
// calling. The same holds for readAnnounce.
kms::Status readDest(const Json& j, Dest& d) {
  TRY(getText(j, "project_id", d.project_id));
  TRY(getText(j, "collection_id", d.collection_id));
  TRY(getText(j, "label", d.label));
  TRY(GetBool(j, "supplier", d.supplier));
  return OK();
}

kms::Status readAnnounce(const Json& j, Announce& a) {
  TRY(getText(j, "upload_id", a.upload_id));
  TRY(GetTime(j, "at", a.at));
  TRY(GetBool(j, "sha_sent", a.sha_sent));
  TRY(getText(j, "error", a.error));
  return OK();
}

// Stops at the first bad member and leaves the earlier ones set, so callers pass a fresh Item and
// drop it on an error.
kms::Status readItem(const Json& j, Item& it) {
  if (!j.is_object()) return Fail(Error("položka musí být objekt"));
  TRY(getText(j, "id", it.id));
  TRY(getText(j, "path", it.path));
  TRY(getText(j, "name", it.name));
  TRY(GetInt(j, "size", it.size));
  TRY(GetTime(j, "mod_time", it.mod_time));
  TRY(getText(j, "kind", it.kind));
  TRY(getText(j, "content_type", it.content_type));
  TRY(getText(j, "sha256", it.sha256));
  {
    // A status this version does not know (written by another version) is
    // kept as its text; a missing one stays empty. Neither stops the load.
    std::string s;
    TRY(GetString(j, "status", s));
    // Assigned even when the member is missing: a new Item starts as Queued, and an item stored
    // without a status must not pass for a queued one.
    it.status = Status::Parse(s);
  }
  const Json* obj = nullptr;
  TRY(getObject(j, "hash_part", obj));
  // A copy, because obj points into j, which the item may outlive.
  if (obj) it.hash_part = std::make_shared<const Json>(*obj);
  TRY(GetBool(j, "held", it.held));
  TRY(getObject(j, "dest", obj));
  if (obj) {
    auto r = readDest(*obj, it.dest);
    if (!r) return Fail(fieldError("dest", r.error()));
  }
  TRY(getObject(j, "meta", obj));
  if (obj) it.meta = std::make_shared<const Json>(*obj);
  TRY(getObject(j, "announce", obj));
  if (obj) {
    auto r = readAnnounce(*obj, it.announce);
    if (!r) return Fail(fieldError("announce", r.error()));
  }
  TRY(GetInt(j, "transfer_id", it.transfer_id));
  TRY(getText(j, "upload_id", it.upload_id));
  TRY(getText(j, "target", it.target));
  TRY(getText(j, "tus_url", it.tus_url));
  TRY(GetTime(j, "expires_at", it.expires_at));
  TRY(GetInt(j, "chunk_size", it.chunk_size));
  TRY(GetInt(j, "offset", it.offset));
  TRY(GetInt(j, "creates", it.creates));
  TRY(getText(j, "note", it.note));
  TRY(getText(j, "error", it.error));
  TRY(GetTime(j, "added_at", it.added_at));
  TRY(GetTime(j, "updated_at", it.updated_at));
  if (auto ev = j.find("events"); ev != j.end() && !ev->is_null()) {
    if (!ev->is_array()) return Fail(Error("pole \"events\" musí být seznam"));
    std::vector<Event> events;
    events.reserve(ev->size());
    for (const Json& e : *ev) {
      Event out;
      auto r = readEvent(e, out);
      if (!r) return Fail(fieldError("events", r.error()));
      events.push_back(std::move(out));
    }
    // The list is taken whole even when it is longer than kMaxEvents; the next Log cuts it down.
    it.events = EventList(std::move(events));
  }
  return OK();
}

}  // namespace

Status Status::Parse(std::string_view text) {
  // The match is exact, so "Done" or an empty text matches no word and ends up as Other with its
  // text kept.
  for (size_t i = 0; i < kStatusTexts.size(); ++i)
    if (kStatusTexts[i] == text) return Status(static_cast<Code>(i));
  Status s;
  s.other_ = text;
  return s;
}

std::string_view Status::Text() const {
  auto i = static_cast<size_t>(code_);
  return i < kStatusTexts.size() ? kStatusTexts[i] : std::string_view(other_);
}

void PrintTo(const Status& s, std::ostream* os) { *os << Quote(s.Text()); }

void to_json(Json& j, const Status& s) { j = std::string(s.Text()); }

void from_json(const Json& j, Status& s) { s = Status::Parse(j.get_ref<const std::string&>()); }

// ---- EventList ----

EventList::EventList(std::vector<Event> events) {
  // An empty list gets no storage; the readers in the class treat a null v_ as empty.
  if (!events.empty()) v_ = std::make_shared<std::vector<Event>>(std::move(events));
}

const std::vector<Event>& EventList::empty_() {
  // One shared vector, so that begin() and end() of a list without storage are iterators of the
  // same container and can be compared.
  static const std::vector<Event> none;
  return none;
}

std::vector<Event>& EventList::mut() {
  // Every change gets fresh storage. Deciding from use_count() whether the
  // storage is still shared would race with another thread releasing its copy
  // (use_count is a relaxed read), and the list is capped at 100 events, so
  // the copy is cheap.
  v_ = v_ ? std::make_shared<std::vector<Event>>(*v_) : std::make_shared<std::vector<Event>>();
  return *v_;
}

// ---- JSON ----

void to_json(Json& j, const Event& e) {
  j = Json::object();
  j["at"] = TimeJson(e.at);
  j["kind"] = e.kind;
  PutOmit(j, "bytes", e.bytes);
  PutOmit(j, "note", e.note);
}

// The JSON library's hook has no return value for an error, hence the exception. On a throw, e may
// already hold the members read before the bad one.
void from_json(const Json& j, Event& e) {
  auto r = readEvent(j, e);
  if (!r) throw Json::type_error::create(302, r.error().Text(), &j);
}

void to_json(Json& j, const Dest& d) {
  j = Json::object();
  PutOmit(j, "project_id", d.project_id);
  PutOmit(j, "collection_id", d.collection_id);
  PutOmit(j, "label", d.label);
  PutOmit(j, "supplier", d.supplier);
}

void from_json(const Json& j, Dest& d) {
  auto r = j.is_object() ? readDest(j, d) : kms::Status(Fail(Error("cíl musí být objekt")));
  if (!r) throw Json::type_error::create(302, r.error().Text(), &j);
}

void to_json(Json& j, const Announce& a) {
  j = Json::object();
  PutOmit(j, "upload_id", a.upload_id);
  PutOmit(j, "at", a.at);
  PutOmit(j, "sha_sent", a.sha_sent);
  PutOmit(j, "error", a.error);
}

void from_json(const Json& j, Announce& a) {
  auto r = j.is_object() ? readAnnounce(j, a) : kms::Status(Fail(Error("ohlášení musí být objekt")));
  if (!r) throw Json::type_error::create(302, r.error().Text(), &j);
}

// ItemJsonText promises the same bytes as this object, so a change to a key or to an omission rule
// here has to be made there too, and in readItem for the way back.
Json ItemToJson(const Item& it) {
  Json j = Json::object();
  j["id"] = it.id;
  j["path"] = it.path;
  j["name"] = it.name;
  j["size"] = it.size;
  j["mod_time"] = TimeJson(it.mod_time);
  j["kind"] = it.kind;
  j["content_type"] = it.content_type;
  PutOmit(j, "sha256", it.sha256);
  j["status"] = std::string(it.status.Text());
  // A record holding JSON null is left out like an absent one; getObject reads both cases the same
  // way.
  if (it.hash_part && !it.hash_part->is_null()) j["hash_part"] = *it.hash_part;
  PutOmit(j, "held", it.held);
  j["dest"] = it.dest;
  if (it.meta && !it.meta->is_null()) j["meta"] = *it.meta;
  if (!it.announce.Empty()) j["announce"] = it.announce;
  PutOmit(j, "transfer_id", it.transfer_id);
  PutOmit(j, "upload_id", it.upload_id);
  PutOmit(j, "target", it.target);
  PutOmit(j, "tus_url", it.tus_url);
  j["expires_at"] = TimeJson(it.expires_at);
  PutOmit(j, "chunk_size", it.chunk_size);
  j["offset"] = it.offset;
  PutOmit(j, "creates", it.creates);
  PutOmit(j, "note", it.note);
  PutOmit(j, "error", it.error);
  j["added_at"] = TimeJson(it.added_at);
  j["updated_at"] = TimeJson(it.updated_at);
  if (!it.events.empty()) {
    Json ev = Json::array();
    for (const Event& e : it.events) ev.push_back(e);
    j["events"] = std::move(ev);
  }
  return j;
}

Result<Item> ItemFromJson(const Json& j) {
  Item it;
  TRY(readItem(j, it));
  return it;
}

void to_json(Json& j, const Item& it) { j = ItemToJson(it); }

void from_json(const Json& j, Item& it) {
  // Read into a separate item, so that `it` keeps its old value when the input is bad.
  Item out;
  auto r = readItem(j, out);
  if (!r) throw Json::type_error::create(302, r.error().Text(), &j);
  it = std::move(out);
}

// ---- Item ----

void Item::Log(Time at, std::string kind, int64_t bytes, std::string note) {
  // Taken once for both the trimming and the append, since each call of mut copies the whole list.
  std::vector<Event>& ev = events.mut();
  // With exactly 100 events the erase removes only index 1, leaving 99, and the append makes 100
  // again. A loaded list of 150 loses indexes 1 to 51 and also ends at 100.
  if (ev.size() >= kMaxEvents) {
    // Keep the first event (normally "added") and the newest kMaxEvents-2.
    ev.erase(ev.begin() + 1, ev.end() - static_cast<std::ptrdiff_t>(kMaxEvents - 2));
  }
  ev.push_back(Event{at, std::move(kind), bytes, std::move(note)});
}

// The offset counts bytes confirmed for the upload being forgotten, so it must go together with
// tus_url. The announce state keeps its own upload_id, and transfer_id stays as well.
void Item::ClearUpload() {
  upload_id.clear();
  target.clear();
  tus_url.clear();
  expires_at = Time();
  chunk_size = 0;
  offset = 0;
}

}  // namespace kms::state
