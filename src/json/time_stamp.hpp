// Points in time in their RFC 3339 text form, with the offset they were read with.
#pragma once

#include "core/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace orvi::json {

struct time_stamp {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;   // 0 to 999999999
  std::int32_t offset = 0;   // seconds east of UTC, as read

  friend bool operator==(const time_stamp&, const time_stamp&) = default;
};

// The current time in UTC.
time_stamp now_utc();

// Parses "2006-01-02T15:04:05.999999999Z07:00" (fraction optional, Z or a numeric offset).
// Digits after the ninth of the fraction are dropped. Fails with errc::bad_time.
result<time_stamp> parse_time(std::string_view text);

// Appends the RFC 3339 form: the fraction without trailing zeros (no point when it is zero), the offset kept
// (a zero offset is written as "Z").
void format_time(std::string& out, const time_stamp& t);

// Appends the time as a JSON string.
void write_time(std::string& out, const time_stamp& t);

}  // namespace orvi::json
