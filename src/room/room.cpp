#include "room/room.hpp"

#include "room/room_store.hpp"

#include <new>

namespace orvi::room {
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

}  // namespace

snapshot::snapshot(record rec) : rec_(std::move(rec)), etag_('"' + std::to_string(rec_.rev) + '"') {}

const std::shared_ptr<const std::string>& snapshot::turns_json() const {
  std::call_once(encoded_, [this] {
    auto out = std::make_shared<std::string>();
    out->reserve(64 + rec_.turns.size() * 600);
    write_json(*out, std::span<const turn>(rec_.turns));
    *out += '\n';
    turns_json_ = std::move(out);
  });
  return turns_json_;
}

room::room(std::filesystem::path path, record initial)
    : path_(std::move(path)), state_(std::make_shared<const snapshot>(std::move(initial))) {}

struct room::pending_change {
  const std::function<verdict(record&)>* alter;
  error result;
  bool done = false;
};

error room::change(const std::function<verdict(record&)>& alter) {
  pending_change me{&alter, {}};
  std::unique_lock lock(queue_mu_);
  try {
    queue_.push_back(&me);
  } catch (...) {
    return thrown_error();
  }
  // Whoever finds no batch under way commits the queue, its own change among it.
  done_.wait(lock, [&] { return me.done || !committing_; });
  if (!me.done) commit_batch(lock);
  return me.result;
}

void room::step(batch_step s) const {
  if (fault_hook_) fault_hook_(s);
}

void room::commit_batch(std::unique_lock<std::mutex>& lock) {
  committing_ = true;
  std::vector<pending_change*> batch;
  batch.swap(queue_);
  lock.unlock();

  // Whatever the batch throws, its changes are answered and the next batch can start.
  try {
    apply_batch(batch);
  } catch (...) {
    error why = thrown_error();
    for (pending_change* c : batch) c->result = why;
  }

  lock.lock();
  for (pending_change* c : batch) c->done = true;
  committing_ = false;
  done_.notify_all();
}

void room::apply_batch(const std::vector<pending_change*>& batch) {
  step(batch_step::copy);
  record copy = state()->rec();
  const std::uint64_t saved_rev = copy.rev;
  // A change decided on a copy that holds unsaved changes depends on the save, even when it keeps.
  std::vector<pending_change*> depends;
  depends.reserve(batch.size());
  for (pending_change* c : batch) {
    step(batch_step::apply);
    if ((*c->alter)(copy) == verdict::commit) copy.rev += 1;
    if (copy.rev != saved_rev) depends.push_back(c);
  }
  if (depends.empty()) return;
  // The snapshot is made before the save, so that nothing can fail between the save and publishing it.
  step(batch_step::snapshot);
  auto next = std::make_shared<const snapshot>(std::move(copy));
  step(batch_step::save);
  save_result saved = save(path_, next->rec());
  if (saved.replaced) {
    state_.store(std::move(next), std::memory_order_release);
    waiting_.wake_all();
  }
  for (pending_change* c : depends) c->result = saved.err;
}

}  // namespace orvi::room
