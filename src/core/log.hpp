// The servers' lines on standard error: the local date and time, a blank, the text.
#pragma once

#include <string>
#include <string_view>

namespace orvi {

// "2026/12/16 07:40:00 text", without a line feed.
std::string timestamped(std::string_view text);

// Writes timestamped(text) and a line feed to standard error in one write.
void log_line(std::string_view text);

}  // namespace orvi
