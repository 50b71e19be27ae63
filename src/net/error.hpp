// Why an outbound exchange failed: the client's own conditions, and curl's code for the rare rest.
#pragma once

#include "core/error.hpp"

namespace orvi::net {

// Transport failures of the outbound client. Every HTTP status is a response, never one of these.
enum class errc {
  invalid_request = 1,   // a URL, method or header that cannot be sent; nothing was sent
  name_not_resolved,     // the host name does not exist or the resolver failed
  resolve_timed_out,     // the host name was not resolved within the dial time-out
  connection_refused,    // nothing listens at the address
  connect_failed,        // the address could not be reached for another reason
  connect_timed_out,     // no connection within the dial time-out
  proxy_failed,          // the proxy could not be resolved, reached or used
  tls_failed,            // the TLS handshake failed
  certificate_rejected,  // the server's certificate is not trusted for the URL's host
  tls_timed_out,         // the TLS handshake did not end within its time-out
  timed_out,             // the exchange did not end within its time-out
  canceled,              // the caller cancelled the exchange
  connection_lost,       // the connection broke or closed before the response ended
  bad_response,          // the server's reply is not valid HTTP, or its encoding is broken
  client_closed,         // the client was shut down
  response_too_large,    // the response head or the decoded body passed its cap
};

const boost::system::error_category& net_category() noexcept;
error_code make_error_code(errc e) noexcept;

// curl's own result codes, for failures the client has no name for; the message is curl's.
const boost::system::error_category& curl_category() noexcept;

}  // namespace orvi::net

template <>
struct boost::system::is_error_code_enum<orvi::net::errc> : std::true_type {};
