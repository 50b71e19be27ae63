// Requests held until the room changes. A waiter is nothing but its completion handler in a list:
// one timer, armed for the earliest deadline, ends the waits that run out, and a client that goes
// away releases its waiter through the request's stop token.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>

namespace orvi::room {

class waiters {
 public:
  using clock = std::chrono::steady_clock;
  // Why a wait ended.
  enum class woken { changed, timed_out, gone, full };

  explicit waiters(std::size_t cap) : cap_(cap) {}
  waiters(const waiters&) = delete;
  waiters& operator=(const waiters&) = delete;

  // Counts the calls of wake_all. Read it before looking at the state a wait depends on, and hand it to
  // wait: a change published in between then ends the wait at once instead of being missed.
  std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }

  // Waits until wake_all is called after seen was read, until the deadline, or until stop is requested.
  // Answers full at once while cap waiters are held. Resumes on the caller's executor.
  // stop must outlive the wait: it is held by reference until the wait starts, not copied into a
  // coroutine's frame, where GCC 12 released a stop_token parameter's state once too often.
  boost::asio::awaitable<woken> wait(std::uint64_t seen, clock::time_point until, const std::stop_token& stop);

  // Ends every wait with changed. Safe from any thread.
  void wake_all();

  // The waits under way.
  std::size_t size() const;

 private:
  using handler = boost::asio::any_completion_handler<void(woken)>;
  struct waiter {
    clock::time_point until;
    handler done;
    boost::asio::any_io_executor ex;  // where the waiter resumes
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
  };

  void hold(std::uint64_t seen, clock::time_point until, std::stop_token stop, handler done,
            const boost::asio::any_io_executor& ex);
  // Ends the wait id, if it is still held.
  void release(std::uint64_t id, woken why);
  // Arms the timer for until when nothing earlier is armed; mu_ is held.
  void arm(clock::time_point until);
  void on_timer(boost::system::error_code ec);
  static void complete(handler done, const boost::asio::any_io_executor& ex, woken why);

  const std::size_t cap_;
  std::atomic<std::uint64_t> generation_{0};
  mutable std::mutex mu_;                 // guards everything below
  std::map<std::uint64_t, waiter> held_;  // by the waiter's number
  std::uint64_t next_id_ = 0;
  std::optional<boost::asio::steady_timer> timer_;  // made on first wait, on a strand of its own
  clock::time_point armed_ = clock::time_point::max();
};

}  // namespace orvi::room
