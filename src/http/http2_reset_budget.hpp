// The budget of requests an HTTP/2 client may cancel: a token bucket against rapid reset.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace orvi::http {

// Rapid reset (CVE-2023-44487): requests the client cancels before their response is done cost the
// server their handler's start while costing the client nothing. They are paid from a bucket of
// budget tokens, full at the start and refilled evenly over window.
class http2_reset_budget {
 public:
  using clock = std::chrono::steady_clock;

  http2_reset_budget(std::uint32_t budget, std::chrono::seconds window, clock::time_point now)
      : budget_(budget), window_(window), tokens_(budget), refilled_(now) {}

  // Pays for one cancelled request at now; false, and nothing paid, when the bucket is empty.
  bool spend(clock::time_point now) {
    double per_second = double(budget_) / std::max<double>(1, double(window_.count()));
    double elapsed = std::chrono::duration<double>(now - refilled_).count();
    tokens_ = std::min<double>(budget_, tokens_ + elapsed * per_second);
    refilled_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  std::uint32_t budget_;
  std::chrono::seconds window_;
  double tokens_;
  clock::time_point refilled_;
};

}  // namespace orvi::http
