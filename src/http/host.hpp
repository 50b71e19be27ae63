// The syntax of a request's Host (HTTP/1.1) or :authority (HTTP/2), checked alike by both sessions.
#pragma once

#include <string_view>

namespace orvi::http {

// Whether value is uri-host [ ":" port ] of RFC 3986: a registered name (an IPv4 address is one by
// its characters) or an IP literal in brackets, then a port of digits. No user information, nothing
// outside ASCII. An empty value is one too: HTTP/1.1 sends it for a target without an authority.
bool is_host_port(std::string_view value) noexcept;

}  // namespace orvi::http
