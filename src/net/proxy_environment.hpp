// The proxy that carries a request, chosen from the environment's proxy variables.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace orvi::net {

// HTTPS_PROXY for https URLs, HTTP_PROXY for http URLs, NO_PROXY for exceptions (each name also in
// lower case; the upper-case one wins when both are set). localhost and loopback addresses never
// go through a proxy.
class proxy_environment {
 public:
  // Reads the variables once; later changes to the environment are not seen.
  static proxy_environment from_process();

  proxy_environment() = default;
  proxy_environment(std::string http_proxy, std::string https_proxy, std::string_view no_proxy);

  // The proxy URL for a request, or the empty string to connect directly. scheme is "http" or
  // "https"; host is the URL's host (an IPv6 address with or without brackets); port the URL's port or
  // the scheme's default. A proxy without a scheme is an HTTP proxy; "socks5" resolves names at the
  // proxy.
  std::string proxy_for(std::string_view scheme, std::string_view host, std::string_view port) const;

 private:
  // An address as 16 bytes, IPv4 in its IPv4-mapped IPv6 form.
  using address = std::array<unsigned char, 16>;
  // One NO_PROXY entry: an address range, or a domain, with an optional port.
  struct exemption {
    bool is_range = false;
    address net{};
    unsigned prefix = 0;      // bits of net that must match, for a range
    std::string domain;       // ".example.org" matches below example.org
    bool match_self = false;  // the domain itself matches too
    std::string port;         // empty: any port
  };

  static bool parse_address(std::string_view text, address& out, bool& v4);
  bool excepted(std::string_view host, std::string_view port) const;

  std::string http_;
  std::string https_;
  bool none_ = false;  // NO_PROXY is "*"
  std::vector<exemption> exemptions_;
};

}  // namespace orvi::net
