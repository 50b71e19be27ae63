// HTTP/2 (RFC 9113) on one connection, by nghttp2, serving the same handlers as HTTP/1.1 through the
// transport-neutral request and response.
#pragma once

#include "http/connection.hpp"
#include "http/message.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace orvi::http {

struct http2_limits {
  std::uint32_t max_concurrent_streams = 250;  // also bounds handlers still running for reset streams
  std::uint32_t max_header_list = 1 << 20;     // one request's header fields, name + value + 32 each
  std::size_t max_held_headers = 4 << 20;      // header fields held at once by all of a connection's
                                               // requests, counted the same way; at least
                                               // max_header_list, so a request alone always fits
  std::int32_t stream_window = 1 << 20;        // flow-control window per stream, in bytes
  std::int32_t connection_window = 16 << 20;   // for the whole connection
  std::chrono::seconds read_header{15};        // a header block, from its first frame
  std::chrono::seconds read{60};               // a stream's whole request
  std::chrono::seconds write{60};              // a stream's response, from the end of its header block
  std::chrono::seconds idle{60};               // a connection without open streams
  std::uint32_t max_continuations = 64;        // CONTINUATION frames after one HEADERS frame
  std::uint32_t reset_budget = 200;            // requests the client may cancel before their response
  std::chrono::seconds reset_window{10};       // ends: a burst of that many, refilled over this time
  std::size_t max_output = 1 << 20;            // response bytes waiting for the peer; reading slows and
                                               // streamed bodies are pulled a frame at a time beyond
};

// Serves HTTP/2 on conn until either side closes it or a limit ends it. The stream is ready for
// HTTP/2 frames: after a TLS handshake that chose "h2", or a plain socket (prior knowledge, tests).
// The connection's watchdog must be running; the session moves its deadline as a last resort and
// enforces the limits above itself: a request past its time is reset, a connection idle past its
// time gets GOAWAY, a stalled header block or write closes it. A peer that exceeds
// max_continuations or cancels more than reset_budget requests gets GOAWAY ENHANCE_YOUR_CALM.
// A request's header fields are held until its handler returns: a request that would take the
// connection past max_held_headers is refused (RST_STREAM REFUSED_STREAM, which the client may
// retry) and paid from the reset budget like a cancelled one. A malformed request (RFC 9113 8.1.1:
// a second :authority or Host, a Host that differs from :authority, either not host[:port]) is reset
// with PROTOCOL_ERROR. A streamed body is read from its source only when the peer's windows take
// more of it, at most one frame ahead once max_output is held. Each request runs h in a coroutine
// of its own on the connection's executor; the function returns once the socket is closed and every
// handler has finished.
template <class Stream>
asio::awaitable<void> serve_http2(connection<Stream>& conn, const handler& h, const http2_limits& limits = {});

extern template asio::awaitable<void> serve_http2(connection<tcp::socket>&, const handler&, const http2_limits&);
extern template asio::awaitable<void> serve_http2(connection<tls_stream>&, const handler&, const http2_limits&);

}  // namespace orvi::http
