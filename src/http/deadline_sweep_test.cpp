#include "http/deadline_sweep.hpp"

#include "http/connection.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace orvi::http {
namespace {

namespace asio = boost::asio;
using clock = std::chrono::steady_clock;
using std::chrono::hours;
using std::chrono::milliseconds;

std::shared_ptr<connection<tcp::socket>> open_connection(asio::io_context& ioc) {
  tcp::socket s(ioc);
  s.open(tcp::v4());
  return std::make_shared<connection<tcp::socket>>(std::move(s));
}

// Runs ioc until done() holds, a bounded number of turns.
template <class F>
void run_until(asio::io_context& ioc, F done) {
  for (int i = 0; i < 100 && !done(); ++i) ioc.run_one_for(milliseconds(100));
}

// The sweep closes what is due, a deadline moved earlier since the sweep was armed included, and
// nothing else; a connection destroyed while due is left alone. With nothing registered the sweep
// stops, so that the context runs out of work.
TEST(DeadlineSweep, ClosesWhatIsDueAndThenStops) {
  asio::io_context ioc;
  auto soon = open_connection(ioc);
  auto later = open_connection(ioc);
  auto moved = open_connection(ioc);
  auto gone = open_connection(ioc);
  soon->deadline(clock::now() + milliseconds(50));
  later->deadline(clock::now() + hours(1));
  moved->deadline(clock::now() + hours(1));
  gone->deadline(clock::now());
  gone.reset();
  run_until(ioc, [&] { return !soon->socket().is_open(); });
  EXPECT_FALSE(soon->socket().is_open());
  EXPECT_TRUE(moved->socket().is_open());

  moved->deadline(clock::now());
  run_until(ioc, [&] { return !moved->socket().is_open(); });
  EXPECT_FALSE(moved->socket().is_open());
  EXPECT_TRUE(later->socket().is_open());

  auto& sweep = asio::use_service<deadline_sweep>(ioc);
  EXPECT_EQ(sweep.size(), 3u);
  soon.reset();
  moved.reset();
  later.reset();
  EXPECT_EQ(sweep.size(), 0u);
  ioc.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(ioc.stopped());
}

// A stream handed over (to be layered under TLS) is not closed at the deadline of the connection it
// left, which the new connection's own deadline replaces.
TEST(DeadlineSweep, ReleasedStreamIsLeftAlone) {
  asio::io_context ioc;
  auto plain = open_connection(ioc);
  plain->deadline(clock::now());
  auto next = std::make_shared<connection<tcp::socket>>(plain->release());
  next->deadline(clock::now() + hours(1));
  auto other = open_connection(ioc);  // a sweep has run once this one is closed
  other->deadline(clock::now());
  run_until(ioc, [&] { return !other->socket().is_open(); });
  EXPECT_FALSE(other->socket().is_open());
  EXPECT_TRUE(next->socket().is_open());
}

}  // namespace
}  // namespace orvi::http
