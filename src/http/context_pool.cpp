#include "http/context_pool.hpp"

#include <algorithm>

namespace orvi::http {

namespace asio = boost::asio;

asio::execution_context::id context_pool::id;

context_pool::context_pool(asio::io_context& owner) : service(owner), owner_(owner) {
  unsigned n = std::max(1u, std::thread::hardware_concurrency());
  // A hint of 1: each context is run by one thread, which lets Asio skip some of its locking.
  for (unsigned i = 1; i < n; ++i) own_.push_back(std::make_unique<asio::io_context>(1));
}

context_pool::~context_pool() { stop(); }

context_pool* context_pool::of(asio::io_context& ctx) {
  return asio::has_service<context_pool>(ctx) ? &asio::use_service<context_pool>(ctx) : nullptr;
}

asio::io_context& context_pool::next() noexcept {
  std::size_t i = turn_.load(std::memory_order_relaxed) % size();
  return i == 0 ? owner_ : *own_[i - 1];
}

void context_pool::start() {
  for (auto& ctx : own_) {
    ctx->restart();
    work_.push_back(asio::make_work_guard(*ctx));
    threads_.emplace_back([&ctx = *ctx] { ctx.run(); });
  }
}

void context_pool::stop() noexcept {
  work_.clear();
  for (auto& ctx : own_) ctx->stop();
  threads_.clear();
}

// The pool's contexts go before the owner's services do: handlers still queued on them may hold
// objects bound to the owner.
void context_pool::shutdown() {
  stop();
  own_.clear();
}

}  // namespace orvi::http
