#include "base/time.h"

#include <gtest/gtest.h>

namespace kms {
namespace {

TEST(Time, ZeroTime) {
  Time z;
  EXPECT_TRUE(z.IsZero());
  EXPECT_EQ(z.Format(), "0001-01-01T00:00:00Z");
  auto p = Time::Parse("0001-01-01T00:00:00Z");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->IsZero());
}

TEST(Time, FormatTable) {
  struct Case {
    int64_t sec, nsec;
    int offset;
    const char* want;
  } cases[] = {
      {0, 0, 0, "1970-01-01T00:00:00Z"},
      {1714557600, 500000000, 7200, "2024-05-01T12:00:00.5+02:00"},
      {1714557600, 123456789, 0, "2024-05-01T10:00:00.123456789Z"},
      {1714557600, 120000000, -16200, "2024-05-01T05:30:00.12-04:30"},
      {-1, 999999999, 0, "1969-12-31T23:59:59.999999999Z"},
      {951782400, 0, 0, "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Time::Unix(c.sec, c.nsec, c.offset).Format(), c.want);
  }
}

TEST(Time, ParseRoundTripsKeepOffsetAndFraction) {
  const char* texts[] = {"2024-05-01T12:00:00.5+02:00", "2024-05-01T10:00:00.123456789Z", "1999-12-31T23:59:59-08:00",
                         "2024-02-29T00:00:00.000001Z"};
  for (const char* t : texts) {
    auto p = Time::Parse(t);
    ASSERT_TRUE(p) << t;
    EXPECT_EQ(p->Format(), t);
  }
  auto a = Time::Parse("2024-05-01T12:00:00+02:00");
  auto b = Time::Parse("2024-05-01T10:00:00Z");
  EXPECT_TRUE(a->Equal(*b));
  EXPECT_FALSE(*a == *b);  // same instant, different offsets
  EXPECT_EQ(a->FormatUTC(), "2024-05-01T10:00:00Z");
  // Trailing zeros are dropped on output.
  EXPECT_EQ(Time::Parse("2024-05-01T10:00:00.500000000Z")->Format(), "2024-05-01T10:00:00.5Z");
}

TEST(Time, ParseRejectsBadInput) {
  const char* bad[] = {"",
                       "2024-05-01",
                       "2024-05-01T10:00:00",
                       "2024-13-01T10:00:00Z",
                       "2023-02-29T00:00:00Z",
                       "2024-05-01T24:00:00Z",
                       "2024-05-01T10:00:00.Z",
                       "2024-05-01T10:00:00+0200",
                       "2024-05-01T10:00:00Zjunk"};
  for (const char* t : bad) EXPECT_FALSE(Time::Parse(t)) << t;
}

TEST(Time, ArithmeticAndFakeClock) {
  FakeClock clk(Time::Unix(1000));
  Time t0 = clk.Now();
  clk.Advance(1500ms);
  EXPECT_EQ(clk.Now().Sub(t0), 1500ms);
  EXPECT_TRUE(clk.Now().After(t0));
  EXPECT_EQ(t0.Add(-2s).UnixSec(), 998);
  EXPECT_EQ(Time::UnixMilli(-1).Format(), "1969-12-31T23:59:59.999Z");
}

}  // namespace
}  // namespace kms
