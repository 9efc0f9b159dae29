// Wall-clock instants that reach back to year 1 (the zero time of the
// product's records), with RFC 3339 text in both directions.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tr {

class Time {
 public:
  // The zero time: 0001-01-01T00:00:00Z.
  Time() = default;
  static Time fromUnix(int64_t sec, int32_t nsec = 0, int32_t offset = 0);
  static Time fromSystem(std::chrono::system_clock::time_point tp);
  static Time now();  // in UTC

  bool isZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t unixSeconds() const { return sec_; }
  int32_t nanoseconds() const { return nsec_; }
  int64_t unixNanos() const { return sec_ * 1000000000 + nsec_; }  // only near the present
  int32_t offsetSeconds() const { return offset_; }  // east of UTC; 0 = UTC
  std::chrono::system_clock::time_point toSystem() const;

  Time utc() const;
  Time local() const;  // same instant with this machine's offset at that moment

  // RFC 3339 with up to nine fraction digits, trailing zeros dropped, "Z" for UTC.
  std::string rfc3339() const;
  static Result<Time> parse(std::string_view text);

  // Instants compare by moment, not by offset.
  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend bool operator<(const Time& a, const Time& b) {
    return a.sec_ < b.sec_ || (a.sec_ == b.sec_ && a.nsec_ < b.nsec_);
  }
  friend bool operator!=(const Time& a, const Time& b) { return !(a == b); }
  friend bool operator>(const Time& a, const Time& b) { return b < a; }

 private:
  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec_ = kZeroSec;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// Local "2025/03/07 09:05:02", the log's prefix.
std::string localStamp(std::chrono::system_clock::time_point tp);

}  // namespace tr
