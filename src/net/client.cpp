#include "net/client.hpp"

#include "net/engine.hpp"
#include "net/transfer.hpp"

namespace orvi::net {

exchange::exchange(std::shared_ptr<detail::transfer> t, std::unique_ptr<detail::stop_hook> hook) noexcept
    : transfer_(std::move(t)), hook_(std::move(hook)) {}

exchange::exchange(exchange&&) noexcept = default;

exchange& exchange::operator=(exchange&& other) noexcept {
  if (this == &other) return *this;
  exchange gone(std::move(*this));
  transfer_ = std::move(other.transfer_);
  hook_ = std::move(other.hook_);
  return *this;
}

exchange::~exchange() {
  // The hook goes first, so that a stop arriving now cannot reach a transfer being let go.
  hook_.reset();
  if (transfer_) transfer_->cancel(errc::canceled);
}

const response_head& exchange::head() const noexcept { return transfer_->head(); }

result<std::string> exchange::read() { return transfer_->read(); }

client::client() : client(client_settings{}) {}

client::client(client_settings settings)
    : settings_(std::move(settings)),
      proxies_(proxy_environment::from_process()),
      engine_(std::make_shared<detail::engine>(settings_)) {}

client::~client() { engine_->stop(); }

result<exchange> client::start(request r, std::stop_token stop) {
  auto made = detail::transfer::make(std::move(r), settings_, proxies_, engine_);
  if (!made) return made.error();
  std::shared_ptr<detail::transfer> t = std::move(*made);
  std::unique_ptr<detail::stop_hook> hook;
  // A token already triggered cancels the transfer here, and the engine then never sends it.
  if (stop.stop_possible()) hook = std::make_unique<detail::stop_hook>(std::move(stop), t.get());
  engine_->hand_over(t);
  if (error e = t->wait_head()) {
    hook.reset();
    t->cancel(errc::canceled);
    return e;
  }
  return exchange(std::move(t), std::move(hook));
}

result<response> client::send(request r, std::stop_token stop) {
  auto started = start(std::move(r), std::move(stop));
  if (!started) return started.error();
  exchange& ex = *started;
  response out{ex.status(), ex.reason(), ex.headers(), {}};
  // The exchange time-out ends the body, so this loop ends too.
  for (;;) {
    auto piece = ex.read();
    if (!piece) return piece.error();
    if (piece->empty()) return out;
    out.body += *piece;
  }
}

}  // namespace orvi::net
