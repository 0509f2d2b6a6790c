#include "state/store.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "base/strings.h"
#include "state/chunk_writer.h"
#include "state/sqlite_util.h"

namespace kms::state {

namespace {

constexpr const char* kUpsertItem =
    "INSERT INTO queue_item (id, instance_id, seq, status, path, size, sha256, updated_at, data) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
    "ON CONFLICT (id) DO UPDATE SET status = excluded.status, sha256 = excluded.sha256, "
    "updated_at = excluded.updated_at, data = excluded.data";

constexpr const char* kLoadItems = "SELECT data, seq FROM queue_item WHERE instance_id = ?1 ORDER BY seq ASC";
constexpr const char* kCountItems = "SELECT count(*) FROM queue_item WHERE instance_id = ?1";

constexpr const char* kDeleteItem = "DELETE FROM queue_item WHERE id = ?1 AND instance_id = ?2";

constexpr const char* kRemoveTransfers =
    "UPDATE transfer SET status = 'removed', updated_at = ?1 "
    "WHERE item_id = ?2 AND instance_id = ?3 AND status = 'running'";

Error notQueued(std::string_view id) { return Errorf("{}: {}", ErrNotQueued, id); }

// Rows read from the cursor before their JSON is parsed.
constexpr size_t kLoadSlice = 2048;

// One slice of rows: their texts and seqs, then their items.
struct Slice {
  std::vector<std::string> texts = std::vector<std::string>(kLoadSlice);
  std::vector<int64_t> seqs = std::vector<int64_t>(kLoadSlice);
  std::vector<Result<Item>> items = std::vector<Result<Item>>(kLoadSlice);
  size_t n = 0;
};

// Parses a slice on up to four threads of its own while the loading thread
// reads the next one from the cursor: the parse is most of a load (one
// thread took 590 ms for 100,000 rows; four threads after the read 450 ms,
// and beside it 340 ms, in alternating runs on a loaded machine). Each
// thread has its own reader and its own part of the slice; Wait joins them.
class SliceParser {
 public:
  SliceParser() : threads_(std::clamp<unsigned>(std::thread::hardware_concurrency(), 1, kThreads)) {}
  ~SliceParser() { Wait(); }

  void Start(Slice& s) {
    const size_t k = s.n < 512 ? 1 : threads_;
    const size_t part = (s.n + k - 1) / k;
    for (size_t t = 0; t < k; ++t) {
      workers_.emplace_back([this, &s, t, part] {
        for (size_t i = t * part; i < std::min(s.n, (t + 1) * part); ++i) s.items[i] = readers_[t].Read(s.texts[i]);
      });
    }
  }
  void Wait() { workers_.clear(); }

 private:
  static constexpr unsigned kThreads = 4;
  const unsigned threads_;
  ItemReader readers_[kThreads];
  std::vector<std::jthread> workers_;
};

}  // namespace

// ---- loading ----

Result<std::unique_ptr<Store>> DB::Queue(std::string instance) {
  std::unique_ptr<Store> st(new Store(shared_from_this(), std::move(instance), false));
  st->now_ = now_;
  auto conn = TRY(Acquire());
  {
    // Sizing the queue and its indexes up front saves rehashing and moving
    // every item while a large queue loads.
    sql::Stmt count(TRY(conn.Prepare(kCountItems)));
    count.Bind(1, st->instance_);
    if (count.Step() == SQLITE_ROW) {
      auto n = static_cast<size_t>(std::max<int64_t>(0, count.Int(0)));
      st->blocks_.reserve((n + ItemList::kBlock - 1) / ItemList::kBlock);
      st->pos_.Reserve(n);
      st->byPath_.Reserve(n);
      st->seqOf_.reserve(n);
    }
  }
  auto prepared = TRY(conn.Prepare(kLoadItems));
  sql::Stmt q(prepared);
  q.Bind(1, st->instance_);
  // The rows come in slices: while one is parsed, the cursor fills the
  // next; then the parsed one is appended in order.
  Slice slices[2];
  std::optional<Error> cursor;
  bool done = false;
  auto read = [&](Slice& s) {
    s.n = 0;
    while (!done && s.n < kLoadSlice) {
      int rc = q.Step();
      if (rc != SQLITE_ROW) {
        if (rc != SQLITE_DONE) cursor = conn.LastError("");
        done = true;
        break;
      }
      s.texts[s.n].assign(q.Text(0));
      s.seqs[s.n] = q.Int(1);
      ++s.n;
    }
  };
  SliceParser parser;
  read(slices[0]);
  for (size_t cur = 0; slices[cur].n > 0; cur ^= 1) {
    Slice& s = slices[cur];
    parser.Start(s);
    read(slices[cur ^ 1]);
    parser.Wait();
    for (size_t i = 0; i < s.n; ++i) {
      if (!s.items[i]) return Fail(Errorf("položka fronty je poškozená: {}", s.items[i].error()));
      st->seq_ = std::max(st->seq_, s.seqs[i]);
      st->appendLocked(std::move(*s.items[i]), s.seqs[i]);
    }
  }
  // A failed cursor comes after the rows it gave, bad ones among them first.
  if (cursor) return Fail(*cursor);
  return st;
}

Store::Store(std::shared_ptr<state::DB> db, std::string instance, bool owned)
    : db_(std::move(db)), instance_(std::move(instance)), owned_(owned) {}

Store::~Store() = default;

void Store::SetClock(const Clock& c) {
  std::lock_guard lock(mu_);
  now_ = &c;
}

// ---- indexes ----

namespace {
size_t hashOf(std::string_view s) { return std::hash<std::string_view>{}(s); }
}  // namespace

std::optional<size_t> Store::findLocked(std::string_view id) const {
  std::optional<size_t> first;
  pos_.ForEach(hashOf(id), [&](size_t p) {
    if (itemLocked(p).id == id && (!first || p < *first)) first = p;
  });
  return first;
}

void Store::appendLocked(Item item, int64_t seq) {
  const size_t at = n_;
  pos_.Add(hashOf(item.id), at);
  byPath_.Add(hashOf(item.path), at);
  if (at % ItemList::kBlock == 0) {
    blocks_.push_back(std::make_shared<ItemList::Block>());
    shared_.push_back(false);
    // A large queue fills whole blocks: their size once instead of growing.
    if (at > 0) blocks_.back()->reserve(ItemList::kBlock);
    blocks_.back()->push_back(std::move(item));
  } else {
    mutableLocked(at - 1);  // the last block, unshared
    blocks_.back()->push_back(std::move(item));
  }
  ++n_;
  seqOf_.push_back(seq);
}

Item& Store::mutableLocked(size_t p) {
  const size_t b = p >> ItemList::kShift;
  if (shared_[b]) {
    // A list holds this block: change a copy of it (with room for the
    // items the last block is still to take).
    auto copy = std::make_shared<ItemList::Block>();
    copy->reserve(b + 1 == blocks_.size() ? ItemList::kBlock : blocks_[b]->size());
    copy->assign(blocks_[b]->begin(), blocks_[b]->end());
    blocks_[b] = std::move(copy);
    shared_[b] = false;
  }
  return (*blocks_[b])[p & (ItemList::kBlock - 1)];
}

std::vector<Item> Store::takeLocked(size_t from) {
  std::vector<Item> out;
  if (from >= n_) return out;
  out.reserve(n_ - from);
  for (size_t b = from >> ItemList::kShift; b < blocks_.size(); ++b) {
    ItemList::Block& block = *blocks_[b];
    const size_t first = b == (from >> ItemList::kShift) ? from & (ItemList::kBlock - 1) : 0;
    for (size_t i = first; i < block.size(); ++i) {
      // Items of a block a list shares are copied, the others moved.
      if (shared_[b]) {
        out.push_back(block[i]);
      } else {
        out.push_back(std::move(block[i]));
      }
    }
  }
  // Keep the blocks before `from`, and of its own block the part before it.
  const size_t keep = (from + ItemList::kBlock - 1) / ItemList::kBlock;
  if (from % ItemList::kBlock != 0) {
    const size_t b = from >> ItemList::kShift;
    if (shared_[b]) {
      blocks_[b] = std::make_shared<ItemList::Block>(blocks_[b]->begin(),
                                                     blocks_[b]->begin() + static_cast<std::ptrdiff_t>(from % ItemList::kBlock));
      shared_[b] = false;
    } else {
      blocks_[b]->resize(from % ItemList::kBlock);
    }
  }
  blocks_.resize(keep);
  shared_.resize(keep);
  n_ = from;
  seqOf_.resize(from);
  return out;
}

void Store::reindexLocked() {
  pos_.Clear();
  byPath_.Clear();
  pos_.Reserve(n_);
  byPath_.Reserve(n_);
  for (size_t i = 0; i < n_; ++i) {
    pos_.Add(hashOf(itemLocked(i).id), i);
    byPath_.Add(hashOf(itemLocked(i).path), i);
  }
}

bool Store::duplicateLocked(const Item& item) const {
  bool found = false;
  byPath_.ForEach(hashOf(item.path), [&](size_t p) {
    const Item& other = itemLocked(p);
    found = found || (other.path == item.path && other.size == item.size && other.mod_time.Equal(item.mod_time) &&
                      other.status != Status::Failed);
  });
  return found;
}

// ---- writing ----

kms::Status Store::writeLocked(const std::vector<std::string>& ids) {
  if (ids.empty() && dirty_.empty()) return OK();

  // The items to write, in queue order.
  std::vector<size_t> positions;
  positions.reserve(ids.size() + dirty_.size());
  auto collect = [&](const std::string& id) {
    if (auto at = findLocked(id)) positions.push_back(*at);
  };
  for (const auto& id : ids) collect(id);
  for (const auto& id : dirty_) collect(id);
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());

  auto result = [&]() -> kms::Status {
    auto conn = TRY(db_->Acquire());
    sql::Tx tx(conn);
    TRY(tx.Begin());
    sql::Stmt up(TRY(conn.Prepare(kUpsertItem)));
    const Time now = now_->Now();
    for (size_t p : positions) {
      const Item& item = itemLocked(p);
      int64_t& seq = seqOf_[p];
      if (seq == kNoSeq) seq = ++seq_;
      const Time& updated = !item.updated_at.IsZero() ? item.updated_at : !item.added_at.IsZero() ? item.added_at : now;
      up.Reset();
      up.Bind(1, item.id)
          .Bind(2, instance_)
          .Bind(3, seq)
          .Bind(4, StatusText(item.status))
          .Bind(5, item.path)
          .Bind(6, item.size)
          .Bind(7, item.sha256)
          .Bind(8, sql::ColumnTime(updated))
          .Bind(9, ItemJsonText(item));
      TRY(up.Run());
    }
    TRY(tx.Commit());
    return OK();
  }();

  if (!result) {
    // Keep every change for the next flush; nothing of this write landed.
    for (const auto& id : ids) dirty_.insert(id);
    return result;
  }
  dirty_.clear();
  ++saves_;
  return OK();
}

// ---- queue operations ----

bool Store::admitLocked(Item& item) {
  if (duplicateLocked(item)) return false;
  if (item.id.empty()) item.id = NewID();
  if (item.status.Empty()) item.status = Status::Queued;
  const Time now = now_->Now();
  item.added_at = now;
  item.updated_at = now;
  if (item.events.empty()) item.events.push_back(Event{now, "added", 0, {}});
  appendLocked(std::move(item));
  ++added_;
  ++rev_;
  return true;
}

Outcome<bool> Store::Add(Item item) {
  std::lock_guard lock(mu_);
  if (!admitLocked(item)) return false;
  // A failed write leaves the item queued (and dirty, for the next flush).
  return {true, ErrorOf(writeLocked({itemLocked(n_ - 1).id}))};
}

Outcome<Store::AddCounts> Store::AddBatch(std::vector<Item> items) {
  std::lock_guard lock(mu_);
  const size_t before = n_;
  const int64_t seqBefore = seq_;
  std::vector<std::string> ids;
  std::vector<size_t> at;  // the place in `items` of each item added
  ids.reserve(items.size());
  at.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    if (!admitLocked(items[i])) continue;
    ids.push_back(itemLocked(n_ - 1).id);
    at.push_back(i);
  }
  AddCounts counts{static_cast<int>(ids.size()), static_cast<int>(items.size() - ids.size())};
  if (ids.empty()) return counts;

  // What the write changes besides the rows, to undo it if it fails: the
  // seq numbers it hands out to dirty items without a row, and the dirty
  // marks of the new ids.
  std::vector<size_t> fresh;
  for (const auto& id : dirty_) {
    if (auto p = findLocked(id); p && seqOf_[*p] == kNoSeq) fresh.push_back(*p);
  }
  std::unordered_set<std::string> wasDirty;
  for (const auto& id : ids)
    if (dirty_.contains(id)) wasDirty.insert(id);

  // Readers wait on mu_ until the rows are committed.
  auto written = writeLocked(ids);
  if (written) return counts;

  // Take the list back as if it had never been added, then add it item by
  // item as Add would, stopping at the first failed write.
  std::vector<Item> back = takeLocked(before);
  reindexLocked();
  added_ -= counts.added;
  rev_ -= counts.added;
  for (size_t p : fresh) seqOf_[p] = kNoSeq;
  seq_ = seqBefore;
  for (const auto& id : ids)
    if (!wasDirty.contains(id)) dirty_.erase(id);

  for (size_t k = 0; k < back.size(); ++k) {
    std::string id = back[k].id;
    appendLocked(std::move(back[k]));
    ++added_;
    ++rev_;
    if (auto w = writeLocked({id}); !w) {
      const int duplicates = static_cast<int>(at[k] - k);  // those met before this item
      return {AddCounts{static_cast<int>(k) + 1, duplicates}, w.error()};
    }
  }
  return counts;  // every write went through this time
}

Outcome<Item> Store::changeLocked(std::string_view id, const Change& change, bool write) {
  auto at = findLocked(id);
  if (!at) return {Item{}, notQueued(id)};
  Item& item = mutableLocked(*at);
  const Text oldID = item.id;
  const Text oldPath = item.path;
  change(item);
  item.updated_at = now_->Now();
  if (item.id != oldID) seqOf_[*at] = kNoSeq;  // a new id is a new row
  if (item.id != oldID || item.path != oldPath) reindexLocked();
  Item copy = item;
  if (!write) {
    dirty_.insert(copy.id);
    return copy;
  }
  // A failed write keeps the change (and the id dirty) for the next flush.
  auto written = writeLocked({copy.id});
  return {std::move(copy), ErrorOf(written)};
}

Outcome<Item> Store::Update(std::string_view id, const Change& change) {
  std::lock_guard lock(mu_);
  return changeLocked(id, change, true);
}

Result<Item> Store::Touch(std::string_view id, const Change& change) {
  std::lock_guard lock(mu_);
  auto changed = changeLocked(id, change, false);
  if (!changed.ok()) return Fail(*changed.error);
  return std::move(changed.value);
}

kms::Status Store::Flush() {
  // The queued request records first, without the store's lock, so that
  // progress updates do not wait for them. A record that cannot be written
  // is a loss of the statistics (DB::FlushStats reports it), not of the queue.
  if (db_->chunks().Queued()) {
    auto conn = TRY(db_->Acquire());
    TRY(db_->chunks().WriteLocked(conn));
  }
  std::lock_guard lock(mu_);
  if (dirty_.empty()) return OK();
  return writeLocked({});
}

std::optional<Item> Store::Get(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto at = findLocked(id);
  if (!at) return std::nullopt;
  return itemLocked(*at);
}

const Item& ItemList::at(size_t i) const {
  if (i >= n_) throw std::out_of_range("ItemList::at");
  return (*this)[i];
}

ItemList Store::List() const {
  std::lock_guard lock(mu_);
  ItemList out;
  out.blocks_.assign(blocks_.begin(), blocks_.end());
  out.n_ = n_;
  std::fill(shared_.begin(), shared_.end(), true);
  return out;
}

void Store::Visit(const std::function<void(std::span<const Item>)>& read) const {
  std::lock_guard lock(mu_);
  for (const auto& block : blocks_) read(std::span<const Item>(*block));
}

size_t Store::VisitSlice(size_t from, size_t most, const std::function<void(std::span<const Item>)>& read) const {
  std::lock_guard lock(mu_);
  if (from < n_ && most > 0) {
    const auto& block = *blocks_[from >> ItemList::kShift];
    const size_t first = from & (ItemList::kBlock - 1);
    read(std::span<const Item>(block).subspan(first, std::min(most, block.size() - first)));
  }
  return n_;
}

size_t Store::Len() const {
  std::lock_guard lock(mu_);
  return n_;
}

Result<int> Store::Remove(const Predicate& pred) {
  std::lock_guard lock(mu_);
  std::vector<std::string> removed;
  std::vector<bool> drop(n_);
  for (size_t p = 0; p < n_; ++p) {
    if (pred(itemLocked(p))) {
      removed.push_back(itemLocked(p).id);
      drop[p] = true;
    }
  }
  if (removed.empty()) return 0;
  {
    // The kept items again in new blocks; a list keeps the old ones.
    std::vector<int64_t> seqs = std::move(seqOf_);
    std::vector<Item> all = takeLocked(0);
    pos_.Clear();
    byPath_.Clear();
    pos_.Reserve(all.size() - removed.size());
    byPath_.Reserve(all.size() - removed.size());
    seqOf_.reserve(all.size() - removed.size());
    for (size_t p = 0; p < all.size(); ++p) {
      if (!drop[p]) appendLocked(std::move(all[p]), seqs[p]);
    }
  }
  ++rev_;
  // A kept item with the id of a removed one loses its row with it.
  const std::unordered_set<std::string> gone(removed.begin(), removed.end());
  for (size_t p = 0; p < n_; ++p) {
    if (gone.contains(itemLocked(p).id)) seqOf_[p] = kNoSeq;
  }

  auto conn = TRY(db_->Acquire());
  sql::Tx tx(conn);
  TRY(tx.Begin());
  sql::Stmt del(TRY(conn.Prepare(kDeleteItem)));
  const std::string now = sql::ColumnTime(now_->Now());
  for (const auto& id : removed) {
    dirty_.erase(id);
    del.Reset();
    TRY(del.Bind(1, id).Bind(2, instance_).Run());
  }
  {
    sql::Stmt mark(TRY(conn.Prepare(kRemoveTransfers)));
    for (const auto& id : removed) {
      mark.Reset();
      TRY(mark.Bind(1, now).Bind(2, id).Bind(3, instance_).Run());
    }
  }
  TRY(tx.Commit());
  return static_cast<int>(removed.size());
}

int64_t Store::Revision() const {
  std::lock_guard lock(mu_);
  return rev_;
}
int64_t Store::Added() const {
  std::lock_guard lock(mu_);
  return added_;
}
int64_t Store::Saves() const {
  std::lock_guard lock(mu_);
  return saves_;
}

kms::Status Store::Close() {
  if (!owned_) return OK();
  return db_->Close();
}

}  // namespace kms::state
