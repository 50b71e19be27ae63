/*
 * Converts between second counts and calendar fields. The forward direction uses the reentrant
 * system calls, whose argument order differs by platform; the way back is plain arithmetic,
 * untouched by the local time zone.
 */
#include "platform/calendar.hpp"

#include <chrono>

namespace orvi::platform {

std::tm utc_calendar(std::time_t t) {
  std::tm tm{};
#if defined(_WIN32)
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  return tm;
}

std::tm local_calendar(std::time_t t) {
  std::tm tm{};
#if defined(_WIN32)
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return tm;
}

std::int64_t utc_seconds(const std::tm& tm) {
  using namespace std::chrono;
  sys_days day = year_month_day(year(tm.tm_year + 1900), month(static_cast<unsigned>(tm.tm_mon + 1)),
                                std::chrono::day(static_cast<unsigned>(tm.tm_mday)));
  // 1970-01-02 01:00:00 gives 1 * 86400 + 3600 = 90000.
  return std::int64_t(day.time_since_epoch().count()) * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

}  // namespace orvi::platform
