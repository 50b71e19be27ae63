// The io_contexts that serve connections: one per core, each run by one thread alone, so that the work
// of a connection needs neither a strand nor a lock shared with other threads.
#pragma once

#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace orvi::http {

// A service of the io_context that the server's main thread runs (the owner), which is the first of
// the pool's contexts; the others are the pool's own, each with a thread while the pool runs. The
// pool lives as long as its owner, so that whatever is bound to one of its contexts (a timer, a
// socket) may outlive the threads.
class context_pool final : public boost::asio::execution_context::service {
 public:
  using key_type = context_pool;
  static boost::asio::execution_context::id id;

  // One context per core, the owner included.
  explicit context_pool(boost::asio::io_context& owner);
  ~context_pool() override;

  // The pool on ctx, or null when there is none.
  static context_pool* of(boost::asio::io_context& ctx);

  // The contexts in turn, the owner among them: where the next connection goes, until advance is
  // called once it has been accepted (a failed accept takes no turn). Safe from any thread.
  boost::asio::io_context& next() noexcept;
  void advance() noexcept { turn_.fetch_add(1, std::memory_order_relaxed); }
  std::size_t size() const noexcept { return 1 + own_.size(); }

  // Runs each of the pool's own contexts on a thread of its own until stop; the owner is the
  // caller's to run.
  void start();
  // Stops the pool's own contexts and joins their threads; what they hold stays until the pool ends.
  void stop() noexcept;

 private:
  using work_guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  void shutdown() override;

  boost::asio::io_context& owner_;
  std::vector<std::unique_ptr<boost::asio::io_context>> own_;
  std::vector<work_guard> work_;
  std::vector<std::jthread> threads_;
  std::atomic<std::size_t> turn_{0};
};

}  // namespace orvi::http
