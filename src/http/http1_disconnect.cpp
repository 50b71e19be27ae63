/*
 * The first watch starts a detached coroutine that peeks at the readable socket and turns end of
 * stream or an error into a stop request; finish cancels its wait.
 */
#include "http/http1_disconnect.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace orvi::http {

std::stop_token http1_disconnect::watch() {
  if (!armed_) {
    armed_ = true;
    // The coroutine can outlive this object, so it owns a share of the connection and a copy of
    // source_ with the same stop state.
    asio::co_spawn(conn_.socket().get_executor(), wait(conn_.shared_from_this(), source_), asio::detached);
  }
  return source_.get_token();
}

void http1_disconnect::finish() {
  if (!armed_) return;
  error_code ignored;
  conn_.socket().cancel(ignored);
}

asio::awaitable<void> http1_disconnect::wait(std::shared_ptr<connection<tcp::socket>> conn, std::stop_source source) {
  constexpr int max_spurious_wakeups = 64;
  for (int i = 0; i < max_spurious_wakeups; ++i) {
    auto [ec] = co_await conn->socket().async_wait(tcp::socket::wait_read, use_tuple);
    if (ec) co_return;  // cancelled after the response, or the socket was closed
    char c;
    error_code peek_ec;
    std::size_t n = conn->socket().receive(asio::buffer(&c, 1), tcp::socket::message_peek, peek_ec);
    // Readiness without data waits again; after 64 such rounds the watch ends, token unstopped.
    if (peek_ec == asio::error::would_block || peek_ec == asio::error::interrupted) continue;
    if (!peek_ec && n > 0) co_return;
    source.request_stop();
    co_return;
  }
}

}  // namespace orvi::http
