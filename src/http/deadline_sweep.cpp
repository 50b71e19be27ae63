#include "http/deadline_sweep.hpp"

#include <vector>

namespace orvi::http {

namespace asio = boost::asio;

boost::asio::execution_context::id deadline_sweep::id;

swept::~swept() { leave(); }

void swept::enter(const asio::any_io_executor& ex) {
  auto& ctx = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
  sweep_ = &asio::use_service<deadline_sweep>(ctx);
  sweep_->add(*this);
}

void swept::leave() noexcept {
  if (sweep_ == nullptr) return;
  sweep_->remove(*this);
  sweep_ = nullptr;
}

deadline_sweep::deadline_sweep(asio::io_context& ctx) : service(ctx), timer_(ctx) {}

std::size_t deadline_sweep::size() const {
  std::lock_guard lock(mu_);
  return registered_.size();
}

void deadline_sweep::add(swept& s) {
  std::lock_guard lock(mu_);
  registered_.push_back(s);
  arm(clock::now() + tick);
}

void deadline_sweep::remove(swept& s) noexcept {
  std::lock_guard lock(mu_);
  registered_.erase(registered_.iterator_to(s));
}

void deadline_sweep::arm(clock::time_point at) {
  if (at >= armed_ || shut_down_) return;
  armed_ = at;
  timer_.expires_at(at);
  timer_.async_wait([this](boost::system::error_code ec) { sweep(ec); });
}

void deadline_sweep::sweep(boost::system::error_code ec) {
  if (ec == asio::error::operation_aborted) return;  // armed again for an earlier time, or shut down
  struct due {
    std::shared_ptr<void> owner;
    swept* s;
  };
  std::vector<due> expired;
  {
    std::lock_guard lock(mu_);
    armed_ = clock::time_point::max();
    auto now = clock::now();
    auto next = now + tick;
    for (swept& s : registered_) {
      auto at = s.deadline();
      if (at > now) {
        next = std::min(next, at);
        continue;
      }
      // Null while the thing is being destroyed: its destructor is waiting for the lock to leave.
      if (auto owner = s.kind_.claim(s)) expired.push_back({std::move(owner), &s});
    }
    // With nothing registered the timer stays unarmed, so that the context can run out of work.
    if (!registered_.empty()) arm(next);
  }
  for (auto& d : expired) d.s->kind_.expire(*d.s);
}

void deadline_sweep::shutdown() {
  std::lock_guard lock(mu_);
  shut_down_ = true;
  timer_.cancel();
}

}  // namespace orvi::http
