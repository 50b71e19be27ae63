// The deadlines of the connections of one io_context, enforced by one timer: a sweep over them when
// the earliest passes, and at least once a second while any are registered. Moving a deadline is a
// plain write, and a connection holds no timer or coroutine of its own for it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/intrusive/list.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

namespace orvi::http {

class deadline_sweep;
class swept;

// What the sweep tells of a thing that has a deadline: how to hold it (a shared_ptr that keeps it
// alive, or null once it is being destroyed) and what to do once its deadline has passed.
struct swept_kind {
  std::shared_ptr<void> (*claim)(swept&) noexcept;
  void (*expire)(swept&);
};

// A thing with a deadline, registered with the sweep of its io_context while it lives (or until
// leave). The deadline may be written on one thread while the sweep reads it on another: it is kept
// in an atomic, written and read with relaxed order, which compiles to plain loads and stores.
class swept : public boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>> {
 public:
  using clock = std::chrono::steady_clock;

  swept(const swept&) = delete;
  swept& operator=(const swept&) = delete;

  void deadline(clock::time_point at) noexcept { at_.store(at.time_since_epoch().count(), std::memory_order_relaxed); }
  clock::time_point deadline() const noexcept {
    return clock::time_point(clock::duration(at_.load(std::memory_order_relaxed)));
  }

 protected:
  // kind's functions are plain functions rather than virtual ones: the sweep may call claim while
  // another thread is destroying the object, when a virtual call would not be safe.
  explicit swept(const swept_kind& kind) noexcept : kind_(kind) {}
  ~swept();
  // Registers with the sweep of ex's io_context; once only.
  void enter(const boost::asio::any_io_executor& ex);
  // Unregisters, if registered.
  void leave() noexcept;

 private:
  friend class deadline_sweep;
  const swept_kind& kind_;
  deadline_sweep* sweep_ = nullptr;
  std::atomic<clock::rep> at_{clock::time_point::max().time_since_epoch().count()};
};

// The sweep of one io_context (a service of it). Whatever thread runs the context, the sweep holds
// no lock while it expires what is due, and claims each of them first, so expire may run the
// thing's own work inline or post it.
class deadline_sweep final : public boost::asio::execution_context::service {
 public:
  using key_type = deadline_sweep;
  static boost::asio::execution_context::id id;
  using clock = swept::clock;
  // The longest time between two sweeps while anything is registered.
  static constexpr auto tick = std::chrono::seconds(1);

  explicit deadline_sweep(boost::asio::io_context& ctx);

  // The number of things registered.
  std::size_t size() const;

 private:
  friend class swept;
  using list = boost::intrusive::list<swept, boost::intrusive::constant_time_size<true>>;

  void add(swept& s);
  void remove(swept& s) noexcept;
  void arm(clock::time_point at);  // mu_ is held
  void sweep(boost::system::error_code ec);
  void shutdown() override;

  mutable std::mutex mu_;  // guards everything below
  list registered_;
  boost::asio::steady_timer timer_;
  clock::time_point armed_ = clock::time_point::max();
  bool shut_down_ = false;
};

}  // namespace orvi::http
