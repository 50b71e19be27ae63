// The TLS server of the public front: certificates chosen per handshake from the server name, ALPN
// with the server's preference ("h2", "http/1.1", "acme-tls/1"), TLS 1.2 at least with ECDHE over
// X25519, P-256 or P-384 and AEAD ciphers only, rotating session-ticket keys, and the same handlers
// served over HTTP/2 or HTTP/1.1.
#pragma once

#include "core/error.hpp"
#include "http/http1.hpp"
#include "http/http2.hpp"
#include "tls/certified_key.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace orvi::front {

namespace asio = boost::asio;
using http::tcp;
using certificate_ptr = std::shared_ptr<const tls::certified_key>;

struct tls_server_settings {
  // The certificate for a handshake naming server_name; an error fails that handshake. Its context,
  // when it has one, is the whole reason noted; otherwise its message. A wait for it ends soon after
  // a stop is requested on leave (the client went away or its time ran out).
  std::function<asio::awaitable<result<certificate_ptr>>(std::string server_name, std::stop_token leave)> certificate;
  // The validation certificate for a handshake that offers "acme-tls/1" alone, or null.
  std::function<certificate_ptr(std::string_view server_name)> validation_certificate;
  // HTTP/1.1 limits: 15 s to the end of the header (the handshake included), 60 s for the rest.
  http::server_limits limits{std::chrono::seconds(15), std::chrono::seconds(60), std::chrono::seconds(60),
                             std::chrono::seconds(60), 1 << 20};
  http::http2_limits http2;
  // Where failed handshakes are noted, one line each; standard error when empty.
  std::function<void(std::string_view line)> log;
  // Handshakes that may wait for their certificate at once (while an order is in flight); a hello
  // past them is refused at once. A waiting handshake ends when its client goes away or its time
  // (limits.read_header) runs out.
  std::size_t max_waiting = 256;
  // A new session-ticket key every ticket_rotation, as ticket_clock tells; tickets sealed with the
  // key before it are still taken (and renewed), older ones are not.
  std::chrono::seconds ticket_rotation{std::chrono::hours(12)};
  std::function<std::chrono::steady_clock::time_point()> ticket_clock = std::chrono::steady_clock::now;
};

// Accepts TLS connections on acceptor and serves h on each until accepting fails for good; returns
// that failure. A failed handshake is noted as "<date> <time> http: TLS handshake error from
// <address>: <cause>" and the server goes on; a plain HTTP request gets the plain 400 and a close.
asio::awaitable<error> serve_tls(tcp::acceptor& acceptor, http::handler h, tls_server_settings settings);

}  // namespace orvi::front
