// Store::List's ItemList: a value that later changes of the store do not
// reach, while it shares the store's blocks; Visit and VisitSlice over the
// same blocks.
#include <gtest/gtest.h>

#include <thread>

#include "state/store.h"
#include "testutil.h"

namespace kms::state {
namespace {

using testing::DBTest;
using testing::NoError;
using testing::Peek;

constexpr size_t kBlock = ItemList::kBlock;

class ItemListTest : public DBTest {
 protected:
  // A queue of n files /f0.jpg, /f1.jpg, ... (sizes 0, 1, ...), added in one batch.
  std::unique_ptr<Store> Filled(size_t n) {
    auto st = Queue();
    std::vector<Item> items;
    for (size_t i = 0; i < n; ++i) items.push_back(File("/f" + std::to_string(i) + ".jpg", static_cast<int64_t>(i)));
    EXPECT_EQ(NoError(st->AddBatch(std::move(items))).added, static_cast<int>(n));
    return st;
  }

  static std::vector<std::string> Paths(const ItemList& l) {
    std::vector<std::string> out;
    for (const Item& it : l) out.push_back(it.path);
    return out;
  }
};

// Every kind of change after a list was taken, in the first, a middle and
// the last (partly filled) block: the list keeps what it had, and a new list
// and the table have the changes.
TEST_F(ItemListTest, ChangesOfTheStoreDoNotReachAList) {
  const size_t n = 2 * kBlock + 10;
  auto st = Filled(n);
  const ItemList before = st->List();
  const std::vector<std::string> paths = Paths(before);
  const std::string firstID = before[0].id, midID = before[kBlock + 3].id, lastID = before[n - 1].id;

  ASSERT_TRUE(st->Touch(firstID, [](Item& it) { it.note = "touched"; }).has_value());
  ASSERT_TRUE(NoError(st->Update(lastID, [](Item& it) {
                        it.offset = 42;
                        it.Log(Time::Unix(9), "changed");
                      }))
                  .offset == 42);
  ASSERT_TRUE(NoError(st->Add(File("/new.jpg"))));
  ASSERT_EQ(st->Remove([&](const Item& it) { return it.id == midID; }).value(), 1);

  // The list as it was.
  EXPECT_EQ(Paths(before), paths);
  EXPECT_TRUE(before[0].note.empty());
  EXPECT_EQ(before[n - 1].offset, 0);
  EXPECT_EQ(before[n - 1].events.size(), 1u);
  EXPECT_EQ(before[kBlock + 3].id, midID);

  // A new list with the changes, in order.
  const ItemList after = st->List();
  ASSERT_EQ(after.size(), n);  // one added, one removed
  EXPECT_EQ(after[0].note, "touched");
  EXPECT_EQ(after[kBlock + 3].path, paths[kBlock + 4]);  // the later items moved back
  EXPECT_EQ(after[n - 2].id, lastID);
  EXPECT_EQ(after[n - 2].offset, 42);
  EXPECT_EQ(after[n - 2].events.back().kind, "changed");
  EXPECT_EQ(after.back().path, "/new.jpg");
  EXPECT_EQ(st->Get(lastID)->offset, 42);

  // What reaches the table is the store's state, not the list's.
  ASSERT_TRUE(st->Flush().has_value());
  st.reset();
  EXPECT_EQ(Paths(before), paths);  // a list outlives its store
  EXPECT_EQ(before[n - 1].events.size(), 1u);
  auto reloaded = Queue();
  std::vector<Item> again = reloaded->List();
  ASSERT_EQ(again.size(), n);
  EXPECT_EQ(again[0].note, "touched");
  EXPECT_EQ(again[n - 2].offset, 42);
  EXPECT_EQ(again.back().path, "/new.jpg");
}

// A failed batch after a list was taken: the store takes the batch back out
// of blocks the list shares without touching the list.
TEST_F(ItemListTest, FailedBatchLeavesAListAlone) {
  auto st = Filled(kBlock - 2);
  const ItemList before = st->List();
  Peek peek(dbPath());
  peek.Exec(
      "CREATE TRIGGER no_x BEFORE INSERT ON queue_item WHEN new.path = '/x2.jpg' "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  std::vector<Item> batch;
  for (int i = 0; i < 5; ++i) batch.push_back(File("/x" + std::to_string(i) + ".jpg"));
  auto r = st->AddBatch(std::move(batch));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.value.added, 3);  // /x0 and /x1 written, /x2 queued and dirty
  EXPECT_EQ(before.size(), kBlock - 2);
  EXPECT_EQ(before.back().path, "/f" + std::to_string(kBlock - 3) + ".jpg");
  const ItemList after = st->List();
  ASSERT_EQ(after.size(), kBlock + 1);
  EXPECT_EQ(after[kBlock - 2].path, "/x0.jpg");
  EXPECT_EQ(after.back().path, "/x2.jpg");
}

// Visit gives every item once in order, a block at a time; VisitSlice a
// span of at most `most` items that ends early at the end of a block.
TEST_F(ItemListTest, VisitGoesBlockByBlock) {
  const size_t n = 2 * kBlock + 5;
  auto st = Filled(n);
  std::vector<size_t> spans;
  int64_t next = 0;
  bool inOrder = true;
  st->Visit([&](std::span<const Item> items) {
    spans.push_back(items.size());
    for (const Item& it : items) inOrder = inOrder && it.size == next++;
  });
  EXPECT_EQ(spans, (std::vector<size_t>{kBlock, kBlock, 5}));
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(next, static_cast<int64_t>(n));

  struct Case {
    size_t from, most, want;
    int64_t first;
  };
  const Case cases[] = {
      {0, 10, 10, 0},                      // inside a block
      {kBlock - 4, 10, 4, kBlock - 4},     // cut at the end of the block
      {kBlock, 2 * kBlock, kBlock, kBlock},  // a whole block, no more
      {n - 2, 10, 2, n - 2},               // cut at the end of the queue
      {n, 10, 0, 0},                       // past the end: no call
      {3, 0, 0, 0},                        // nothing asked
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    size_t got = 0;
    int64_t first = -1;
    const size_t total = st->VisitSlice(c.from, c.most, [&](std::span<const Item> items) {
      got = items.size();
      first = items.empty() ? -1 : items.front().size;
    });
    EXPECT_EQ(total, n);
    EXPECT_EQ(got, c.want);
    if (c.want > 0) {
      EXPECT_EQ(first, c.first);
    }
  }
}

// Lists read on other threads while the store changes the same items: each
// reader sees its list unchanged to the end (AddressSanitizer and
// ThreadSanitizer watch the shared blocks).
TEST_F(ItemListTest, ReadersOfListsBesideWriters) {
  auto st = Filled(kBlock + 20);
  std::atomic<int> changed{0};
  // Stopped through their stop tokens, also when an assertion below returns early.
  std::vector<std::jthread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        const ItemList l = st->List();
        const size_t n = l.size();
        int64_t sum = 0;
        std::string paths;
        for (const Item& it : l) sum += it.offset, paths += it.path;
        int64_t again = 0;
        std::string pathsAgain;
        for (const Item& it : l) again += it.offset, pathsAgain += it.path;
        if (sum != again || paths != pathsAgain || l.size() != n) ++changed;
      }
    });
  }
  const ItemList first = st->List();
  for (int round = 0; round < 200; ++round) {
    const Item& it = first[static_cast<size_t>(round * 37) % first.size()];
    ASSERT_TRUE(st->Touch(it.id, [](Item& x) { x.offset += 1; }).has_value());
  }
  // The other changes, each replacing or rebuilding blocks the readers hold:
  // adds into the last block and a new one, updates, removes that move every
  // later item back.
  for (int round = 0; round < 60; ++round) {
    const std::string path = "/n" + std::to_string(round) + ".jpg";
    ASSERT_TRUE(NoError(st->Add(File(path))));
    const std::string id = st->List().back().id;
    ASSERT_TRUE(NoError(st->Update(id, [](Item& x) { x.note = "new"; })).note == "new");
    if (round % 3 == 2) {
      // The two added since, and the one the last removal kept.
      ASSERT_EQ(st->Remove([&](const Item& x) { return x.note == "new" && x.path != path; }).value(),
                round == 2 ? 2 : 3);
    }
  }
  readers.clear();
  EXPECT_EQ(st->Len(), kBlock + 21);  // the last item added stays
  EXPECT_EQ(changed.load(), 0);
  int64_t total = 0;
  for (const Item& it : st->List()) total += it.offset;
  EXPECT_EQ(total, 200);
  for (const Item& it : first) EXPECT_EQ(it.offset, 0);
}

}  // namespace
}  // namespace kms::state
