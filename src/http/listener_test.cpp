/*
 * Checks how accept failures are sorted into retry, pause and stop, and how the accept loop acts
 * on each. The loop tests listen on a system-chosen loopback port and pass in an accept function
 * that returns prepared errors, so no real fault has to be provoked. The io_context runs on a
 * second thread while the test thread watches atomic counters, then stops the context and joins
 * before its locals go away.
 */
#include "http/listener.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

namespace orvi::http {
namespace {

TEST(AcceptFailure, Classified) {
  struct {
    int code;
    accept_failure expected;
  } cases[] = {
      {ECONNABORTED, accept_failure::retry}, {EPROTO, accept_failure::retry},     {ENETDOWN, accept_failure::retry},
      {ENOPROTOOPT, accept_failure::retry},  {EHOSTDOWN, accept_failure::retry},  {ENONET, accept_failure::retry},
      {EHOSTUNREACH, accept_failure::retry}, {EOPNOTSUPP, accept_failure::retry}, {ENETUNREACH, accept_failure::retry},
      {ECONNRESET, accept_failure::retry},   {ETIMEDOUT, accept_failure::retry},  {EINTR, accept_failure::retry},
      {EAGAIN, accept_failure::retry},       {EMFILE, accept_failure::pause},     {ENFILE, accept_failure::pause},
      {ENOBUFS, accept_failure::pause},      {ENOMEM, accept_failure::pause},     {EPERM, accept_failure::pause},
      {EINVAL, accept_failure::pause},       {EBADF, accept_failure::stop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::strerror(c.code));
    // The system category matters: EHOSTDOWN and ENONET are matched by raw value in that category,
    // while the other retry codes match portable conditions.
    EXPECT_EQ(classify_accept_failure(error_code(c.code, boost::system::system_category())), c.expected);
  }
  EXPECT_EQ(classify_accept_failure(asio::error::operation_aborted), accept_failure::stop);
}

// Accepting that fails goes on: through faults of single connections at once, through a lack of
// descriptors after pauses (a few calls where a spin would make thousands); a closed listener ends it.
TEST(AcceptFailure, ServingGoesOnUntilTheListenerCloses) {
  asio::io_context ioc;
  auto l = listen_loopback(ioc, 0);
  ASSERT_TRUE(l.has_value());
  // Five faults in a row stay below the 64 that would force a pause, so these cost no waiting.
  std::vector<int> script = {ECONNABORTED, EPROTO, ETIMEDOUT, EHOSTDOWN, ECONNRESET};
  // Five pauses follow, of 5, 10, 20, 40 and 80 ms: about 155 ms before a real accept.
  script.insert(script.end(), 5, EMFILE);
  std::atomic<int> calls{0};
  accept_function failing = [&](tcp::acceptor& a) -> asio::awaitable<std::tuple<error_code, tcp::socket>> {
    int call = calls++;
    // Past the script, calls go to the real acceptor. A failure still needs a socket in its tuple,
    // so an unopened one is returned.
    if (call < static_cast<int>(script.size()))
      co_return std::tuple<error_code, tcp::socket>(error_code(script[call], boost::system::system_category()),
                                                    tcp::socket(a.get_executor()));
    auto [ec, s] = co_await a.async_accept(use_tuple);
    co_return std::tuple<error_code, tcp::socket>(ec, std::move(s));
  };
  std::atomic<int> accepted{0};
  std::promise<error> ended;
  asio::co_spawn(ioc,
                 accept_connections(
                     *l, [&](tcp::socket) { ++accepted; }, failing),
                 [&](std::exception_ptr, error e) { ended.set_value(e); });
  std::thread t([&] { ioc.run(); });

  asio::io_context client;
  tcp::socket s(client);
  // Connecting succeeds while accepts still fail, since the system completes the handshake from
  // the listen backlog.
  s.connect({asio::ip::make_address_v4("127.0.0.1"), l->local_endpoint().port()});
  for (int i = 0; i < 300 && accepted == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(accepted, 1);
  // Ten scripted failures, the accept that takes the client, and the pending one: 12.
  EXPECT_EQ(calls, static_cast<int>(script.size()) + 2);  // and the accept that waits for the next

  // Closing is posted because an acceptor must not be used from two threads at once, and the loop
  // is waiting on it.
  asio::post(ioc, [&] { l->close(); });
  auto done = ended.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(done.get().code(), asio::error::operation_aborted);
  ioc.stop();
  t.join();
}

TEST(AcceptFailure, OutOfDescriptorsDoesNotSpin) {
  asio::io_context ioc;
  auto l = listen_loopback(ioc, 0);
  ASSERT_TRUE(l.has_value());
  std::atomic<int> calls{0};
  accept_function failing = [&](tcp::acceptor& a) -> asio::awaitable<std::tuple<error_code, tcp::socket>> {
    ++calls;
    co_return std::tuple<error_code, tcp::socket>(error_code(EMFILE, boost::system::system_category()),
                                                  tcp::socket(a.get_executor()));
  };
  asio::co_spawn(ioc,
                 accept_connections(
                     *l, [](tcp::socket) {}, failing),
                 asio::detached);
  std::thread t([&] { ioc.run(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ioc.stop();
  t.join();
  // With calls near 0, 5, 15, 35, 75 and 155 ms, about six fit into the 300 ms; the bounds leave
  // room for slow scheduling.
  EXPECT_GE(calls, 2);   // retried
  EXPECT_LT(calls, 20);  // after pauses of 5 ms, 10 ms, 20 ms, ...
}

}  // namespace
}  // namespace orvi::http
