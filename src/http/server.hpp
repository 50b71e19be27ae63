// HTTP/1.1 over TCP: the accept loop and one coroutine per connection. I/O only; what a request means
// is decided by the handler.
#pragma once

#include "http/connection.hpp"
#include "http/message.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <chrono>
#include <functional>

namespace orvi::http {

using tcp = asio::ip::tcp;
using tls_stream = asio::ssl::stream<tcp::socket>;

struct server_limits {
  std::chrono::seconds read_header{5};  // request line and header fields
  std::chrono::seconds read{20};        // the whole request, from its start, body included
  std::chrono::seconds write{25};       // from the end of the header to the end of the response
  std::chrono::seconds idle{60};        // a kept-alive connection waiting for its next request
  std::uint32_t header_limit = 16384;   // request line and header fields, in bytes
};

// The current time as an HTTP date (Date header), formatted at most once a second per thread.
std::string_view http_date();

// Binds a TCP listener on 127.0.0.1:port (0: a port chosen by the system).
result<tcp::acceptor> listen_loopback(asio::io_context& ioc, std::uint16_t port);

// Accepts connections on acceptor, each on a strand of its own, and hands each to start, until
// accepting fails for good; returns that failure. Temporary failures (out of descriptors or memory)
// are retried after a pause that starts at 5 ms and doubles up to 1 s.
asio::awaitable<error> accept_connections(tcp::acceptor& acceptor, std::function<void(tcp::socket)> start);

// accept_connections with an HTTP/1.1 session on each connection.
asio::awaitable<error> serve_http(tcp::acceptor& acceptor, handler h, server_limits limits = {});

// Serves HTTP/1.1 on a connection whose TLS handshake is done, until either side closes it. The
// connection's watchdog must be running.
asio::awaitable<void> serve_http1(connection<tls_stream>& conn, const handler& h, const server_limits& limits);

// Runs ioc on one thread per core until serve_http on acceptor ends, and returns its failure.
error run_http(asio::io_context& ioc, tcp::acceptor& acceptor, handler h, server_limits limits = {});

// Runs ioc on one thread per core until main ends; returns what main returned.
error run_threads(asio::io_context& ioc, asio::awaitable<error> main);

}  // namespace orvi::http
