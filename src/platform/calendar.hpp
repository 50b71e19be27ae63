// Calendar time in the two forms the system libraries differ on: broken-down UTC and local time from
// a count of seconds, and back from broken-down UTC.
#pragma once

#include <cstdint>
#include <ctime>

namespace orvi::platform {

std::tm utc_calendar(std::time_t t);
std::tm local_calendar(std::time_t t);

// Seconds since the epoch of a broken-down UTC time whose fields are in range (the inverse of
// utc_calendar); tm_wday, tm_yday and tm_isdst are ignored.
std::int64_t utc_seconds(const std::tm& tm);

}  // namespace orvi::platform
