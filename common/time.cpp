/*
 * Converts between an instant stored as UTC seconds, nanoseconds and a display offset, and
 * calendar text, using day counts over 400-year eras of 146097 days that hold before 1970 and back
 * to year 1. fromUnix keeps nanoseconds in [0, 1e9), rfc3339 shifts by the offset before splitting
 * date and clock, and parse subtracts it to get back to UTC.
 */
#include "common/time.h"

#include <cstdio>
#include <ctime>

#include "common/strings.h"

namespace tr {
namespace {

// Days since 1970-01-01 for a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years start in March so the leap day falls last; January and February count in the previous
  // year, and 2024-02-29 becomes day 365 of 2023.
  y -= m <= 2;
  // Floor division for negative years: y = -1 gives era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 from 1970-01-01 back to the era origin, the inverse of the final subtraction in
  // daysFromCivil.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so 10 and 11 are January and February, which then advance the
  // year by one.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Rounds toward negative infinity: floorDiv(-1, 1000000000) is -1 where plain division gives 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

Time Time::fromUnix(int64_t sec, int32_t nsec, int32_t offset) {
  Time t;
  // A negative nsec borrows whole seconds: (10, -1) becomes sec 9, nsec 999999999.
  sec += floorDiv(nsec, 1000000000);
  nsec = static_cast<int32_t>(nsec - floorDiv(nsec, 1000000000) * 1000000000);
  t.sec_ = sec;
  t.nsec_ = nsec;
  t.offset_ = offset;
  return t;
}

Time Time::fromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  int64_t sec = floorDiv(ns, 1000000000);
  return fromUnix(sec, static_cast<int32_t>(ns - sec * 1000000000));
}

Time Time::now() { return fromSystem(std::chrono::system_clock::now()); }

std::chrono::system_clock::time_point Time::toSystem() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(sec_) + std::chrono::nanoseconds(nsec_)));
}

Time Time::utc() const {
  Time t = *this;
  t.offset_ = 0;
  return t;
}

Time Time::local() const {
  Time t = *this;
  time_t tt = static_cast<time_t>(sec_);
  struct tm lt {};
  if (localtime_r(&tt, &lt) != nullptr) t.offset_ = static_cast<int32_t>(lt.tm_gmtoff);
  return t;
}

std::string Time::rfc3339() const {
  int64_t local = sec_ + offset_;
  // Floor division keeps rem in [0, 86400) before 1970: local -1 gives day -1 and rem 86399,
  // 23:59:59.
  int64_t days = floorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  std::string out = strprintf("%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(y), m, d,
                              static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                              static_cast<long long>(rem % 60));
  if (nsec_ != 0) {
    // Zero-padding to nine digits keeps place value, so 500000000 prints as ".5" and 5000 as
    // ".000005".
    std::string frac = strprintf("%09d", nsec_);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (offset_ == 0) {
    out += "Z";
  } else {
    int off = offset_ < 0 ? -offset_ : offset_;
    // Leftover seconds of the offset are dropped; -19800 prints as -05:30.
    out += strprintf("%c%02d:%02d", offset_ < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

Result<Time> Time::parse(std::string_view s) {
  auto bad = [&]() { return errorf("parsing time %s: not RFC 3339", quote(s).c_str()); };
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // A length of at least 20 covers the 19 fixed characters plus a zone, so every fixed index read
  // here is in range.
  if (s.size() < 20 || !num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) || s[16] != ':' ||
      !num(17, 2, se))
    return bad();
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return bad();
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // February allows day 29 only in leap years; the other months are held to their length.
  if (d > mdays[mo - 1] || (mo == 2 && d == 29 && !leap)) return bad();
  size_t pos = 19;
  int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but ignored, truncating; fewer than nine are scaled up, so
      // ".5" gives 500000000.
      if (digits < 9) nsec = nsec * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    for (size_t i = digits; i < 9; ++i) nsec *= 10;
  }
  int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The offset must be exactly +HH:MM or -HH:MM; num checks its own bounds and the size test
    // guards the colon read.
    if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om) || oh > 23 ||
        om > 59)
      return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // Subtracting the offset turns the written clock into UTC: 01:00:00+01:00 gives the same seconds
  // as 00:00:00Z.
  int64_t sec = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                mi * 60 + se - offset;
  return Time::fromUnix(sec, nsec, offset);
}

std::string localStamp(std::chrono::system_clock::time_point tp) {
  time_t tt = std::chrono::system_clock::to_time_t(tp);
  struct tm lt {};
  localtime_r(&tt, &lt);
  return strprintf("%04d/%02d/%02d %02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour,
                   lt.tm_min, lt.tm_sec);
}

}  // namespace tr
