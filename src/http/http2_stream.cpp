// The request being built from an HTTP/2 header block: its fields, pseudo-header fields and checks.
#include "http/http2_stream.hpp"

#include "core/text.hpp"
#include "http/host.hpp"
#include "http/transport_rules.hpp"

namespace orvi::http {

void http2_request_builder::add_field(std::string_view name, std::string_view value) {
  if (name == ":method") {
    req.method_text = value;
    req.method = beast::http::string_to_verb(value);
  } else if (name == ":path") {
    path = value;
  } else if (name == ":authority") {
    authority = value;
    ++authorities;
  } else if (name.starts_with(':')) {
    // :scheme; nghttp2 has checked the pseudo-header fields already.
  } else if (name == "cookie") {
    // RFC 9113 8.2.3: crumbs are joined back into the one field HTTP/1.1 knows.
    if (!cookies.empty()) cookies += "; ";
    cookies += value;
  } else {
    req.headers.insert(name, value);
  }
}

bool http2_request_builder::well_formed_authority() const {
  auto hosts = req.headers.count(field::host);
  if (authorities > 1 || hosts > 1) return false;
  if (authorities == 1 && !is_host_port(authority)) return false;
  if (hosts == 0) return true;
  auto host = req.header(field::host);
  return is_host_port(host) && (authorities == 0 || ascii_iequals(host, authority));
}

bool http2_request_builder::make_request() {
  if (!read_target(path, target_forms::origin, req)) return false;
  // The authority stands in for Host, as HTTP/1.1 handlers and guards know it.
  if (!authority.empty()) req.headers.set(field::host, authority);
  if (!cookies.empty()) req.headers.set(field::cookie, cookies);
  std::string().swap(path);
  std::string().swap(authority);
  std::string().swap(cookies);
  return true;
}

}  // namespace orvi::http
