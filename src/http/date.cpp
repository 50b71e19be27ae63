/*
 * Converts between seconds since the epoch and HTTP date text. Writing splits the time into a
 * calendar day and a time of day and prints fixed-width fields; the current date is cached per
 * thread. Reading picks one of three layouts by the fourth character, then a scanner consumes the
 * text from the front, and the first mismatch ends the attempt. Range and calendar checks come
 * after the layout has matched.
 */
#include "http/date.hpp"

#include "core/text.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace orvi::http {
namespace {

// Sunday comes first because weekday::c_encoding(), used as the index, counts from Sunday as 0.
constexpr std::array<std::string_view, 7> day_names{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> long_day_names{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                         "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> month_names{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads the three forms of an HTTP-date field by field.
class date_scanner {
 public:
  explicit date_scanner(std::string_view s) : s_(s) {}

  // Consumes x only on a match, so a caller can try an alternative at the same position after a
  // failure.
  bool literal(std::string_view x) {
    if (!s_.starts_with(x)) return false;
    s_.remove_prefix(x.size());
    return true;
  }
  // Takes exactly that many digits, without sign or padding; on failure the input stays put, but
  // out may have changed.
  bool number(std::size_t digits, int& out) {
    if (s_.size() < digits) return false;
    out = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      if (s_[i] < '0' || s_[i] > '9') return false;
      out = out * 10 + (s_[i] - '0');
    }
    s_.remove_prefix(digits);
    return true;
  }
  template <std::size_t N>
  bool name(const std::array<std::string_view, N>& names, int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (literal(names[i])) {
        index = int(i);
        return true;
      }
    }
    return false;
  }
  bool clock(int& h, int& m, int& s) {
    return number(2, h) && literal(":") && number(2, m) && literal(":") && number(2, s);
  }
  bool done() const { return s_.empty(); }

 private:
  std::string_view s_;
};

}  // namespace

std::optional<std::string> format_http_date(std::int64_t t) {
  using namespace std::chrono;
  sys_seconds at{seconds{t}};
  // floor rounds towards the past, so times before 1970 keep a non-negative time of day: -1 gives
  // 31 Dec 1969, 23:59:59.
  auto day = floor<days>(at);
  year_month_day ymd{day};
  if (int(ymd.year()) < 1 || int(ymd.year()) > 9999) return std::nullopt;
  hh_mm_ss hms{at - day};
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT", day_names[weekday{day}.c_encoding()].data(),
                unsigned(ymd.day()), month_names[unsigned(ymd.month()) - 1].data(), int(ymd.year()),
                int(hms.hours().count()), int(hms.minutes().count()), int(hms.seconds().count()));
  return std::string(text);
}

std::string_view http_date() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  // The view returned refers to this thread's text, so a later call on the thread that formats
  // anew invalidates it.
  if (now != last || text.empty()) {
    text = format_http_date(now).value_or("");
    last = now;
  }
  return text;
}

std::optional<std::int64_t> parse_http_date(std::string_view text) {
  text = trim_blanks(text);
  date_scanner in(text);
  int wday = 0, day = 0, month = 0, year = 0, h = 0, m = 0, s = 0;
  bool ok = false;
  if (text.size() > 3 && text[3] == ',') {
    ok = in.name(day_names, wday) && in.literal(", ") && in.number(2, day) && in.literal(" ") &&
         in.name(month_names, month) && in.literal(" ") && in.number(4, year) && in.literal(" ") && in.clock(h, m, s) &&
         in.literal(" GMT") && in.done();
  } else if (text.size() > 3 && text[3] == ' ') {
    // asctime pads the day to two columns: a second space means one digit follows, as in "Nov  6".
    ok = in.name(day_names, wday) && in.literal(" ") && in.name(month_names, month) && in.literal(" ") &&
         (in.literal(" ") ? in.number(1, day) : in.number(2, day)) && in.literal(" ") && in.clock(h, m, s) &&
         in.literal(" ") && in.number(4, year) && in.done();
  } else {
    ok = in.name(long_day_names, wday) && in.literal(", ") && in.number(2, day) && in.literal("-") &&
         in.name(month_names, month) && in.literal("-") && in.number(2, year) && in.literal(" ") && in.clock(h, m, s) &&
         in.literal(" GMT") && in.done();
    // Two-digit years map to 1970 to 2069: 69 becomes 2069, 70 becomes 1970.
    year += year < 70 ? 2000 : 1900;
  }
  // Second 60 admits a leap second; the sum below carries it into the next minute.
  if (!ok || h > 23 || m > 59 || s > 60) return std::nullopt;
  using namespace std::chrono;
  // month is an index from 0, hence the + 1; ok() then rejects days such as 30 Feb.
  year_month_day ymd{std::chrono::year{year}, std::chrono::month{unsigned(month + 1)}, std::chrono::day{unsigned(day)}};
  if (!ymd.ok()) return std::nullopt;
  return (sys_days{ymd}.time_since_epoch() / 1s) + h * 3600 + m * 60 + s;
}

}  // namespace orvi::http
