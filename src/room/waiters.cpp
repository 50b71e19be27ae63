#include "room/waiters.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace orvi::room {

namespace asio = boost::asio;

asio::awaitable<waiters::woken> waiters::wait(std::uint64_t seen, clock::time_point until,
                                              const std::stop_token& stop) {
  // Built as room::change is, for the same GCC 12 crash: not a coroutine, an initiation that captures
  // nothing needing destruction, and the executor taken from the handler, whose own is the coroutine's.
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(woken)>(
      [this, seen, until, &stop](auto done) {
        asio::any_io_executor ex = asio::get_associated_executor(done);
        hold(seen, until, stop, handler(std::move(done)), ex);
      },
      asio::use_awaitable);
}

void waiters::hold(std::uint64_t seen, clock::time_point until, std::stop_token stop, handler done,
                   const asio::any_io_executor& ex) {
  std::unique_lock lock(mu_);
  std::optional<woken> now;
  if (generation_.load(std::memory_order_relaxed) != seen)
    now = woken::changed;
  else if (stop.stop_requested())
    now = woken::gone;
  else if (clock::now() >= until)
    now = woken::timed_out;
  else if (held_.size() >= cap_)
    now = woken::full;
  if (now) {
    lock.unlock();
    complete(std::move(done), ex, *now);
    return;
  }
  std::uint64_t id = next_id_++;
  waiter& w = held_[id];
  w.until = until;
  w.done.swap(done);  // not a move assignment: Boost 1.81's copies its operand into a new wrapper
  w.ex = ex;
  // The callback only posts, so it may run here, under the lock, when the stop comes meanwhile.
  w.on_stop.emplace(
      stop, std::function<void()>([this, id, ex] { asio::post(ex, [this, id] { release(id, woken::gone); }); }));
  if (!timer_) timer_.emplace(asio::make_strand(ex));
  arm(until);
}

void waiters::release(std::uint64_t id, woken why) {
  std::unique_lock lock(mu_);
  auto node = held_.extract(id);
  lock.unlock();
  if (!node.empty()) complete(std::move(node.mapped().done), node.mapped().ex, why);
}

void waiters::wake_all() {
  std::map<std::uint64_t, waiter> woken_up;
  {
    std::lock_guard lock(mu_);
    generation_.fetch_add(1, std::memory_order_release);
    woken_up.swap(held_);
  }
  for (auto& [id, w] : woken_up) complete(std::move(w.done), w.ex, woken::changed);
}

std::size_t waiters::size() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

void waiters::arm(clock::time_point until) {
  if (until >= armed_) return;
  armed_ = until;
  timer_->expires_at(until);
  timer_->async_wait([this](boost::system::error_code ec) { on_timer(ec); });
}

void waiters::on_timer(boost::system::error_code ec) {
  if (ec == asio::error::operation_aborted) return;  // re-armed for an earlier deadline
  std::map<std::uint64_t, waiter> expired;
  {
    std::lock_guard lock(mu_);
    auto now = clock::now();
    armed_ = clock::time_point::max();
    clock::time_point next = clock::time_point::max();
    for (auto it = held_.begin(); it != held_.end();) {
      if (it->second.until > now) {
        next = std::min(next, it->second.until);
        ++it;
        continue;
      }
      expired.insert(held_.extract(it++));
    }
    if (next != clock::time_point::max()) arm(next);
  }
  for (auto& [id, w] : expired) complete(std::move(w.done), w.ex, woken::timed_out);
}

// Always posted, never run inline: the waiter may be completed from inside its own initiation.
void waiters::complete(handler done, const asio::any_io_executor& ex, woken why) {
  asio::post(ex, [done = std::move(done), why]() mutable { std::move(done)(why); });
}

}  // namespace orvi::room
