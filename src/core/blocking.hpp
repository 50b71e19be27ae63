// Blocking work (disk flushes, child processes, synchronous library calls) runs here, never on the
// threads that serve sockets.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <type_traits>

namespace orvi {

// The process's pool for blocking work, started on first use.
boost::asio::thread_pool& blocking_pool();

// Runs f() on the blocking pool and resumes the caller on its own executor with f's result.
// Exceptions thrown by f reach the caller.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R> || std::is_default_constructible_v<R>) {
    co_return co_await boost::asio::co_spawn(
        blocking_pool(), [&f]() -> boost::asio::awaitable<R> { co_return f(); }, boost::asio::use_awaitable);
  } else {
    // The completion needs a default-constructible value; an optional carries the others.
    auto out = co_await boost::asio::co_spawn(
        blocking_pool(), [&f]() -> boost::asio::awaitable<std::optional<R>> { co_return std::optional<R>(f()); },
        boost::asio::use_awaitable);
    co_return std::move(*out);
  }
}

}  // namespace orvi
