/*
 * Checks that Time prints RFC 3339 with the fraction's trailing zeros trimmed and the offset kept.
 * Parsing must accept exactly that form, round-trip it, and compare instants across offsets.
 */
#include "common/time.h"

#include <gtest/gtest.h>

namespace tr {
namespace {

TEST(Time, FormatsRfc3339) {
  // The zero Time is year 1 at midnight UTC.
  EXPECT_EQ(Time().rfc3339(), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time().isZero());
  EXPECT_EQ(Time::fromUnix(1741338302).rfc3339(), "2025-03-07T09:05:02Z");
  // 120000000 ns prints as .12, since trailing zeros are dropped.
  EXPECT_EQ(Time::fromUnix(1741338302, 120000000).rfc3339(), "2025-03-07T09:05:02.12Z");
  EXPECT_EQ(Time::fromUnix(1741338302, 1).rfc3339(), "2025-03-07T09:05:02.000000001Z");
  // An offset of -5h30m, given in seconds, shifts the clock shown and prints as -05:30.
  EXPECT_EQ(Time::fromUnix(1741338302, 0, -5 * 3600 - 1800).rfc3339(), "2025-03-07T03:35:02-05:30");
}

TEST(Time, ParsesWhatItWritesAndRejectsTheRest) {
  for (const char* text : {"0001-01-01T00:00:00Z", "2025-03-07T09:05:02.12Z", "2024-02-29T23:59:59.999999999+02:00"}) {
    auto t = Time::parse(text);
    ASSERT_TRUE(t.ok()) << text;
    EXPECT_EQ(t->rfc3339(), text);
  }
  EXPECT_TRUE(Time::parse("0001-01-01T00:00:00Z")->isZero());
  // Rejected: empty text, a date alone, a missing zone, 30 February, a dot with no digits, and
  // trailing text.
  for (const char* bad : {"", "2025-03-07", "2025-03-07T09:05:02", "2025-02-30T00:00:00Z", "2025-03-07T09:05:02.Z",
                          "2025-03-07T09:05:02Zx"})
    EXPECT_FALSE(Time::parse(bad).ok()) << bad;
  // Equality compares the instant, so 10:05 at +01:00 equals 09:05 UTC.
  EXPECT_EQ(*Time::parse("2025-03-07T10:05:02+01:00"), *Time::parse("2025-03-07T09:05:02Z"));
}

}  // namespace
}  // namespace tr
