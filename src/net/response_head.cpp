/*
 * Builds a response head out of single header lines. A status line goes to start, which resets the
 * head; later lines add fields or extend the last one, and a blank line decides whether the head
 * is final, interim or unusable. A status of 0 marks a head without a valid status line, and
 * complete_ makes feed ignore whatever follows the final head.
 */
#include "net/response_head.hpp"

#include "core/text.hpp"

#include <ostream>  // boost/core/detail/string_view.hpp needs it and does not include it

#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <charconv>

namespace orvi::net {
namespace {

std::string_view without_line_ending(std::string_view s) {
  if (s.ends_with('\n')) s.remove_suffix(1);
  if (s.ends_with('\r')) s.remove_suffix(1);
  return s;
}

// Boost maps a code it does not list, such as 299, to unknown, which gives an empty phrase here.
std::string standard_reason(unsigned status) {
  namespace bhttp = boost::beast::http;
  bhttp::status s = bhttp::int_to_status(status);
  if (s == bhttp::status::unknown) return {};
  return std::string(bhttp::obsolete_reason(s));
}

}  // namespace

const std::string* find_header(const header_list& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (ascii_iequals(n, name)) return &v;
  return nullptr;
}

void head_parser::start(std::string_view line) {
  head_ = {};
  // "HTTP/1.1 200 OK", "HTTP/1.1 200" or, from curl for HTTP/2, "HTTP/2 200 ".
  std::size_t sp = line.find(' ');
  // The space and three digits take four characters: in "HTTP/2 200" the space is at 6 and the
  // size is 10, just enough. A shorter line leaves status at 0.
  if (!line.starts_with("HTTP/") || sp == std::string_view::npos || line.size() < sp + 4) return;
  std::string_view version = line.substr(5, sp - 5);
  std::string_view code = line.substr(sp + 1, 3);
  unsigned status = 0;
  auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
  // All three characters must be digits; "2x0" parses as 2 but stops early, so it is rejected.
  if (ec != std::errc{} || end != code.data() + code.size()) return;
  head_.status = status;
  std::string_view rest = line.substr(sp + 4);
  if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (version.starts_with('1'))
    head_.reason = std::string(rest);
  else
    head_.reason = standard_reason(status);
}

bool head_parser::feed(std::string_view raw) {
  if (complete_) return false;
  std::string_view line = without_line_ending(raw);
  if (line.starts_with("HTTP/")) {
    start(line);
    return false;
  }
  if (line.empty()) {
    // Without a valid status line the blank line completes nothing, and a later status line can
    // still start a new head.
    if (head_.status == 0) return false;
    bool interim = head_.status >= 100 && head_.status < 200 && head_.status != 101;
    if (interim) {
      head_ = {};
      return false;
    }
    complete_ = true;
    return true;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !head_.headers.empty()) {
    // An obsolete folded line continues the previous field's value.
    std::string& value = head_.headers.back().second;
    std::string_view more = trim_blanks(line);
    // The join uses a single space, and none when the value so far is empty.
    if (!more.empty()) value.append(value.empty() ? "" : " ").append(more);
    return false;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  head_.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1))));
  return false;
}

}  // namespace orvi::net
