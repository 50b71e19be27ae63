/*
 * Turns RFC 3339 text into a UTC instant plus its offset, and back. Parsing subtracts the offset
 * from the local time and formatting adds it again, so the wall clock that was read comes out
 * unchanged. Times before 1970 are negative and need rounding down, while integer division rounds
 * toward zero.
 */
#include "json/time_stamp.hpp"

#include <chrono>

namespace orvi::json {
namespace {

using namespace std::chrono;

bool digits(std::string_view s, std::size_t at, std::size_t n, int& v) {
  if (at + n > s.size()) return false;
  v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

// Fills the buffer from the right, so 7 at width 2 gives 07. v must not be negative, width must
// not exceed 16, and digits beyond the width are lost.
void append_digits(std::string& out, long v, int width) {
  char buf[16];
  for (int i = width - 1; i >= 0; --i, v /= 10) buf[i] = static_cast<char>('0' + v % 10);
  out.append(buf, static_cast<std::size_t>(width));
}

}  // namespace

time_stamp now_utc() {
  auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  time_stamp t;
  t.seconds = ns / 1'000'000'000;
  t.nanos = static_cast<std::uint32_t>(ns % 1'000'000'000);
  // For -1 ns the division gives 0 seconds and remainder -1; borrowing a second makes that -1 and
  // 999999999.
  if (ns < 0 && t.nanos != 0) {
    t.seconds -= 1;
    t.nanos = static_cast<std::uint32_t>(ns % 1'000'000'000 + 1'000'000'000);
  }
  return t;
}

result<time_stamp> parse_time(std::string_view s) {
  const error bad{errc::bad_time, "parsing time \"" + std::string(s) + "\""};
  int y, mo, d, h, mi, sec;
  // The length test must come before s[4] and the other fixed positions. The shortest valid text
  // is 19 characters plus Z.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return bad;
  year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!date.ok() || h > 23 || mi > 59 || sec > 59) return bad;

  time_stamp t;
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    std::size_t start = ++i;
    // The first digit is worth 100000000 ns, so .5 gives 500000000. After nine digits scale is 0
    // and further ones add nothing.
    std::uint32_t scale = 100'000'000;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      t.nanos += static_cast<std::uint32_t>(s[i] - '0') * scale;
      scale /= 10;
    }
    if (i == start) return bad;
  }
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
    t.offset = 0;
  } else {
    int oh, om;
    // The length is tested first, which keeps s[i] in range when the text has already ended.
    if (i + 6 != s.size() || (s[i] != '+' && s[i] != '-') || !digits(s, i + 1, 2, oh) || s[i + 3] != ':' ||
        !digits(s, i + 4, 2, om) || oh > 23 || om > 59)
      return bad;
    t.offset = (s[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  }
  auto local = sys_days{date}.time_since_epoch().count() * 86400LL + h * 3600 + mi * 60 + sec;
  t.seconds = local - t.offset;
  return t;
}

void format_time(std::string& out, const time_stamp& t) {
  std::int64_t local = t.seconds + t.offset;
  std::int64_t days = local / 86400, rem = local % 86400;
  // A local time of -1 becomes day -1 with 86399 seconds left, which is 23:59:59 on the day before
  // the epoch.
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  year_month_day date{sys_days{std::chrono::days{days}}};
  append_digits(out, static_cast<int>(date.year()), 4);
  out += '-';
  append_digits(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  append_digits(out, static_cast<unsigned>(date.day()), 2);
  out += 'T';
  append_digits(out, rem / 3600, 2);
  out += ':';
  append_digits(out, rem / 60 % 60, 2);
  out += ':';
  append_digits(out, rem % 60, 2);
  if (t.nanos != 0) {
    std::string frac;
    append_digits(frac, t.nanos, 9);
    // A nonzero digit exists because nanos is not 0; 500000000 shrinks to 5.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  if (t.offset == 0) {
    out += 'Z';
    return;
  }
  int off = t.offset < 0 ? -t.offset : t.offset;
  out += t.offset < 0 ? '-' : '+';
  append_digits(out, off / 3600, 2);
  out += ':';
  append_digits(out, off / 60 % 60, 2);
}

void write_time(std::string& out, const time_stamp& t) {
  out += '"';
  format_time(out, t);
  out += '"';
}

}  // namespace orvi::json
