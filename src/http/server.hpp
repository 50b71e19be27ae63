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
#include <tuple>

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

// What accept_connections does when accepting fails.
enum class accept_failure {
  retry,  // a fault of one waiting connection, which accept(2) reports: accept the next at once
  pause,  // out of descriptors, memory or buffers, or a fault not known to pass: retry after a pause
  stop,   // the listener is closed: serving ends
};
accept_failure classify_accept_failure(const error_code& ec);

// Accepts one connection on acceptor, onto a strand of its own.
using accept_function = std::function<asio::awaitable<std::tuple<error_code, tcp::socket>>(tcp::acceptor&)>;

// Accepts connections on acceptor, each on a strand of its own, and hands each to start, until the
// listener is closed; returns that failure. Every other failure is retried (classify_accept_failure):
// at once for a fault of one connection, or else after a pause that starts at 5 ms and doubles up to
// 1 s; a run of 64 faults in a row is paused after as well.
asio::awaitable<error> accept_connections(tcp::acceptor& acceptor, std::function<void(tcp::socket)> start);

// accept_connections with accept in place of the acceptor's own (for tests that make it fail).
asio::awaitable<error> accept_connections(tcp::acceptor& acceptor, std::function<void(tcp::socket)> start,
                                          accept_function accept);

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
