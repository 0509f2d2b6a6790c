// The item's JSON text, written and read without building a Json tree.
//
// Loading and saving a large queue is dominated by this codec: through
// nlohmann a row costs about 12 µs to read and 6 µs to write. The fast paths
// here give exactly the bytes and the items that the Json forms give
// (ItemToJson + DumpCompact, ParseJson + ItemFromJson); whatever they are not
// sure to read the same way goes to the Json form, which then also gives the
// errors.
#include <simdjson.h>

#include <charconv>
#include <cstring>

#include "state/item.h"

namespace kms::state {

// ---- writing ----

namespace {

// A string as nlohmann writes it (compact, UTF-8 kept, invalid UTF-8
// replaced). Plain printable ASCII, nearly every text of an item, is copied;
// anything else is left to nlohmann so that escapes and replacements stay its.
void putString(std::string& out, std::string_view s) {
  bool plain = true;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out.push_back('"');
    out.append(s);
    out.push_back('"');
    return;
  }
  out.append(DumpCompact(Json(std::string(s))));
}

void putInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Appends `,"key":` (no comma before the first member of an object).
void putKey(std::string& out, std::string_view key) {
  if (out.back() != '{') out.push_back(',');
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

// Writes times (RFC 3339: plain ASCII). A new item's added_at, updated_at
// and first event are one instant and the unset expires_at is a constant:
// formatting each time anew was a seventh of an intake.
class TimeWriter {
 public:
  void put(std::string& out, const Time& t) {
    out.push_back('"');
    if (t == Time()) {
      out.append("0001-01-01T00:00:00Z");
    } else {
      if (!have_ || !(t == last_)) {
        last_ = t;
        len_ = t.FormatTo(text_);
        have_ = true;
      }
      out.append(text_, len_);
    }
    out.push_back('"');
  }

 private:
  bool have_ = false;
  Time last_{};
  char text_[Time::kFormatMax];
  size_t len_ = 0;
};

void omitString(std::string& out, std::string_view key, std::string_view v) {
  if (v.empty()) return;
  putKey(out, key);
  putString(out, v);
}

void omitInt(std::string& out, std::string_view key, int64_t v) {
  if (v == 0) return;
  putKey(out, key);
  putInt(out, v);
}

void omitTrue(std::string& out, std::string_view key, bool v) {
  if (!v) return;
  putKey(out, key);
  out.append("true");
}

}  // namespace

std::string ItemJsonText(const Item& it) {
  TimeWriter times;
  auto putTime = [&times](std::string& out, const Time& t) { times.put(out, t); };
  std::string out;
  out.reserve(512 + 96 * it.events.size());
  out.push_back('{');
  putKey(out, "id");
  putString(out, it.id);
  putKey(out, "path");
  putString(out, it.path);
  putKey(out, "name");
  putString(out, it.name);
  putKey(out, "size");
  putInt(out, it.size);
  putKey(out, "mod_time");
  putTime(out, it.mod_time);
  putKey(out, "kind");
  putString(out, it.kind);
  putKey(out, "content_type");
  putString(out, it.content_type);
  omitString(out, "sha256", it.sha256);
  putKey(out, "status");
  putString(out, it.status.Text());
  if (it.hash_part && !it.hash_part->is_null()) {
    putKey(out, "hash_part");
    out.append(DumpCompact(*it.hash_part));
  }
  omitTrue(out, "held", it.held);
  putKey(out, "dest");
  out.push_back('{');
  omitString(out, "project_id", it.dest.project_id);
  omitString(out, "collection_id", it.dest.collection_id);
  omitString(out, "label", it.dest.label);
  omitTrue(out, "supplier", it.dest.supplier);
  out.push_back('}');
  if (it.meta && !it.meta->is_null()) {
    putKey(out, "meta");
    out.append(DumpCompact(*it.meta));
  }
  if (!it.announce.Empty()) {
    putKey(out, "announce");
    out.push_back('{');
    omitString(out, "upload_id", it.announce.upload_id);
    if (!it.announce.at.IsZero()) {
      putKey(out, "at");
      putTime(out, it.announce.at);
    }
    omitTrue(out, "sha_sent", it.announce.sha_sent);
    omitString(out, "error", it.announce.error);
    out.push_back('}');
  }
  omitInt(out, "transfer_id", it.transfer_id);
  omitString(out, "upload_id", it.upload_id);
  omitString(out, "target", it.target);
  omitString(out, "tus_url", it.tus_url);
  putKey(out, "expires_at");
  putTime(out, it.expires_at);
  omitInt(out, "chunk_size", it.chunk_size);
  putKey(out, "offset");
  putInt(out, it.offset);
  omitInt(out, "creates", it.creates);
  omitString(out, "note", it.note);
  omitString(out, "error", it.error);
  putKey(out, "added_at");
  putTime(out, it.added_at);
  putKey(out, "updated_at");
  putTime(out, it.updated_at);
  if (!it.events.empty()) {
    putKey(out, "events");
    out.push_back('[');
    bool first = true;
    for (const Event& e : it.events) {
      if (!first) out.push_back(',');
      first = false;
      out.push_back('{');
      putKey(out, "at");
      putTime(out, e.at);
      putKey(out, "kind");
      putString(out, e.kind);
      omitInt(out, "bytes", e.bytes);
      omitString(out, "note", e.note);
      out.push_back('}');
    }
    out.push_back(']');
  }
  out.push_back('}');
  return out;
}

// ---- reading ----

namespace od = simdjson::ondemand;

namespace {

// Texts the Json path and simdjson might read differently, or where only the
// Json path gives the right error: \u escapes (lone surrogates), raw control
// characters (rejected inside strings by nlohmann only) and a byte-order
// mark. The writer produces none of them except for control characters in
// a text, so nearly every row takes the fast path.
bool fastReadable(std::string_view text) {
  if (text.empty() || text.front() != '{') return false;
  for (char ch : text)
    if (static_cast<unsigned char>(ch) < 0x20) return false;
  return text.find("\\u") == std::string_view::npos;
}

// Each reader answers false for anything but its own plain form (a value of
// the wrong type, a number that is not an int64, a time that does not parse);
// null leaves the field as it is, like the Json path.
bool readString(od::value v, std::string& out) {
  od::json_type t;
  if (v.type().get(t)) return false;
  if (t == od::json_type::null) return !v.is_null().error();
  std::string_view s;
  if (v.get_string().get(s)) return false;
  out.assign(s);
  return true;
}

bool readString(od::value v, Text& out) {
  od::json_type t;
  if (v.type().get(t)) return false;
  if (t == od::json_type::null) return !v.is_null().error();
  std::string_view s;
  if (v.get_string().get(s)) return false;
  out = s;
  return true;
}

// A text most rows repeat (kind, content type, destination): equal to the
// one read last, it shares that one's block, so a loaded queue keeps one
// copy of each instead of one an item.
bool readShared(od::value v, Text& out, Text& last) {
  od::json_type t;
  if (v.type().get(t)) return false;
  if (t == od::json_type::null) return !v.is_null().error();
  std::string_view s;
  if (v.get_string().get(s)) return false;
  if (last != s) last = s;
  out = last;
  return true;
}

// The last text of each repeated field, per reader.
struct Repeated {
  Text kind, content_type, project_id, collection_id, label;
};

bool readInt(od::value v, int64_t& out) {
  od::json_type t;
  if (v.type().get(t)) return false;
  if (t == od::json_type::null) return !v.is_null().error();
  return !v.get_int64().get(out);
}

bool readBool(od::value v, bool& out) {
  od::json_type t;
  if (v.type().get(t)) return false;
  if (t == od::json_type::null) return !v.is_null().error();
  return !v.get_bool().get(out);
}

bool readTime(od::value v, Time& out) {
  od::json_type t;
  if (v.type().get(t)) return false;
  if (t == od::json_type::null) return !v.is_null().error();
  std::string_view s;
  if (v.get_string().get(s)) return false;
  auto parsed = Time::Parse(s);
  if (!parsed) return false;
  out = *parsed;
  return true;
}

// An opaque record (hash_part, meta): its own text goes through nlohmann, so
// its keys, order and numbers are kept exactly as the Json path keeps them.
bool readRecord(od::value v, SharedJson& out) {
  od::json_type t;
  if (v.type().get(t)) return false;
  if (t == od::json_type::null) return !v.is_null().error();
  od::object o;
  std::string_view raw;
  if (v.get_object().get(o) || o.raw_json().get(raw)) return false;
  auto parsed = ParseJson(raw);
  if (!parsed || !parsed->is_object()) return false;
  out = std::make_shared<const Json>(std::move(*parsed));
  return true;
}

// Calls member(key, value) for each member of an object value; a key seen
// twice (the Json path keeps the last) or a false answer ends it with false.
// Null is an absent object.
template <class F>
bool forMembers(od::value v, F&& member) {
  od::json_type t;
  if (v.type().get(t)) return false;
  if (t == od::json_type::null) return !v.is_null().error();
  od::object obj;
  if (v.get_object().get(obj)) return false;
  uint64_t seen = 0;
  for (auto field : obj) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return false;
    od::value value;
    if (field.value().get(value)) return false;
    int bit = member(key, value);
    if (bit < 0 || (seen & (uint64_t{1} << bit))) return false;
    seen |= uint64_t{1} << bit;
  }
  return true;
}

// The member readers give the key's bit, or -1 (unknown key or bad value).
int eventMember(std::string_view key, od::value v, Event& e) {
  if (key == "at") return readTime(v, e.at) ? 0 : -1;
  if (key == "kind") return readString(v, e.kind) ? 1 : -1;
  if (key == "bytes") return readInt(v, e.bytes) ? 2 : -1;
  if (key == "note") return readString(v, e.note) ? 3 : -1;
  return -1;
}

int destMember(std::string_view key, od::value v, Dest& d, Repeated& last) {
  if (key == "project_id") return readShared(v, d.project_id, last.project_id) ? 0 : -1;
  if (key == "collection_id") return readShared(v, d.collection_id, last.collection_id) ? 1 : -1;
  if (key == "label") return readShared(v, d.label, last.label) ? 2 : -1;
  if (key == "supplier") return readBool(v, d.supplier) ? 3 : -1;
  return -1;
}

int announceMember(std::string_view key, od::value v, Announce& a) {
  if (key == "upload_id") return readString(v, a.upload_id) ? 0 : -1;
  if (key == "at") return readTime(v, a.at) ? 1 : -1;
  if (key == "sha_sent") return readBool(v, a.sha_sent) ? 2 : -1;
  if (key == "error") return readString(v, a.error) ? 3 : -1;
  return -1;
}

bool readEvents(od::value v, EventList& out) {
  od::json_type t;
  if (v.type().get(t)) return false;
  if (t == od::json_type::null) return !v.is_null().error();
  od::array arr;
  if (v.get_array().get(arr)) return false;
  std::vector<Event> events;
  for (auto element : arr) {
    od::value ev;
    if (element.get(ev)) return false;
    od::json_type et;
    if (ev.type().get(et) || et != od::json_type::object) return false;
    Event e;
    if (!forMembers(ev, [&](std::string_view k, od::value x) { return eventMember(k, x, e); })) return false;
    events.push_back(std::move(e));
  }
  out = EventList(std::move(events));
  return true;
}

int itemMember(std::string_view key, od::value v, Item& it, Repeated& last) {
  // Keys in the order the writer puts them.
  if (key == "id") return readString(v, it.id) ? 0 : -1;
  if (key == "path") return readString(v, it.path) ? 1 : -1;
  if (key == "name") return readString(v, it.name) ? 2 : -1;
  if (key == "size") return readInt(v, it.size) ? 3 : -1;
  if (key == "mod_time") return readTime(v, it.mod_time) ? 4 : -1;
  if (key == "kind") return readShared(v, it.kind, last.kind) ? 5 : -1;
  if (key == "content_type") return readShared(v, it.content_type, last.content_type) ? 6 : -1;
  if (key == "sha256") return readString(v, it.sha256) ? 7 : -1;
  if (key == "status") {
    std::string s;
    if (!readString(v, s)) return -1;
    it.status = Status::Parse(s);
    return 8;
  }
  if (key == "hash_part") return readRecord(v, it.hash_part) ? 9 : -1;
  if (key == "held") return readBool(v, it.held) ? 10 : -1;
  if (key == "dest")
    return forMembers(v, [&](std::string_view k, od::value x) { return destMember(k, x, it.dest, last); }) ? 11 : -1;
  if (key == "meta") return readRecord(v, it.meta) ? 12 : -1;
  if (key == "announce")
    return forMembers(v, [&](std::string_view k, od::value x) { return announceMember(k, x, it.announce); }) ? 13 : -1;
  if (key == "transfer_id") return readInt(v, it.transfer_id) ? 14 : -1;
  if (key == "upload_id") return readString(v, it.upload_id) ? 15 : -1;
  if (key == "target") return readString(v, it.target) ? 16 : -1;
  if (key == "tus_url") return readString(v, it.tus_url) ? 17 : -1;
  if (key == "expires_at") return readTime(v, it.expires_at) ? 18 : -1;
  if (key == "chunk_size") return readInt(v, it.chunk_size) ? 19 : -1;
  if (key == "offset") return readInt(v, it.offset) ? 20 : -1;
  if (key == "creates") return readInt(v, it.creates) ? 21 : -1;
  if (key == "note") return readString(v, it.note) ? 22 : -1;
  if (key == "error") return readString(v, it.error) ? 23 : -1;
  if (key == "added_at") return readTime(v, it.added_at) ? 24 : -1;
  if (key == "updated_at") return readTime(v, it.updated_at) ? 25 : -1;
  if (key == "events") return readEvents(v, it.events) ? 26 : -1;
  // Unknown keys are ignored by the Json path, which also checks that their
  // values are well-formed JSON: it reads such rows.
  return -1;
}

}  // namespace

struct ItemReader::Impl {
  od::parser parser;
  std::string buf;  // the row and simdjson's padding
  Repeated last;    // the repeated texts of the rows read so far

  // Reads the common form of a row; false sends the row to the Json path.
  bool fast(std::string_view text, Item& it);
};

bool ItemReader::Impl::fast(std::string_view text, Item& it) {
  if (!fastReadable(text)) return false;
  it.status = Status();  // a row without a status has the empty one
  buf.assign(text);
  buf.resize(text.size() + simdjson::SIMDJSON_PADDING);
  od::document doc;
  if (parser.iterate(buf.data(), text.size(), buf.size()).get(doc)) return false;
  od::object obj;
  if (doc.get_object().get(obj)) return false;
  uint64_t seen = 0;
  for (auto field : obj) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return false;
    od::value value;
    if (field.value().get(value)) return false;
    int bit = itemMember(key, value, it, last);
    if (bit < 0 || (seen & (uint64_t{1} << bit))) return false;
    seen |= uint64_t{1} << bit;
  }
  // Nothing may follow the object (the Json path rejects trailing text):
  // the document has no place left after it.
  const char* after = nullptr;
  return doc.current_location().get(after) == simdjson::OUT_OF_BOUNDS;
}

ItemReader::ItemReader() : impl_(std::make_unique<Impl>()) {}
ItemReader::~ItemReader() = default;

Result<Item> ItemReader::Read(std::string_view text) {
  Item it;
  if (impl_->fast(text, it)) return it;
  auto parsed = ParseJson(text);
  if (!parsed) return Fail(parsed.error());
  return ItemFromJson(*parsed);
}

}  // namespace kms::state
