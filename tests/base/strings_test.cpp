/*
 * Checks the text helpers against fixed tables: quoting, Base64 and hex in both directions,
 * integer parsing, random IDs and identifier rules. Valid inputs are compared exactly, and
 * malformed ones must give a failure rather than a partial result.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <set>

namespace kms {
namespace {

TEST(Strings, QuoteLikeGo) {
  // Quotes, backslashes, control bytes, invalid UTF-8 and the invisible soft hyphen are escaped,
  // while printable letters and emoji stay as they are.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"řádek\n\ttab", "\"řádek\\n\\ttab\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"\u00ad", "\"\\u00ad\""},
      {"Fotky 📷", "\"Fotky 📷\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Strings, Base64AndHex) {
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  // The standard alphabet would give "+/8=" for these bytes; the URL form swaps both symbols and
  // drops the padding.
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(Base64Decode("YWI").value(), "ab");
  EXPECT_EQ(Base64URLDecode("-_8").value(), "\xfb\xff");
  // One Base64 character carries 6 bits, too few for a byte.
  EXPECT_FALSE(Base64Decode("Y"));
  EXPECT_FALSE(Base64Decode("YW!="));
  // The explicit length is needed because a plain literal would end at the zero byte.
  EXPECT_EQ(HexEncode(std::string("\x00\xab", 2)), "00ab");
  EXPECT_EQ(HexDecode("00AB").value(), std::string("\x00\xab", 2));
  EXPECT_FALSE(HexDecode("0g"));
}

TEST(Strings, ParseIntTable) {
  EXPECT_EQ(ParseInt("0"), 0);
  EXPECT_EQ(ParseInt("-42"), -42);
  EXPECT_EQ(ParseInt("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(ParseInt("-9223372036854775808"), INT64_MIN);
  // 9223372036854775808 is one above INT64_MAX and must be refused, not wrapped.
  for (const char* bad : {"", "-", "9223372036854775808", "12a", " 1", "1.5"}) EXPECT_FALSE(ParseInt(bad)) << bad;
}

TEST(Strings, NewIDIsSixteenLowerHexAndVaries) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; i++) {
    std::string id = NewID();
    ASSERT_EQ(id.size(), 16u);
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Strings, IdentifierCheck) {
  EXPECT_TRUE(ValidIdentifier("proj-1.a_b"));
  // 128 characters is the longest accepted length; 129 is refused below.
  EXPECT_TRUE(ValidIdentifier(std::string(128, 'a')));
  for (std::string bad : {std::string(""), std::string(129, 'a'), std::string("../x"), std::string("a/b"),
                          std::string("a b"), std::string("č")})
    EXPECT_FALSE(ValidIdentifier(bad)) << bad;
}

}  // namespace
}  // namespace kms
