/*
 * Chooses the proxy for a request from the usual environment variables. The constructor parses the
 * values once into two proxy URLs and a list of exemptions, and each lookup then checks loopback
 * hosts and that list before it returns a URL, or an empty string for a direct connection.
 * Addresses are held as 16 bytes with IPv4 in its IPv6-mapped form, so a single prefix comparison
 * serves both families.
 */
#include "net/proxy_environment.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

namespace orvi::net {
namespace {

// A variable that is set but empty counts as unset, so the lower-case name still gets its turn.
std::string env_any(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  return {};
}

std::string_view unbracket(std::string_view h) {
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
  return h;
}

// Splits "host:port" or "[v6]:port"; false when there is no port.
bool split_host_port(std::string_view s, std::string_view& host, std::string_view& port) {
  std::size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = s.substr(0, colon);
  // Keeps a bare IPv6 address whole: "::1" would split into ":" and "1", and the colon left in the
  // host gives it away. "[::1]:80" passes and yields "::1" and "80".
  if (h.find(':') != std::string_view::npos && !(h.starts_with('[') && h.ends_with(']'))) return false;
  host = unbracket(h);
  port = s.substr(colon + 1);
  return true;
}

std::string with_scheme(std::string proxy) {
  if (proxy.empty()) return proxy;
  std::string l = ascii_lower(proxy);
  if (l.starts_with("socks5://")) return "socks5h://" + proxy.substr(9);
  if (l.find("://") == std::string::npos) return "http://" + proxy;
  return proxy;
}

}  // namespace

proxy_environment proxy_environment::from_process() {
  return proxy_environment(env_any("HTTP_PROXY", "http_proxy"), env_any("HTTPS_PROXY", "https_proxy"),
                           env_any("NO_PROXY", "no_proxy"));
}

bool proxy_environment::parse_address(std::string_view text, address& out, bool& v4) {
  std::string s(unbracket(text));
  out = {};
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &a4, 4);
    v4 = true;
    return true;
  }
  v4 = false;
  return inet_pton(AF_INET6, s.c_str(), out.data()) == 1;
}

proxy_environment::proxy_environment(std::string http_proxy, std::string https_proxy, std::string_view no_proxy)
    : http_(with_scheme(std::move(http_proxy))), https_(with_scheme(std::move(https_proxy))) {
  while (!no_proxy.empty()) {
    std::size_t comma = no_proxy.find(',');
    std::string entry = ascii_lower(trim_blanks(no_proxy.substr(0, comma)));
    no_proxy = comma == std::string_view::npos ? std::string_view{} : no_proxy.substr(comma + 1);
    if (entry.empty()) continue;
    // A lone star switches proxies off altogether, so the remaining entries no longer matter.
    if (entry == "*") {
      none_ = true;
      return;
    }
    exemption e;
    bool v4 = false;
    if (std::size_t slash = entry.find('/'); slash != std::string::npos) {
      std::string_view bits = std::string_view(entry).substr(slash + 1);
      unsigned n = 0;
      auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
      // An entry with a malformed range is skipped, and the rest of the list still counts.
      if (ec != std::errc{} || end != bits.data() + bits.size()) continue;
      if (!parse_address(std::string_view(entry).substr(0, slash), e.net, v4)) continue;
      if (n > (v4 ? 32u : 128u)) continue;
      e.is_range = true;
      e.prefix = v4 ? n + 96 : n;
      exemptions_.push_back(std::move(e));
      continue;
    }
    std::string_view host = entry, port;
    if (!split_host_port(entry, host, port)) host = unbracket(entry);
    if (host.empty()) continue;
    if (parse_address(host, e.net, v4)) {
      e.is_range = true;
      e.prefix = 128;
      e.port = port;
      exemptions_.push_back(std::move(e));
      continue;
    }
    // "*.example.com" and ".example.com" cover subdomains only, while "example.com" also covers
    // itself. The stored domain keeps its leading dot, so that "notexample.com" does not match.
    if (host.starts_with("*.")) host.remove_prefix(1);
    e.match_self = !host.starts_with('.');
    e.domain = e.match_self ? "." + std::string(host) : std::string(host);
    e.port = port;
    exemptions_.push_back(std::move(e));
  }
}

bool proxy_environment::excepted(std::string_view host_in, std::string_view port) const {
  std::string host = ascii_lower(trim_blanks(unbracket(host_in)));
  address a{};
  bool v4 = false;
  bool is_ip = parse_address(host, a, v4);
  for (const exemption& e : exemptions_) {
    if (!e.port.empty() && e.port != port) continue;
    if (e.is_range) {
      if (!is_ip) continue;
      bool inside = true;
      // Compares bit by bit from the highest and stops at the first difference. With prefix 104
      // the first 13 bytes have to agree.
      for (unsigned bit = 0; bit < e.prefix && inside; ++bit) {
        unsigned mask = 0x80u >> (bit % 8);
        inside = (a[bit / 8] & mask) == (e.net[bit / 8] & mask);
      }
      if (inside) return true;
      continue;
    }
    if (host.ends_with(e.domain) || (e.match_self && host == std::string_view(e.domain).substr(1))) return true;
  }
  return false;
}

std::string proxy_environment::proxy_for(std::string_view scheme, std::string_view host, std::string_view port) const {
  const std::string& proxy = scheme == "https" ? https_ : http_;
  if (proxy.empty() || none_) return {};
  if (ascii_lower(host) == "localhost") return {};
  address a{};
  bool v4 = false;
  if (parse_address(host, a, v4)) {
    static constexpr address mapped_loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127};
    static constexpr address v6_loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::equal(a.begin(), a.begin() + 13, mapped_loopback.begin()) || a == v6_loopback) return {};
  }
  if (excepted(host, port)) return {};
  return proxy;
}

}  // namespace orvi::net
