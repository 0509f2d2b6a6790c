// The queue item and its parts: status, timeline events, destination and
// announce state.
//
// An Item is a value. Copies are cheap where it matters: the texts (Text),
// the timeline and the opaque hash checkpoint and metadata records are
// shared, immutable data that a copy only points to; changing them through an
// item replaces that item's own reference (copy-on-write), so no other copy
// ever sees the change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "state/text.h"

namespace kms::state {

// The status of a queue item; its JSON form is its text. The known statuses
// are the words below. A row written by another version of the program may
// hold any other text (or none): such a status is kept as its text, so that a
// later write of the item gives it back unchanged, and the engine leaves the
// item alone (it counts as pending). Compare and switch on the codes:
//   if (it.status == Status::Done) ...   switch (it.status) { case Status::Other: ... }
class Status {
 public:
  enum Code : uint8_t {
    Queued,      // "queued": waiting to be hashed (the default of a new item)
    Hashing,     // "hashing": its SHA-256 is being computed
    Ready,       // "ready": hashed; waiting for the duplicate check, announce and upload
    Uploading,   // "uploading"
    Completing,  // "completing": all bytes sent, completion with the server under way
    Paused,      // "paused": stopped by a pause, waits to be resumed
    Done,        // "done": completed on the server
    Skipped,     // "skipped": the server already holds the file
    Failed,      // "failed": stopped with an error (Item::error holds the text)
    Other,       // a text this version does not know, or the empty text
  };

  // The empty status (a stored item without one).
  Status() = default;
  Status(Code c) : code_(c) {}  // NOLINT: implicit on purpose, Status::Done is a Status

  // The status written as `text`: a known word gives its code, any other
  // text (the empty one included) is kept as it is, with code Other.
  static Status Parse(std::string_view text);

  Code code() const { return code_; }
  operator Code() const { return code_; }  // NOLINT: lets switch statements take a Status
  // "queued", "hashing", ...; the kept text for Other.
  std::string_view Text() const;
  bool Empty() const { return code_ == Other && other_.empty(); }

  bool operator==(Code c) const { return code_ == c; }
  bool operator==(const Status& o) const { return code_ == o.code_ && other_ == o.other_; }

 private:
  Code code_ = Other;
  state::Text other_{};  // the text of an Other status
};

// The status's text ("queued", "hashing", ..., or the kept unknown text).
inline std::string_view StatusText(const Status& s) { return s.Text(); }
// True for "done" and "skipped" only.
inline bool Finished(const Status& s) { return s == Status::Done || s == Status::Skipped; }
// Test output: the status's text in quotes.
void PrintTo(const Status& s, std::ostream* os);

void to_json(Json& j, const Status& s);
void from_json(const Json& j, Status& s);  // any string; throws Json::type_error on a non-string

// One entry of an item's timeline. JSON: at, kind, bytes (omitted when 0),
// note (omitted when empty).
struct Event {
  Time at{};
  std::string kind{};
  int64_t bytes = 0;
  std::string note{};

  bool operator==(const Event&) const = default;
};
void to_json(Json& j, const Event& e);
void from_json(const Json& j, Event& e);

// An immutable, shared list of events with copy-on-write mutation. Reading
// never copies; the first change through a list whose storage is shared with
// another copy clones the storage.
class EventList {
 public:
  using const_iterator = std::vector<Event>::const_iterator;

  EventList() = default;
  EventList(std::vector<Event> events);  // NOLINT: implicit on purpose

  size_t size() const { return v_ ? v_->size() : 0; }
  bool empty() const { return size() == 0; }
  const_iterator begin() const { return v_ ? v_->begin() : empty_().begin(); }
  const_iterator end() const { return v_ ? v_->end() : empty_().end(); }
  const Event& operator[](size_t i) const { return (*v_)[i]; }
  const Event& front() const { return v_->front(); }
  const Event& back() const { return v_->back(); }
  const std::vector<Event>& vec() const { return v_ ? *v_ : empty_(); }

  void push_back(Event e) { mut().push_back(std::move(e)); }
  void clear() { v_.reset(); }
  // Mutable access to fresh storage of this list (a copy; other copies keep the old one).
  std::vector<Event>& mut();

  bool operator==(const EventList& o) const { return vec() == o.vec(); }
  // Whether two lists share one storage (a cheap copy).
  bool SharesWith(const EventList& o) const { return v_ && v_ == o.v_; }

 private:
  static const std::vector<Event>& empty_();
  std::shared_ptr<std::vector<Event>> v_;
};

// Where an item is uploaded. Every key is omitted when empty or false.
struct Dest {
  Text project_id{};     // project_id
  Text collection_id{};  // collection_id
  Text label{};          // label
  bool supplier = false;        // supplier: the upload goes through a supplier grant

  // True exactly when project_id is empty.
  bool IsZero() const { return project_id.empty(); }
  bool operator==(const Dest&) const = default;
};
void to_json(Json& j, const Dest& d);
void from_json(const Json& j, Dest& d);

// The state of announcing the file to the server. Every key is omitted when empty.
struct Announce {
  Text upload_id{};       // upload_id
  Time at{};              // at
  bool sha_sent = false;  // sha_sent
  Text error{};           // error

  bool Empty() const { return upload_id.empty() && at.IsZero() && !sha_sent && error.empty(); }
  bool operator==(const Announce&) const = default;
};
void to_json(Json& j, const Announce& a);
void from_json(const Json& j, Announce& a);

// An opaque JSON record shared between copies (the hash checkpoint and the
// file's metadata are carried as they were written). Null means absent.
using SharedJson = std::shared_ptr<const Json>;

// One queued file. JSON keys are the snake_case field names; see to_json for
// the omission rules.
struct Item {
  Text id{};                   // 16 lower-case hex digits unless the caller set one
  Text path{};                 // full local path
  Text name{};                 // file name shown to the user
  int64_t size = 0;            // bytes, when queued
  Time mod_time{};             // modification time, when queued
  Text kind{};                 // media kind ("photo", "video")
  Text content_type{};         // MIME type
  Text sha256{};               // lower-case hex, once known (omitted when empty)
  // A new item is "queued"; one read from a row without a status has the empty one.
  Status status = Status::Queued;
  SharedJson hash_part{};   // saved state of an unfinished hash (omitted when absent)
  bool held = false;        // the user holds the item back (omitted when false)
  Dest dest{};              // always written; {} when empty
  SharedJson meta{};        // metadata read from the file (omitted when absent)
  Announce announce{};      // omitted when all its fields are empty
  int64_t transfer_id = 0;  // open transfer record (omitted when 0)
  Text upload_id{};         // server upload in use (omitted when empty)
  Text target{};            // upload target named by the server (omitted when empty)
  Text tus_url{};           // resumable-upload URL (omitted when empty)
  Time expires_at{};        // when the server upload expires (always written)
  int64_t chunk_size = 0;   // chunk size set by the server (omitted when 0)
  int64_t offset = 0;       // bytes confirmed by the server (always written)
  int64_t creates = 0;      // server uploads created for this item (omitted when 0)
  Text note{};              // last progress note (omitted when empty)
  Text error{};             // last error text (omitted when empty)
  Time added_at{};
  Time updated_at{};
  EventList events{};  // oldest first, at most kMaxEvents (omitted when empty)

  static constexpr size_t kMaxEvents = 100;

  // Appends an event. When the item already holds kMaxEvents or more events,
  // it first keeps only the first event and the newest kMaxEvents-2, so the
  // timeline never grows past kMaxEvents.
  void Log(Time at, std::string kind, int64_t bytes = 0, std::string note = {});

  // Forgets the server upload: upload_id, target, tus_url, expires_at,
  // chunk_size and offset. creates and everything else stay.
  void ClearUpload();

  bool Finished() const { return state::Finished(status); }
};
void to_json(Json& j, const Item& it);
void from_json(const Json& j, Item& it);  // throws nlohmann exceptions on bad input

// The item as its JSON object, and back. ItemFromJson reports a malformed
// object as an error instead of throwing.
Json ItemToJson(const Item& it);
Result<Item> ItemFromJson(const Json& j);

// The item's JSON text: the same bytes as DumpCompact(ItemToJson(it)),
// written directly (the store writes every row with it).
std::string ItemJsonText(const Item& it);

// Reads items from JSON text with the result and the errors of
// ItemFromJson(ParseJson(text)). Rows in the form the writer gives are read
// by simdjson, about ten times faster; any other text takes the Json path.
// One reader serves one thread at a time; it keeps its buffers between rows.
class ItemReader {
 public:
  ItemReader();
  ~ItemReader();
  ItemReader(const ItemReader&) = delete;
  ItemReader& operator=(const ItemReader&) = delete;

  Result<Item> Read(std::string_view text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kms::state
