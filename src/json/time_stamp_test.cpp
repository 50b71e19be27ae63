/*
 * Checks parsing and formatting against each other. Accepted texts go in and must come out in
 * normal form, while refused ones must give errc::bad_time. The clock reading has no fixed value
 * to compare with, so it is tested by a full round trip.
 */
#include "json/time_stamp.hpp"

#include <gtest/gtest.h>

namespace orvi::json {
namespace {

// Trailing zeros and a tenth fraction digit vanish, and +00:00 comes back as Z. The last case has
// a negative instant: -1 seconds with 900000000 nanos.
TEST(TimeStamp, RoundTrip) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"2026-12-16T04:01:45Z", "2026-12-16T04:01:45Z"},
      {"2026-12-16T04:01:12.5Z", "2026-12-16T04:01:12.5Z"},
      {"2026-12-16T04:01:12.500000000Z", "2026-12-16T04:01:12.5Z"},
      {"2026-12-16T04:01:12.000Z", "2026-12-16T04:01:12Z"},
      {"2026-12-16T04:01:12.123456789Z", "2026-12-16T04:01:12.123456789Z"},
      {"2026-12-16T04:01:12.1234567891Z", "2026-12-16T04:01:12.123456789Z"},
      {"2026-12-16T07:31:00+03:30", "2026-12-16T07:31:00+03:30"},
      {"2026-01-01T00:30:00-05:00", "2026-01-01T00:30:00-05:00"},
      {"2026-12-16T04:01:45+00:00", "2026-12-16T04:01:45Z"},
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {"0000-01-01T00:00:00+01:00", "0000-01-01T00:00:00+01:00"},
      {"1969-12-31T23:59:59.9Z", "1969-12-31T23:59:59.9Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = parse_time(c.in);
    ASSERT_TRUE(t.has_value());
    std::string out;
    format_time(out, *t);
    EXPECT_EQ(out, c.out);
  }
}

// Only seconds are compared, since the offsets, 12600 and 0, make the two values unequal under ==.
TEST(TimeStamp, OffsetMovesTheInstant) {
  auto a = parse_time("2026-12-16T07:31:00+03:30");
  auto b = parse_time("2026-12-16T04:01:00Z");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->seconds, b->seconds);
}

// Second 60 is among the refused values, so a leap second cannot be read.
TEST(TimeStamp, Refused) {
  const char* cases[] = {
      "",
      "2026-12-16",
      "2026-12-16 04:01:45Z",
      "2026-13-01T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "2026-12-16T24:00:00Z",
      "2026-12-16T04:60:00Z",
      "2026-12-16T04:01:60Z",
      "2026-12-16T04:01:45",
      "2026-12-16T04:01:45.Z",
      "2026-12-16T04:01:45+0330",
      "2026-12-16T04:01:45+24:00",
      "2026-12-16T04:01:45Zjunk",
      "26-12-16T04:01:45Z",
      "2026-12-16T04:01:45.5x",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    auto t = parse_time(c);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().code(), errc::bad_time);
  }
}

// Equality covers the nanoseconds too, which survive because up to nine fraction digits are
// written.
TEST(TimeStamp, NowIsUtcAndRoundTrips) {
  time_stamp now = now_utc();
  std::string text;
  format_time(text, now);
  EXPECT_EQ(text.back(), 'Z');
  auto back = parse_time(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, now);
}

}  // namespace
}  // namespace orvi::json
