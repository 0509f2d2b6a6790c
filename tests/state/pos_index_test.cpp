// The store's hash-to-position index: every position added under a hash is
// found again, across growth and when hashes share their low half.
#include "state/pos_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace kms::state {
namespace {

std::vector<size_t> found(const PosIndex& ix, size_t hash) {
  std::vector<size_t> out;
  ix.ForEach(hash, [&](size_t p) { out.push_back(p); });
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PosIndexTest, FindsEveryPositionAcrossGrowthAndSharedLowHalves) {
  PosIndex ix;
  EXPECT_TRUE(found(ix, 7).empty());
  // Hashes 0..999 once each, and 1000 more whose low half is that of 5
  // (so they all probe the same run of slots), added while the table grows.
  const size_t shared = (size_t{1} << 32) | 5;
  for (size_t i = 0; i < 1000; ++i) {
    ix.Add(i, i);
    ix.Add(shared, 1000 + i);
  }
  EXPECT_EQ(found(ix, 3), std::vector<size_t>{3});
  std::vector<size_t> fives{5};
  for (size_t i = 0; i < 1000; ++i) fives.push_back(1000 + i);
  EXPECT_EQ(found(ix, 5), fives);  // the low half matches: the caller compares
  EXPECT_EQ(found(ix, shared), fives);
  EXPECT_TRUE(found(ix, 5000).empty());

  ix.Clear();
  EXPECT_TRUE(found(ix, 3).empty());
  ix.Reserve(10);
  ix.Add(3, 0);
  EXPECT_EQ(found(ix, 3), std::vector<size_t>{0});
}

}  // namespace
}  // namespace kms::state
