#include "room/waiters.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>
#include <vector>

namespace orvi::room {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using woken = waiters::woken;

// Starts one wait on ioc and records how it ended in *out.
void start_wait(asio::io_context& ioc, waiters& w, std::uint64_t seen, std::chrono::milliseconds for_,
                std::stop_token stop, std::optional<woken>* out) {
  asio::co_spawn(
      ioc,
      [&w, seen, for_, stop, out]() -> asio::awaitable<void> {
        *out = co_await w.wait(seen, waiters::clock::now() + for_, stop);
      },
      asio::detached);
}

// Runs ioc until pred holds or five seconds pass.
template <class Pred>
void run_until(asio::io_context& ioc, Pred pred) {
  auto end = std::chrono::steady_clock::now() + 5s;
  while (!pred() && std::chrono::steady_clock::now() < end) {
    ioc.restart();
    ioc.run_for(10ms);
  }
}

TEST(waiters, each_way_a_wait_ends) {
  struct case_t {
    const char* name;
    std::chrono::milliseconds for_;
    bool stale;  // the generation moved before the wait began
    bool stop;   // the client goes away while the wait is held
    bool wake;   // a change is published while the wait is held
    woken expected;
  };
  const case_t cases[] = {
      {"a change wakes it", 5000ms, false, false, true, woken::changed},
      {"a change before it began ends it at once", 5000ms, true, false, false, woken::changed},
      {"the deadline ends it", 50ms, false, false, false, woken::timed_out},
      {"a client that goes away releases it", 5000ms, false, true, false, woken::gone},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ioc;
    waiters w(4);
    std::stop_source source;
    std::uint64_t seen = w.generation();
    if (c.stale) w.wake_all();
    std::optional<woken> got;
    start_wait(ioc, w, seen, c.for_, source.get_token(), &got);
    run_until(ioc, [&] { return got.has_value() || w.size() == 1; });
    if (c.stop) source.request_stop();
    if (c.wake) w.wake_all();
    run_until(ioc, [&] { return got.has_value(); });
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.expected);
    EXPECT_EQ(w.size(), 0u);
  }
}

TEST(waiters, past_the_cap_a_wait_ends_at_once) {
  asio::io_context ioc;
  waiters w(2);
  std::vector<std::optional<woken>> got(3);
  for (auto& g : got) start_wait(ioc, w, w.generation(), 5000ms, {}, &g);
  run_until(ioc, [&] { return got[2].has_value(); });
  EXPECT_EQ(got[2], woken::full);
  EXPECT_FALSE(got[0].has_value());
  EXPECT_EQ(w.size(), 2u);
  w.wake_all();
  run_until(ioc, [&] { return got[0].has_value() && got[1].has_value(); });
  EXPECT_EQ(got[0], woken::changed);
  EXPECT_EQ(got[1], woken::changed);
}

// The earliest deadline arms the one timer; a later one must still be met after it.
TEST(waiters, deadlines_are_met_in_any_order) {
  asio::io_context ioc;
  waiters w(8);
  std::optional<woken> late, early;
  start_wait(ioc, w, w.generation(), 300ms, {}, &late);
  start_wait(ioc, w, w.generation(), 30ms, {}, &early);
  run_until(ioc, [&] { return early.has_value(); });
  EXPECT_EQ(early, woken::timed_out);
  EXPECT_FALSE(late.has_value());
  run_until(ioc, [&] { return late.has_value(); });
  EXPECT_EQ(late, woken::timed_out);
}

// Changes are published on the threads that save; waiters resume on their own executor.
TEST(waiters, a_change_on_another_thread_wakes_every_wait) {
  asio::io_context ioc;
  waiters w(64);
  std::vector<std::optional<woken>> got(64);
  for (auto& g : got) start_wait(ioc, w, w.generation(), 5000ms, {}, &g);
  run_until(ioc, [&] { return w.size() == 64; });
  std::thread([&] { w.wake_all(); }).join();
  run_until(ioc, [&] {
    for (auto& g : got)
      if (!g) return false;
    return true;
  });
  for (auto& g : got) EXPECT_EQ(g, woken::changed);
}

}  // namespace
}  // namespace orvi::room
