// Listening on loopback, accepting connections (with the rule for accept's temporary failures) and
// running the server on one io_context per core (context_pool). Knows nothing of what is spoken on a
// connection.
#pragma once

#include "http/connection.hpp"
#include "http/message.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <tuple>

namespace orvi::http {

// Binds a TCP listener on 127.0.0.1:port (0: a port chosen by the system).
result<tcp::acceptor> listen_loopback(asio::io_context& ioc, std::uint16_t port);

// What accept_connections does when accepting fails.
enum class accept_failure {
  retry,  // a fault of one waiting connection, which accept(2) reports: accept the next at once
  pause,  // out of descriptors, memory or buffers, or a fault not known to pass: retry after a pause
  stop,   // the listener is closed: serving ends
};
accept_failure classify_accept_failure(const error_code& ec);

// Accepts one connection on acceptor, onto the io_context it is to be served on.
using accept_function = std::function<asio::awaitable<std::tuple<error_code, tcp::socket>>(tcp::acceptor&)>;

// Accepts connections on acceptor and hands each to start, until the listener is closed; returns that
// failure. Each connection goes to the next context of the context_pool on the acceptor's io_context,
// or else to that io_context, and has its executor: no strand, so such an io_context must be run by
// one thread. Every other failure is retried (classify_accept_failure): at once for a fault of one
// connection, or else after a pause that starts at 5 ms and doubles up to 1 s; a run of 64 faults in
// a row is paused after as well.
asio::awaitable<error> accept_connections(tcp::acceptor& acceptor, std::function<void(tcp::socket)> start);

// accept_connections with accept in place of the acceptor's own (for tests that make it fail).
asio::awaitable<error> accept_connections(tcp::acceptor& acceptor, std::function<void(tcp::socket)> start,
                                          accept_function accept);

// Runs ioc on the calling thread, and the other contexts of its context_pool (made on first use)
// on a thread each, until main ends; returns what main returned.
error run_threads(asio::io_context& ioc, asio::awaitable<error> main);

}  // namespace orvi::http
