#include "http/listener.hpp"

#include "http/context_pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cerrno>
#include <future>
#include <vector>

namespace orvi::http {
namespace {

asio::io_context& acceptor_context(tcp::acceptor& acceptor) {
  return static_cast<asio::io_context&>(acceptor.get_executor().context());
}

// Where the next connection goes: the pool's next context, or else the acceptor's own.
asio::io_context& context_for_next(tcp::acceptor& acceptor) {
  auto& ctx = acceptor_context(acceptor);
  context_pool* pool = context_pool::of(ctx);
  return pool ? pool->next() : ctx;
}

asio::awaitable<std::tuple<error_code, tcp::socket>> accept_on_next_context(tcp::acceptor& acceptor) {
  auto [ec, socket] = co_await acceptor.async_accept(context_for_next(acceptor), use_tuple);
  co_return std::tuple<error_code, tcp::socket>(ec, std::move(socket));
}

}  // namespace

result<tcp::acceptor> listen_loopback(asio::io_context& ioc, std::uint16_t port) {
  tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
  tcp::acceptor acceptor(ioc);
  error_code ec;
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) return acceptor;
  return error(ec, "listen tcp " + at.address().to_string() + ":" + std::to_string(port));
}

accept_failure classify_accept_failure(const error_code& ec) {
  namespace e = boost::system::errc;
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return accept_failure::stop;
  // The faults of one connection taken from the queue, and those of its network, which accept(2)
  // passes on as they are: the next connection may well be fine.
  static constexpr e::errc_t of_one_connection[] = {
      e::connection_aborted,  e::protocol_error,        e::network_down,
      e::no_protocol_option,  e::host_unreachable,      e::operation_not_supported,
      e::network_unreachable, e::connection_reset,      e::timed_out,
      e::interrupted,         e::operation_would_block, e::resource_unavailable_try_again,
  };
  for (auto code : of_one_connection)
    if (ec == code) return accept_failure::retry;
  // EHOSTDOWN and ENONET have no portable condition, nor a counterpart on every system.
  bool system = ec.category() == boost::system::system_category();
#ifdef EHOSTDOWN
  if (system && ec.value() == EHOSTDOWN) return accept_failure::retry;
#endif
#ifdef ENONET
  if (system && ec.value() == ENONET) return accept_failure::retry;
#endif
  return accept_failure::pause;
}

asio::awaitable<error> accept_connections(tcp::acceptor& acceptor, std::function<void(tcp::socket)> start) {
  error e = co_await accept_connections(acceptor, std::move(start), accept_on_next_context);
  co_return e;
}

asio::awaitable<error> accept_connections(tcp::acceptor& acceptor, std::function<void(tcp::socket)> start,
                                          accept_function accept) {
  error_code ignored;
  acceptor.non_blocking(true, ignored);  // the extra accepts below must never block
  // The pool is made before its io_context runs, and so before this.
  context_pool* pool = context_pool::of(acceptor_context(acceptor));
  auto take = [&](tcp::socket socket) {
    if (pool) pool->advance();
    start(std::move(socket));
  };
  constexpr int retries_before_pause = 64;
  auto pause = std::chrono::milliseconds(5);
  int retries = 0;
  for (;;) {
    auto [ec, socket] = co_await accept(acceptor);
    if (ec) {
      auto what = classify_accept_failure(ec);
      if (what == accept_failure::stop) co_return error(ec, "accept");
      if (what == accept_failure::retry && ++retries < retries_before_pause) continue;
      // Out of descriptors, the listener stays readable: retrying at once would spin.
      retries = 0;
      asio::steady_timer timer(acceptor.get_executor(), pause);
      co_await timer.async_wait(use_tuple);
      pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(1));
      continue;
    }
    pause = std::chrono::milliseconds(5);
    retries = 0;
    take(std::move(socket));
    // Take every connection already waiting, so that a burst is not accepted one wake-up at a time.
    for (int i = 0; i < 256; ++i) {
      tcp::socket more(pool ? pool->next() : acceptor_context(acceptor));
      acceptor.accept(more, ec);
      if (ec) break;
      take(std::move(more));
    }
  }
}

error run_threads(asio::io_context& ioc, asio::awaitable<error> main) {
  std::promise<error> done;
  auto finished = done.get_future();
  asio::co_spawn(ioc, std::move(main), [&](std::exception_ptr ex, error e) {
    if (ex) e = error(make_error_code(boost::system::errc::state_not_recoverable), "server stopped");
    done.set_value(std::move(e));
    ioc.stop();
  });
  auto& pool = asio::use_service<context_pool>(ioc);
  pool.start();
  ioc.run();
  pool.stop();
  return finished.get();
}

}  // namespace orvi::http
