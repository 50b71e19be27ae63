/*
 * Stamps text with the local time and writes it to standard error, joining stamp, text and line
 * feed first so that a single fwrite carries the line.
 */
#include "core/log.hpp"

#include "platform/calendar.hpp"

#include <cstdio>
#include <ctime>

namespace orvi {

std::string timestamped(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm = platform::local_calendar(now);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line += text;
  return line;
}

void log_line(std::string_view text) {
  std::string line = timestamped(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace orvi
