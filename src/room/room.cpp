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

error room::change(const std::function<verdict(record&)>& alter) {
  std::lock_guard lock(change_mu_);
  record copy = state()->rec();
  if (alter(copy) == verdict::keep) return {};
  copy.rev += 1;
  save_result saved = save(path_, copy);
  if (saved.replaced) state_.store(std::make_shared<const snapshot>(std::move(copy)), std::memory_order_release);
  return saved.err;
}

}  // namespace orvi::room
