// Text: the shared, immutable string of the queue items.
#include <gtest/gtest.h>

#include <thread>
#include <unordered_set>
#include <vector>

#include "state/text.h"

namespace kms::state {
namespace {

TEST(TextTest, ReadsLikeTheStringItWasMadeOf) {
  const std::string samples[] = {"", "a", "photo", "0123456789abcdef", std::string("nul\0inside", 10),
                                 "/Fotky/Čeština/日本 😀.jpg", std::string(5000, 'x')};
  for (const std::string& s : samples) {
    SCOPED_TRACE(s.size());
    Text t(s);
    EXPECT_EQ(t.view(), s);
    EXPECT_EQ(t.str(), s);
    EXPECT_EQ(t.size(), s.size());
    EXPECT_EQ(t.empty(), s.empty());
    EXPECT_EQ(std::string_view(t.c_str(), t.size()), s);
    EXPECT_EQ(t.c_str()[t.size()], '\0');  // NUL-terminated, for C interfaces
    EXPECT_EQ(t[t.size()], '\0');          // as std::string's, also when empty
    EXPECT_NE(t.view().data(), nullptr);    // an empty text is "", never NULL, for pointer+length interfaces
    EXPECT_EQ(std::string(t.begin(), t.end()), s);
    EXPECT_TRUE(t == s);
    EXPECT_EQ(fmt::format("[{}]", t), "[" + s + "]");
    Json j = t;
    EXPECT_EQ(j.get<std::string>(), s);
    EXPECT_EQ(j.get<Text>(), t);
  }
}

TEST(TextTest, CopiesShareAndAssignmentsDoNot) {
  Text a = "shared";
  Text b = a;
  EXPECT_TRUE(b.SharesWith(a));
  b = "other";
  EXPECT_EQ(a, "shared");  // the copy's change does not reach the original
  EXPECT_EQ(b, "other");
  b += "+more";
  EXPECT_EQ(b, "other+more");
  EXPECT_EQ(a, "shared");

  Text moved = std::move(a);
  EXPECT_EQ(moved, "shared");
  EXPECT_TRUE(a.empty());  // NOLINT: a moved-from Text is empty
  EXPECT_EQ(a[0], '\0');   // NOLINT: and reads like an empty std::string
  moved.clear();
  EXPECT_TRUE(moved.empty());
  EXPECT_STREQ(moved.c_str(), "");

  // Equal texts made apart are equal without sharing.
  Text x = "same", y = std::string("same");
  EXPECT_FALSE(x.SharesWith(y));
  EXPECT_EQ(x, y);
  EXPECT_EQ(std::hash<Text>{}(x), std::hash<std::string_view>{}("same"));
}

TEST(TextTest, ComparesAndJoinsWithStrings) {
  const Text t = "b/c.jpg";
  const std::string s = "b/c.jpg";
  EXPECT_TRUE(t == s && s == t && t == "b/c.jpg" && "b/c.jpg" == t && t == std::string_view(s));
  EXPECT_TRUE(t != "b" && Text("a") < t && t < "c" && t > std::string("a"));
  EXPECT_EQ("a/" + t, "a/b/c.jpg");
  EXPECT_EQ(t + ".xmp", "b/c.jpg.xmp");
  EXPECT_EQ(t + t, "b/c.jpgb/c.jpg");
  EXPECT_EQ(s + t, "b/c.jpgb/c.jpg");
  EXPECT_TRUE(t.starts_with("b/") && t.ends_with(".jpg") && t.contains("/c"));
  EXPECT_EQ(t.rfind('/'), 1u);
  EXPECT_EQ(t.substr(2), "c.jpg");
  std::string grown = "x";
  grown += t;
  EXPECT_EQ(grown, "xb/c.jpg");
  const std::string copy = t;  // a std::string of its own
  EXPECT_EQ(copy, s);
  std::unordered_set<std::string> ids;
  ids.insert(t);
  EXPECT_TRUE(ids.contains(t));
}

// Copies made and dropped on several threads at once: each block is freed
// once, after its last copy (AddressSanitizer and ThreadSanitizer watch).
TEST(TextTest, CopiesLiveOnManyThreads) {
  std::vector<Text> texts;
  for (int i = 0; i < 64; ++i) texts.emplace_back("text " + std::to_string(i));
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&texts] {
      for (int round = 0; round < 200; ++round) {
        std::vector<Text> mine(texts.begin(), texts.end());
        for (const Text& x : mine) ASSERT_TRUE(x.starts_with("text "));
      }
    });
  }
  threads.clear();
  texts.clear();
}

}  // namespace
}  // namespace kms::state
