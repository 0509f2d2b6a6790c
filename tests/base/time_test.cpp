/*
 * Tests formatting, parsing and arithmetic of Time, which holds seconds, nanoseconds and a UTC
 * offset. Format and FormatTo are compared with a slow, simple reference formatter, first at
 * hand-picked edge values and then over a repeatable pseudo-random sweep. Parsing is checked by
 * round trips and by a table of inputs it must refuse. A fake clock, advanced by hand, replaces
 * waiting in the arithmetic test.
 */
#include "base/time.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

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
  // The offset is in seconds and shifts only the displayed time: 1714557600 is 10:00 UTC and shows
  // as 12:00 with 7200. Nanoseconds count forward even before 1970, so -1 with 999999999 is one
  // nanosecond before the epoch.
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

// The form Format gave when it was written with fmt piece by piece: the
// reference the buffer-writing form must match byte for byte.
std::string referenceFormat(const Time& t) {
  Time::Civil c = t.ToCivil();
  std::string out;
  // Only years 0 to 9999 are padded to four digits: year 0 gives "0000", year -1 gives "-1" and
  // year 10000 gives "10000".
  if (c.year < 0 || c.year > 9999) {
    out = fmt::format("{}", c.year);
  } else {
    out = fmt::format("{:04d}", c.year);
  }
  out += fmt::format("-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.month, c.day, c.hour, c.minute, c.second);
  if (c.nanos != 0) {
    // Padding to nine digits must come before trimming, or leading zeros would be lost: 1000
    // becomes "000001000" and then ".000001".
    std::string frac = fmt::format("{:09d}", c.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (t.Offset() == 0) {
    out += "Z";
  } else {
    // The sign is taken before the value is made positive, so the division works on a magnitude:
    // -16200 gives 4 h and 30 min, "-04:30". Leftover seconds are dropped, so an offset of 59
    // prints "+00:00", not "Z".
    int off = t.Offset();
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off % 3600 / 60);
  }
  return out;
}

void expectSameAsReference(const Time& t) {
  const std::string want = referenceFormat(t);
  EXPECT_EQ(t.Format(), want) << "sec " << t.UnixSec() << " nsec " << t.UnixNanoPart() << " offset " << t.Offset();
  // FormatTo writes exactly those bytes and nothing past them.
  char buf[Time::kFormatMax + 8];
  // The buffer has eight bytes beyond kFormatMax. Filling it with a character that no timestamp
  // contains makes a stray write visible, even one past the longest text.
  std::memset(buf, '#', sizeof buf);
  const size_t n = t.FormatTo(buf);
  // This has to stop the test before the next line reads n bytes from the buffer.
  ASSERT_LE(n, Time::kFormatMax);
  EXPECT_EQ(std::string(buf, n), want);
  for (size_t i = n; i < sizeof buf; ++i) ASSERT_EQ(buf[i], '#') << "wrote past the text at " << i;
}

TEST(Time, FormatMatchesReferenceAtTheEdges) {
  const int64_t year1 = -62135596800;       // 0001-01-01T00:00:00Z
  const int64_t year0 = year1 - 366 * 86400;  // 0000-01-01 (a leap year)
  const int64_t year10000 = 253402300800;   // 10000-01-01T00:00:00Z
  const int64_t secs[] = {0,
                          -1,
                          1714557600,
                          951782400,
                          year1,
                          year1 - 1,  // the last second of year 0
                          year0,
                          year0 - 1,  // year -1
                          year0 - INT64_C(146097) * 86400,  // year -400
                          year10000 - 1,  // 9999-12-31T23:59:59
                          year10000,
                          year10000 * 10,
                          -year10000 * 10,
                          INT64_C(67767976233532799),  // the last second of the int years
                          INT64_C(-67768040609740800)};
  const int64_t nanos[] = {0, 1, 10, 100000000, 120000000, 123456789, 999999999, 500000000, 1000, 100};
  const int offsets[] = {0, 1, -1, 59, 60, -60, 3600, 7200, -16200, 19800, 50400, -43200, 86399, -86399, 3661,
                         359999, -360000, 2000000000, -2000000000};
  // Subtracting the offset keeps the displayed local time on the chosen edge. For year10000 and
  // 3600 the instant is 23:00 UTC on the last day of 9999, yet the text must already show year
  // 10000.
  for (int64_t s : secs)
    for (int64_t ns : nanos)
      for (int off : offsets) expectSameAsReference(Time::Unix(s - off, ns, off));
  expectSameAsReference(Time());
}

TEST(Time, FormatMatchesReferenceOverASweep) {
  // A fixed pseudo-random sweep over about ±30,000 years, fractions of every
  // length and whole-minute offsets as well as odd ones.
  uint64_t x = 0x9E3779B97F4A7C15u;
  // A xorshift generator with a fixed start repeats the same values on each run, so a failure can
  // be reproduced. Its state must not be zero, because zero would only produce zero.
  auto next = [&x]() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (int i = 0; i < 20000; ++i) {
    const int64_t sec = static_cast<int64_t>(next() % (2 * INT64_C(1000000000000))) - INT64_C(1000000000000);
    // A fraction of 0 to 9 significant digits.
    int64_t unit = 1;
    for (int k = static_cast<int>(next() % 10); k > 0; --k) unit *= 10;
    // Dividing and multiplying by unit clears the last digits: 123456789 with unit 1000 becomes
    // 123456000 and prints as ".123456". The largest unit, 1000000000, leaves no fraction at all.
    const int64_t ns = static_cast<int64_t>(next() % 1000000000) / unit * unit;
    // Every third round uses UTC to cover "Z"; the others range from -64800 to 64799 seconds.
    const int off = (i % 3 == 0) ? 0 : static_cast<int>(next() % (2 * 18 * 3600)) - 18 * 3600;
    expectSameAsReference(Time::Unix(sec, ns, off));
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
  // The refused inputs include a missing time or zone, month 13, 29 February in a common year,
  // hour 24, a dot without digits, a zone without its colon and trailing text.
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
  // A negative count must round down to second -1 plus 999 ms, not to second 0 with a negative
  // fraction.
  EXPECT_EQ(Time::UnixMilli(-1).Format(), "1969-12-31T23:59:59.999Z");
}

}  // namespace
}  // namespace kms
