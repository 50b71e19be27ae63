#include "room/room.hpp"

#include "core/blocking.hpp"
#include "room/room_store.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <new>
#include <thread>
#include <utility>

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64)
#include <immintrin.h>
#endif

namespace orvi::room {
namespace asio = boost::asio;
namespace {

// Why a batch failed that threw: called inside a catch block. Builds no text, since memory may be
// what ran out.
error thrown_error() noexcept {
  namespace sys = boost::system::errc;
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return error(sys::make_error_code(sys::not_enough_memory));
  } catch (...) {
    return error(sys::make_error_code(sys::operation_canceled));
  }
}

// One short pause of a spinning wait.
void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64)
  _mm_pause();
#endif
}

}  // namespace

snapshot::snapshot(record rec)
    : rec_(std::move(rec)), turns_(rec_.turns), etag_('"' + std::to_string(rec_.rev) + '"') {}

snapshot::snapshot(record rec, const snapshot& before)
    : rec_(std::move(rec)),
      turns_(rec_.turns, before.rec_.turns, before.turns_),
      etag_('"' + std::to_string(rec_.rev) + '"') {}

const std::shared_ptr<const std::string>& snapshot::turns_json() const {
  std::call_once(encoded_, [this] { turns_json_ = std::make_shared<const std::string>(turns_.array_line()); });
  return turns_json_;
}

room::room(std::filesystem::path path, record initial)
    : path_(std::move(path)), state_(std::make_shared<const snapshot>(std::move(initial))) {}

room::~room() {
  std::unique_lock lock(queue_mu_);
  closing_ = true;
  linger_over_.store(true, std::memory_order_release);
  committer_left_.wait(lock, [this] { return !committing_; });
}

asio::awaitable<error> room::change(const alter_fn& alter) {
  // Not a coroutine, and the initiation captures nothing that needs destroying: built by GCC 12, the
  // form that captured the coroutine's executor crashed in the strand's code. The handler's own
  // executor is the coroutine's.
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(error)>(
      [this, &alter](auto done) {
        asio::any_io_executor ex = asio::get_associated_executor(done);
        enqueue({alter, asio::any_completion_handler<void(error)>(std::move(done)), std::move(ex), {}});
      },
      asio::use_awaitable);
}

void room::enqueue(pending_change c) {
  std::unique_lock lock(queue_mu_);
  try {
    queue_.push_back(std::move(c));
    linger_over_.store(true, std::memory_order_release);
  } catch (...) {
    lock.unlock();
    c.result = thrown_error();
    finish(c);
    return;
  }
  if (committing_) return;
  committing_ = true;
  lock.unlock();
  try {
    asio::post(blocking_pool(), [this] { commit_queue(linger); });
  } catch (...) {
    // Committing here, off the pool, is better than leaving the queue with no committer; but a thread
    // that serves connections does not linger.
    commit_queue(std::chrono::microseconds::zero());
  }
}

void room::commit_queue(std::chrono::microseconds stay) {
  std::unique_lock lock(queue_mu_);
  for (;;) {
    if (contended_ && queue_.size() == 1 && stay > std::chrono::microseconds::zero()) await_company(lock);
    std::vector<pending_change> batch;
    batch.swap(queue_);
    linger_over_.store(false, std::memory_order_relaxed);
    lock.unlock();
    commit_batch(batch);
    // A change queued before this batch's callers have even been answered came from another client.
    contended_ = batch.size() > 1 || linger_over_.load(std::memory_order_acquire);
    for (pending_change& c : batch) finish(c);
    batch.clear();
    lock.lock();
    if (queue_.empty() && !await_next(lock, stay)) {
      committing_ = false;
      committer_left_.notify_all();
      return;
    }
  }
}

bool room::await_next(std::unique_lock<std::mutex>& lock, std::chrono::microseconds stay) {
  lock.unlock();
  prepare_next();
  spin_until_queued(std::chrono::steady_clock::now() + stay);
  lock.lock();
  return !queue_.empty();
}

void room::await_company(std::unique_lock<std::mutex>& lock) {
  const auto until = std::chrono::steady_clock::now() + gather;
  while (queue_.size() == 1 && std::chrono::steady_clock::now() < until) {
    // Cleared under the lock, so a change queued from here on sets it again.
    linger_over_.store(false, std::memory_order_relaxed);
    lock.unlock();
    spin_until_queued(until);
    lock.lock();
    if (closing_) return;
  }
}

void room::spin_until_queued(std::chrono::steady_clock::time_point until) const {
  // Pauses, and now and then a yield so that the spinning never keeps a runnable thread (say, the
  // one that sends the reply just committed) off a busy core.
  constexpr int pauses_per_yield = 64;
  for (int n = 1; !linger_over_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until; ++n) {
    spin_pause();
    if (n % pauses_per_yield == 0) std::this_thread::yield();
  }
}

void room::prepare_next() noexcept {
  retired_.reset();
  try {
    if (!spare_) spare_.emplace(state()->rec());
  } catch (...) {
    spare_.reset();  // the next batch makes its own copy
  }
}

record room::working_copy(const snapshot& of) {
  std::optional<record> spare = std::exchange(spare_, std::nullopt);
  if (spare && spare->rev == of.rec().rev) return std::move(*spare);
  return of.rec();
}

void room::finish(pending_change& c) {
  // Once the handler has run, its io_context may end at any moment, and a copy of its executor (a
  // strand's, say) dropped after that would touch a service already gone. So no copy stays in c, and
  // the one used here counts as work until it is dropped: the io_context's run cannot return before.
  asio::any_io_executor ex = asio::prefer(c.ex, asio::execution::outstanding_work.tracked);
  c.ex = asio::any_io_executor();
  asio::post(ex, [done = std::move(c.done), result = c.result]() mutable { std::move(done)(result); });
}

void room::step(batch_step s) const {
  if (fault_hook_) fault_hook_(s);
}

void room::commit_batch(std::vector<pending_change>& batch) noexcept {
  // Whatever the batch throws, its changes are answered and the next batch can start.
  try {
    apply_batch(batch);
  } catch (...) {
    error why = thrown_error();
    for (pending_change& c : batch) c.result = why;
  }
}

void room::apply_batch(std::vector<pending_change>& batch) {
  step(batch_step::copy);
  std::shared_ptr<const snapshot> before = state();
  record copy = working_copy(*before);
  const std::uint64_t saved_rev = copy.rev;
  // A change decided on a copy that holds unsaved changes depends on the save, even when it keeps.
  std::vector<pending_change*> depends;
  depends.reserve(batch.size());
  for (pending_change& c : batch) {
    step(batch_step::apply);
    if (c.alter(copy) == verdict::commit) copy.rev += 1;
    if (copy.rev != saved_rev) depends.push_back(&c);
  }
  if (depends.empty()) return;
  // The snapshot is made before the save, so that nothing can fail between the save and publishing it.
  step(batch_step::snapshot);
  auto next = std::make_shared<const snapshot>(std::move(copy), *before);
  step(batch_step::save);
  save_result saved = save(path_, next->rec(), next->turns());
  if (saved.replaced) {
    state_.store(std::move(next), std::memory_order_release);
    retired_ = std::move(before);  // released once the replies are on their way
    waiting_.wake_all();
  }
  for (pending_change* c : depends) c->result = saved.err;
}

}  // namespace orvi::room
