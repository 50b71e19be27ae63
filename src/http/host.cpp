#include "http/host.hpp"

#include <algorithm>

namespace orvi::http {
namespace {

constexpr std::string_view hex_digits = "0123456789abcdefABCDEF";

// RFC 3986 3.2.2: letters and digits, "-._~", the sub-delims and %-escapes.
bool is_reg_name(std::string_view s) noexcept {
  constexpr std::string_view name_chars =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
      "-._~!$&'()*+,;=";
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      if (name_chars.find(s[i]) == std::string_view::npos) return false;
      continue;
    }
    if (i + 2 >= s.size() || hex_digits.find(s[i + 1]) == std::string_view::npos ||
        hex_digits.find(s[i + 2]) == std::string_view::npos)
      return false;
    i += 2;
  }
  return true;
}

// The inside of an IP literal: IPv6 and the future forms (a zone as %25 and its name). What the
// address says is for others to read; only its characters are checked here.
bool is_ip_literal(std::string_view s) noexcept {
  constexpr std::string_view literal_chars =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
      "-._~!$&'()*+,;=:%";
  return !s.empty() && s.find_first_not_of(literal_chars) == std::string_view::npos;
}

}  // namespace

bool is_host_port(std::string_view value) noexcept {
  std::size_t end = 0;
  if (value.starts_with('[')) {
    end = value.find(']');
    if (end == std::string_view::npos || !is_ip_literal(value.substr(1, end - 1))) return false;
    ++end;
  } else {
    end = std::min(value.size(), value.find(':'));
    if (!is_reg_name(value.substr(0, end))) return false;
  }
  std::string_view port = value.substr(end);
  if (port.empty()) return true;
  return port[0] == ':' && port.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

}  // namespace orvi::http
