// HTTP-dates (RFC 9110, section 5.6.7): written as IMF-fixdate, read in all three forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvi::http {

// The IMF-fixdate of a time in whole seconds since the epoch, for years 1 to 9999.
std::optional<std::string> format_http_date(std::int64_t t);

// The current time as an HTTP date (Date header), formatted at most once a second per thread.
std::string_view http_date();

// Seconds since the epoch of an HTTP-date in any of its three forms (IMF-fixdate, the obsolete RFC 850
// form and asctime), blanks around it allowed, or nothing for any other text. Whole seconds, so that
// dates far from now do not overflow a clock's finer units.
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace orvi::http
