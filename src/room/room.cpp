#include "room/room.hpp"

#include "room/room_store.hpp"

namespace orvi::room {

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
  queue_.push_back(&me);
  // Whoever finds no batch under way commits the queue, its own change among it.
  done_.wait(lock, [&] { return me.done || !committing_; });
  if (!me.done) commit_batch(lock);
  return me.result;
}

void room::commit_batch(std::unique_lock<std::mutex>& lock) {
  committing_ = true;
  std::vector<pending_change*> batch;
  batch.swap(queue_);
  lock.unlock();

  record copy = state()->rec();
  const std::uint64_t saved_rev = copy.rev;
  // A change decided on a copy that holds unsaved changes depends on the save, even when it keeps.
  std::vector<pending_change*> depends;
  for (pending_change* c : batch) {
    if ((*c->alter)(copy) == verdict::commit) copy.rev += 1;
    if (copy.rev != saved_rev) depends.push_back(c);
  }
  if (!depends.empty()) {
    save_result saved = save(path_, copy);
    if (saved.replaced) state_.store(std::make_shared<const snapshot>(std::move(copy)), std::memory_order_release);
    for (pending_change* c : depends) c->result = saved.err;
  }

  lock.lock();
  for (pending_change* c : batch) c->done = true;
  committing_ = false;
  done_.notify_all();
}

}  // namespace orvi::room
