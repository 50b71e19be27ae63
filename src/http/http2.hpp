// HTTP/2 (RFC 9113) on one connection, by nghttp2, serving the same handlers as HTTP/1.1 through the
// transport-neutral request and response.
#pragma once

#include "http/connection.hpp"
#include "http/message.hpp"
#include "http/server.hpp"

#include <chrono>
#include <cstdint>

namespace orvi::http {

struct http2_limits {
  std::uint32_t max_concurrent_streams = 250;         // also bounds handlers still running for reset streams
  std::uint32_t max_header_list = 1 << 20;            // one request's header fields, name + value + 32 each
  std::int32_t stream_window = 1 << 20;               // flow-control window per stream, in bytes
  std::int32_t connection_window = 16 << 20;          // for the whole connection
  std::chrono::seconds read_header{15};               // a header block, from its first frame
  std::chrono::seconds read{60};                      // a stream's whole request
  std::chrono::seconds write{60};                     // a stream's response, from the end of its header block
  std::chrono::seconds idle{60};                      // a connection without open streams
  std::uint32_t max_continuations = 64;               // CONTINUATION frames after one HEADERS frame
  std::uint32_t reset_budget = 200;                   // requests the client may cancel before their response
  std::chrono::seconds reset_window{10};              // ends: a burst of that many, refilled over this time
  std::size_t max_output = 1 << 20;                   // response bytes waiting for the peer; reading slows beyond
};

// Serves HTTP/2 on conn until either side closes it or a limit ends it. The stream is ready for
// HTTP/2 frames: after a TLS handshake that chose "h2", or a plain socket (prior knowledge, tests).
// The connection's watchdog must be running; the session moves its deadline as a last resort and
// enforces the limits above itself: a request past its time is reset, a connection idle past its
// time gets GOAWAY, a stalled header block or write closes it. A peer that exceeds
// max_continuations or cancels more than reset_budget requests gets GOAWAY ENHANCE_YOUR_CALM. Each
// request runs h in a coroutine of its own on the connection's executor; the function returns once
// the socket is closed and every handler has finished.
template <class Stream>
asio::awaitable<void> serve_http2(connection<Stream>& conn, const handler& h, const http2_limits& limits = {});

extern template asio::awaitable<void> serve_http2(connection<tcp::socket>&, const handler&, const http2_limits&);
extern template asio::awaitable<void> serve_http2(connection<tls_stream>&, const handler&, const http2_limits&);

}  // namespace orvi::http
