// A connection's stream and the one deadline that bounds whatever it is doing now. The sweep of the
// connection's io_context (deadline_sweep) closes the socket when the deadline passes; moving the
// deadline is a plain write, so no timer is armed or cancelled per read or write. The sweep looks at
// least once a second, so a deadline moved earlier (an idle wait of 60 s ending in a request with 5 s
// for its header) holds within a second.
#pragma once

#include "http/deadline_sweep.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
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

// Stream is a tcp::socket or a stream layered over one (TLS). Its work runs on the stream's executor:
// an io_context run by one thread, or a strand; the sweep closes the connection there.
template <class Stream>
class connection : public std::enable_shared_from_this<connection<Stream>>, private swept {
 public:
  using clock = std::chrono::steady_clock;

  template <class... Args>
  explicit connection(Args&&... args) : swept(kind), stream_(std::forward<Args>(args)...) {
    enter(stream_.get_executor());
  }

  Stream& stream() noexcept { return stream_; }
  boost::asio::ip::tcp::socket& socket() noexcept { return boost::beast::get_lowest_layer(stream_); }
  using swept::deadline;

  // Hands the stream over, to be layered under TLS for example; the deadline no longer applies.
  Stream release() {
    swept::deadline(clock::time_point::max());
    return Stream(std::move(stream_));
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
        boost::asio::co_spawn(
            stream_.get_executor(), [self = this->shared_from_this()] { return self->say_goodbye(); },
            boost::asio::detached);
        return;
      }
    }
    close_socket();
  }

 private:
  static std::shared_ptr<void> claim(swept& s) noexcept { return static_cast<connection&>(s).weak_from_this().lock(); }
  // Runs once the deadline has passed, with the connection claimed: closes it on its own executor,
  // unless the deadline was moved meanwhile.
  static void expire(swept& s) {
    auto self = static_cast<connection&>(s).shared_from_this();
    auto ex = self->stream_.get_executor();
    boost::asio::dispatch(ex, [self = std::move(self)] {
      if (clock::now() >= self->deadline()) self->close();
    });
  }
  static constexpr swept_kind kind{claim, expire};

  void close_socket() {
    boost::system::error_code ignored;
    socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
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
  bool closing_ = false;  // close_notify is on its way
};

}  // namespace orvi::http
