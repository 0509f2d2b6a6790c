// The queue database and the per-instance queue store.
//
// DB is one SQLite file ("kamvio-sync.db") holding the queues of all server
// instances (table queue_item) and the upload statistics (tables transfer and
// transfer_chunk). All statements of the process run one after another on its
// single connection: a transaction holds the connection until it ends.
//
// Store is the queue of one instance. It is loaded whole into memory, answers
// every read from memory and writes each changed item back as one row (the
// item's whole JSON). Update writes at once; Touch only marks the item dirty
// and Flush writes every marked item in one transaction. List gives the
// queue as an ItemList, which shares the store's storage until the store
// changes it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/outcome.h"
#include "base/time.h"
#include "state/item.h"
#include "state/pos_index.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kms::state {

// The error of Update and Touch (and of the transfer methods) for an id that
// is not in the store. Returned wrapped as "<text>: <id>"; test with Is().
inline const Error ErrNotQueued = Error::Sentinel("položka ve frontě není");

class Store;
class ChunkWriter;
class Checkpointer;

// Statistics of one upload attempt of an item (one row of table transfer).
// JSON keys are the snake_case field names; sha256, kind, content_type,
// project_id, collection_id, supplier, target, upload_id, chunk_size, error,
// http_proto, run and events are omitted when empty; times are always written.
struct Transfer {
  int64_t id = 0;
  std::string item_id{};
  std::string status{};  // "running" while open, then the final status (or "removed")
  std::string file_name{};
  std::string file_path{};
  int64_t file_size = 0;
  std::string sha256{};
  std::string kind{};
  std::string content_type{};
  std::string project_id{};
  std::string collection_id{};
  bool supplier = false;
  std::string target{};
  std::string upload_id{};
  int upload_creates = 0;
  int64_t chunk_size = 0;
  std::string error{};
  Time queued_at{};
  Time hash_started_at{};
  Time hash_ended_at{};
  int64_t hash_ms = 0;
  Time upload_started_at{};
  Time upload_ended_at{};
  int64_t upload_ms = 0;
  int64_t wall_ms = 0;
  int stops = 0;
  int expirations = 0;
  int patches = 0;
  int patch_errors = 0;
  int heads = 0;
  int64_t bytes_sent = 0;
  int64_t bytes_confirmed = 0;
  int64_t send_us = 0;
  double avg_bps = 0;
  double peak_bps = 0;
  int concurrent_max = 0;
  double concurrent_avg = 0;
  std::string http_proto{};
  Json run = Json::object();    // the run settings at the start (a JSON object)
  std::vector<Event> events{};  // the item's timeline at the finish
  Time created_at{};
  Time updated_at{};
  Time synced_at{};
};
void to_json(Json& j, const Transfer& t);

// One resumable-upload request of a transfer (one row of table transfer_chunk).
// JSON: upload_id, bytes, sent, new_offset, proto and error are omitted when empty.
struct Chunk {
  int64_t id = 0;           // row id (not part of the JSON)
  int64_t transfer_id = 0;  // owning transfer (not part of the JSON)
  std::string kind{};       // "patch" or "head"
  std::string upload_id{};
  int64_t offset = 0;      // offset at which the request started
  int64_t bytes = 0;       // bytes the request was to carry
  int64_t sent = 0;        // bytes actually sent
  int64_t new_offset = 0;  // offset reported by the server afterwards
  Time started_at{};
  int64_t duration_us = 0;
  int status = 0;       // HTTP status, 0 when none arrived
  std::string proto{};  // HTTP protocol of the response
  int concurrent = 0;   // uploads sending at that moment
  std::string error{};  // empty on success
};
void to_json(Json& j, const Chunk& c);

// The timeline summary of one transfer, computed from an item's events.
struct TimelineSummary {
  Time hash_started_at{};
  Time hash_ended_at{};
  int64_t hash_ms = 0;
  Time upload_started_at{};
  Time upload_ended_at{};
  int64_t upload_ms = 0;
  int64_t wall_ms = 0;
  int stops = 0;
  int expirations = 0;
};
TimelineSummary summarize(const std::vector<Event>& events, Time now);

// The open database. Create with OpenDB; shared by the stores made from it.
class DB : public std::enable_shared_from_this<DB> {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  const std::string& Path() const { return path_; }

  // Closes the SQLite handle once, after writing the queued request records;
  // later calls do nothing. Statements after Close fail with an error.
  kms::Status Close();

  // Writes the request records that wait in the queue (ChunkWriter) and
  // gives the error of that write, else the first error of a record that
  // could not be written since the last call.
  kms::Status FlushStats();
  ChunkWriter& chunks() { return *chunks_; }
  // The thread that checkpoints the log (null when SQLite does it itself).
  Checkpointer* checkpointer() { return ckpt_.get(); }

  // A new store of `instance`, loaded from table queue_item in queue order.
  // A row whose JSON does not parse fails the load ("položka fronty je poškozená: ...").
  Result<std::unique_ptr<Store>> Queue(std::string instance);

  // Imports the legacy queue file at `path` into `instance`'s rows once and
  // renames the file to path + ".imported". A missing file imports nothing.
  // An item without an id gets one derived from the instance, the file and
  // the item's place in it, so that an import repeated after a failed rename
  // queues nothing twice. Gives the number of items imported; when only the
  // rename failed, that number comes with the rename's error (the items are
  // in the database). Any earlier error comes with 0.
  Outcome<int> ImportJSON(std::string_view instance, const std::string& path);

  // The clock of this database and of the stores made afterwards (the system
  // clock by default). The clock must outlive them.
  void SetClock(const Clock& c) { now_ = &c; }
  const Clock& clock() const { return *now_; }

  // Exclusive use of the single connection for one statement or one
  // transaction. Statements prepared through Prepare are cached for the
  // life of the connection and come back reset, with no bindings.
  class Conn {
   public:
    sqlite3* handle() const { return db_->sql_; }
    Result<sqlite3_stmt*> Prepare(const char* sql);
    kms::Status Exec(const char* sql);
    // The connection's last error as an Error ("<op>: <sqlite message>").
    Error LastError(std::string_view op) const;

   private:
    friend class DB;
    explicit Conn(DB* db) : db_(db), lock_(db->conn_mu_) {}
    DB* db_;
    std::unique_lock<std::mutex> lock_;
  };
  // Fails when the database is closed.
  Result<Conn> Acquire();

 private:
  friend Result<std::shared_ptr<DB>> OpenDB(const std::string& path);
  DB() = default;
  kms::Status migrate();

  sqlite3* sql_ = nullptr;
  std::string path_{};
  const Clock* now_ = &SystemClock();
  std::mutex mu_;  // guards closing
  bool closed_ = false;

  std::mutex conn_mu_;  // the single connection: one statement or transaction at a time
  std::unordered_map<std::string, sqlite3_stmt*> stmts_;  // guarded by conn_mu_

  std::unique_ptr<ChunkWriter> chunks_;  // request records written behind
  std::unique_ptr<Checkpointer> ckpt_;   // log checkpoints off the connection (null: SQLite's own)
};

// Opens (creating when missing) the database at `path`: the parent directory
// with mode 0700, the file with mode 0600, WAL, synchronous NORMAL, foreign
// keys, a 5000 ms busy timeout, and the schema steps applied.
Result<std::shared_ptr<DB>> OpenDB(const std::string& path);

// The number of schema steps this program knows (user_version after OpenDB).
inline constexpr int kSchemaVersion = 1;

// The items of a queue in queue order, as Store::List gives them: a value
// that does not change when the store does. It shares the store's storage,
// blocks of up to kBlock items, instead of copying every item: a list of
// 100,000 items takes about 10 µs instead of 110 ms (a copy of 78 MB, most of
// it page faults). The store copies a block that a list shares before it
// changes an item of it, so the cost moves to the first change of each block
// (256 items: 1000 changes spread over 100,000 items took 15-28 ms with a
// list held, on a loaded machine). Read it like a std::vector<const Item>; it
// converts to a std::vector<Item> (a copy) for a caller that changes items.
// Copies of a list are cheap and may be read from any thread, also while the
// store changes; the items are read only.
class ItemList {
 public:
  static constexpr size_t kShift = 8;
  static constexpr size_t kBlock = size_t{1} << kShift;  // items a block holds
  using Block = std::vector<Item>;

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = Item;
    using difference_type = std::ptrdiff_t;
    using pointer = const Item*;
    using reference = const Item&;

    const_iterator() = default;
    reference operator*() const { return (*list_)[i_]; }
    pointer operator->() const { return &(*list_)[i_]; }
    reference operator[](difference_type k) const { return (*list_)[i_ + static_cast<size_t>(k)]; }
    const_iterator& operator++() { return ++i_, *this; }
    const_iterator operator++(int) { return {list_, i_++}; }
    const_iterator& operator--() { return --i_, *this; }
    const_iterator operator--(int) { return {list_, i_--}; }
    const_iterator& operator+=(difference_type k) { return i_ += static_cast<size_t>(k), *this; }
    const_iterator& operator-=(difference_type k) { return i_ -= static_cast<size_t>(k), *this; }
    friend const_iterator operator+(const_iterator a, difference_type k) { return a += k; }
    friend const_iterator operator+(difference_type k, const_iterator a) { return a += k; }
    friend const_iterator operator-(const_iterator a, difference_type k) { return a -= k; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.i_) - static_cast<difference_type>(b.i_);
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }
    auto operator<=>(const const_iterator& o) const { return i_ <=> o.i_; }

   private:
    friend class ItemList;
    const_iterator(const ItemList* l, size_t i) : list_(l), i_(i) {}
    const ItemList* list_ = nullptr;
    size_t i_ = 0;
  };
  using iterator = const_iterator;
  using value_type = Item;
  using size_type = size_t;
  using difference_type = std::ptrdiff_t;
  using reference = const Item&;
  using const_reference = const Item&;

  ItemList() = default;

  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const Item& operator[](size_t i) const { return (*blocks_[i >> kShift])[i & (kBlock - 1)]; }
  // Throws std::out_of_range past the end, like std::vector::at.
  const Item& at(size_t i) const;
  const Item& front() const { return (*this)[0]; }
  const Item& back() const { return (*this)[n_ - 1]; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, n_}; }

  std::vector<Item> ToVector() const { return std::vector<Item>(begin(), end()); }
  operator std::vector<Item>() const { return ToVector(); }  // NOLINT: reads like the vector it was

 private:
  friend class Store;
  std::vector<std::shared_ptr<const Block>> blocks_;
  size_t n_ = 0;
};

// The queue of one instance. Every method takes the store's mutex for its
// whole run (including its SQL transaction); the change and predicate
// procedures run under it and must not call the store.
class Store {
 public:
  using Change = std::function<void(Item&)>;
  using Predicate = std::function<bool(const Item&)>;

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Queues `item` unless the store holds an item with the same path, size and
  // modification instant whose status is not "failed" (then: false). A new
  // item gets an id when it has none, status "queued" when it has none,
  // "added_at"/"updated_at" = now and, when
  // it has no events, an "added" event; its row is written at once. The error
  // of that write comes with a true result: the item stays queued in memory
  // and dirty, and reaches the table with the next Flush.
  Outcome<bool> Add(Item item);

  // Adds the items in order as Add adds each one (an item may also be the
  // duplicate of one before it in the list), but writes the new rows in one
  // transaction: the intake of a large folder. The items reach readers of the
  // store only together with that write, so a crash never leaves an item seen
  // that is not in the table, and the table never holds part of the list.
  // When that write fails, the list is added again one item after another,
  // as Add adds, up to the first item whose write fails: that item stays
  // queued in memory and dirty, the items after it are not added, and the
  // counts and the error are those of the calls to Add that got so far.
  struct AddCounts {
    int added = 0;
    int duplicates = 0;
  };
  Outcome<AddCounts> AddBatch(std::vector<Item> items);

  // Runs `change` on the stored item, sets updated_at and writes the row at
  // once; gives a copy of the changed item. A failed write comes with that
  // copy: the change stays in memory and dirty (it reaches the table with
  // the next Flush). An unknown id gives an empty item with ErrNotQueued.
  Outcome<Item> Update(std::string_view id, const Change& change);

  // Like Update, but only marks the item dirty for the next Flush.
  Result<Item> Touch(std::string_view id, const Change& change);

  // Writes the queued request records of the transfers (ChunkWriter), then
  // every dirty item in one transaction; nothing when none is dirty. On
  // failure the items stay dirty.
  kms::Status Flush();

  std::optional<Item> Get(std::string_view id) const;
  // All items in queue order, as they are now (later changes of the store
  // do not reach the list).
  ItemList List() const;
  // Calls `read` with all items in queue order, under the store's mutex: a
  // read of the whole queue without copying it. The items come in
  // consecutive spans, one per block of the store's storage (at most
  // ItemList::kBlock items each; none for an empty store). `read` must not
  // call the store nor keep references to the items after it returns.
  void Visit(const std::function<void(std::span<const Item>)>& read) const;
  // Like Visit, over at most `most` items from position `from` on (none past
  // the end) in one span, which ends early at the end of a block; gives the
  // number of items in the store. A walk in such slices
  // lets go of the mutex between them, so that it does not hold up the
  // store's writers for long; an item removed in between moves the later
  // ones back, so such a walk may pass one over, but never sees one twice.
  size_t VisitSlice(size_t from, size_t most, const std::function<void(std::span<const Item>)>& read) const;
  size_t Len() const;

  // Removes every item for which `pred` (given the item) is true, deletes
  // their rows and marks their running transfers "removed", in one
  // transaction. Returns the number removed.
  Result<int> Remove(const Predicate& pred);

  // rev grows by one when Add adds an item and when Remove removes any.
  int64_t Revision() const;
  // Items added by Add since the store was made.
  int64_t Added() const;
  // Write transactions that committed.
  int64_t Saves() const;

  state::DB* DB() const { return db_.get(); }
  const std::string& Instance() const { return instance_; }
  // Closes the DB when the store owns it; stores made by Queue do not.
  kms::Status Close();

  void SetClock(const Clock& c);

  // ---- transfer statistics ----

  // Opens the item's transfer record, or refreshes the open one while it is
  // running; an item whose transfer_id names a row that is no longer running
  // (or none) gets a new row. `run` is a JSON object of run settings (null:
  // none). Gives the transfer id, which is also kept in the item's
  // transfer_id (via Touch). Errors: a failed refresh comes with the open
  // transfer's id, a failed Touch with the new row's id (the row exists), a
  // failed insert or an unknown item with 0.
  Outcome<int64_t> BeginTransfer(std::string_view item_id, const Json& run = nullptr);
  // Records one request; transfer id 0 records nothing. The record of an
  // open transfer is queued and written behind (ChunkWriter), so the caller
  // never waits for the database; any other is written at once.
  kms::Status AddChunk(int64_t transfer_id, const Chunk& c);
  // Closes the item's transfer (opening one first when none is open) with the
  // final status and error, its timeline summary and request statistics, in
  // one transaction; then clears the item's transfer_id. Gives the transfer
  // id; a failed Touch comes with it (the row is finished), an error of
  // BeginTransfer comes as BeginTransfer gave it, any other error with 0
  // (nothing was written).
  Outcome<int64_t> FinishTransfer(std::string_view item_id, std::string_view status, std::string_view error,
                                  const Json& run = nullptr);
  // Takes back a transfer that BeginTransfer opened for an attempt that then
  // sent nothing (it ended while waiting for its turn to send): deletes the
  // row while it has no request records, whether still running or marked
  // removed meanwhile, and then clears the item's transfer_id if it names it
  // (an item no longer queued is no error). A row with records stays as it
  // is; transfer id 0 does nothing.
  kms::Status DropTransfer(std::string_view item_id, int64_t transfer_id);
  // The instance's transfers of the item, newest first.
  Result<std::vector<Transfer>> Transfers(std::string_view item_id);
  // Up to n finished transfers of the instance not yet marked synced, oldest first.
  Result<std::vector<Transfer>> UnsyncedTransfers(int n);
  // Sets synced_at of each listed transfer of the instance to now.
  kms::Status MarkSynced(const std::vector<int64_t>& ids);
  // The transfer's requests in order.
  Result<std::vector<Chunk>> Chunks(int64_t transfer_id);

 private:
  friend class state::DB;
  Store(std::shared_ptr<state::DB> db, std::string instance, bool owned);

  // Writes the given ids and every dirty id in one transaction (mu_ held).
  kms::Status writeLocked(const std::vector<std::string>& ids);
  Outcome<Item> changeLocked(std::string_view id, const Change& change, bool write);
  // Add without the write: false for a duplicate; else the item, completed,
  // is appended and counted (mu_ held).
  bool admitLocked(Item& item);
  // The position of the first item with this id in queue order (mu_ held).
  std::optional<size_t> findLocked(std::string_view id) const;
  // Appends an item to the queue and its indexes (mu_ held).
  void appendLocked(Item item, int64_t seq = kNoSeq);
  void reindexLocked();
  bool duplicateLocked(const Item& item) const;

  // The item at a position (mu_ held); the mutable form first copies the
  // item's block when a list shares it.
  const Item& itemLocked(size_t p) const { return (*blocks_[p >> ItemList::kShift])[p & (ItemList::kBlock - 1)]; }
  Item& mutableLocked(size_t p);
  // Takes the items from position `from` on out of the queue, in order,
  // leaving the indexes to the caller (mu_ held).
  std::vector<Item> takeLocked(size_t from);

  mutable std::mutex mu_;
  std::shared_ptr<state::DB> db_;
  std::string instance_{};
  bool owned_ = false;
  // The items in queue order: blocks of ItemList::kBlock items, all full but
  // the last. A block handed to a list (shared_[b]) is never changed again:
  // the store changes a copy of it.
  std::vector<std::shared_ptr<ItemList::Block>> blocks_;
  mutable std::vector<bool> shared_;
  size_t n_ = 0;
  int64_t seq_ = 0;
  // The seq of each item's row, by position in items_ (kNoSeq: no row yet).
  // Only the first item of an id is ever written, so this is the map from
  // id to seq, at 8 bytes an item instead of about 100.
  static constexpr int64_t kNoSeq = INT64_MIN;
  std::vector<int64_t> seqOf_;
  const Clock* now_ = &SystemClock();
  std::unordered_set<std::string> dirty_;
  int64_t saves_ = 0;
  int64_t added_ = 0;
  int64_t rev_ = 0;

  // Indexes over items_, keyed by the hash of the id and of the path: keys
  // of their own would copy every id and path (27 MB of the 143 MB that a
  // queue of 100,000 items took). A lookup compares the items themselves.
  PosIndex pos_;     // hash(id) -> positions
  PosIndex byPath_;  // hash(path) -> positions
};

}  // namespace kms::state
