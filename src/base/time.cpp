/*
 * Turns an instant, held as Unix seconds plus a nanosecond remainder, into calendar fields or RFC
 * 3339 text and back. Unix does the normalising: UnixNano, Add and FromCivil all end in it, so the
 * remainder stays within 0..999,999,999 even before 1970. The offset is only carried along with
 * the instant: ToCivil adds it to get local fields, and FromCivil subtracts it again. FormatTo
 * prints what ToCivil returns, while Parse checks the ranges of all fields before it calls
 * FromCivil, which checks none.
 */
#include "base/time.h"

#include <ctime>

#include "base/strings.h"

namespace kms {

namespace {

constexpr int64_t kNanos = 1000000000;

// Rounds down where C++ division truncates towards zero: for -1 / 1000000000 the quotient is 0,
// the remainder is non-zero and the signs differ, so the result is -1. Times before 1970 need this
// to keep a non-negative remainder.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 for a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years run from March here, which puts the leap day last; January and February count to the
  // year before.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. Taking 399 off a negative year makes the truncating
  // division round down.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day number of 1970-01-01 counted from 0000-03-01: era 4 gives 584388 and day
  // 135080 within it makes 719468, so the result is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days before dividing by 365. Day 1460 is the 29 February that
  // ends year 3; plain division would give 4, but (1460 - 1) / 365 gives 3.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}

// The offset is looked up for the given instant, since summer time changes it within a year. A
// time that cannot be converted gets 0, UTC.
int LocalOffsetAt(int64_t sec) {
  time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

}  // namespace

Time Time::Unix(int64_t sec, int64_t nsec, int offset_seconds) {
  Time t;
  // Any size or sign of nsec is carried into the seconds: Unix(5, -1) becomes second 4 with
  // 999,999,999 ns.
  sec += FloorDiv(nsec, kNanos);
  nsec -= FloorDiv(nsec, kNanos) * kNanos;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.offset_ = offset_seconds;
  return t;
}

Time Time::UnixNano(int64_t ns) { return Unix(FloorDiv(ns, kNanos), ns - FloorDiv(ns, kNanos) * kNanos); }

Time Time::FromSys(std::chrono::system_clock::time_point tp, int offset_seconds) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return UnixNano(ns).WithOffset(offset_seconds);
}

Time Time::NowLocal() {
  Time t = FromSys(std::chrono::system_clock::now());
  return t.WithOffset(LocalOffsetAt(t.sec_));
}

Time Time::WithOffset(int offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

// The zero time gets offset 0, so it still equals a default Time under operator==, which compares
// offsets too.
Time Time::Local() const { return WithOffset(IsZero() ? 0 : LocalOffsetAt(sec_)); }

Time Time::Add(Duration d) const {
  int64_t ns = d.count();
  return Unix(sec_ + FloorDiv(ns, kNanos), nsec_ + (ns - FloorDiv(ns, kNanos) * kNanos), offset_);
}

Duration Time::Sub(const Time& o) const {
  // Saturates like Go's Time.Sub for far-apart instants.
  __int128 d = (static_cast<__int128>(sec_) - o.sec_) * kNanos + (nsec_ - o.nsec_);
  // A Duration reaches only about 292 years either way, so the difference is formed in 128 bits
  // and clamped afterwards.
  if (d > INT64_MAX) return Duration(INT64_MAX);
  if (d < INT64_MIN) return Duration(INT64_MIN);
  return Duration(static_cast<int64_t>(d));
}

// Offsets are ignored: 10:00+02:00 and 08:00Z give 0 here, although operator== tells them apart.
int Time::Cmp(const Time& o) const {
  if (sec_ != o.sec_) return sec_ < o.sec_ ? -1 : 1;
  if (nsec_ != o.nsec_) return nsec_ < o.nsec_ ? -1 : 1;
  return 0;
}

Time::Civil Time::ToCivil() const {
  int64_t local = sec_ + offset_;
  // Rounding down keeps rem in 0..86399: local second -1 is day -1 with rem 86399, that is
  // 1969-12-31T23:59:59.
  int64_t days = FloorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  Civil c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  c.nanos = nsec_;
  return c;
}

Time Time::FromCivil(const Civil& c, int offset_seconds) {
  int64_t days = DaysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day));
  int64_t sec = days * 86400 + c.hour * 3600 + c.minute * 60 + c.second - offset_seconds;
  return Unix(sec, c.nanos, offset_seconds);
}

namespace {

// `v` in decimal with at least `width` digits, zero-padded; returns the end.
char* putDigits(char* p, uint64_t v, int width) {
  // Twenty digits hold the largest uint64_t. They are produced lowest first, padded, then copied
  // out in reverse.
  char tmp[20];
  int n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < width) tmp[n++] = '0';
  while (n > 0) *p++ = tmp[--n];
  return p;
}

// Two digits of 0..99.
char* put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

}  // namespace

// Digits written into a buffer instead of fmt::format piece by piece: the
// formatting was 8 % of an intake of 100,000 files (every row formats its
// times): about 0.9 µs a time with fmt, 0.1 µs now (a million times in a
// loop, Release).
size_t Time::FormatTo(char* out) const {
  const Civil c = ToCivil();
  char* p = out;
  if (c.year >= 0 && c.year <= 9999) {
    p = putDigits(p, static_cast<uint64_t>(c.year), 4);
  } else if (c.year < 0) {
    *p++ = '-';
    p = putDigits(p, static_cast<uint64_t>(-static_cast<int64_t>(c.year)), 1);
  } else {
    p = putDigits(p, static_cast<uint64_t>(c.year), 1);
  }
  *p++ = '-';
  p = put2(p, c.month);
  *p++ = '-';
  p = put2(p, c.day);
  *p++ = 'T';
  p = put2(p, c.hour);
  *p++ = ':';
  p = put2(p, c.minute);
  *p++ = ':';
  p = put2(p, c.second);
  if (c.nanos != 0) {
    // Nine digits, the trailing zeros dropped.
    int64_t frac = c.nanos;
    // The count of digits left becomes the width, which restores leading zeros: 5,000,000 ns
    // shrinks to 5 with 3 digits and prints as ".005". The loop ends because nanos is not 0 here.
    int digits = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --digits;
    }
    *p++ = '.';
    p = putDigits(p, static_cast<uint64_t>(frac), digits);
  }
  if (offset_ == 0) {
    *p++ = 'Z';
  } else {
    int64_t off = offset_;
    *p++ = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // put2 handles only 0..99, while WithOffset takes any int, so the hours go through putDigits.
    p = putDigits(p, static_cast<uint64_t>(off / 3600), 2);
    *p++ = ':';
    p = put2(p, static_cast<int>(off % 3600 / 60));
  }
  return static_cast<size_t>(p - out);
}

std::string Time::Format() const {
  char buf[kFormatMax];
  return std::string(buf, FormatTo(buf));
}

Result<Time> Time::Parse(std::string_view s) {
  auto bad = [&]() { return Fail(Errorf("neplatný čas {}", Quote(s))); };
  auto digits = [&](size_t pos, size_t n, int& out) -> bool {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; i++) {
      char ch = s[pos + i];
      if (ch < '0' || ch > '9') return false;
      v = v * 10 + (ch - '0');
    }
    out = v;
    return true;
  };
  Civil c{};
  // The order matters: digits checks its own range, and the size test then protects the direct
  // s[...] reads. The shortest valid text is 20 characters, 19 for date and time plus "Z".
  if (!digits(0, 4, c.year) || s.size() < 20 || s[4] != '-' || !digits(5, 2, c.month) || s[7] != '-' ||
      !digits(8, 2, c.day) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, c.hour) || s[13] != ':' ||
      !digits(14, 2, c.minute) || s[16] != ':' || !digits(17, 2, c.second))
    return bad();
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    int64_t nanos = 0;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped without rounding; shorter fractions are scaled
      // up below, so ".5" becomes 500,000,000.
      if (n < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        n++;
      }
      pos++;
    }
    if (pos == start) return bad();
    for (; n < 9; n++) nanos *= 10;
    c.nanos = nanos;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om) || oh > 23 ||
        om > 59)
      return bad();
    // The sign covers hours and minutes together: "-00:30" gives -1800.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is tested first because it indexes mdays. Second 60 is refused, so leap seconds do
  // not parse.
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > mdays[c.month - 1] || c.hour > 23 || c.minute > 59 ||
      c.second > 59)
    return bad();
  if (c.month == 2 && c.day == 29) {
    bool leap = (c.year % 4 == 0 && c.year % 100 != 0) || c.year % 400 == 0;
    if (!leap) return bad();
  }
  return FromCivil(c, offset);
}

namespace {
class SystemClockImpl : public Clock {
 public:
  Time Now() const override { return Time::NowLocal(); }
};
}  // namespace

const Clock& SystemClock() {
  // Initialised once even if threads race for it, and left allocated so that code running during
  // static destruction can still read the clock.
  static const SystemClockImpl* c = new SystemClockImpl();
  return *c;
}

}  // namespace kms
