// A connection's stream and the one deadline that bounds whatever it is doing now. A watchdog closes
// the socket when the deadline passes; moving the deadline is a plain write, so no timer is armed or
// cancelled per read or write. The watchdog looks at least once a second, so a deadline moved earlier
// (an idle wait of 60 s ending in a request with 5 s for its header) holds within a second.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

namespace orvi::http {

// The streams a connection runs over: plain TCP, and TLS layered over it.
using tcp = boost::asio::ip::tcp;
using tls_stream = boost::asio::ssl::stream<tcp::socket>;

// The completion token of an awaited operation that hands back its error code instead of throwing.
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// How long a TLS connection that is being closed waits for its close_notify to go out and for the
// peer's answer (its own close_notify or its close) before the socket is closed regardless.
inline constexpr std::chrono::seconds close_notify_wait{1};

// Stream is a tcp::socket or a stream layered over one (TLS).
template <class Stream>
class connection : public std::enable_shared_from_this<connection<Stream>> {
 public:
  using clock = std::chrono::steady_clock;

  template <class... Args>
  explicit connection(Args&&... args) : stream_(std::forward<Args>(args)...), timer_(stream_.get_executor()) {}

  Stream& stream() noexcept { return stream_; }
  boost::asio::ip::tcp::socket& socket() noexcept { return boost::beast::get_lowest_layer(stream_); }
  void deadline(clock::time_point at) noexcept { deadline_ = at; }

  // Runs on the connection's strand until the socket is closed by either side, or the connection is
  // being closed, or its stream handed over.
  boost::asio::awaitable<void> watch() {
    constexpr auto tick = std::chrono::seconds(1);
    while (socket().is_open() && !closing_) {
      timer_.expires_at(std::min(deadline_, clock::now() + tick));
      co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (clock::now() >= deadline_) close();
    }
  }

  // Starts the watchdog on the connection's executor; it holds the connection until the socket closes.
  void start_watch() {
    boost::asio::co_spawn(
        stream_.get_executor(), [self = this->shared_from_this()] { return self->watch(); }, boost::asio::detached);
  }

  // Stops the watchdog and hands the stream over, to be layered under TLS for example.
  Stream release() {
    Stream out(std::move(stream_));
    timer_.cancel();
    return out;
  }

  // Ends the connection. A TLS stream whose handshake is done sends close_notify first, so that the
  // peer can tell the end of what it was sent from a cut: operations in flight go on meanwhile, and
  // the socket is closed once the peer answers or close_notify_wait has passed. Anything else, and a
  // TLS stream that failed or never shook hands, is closed at once.
  void close() {
    if (closing_) return;
    if constexpr (requires { stream_.async_shutdown(use_tuple); }) {
      if (socket().is_open() && SSL_is_init_finished(stream_.native_handle())) {
        closing_ = true;
        timer_.cancel();
        boost::asio::co_spawn(
            stream_.get_executor(), [self = this->shared_from_this()] { return self->say_goodbye(); },
            boost::asio::detached);
        return;
      }
    }
    close_socket();
  }

 private:
  void close_socket() {
    boost::system::error_code ignored;
    socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
    timer_.cancel();
  }

  boost::asio::awaitable<void> say_goodbye() {
    boost::asio::steady_timer limit(stream_.get_executor(), close_notify_wait);
    limit.async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->close_socket();
    });
    co_await stream_.async_shutdown(use_tuple);
    limit.cancel();
    close_socket();
  }

  Stream stream_;
  boost::asio::steady_timer timer_;
  clock::time_point deadline_ = clock::time_point::max();
  bool closing_ = false;  // close_notify is on its way
};

}  // namespace orvi::http
