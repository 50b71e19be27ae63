// HTTP/1.1 on one connection, plain TCP or TLS: I/O only; what a request means is decided by the
// handler.
#pragma once

#include "http/connection.hpp"
#include "http/http1_head.hpp"
#include "http/listener.hpp"
#include "http/message.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>

namespace orvi::http {

struct server_limits {
  std::chrono::seconds read_header{5};  // request line and header fields
  std::chrono::seconds read{20};        // the whole request, from its start, body included
  std::chrono::seconds write{25};       // from the end of the header to the end of the response
  std::chrono::seconds idle{60};        // a kept-alive connection waiting for its next request
  std::uint32_t header_limit = 16384;   // request line and header fields, in bytes
  // Answers plain requests from prebuilt heads before they are parsed; none when empty.
  prebuilt_provider prebuilt{};
};

// Serves HTTP/1.1 on conn, a TLS connection whose handshake is done, until either side closes it, in
// one coroutine. Plain connections are served by serve_http, which holds a new or idle one without a
// coroutine.
template <class Stream>
asio::awaitable<void> serve_http1(connection<Stream>& conn, const handler& h, const server_limits& limits = {});

extern template asio::awaitable<void> serve_http1(connection<tls_stream>&, const handler&, const server_limits&);

// accept_connections with an HTTP/1.1 session on each connection.
asio::awaitable<error> serve_http(tcp::acceptor& acceptor, handler h, server_limits limits = {});

// Runs ioc on one thread per core until serve_http on acceptor ends, and returns its failure.
error run_http(asio::io_context& ioc, tcp::acceptor& acceptor, handler h, server_limits limits = {});

}  // namespace orvi::http
