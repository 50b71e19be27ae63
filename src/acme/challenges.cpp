/*
 * Holds pending challenge answers in two maps behind one mutex and serves the HTTP-01 ones over
 * HTTP. Lookups return a copy of the text or a shared pointer, so a result stays valid after its
 * entry is removed. The handler tests path, Host and token in that order, and the first test that
 * fails decides the reply.
 */
#include "acme/challenges.hpp"

#include "core/text.hpp"
#include "http/reply.hpp"
#include "http/router.hpp"

#include <algorithm>

namespace orvi::acme {
namespace {

namespace asio = boost::asio;

}  // namespace

void challenge_board::put_http01(std::string token, std::string key_authorization) {
  std::lock_guard lock(mutex_);
  // Assigning through the index replaces an earlier value for the same token.
  tokens_[std::move(token)] = std::move(key_authorization);
}

void challenge_board::remove_http01(const std::string& token) {
  std::lock_guard lock(mutex_);
  tokens_.erase(token);
}

std::optional<std::string> challenge_board::http01(std::string_view token) const {
  std::lock_guard lock(mutex_);
  auto it = tokens_.find(token);
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

void challenge_board::put_tls_alpn01(std::string name, std::shared_ptr<const tls::certified_key> cert) {
  std::lock_guard lock(mutex_);
  certs_[std::move(name)] = std::move(cert);
}

void challenge_board::remove_tls_alpn01(const std::string& name) {
  std::lock_guard lock(mutex_);
  certs_.erase(name);
}

std::shared_ptr<const tls::certified_key> challenge_board::tls_alpn01(std::string_view name) const {
  std::lock_guard lock(mutex_);
  // The map is ordered by exact bytes, so a lookup that ignores case has to scan: "ORVI.example"
  // finds "orvi.example".
  for (const auto& [n, cert] : certs_)
    if (ascii_iequals(n, name)) return cert;
  return nullptr;
}

bool host_matches(std::string_view host_header, std::string_view host) {
  // Splitting at the last colon turns "orvi.example:80:80" into the name "orvi.example:80", which
  // then fails the comparison.
  auto colon = host_header.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view port = host_header.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    host_header = host_header.substr(0, colon);
  }
  return ascii_iequals(host_header, host);
}

http::handler http01_handler(std::shared_ptr<const challenge_board> board, std::string host, http::handler fallback) {
  // The coroutine reads its captures through the closure, so the handler must outlive the
  // awaitable it returns.
  return [board = std::move(board), host = std::move(host), fallback = std::move(fallback)](
             http::request& req, http::response& res) -> asio::awaitable<void> {
    if (!req.path.starts_with(challenge_path)) co_return co_await fallback(req, res);
    if (!host_matches(req.header(http::field::host), host)) {
      http::write_text(res, 403, "403 Forbidden\n");
      co_return;
    }
    std::string_view token = std::string_view(req.path).substr(challenge_path.size());
    auto answer = token.empty() ? std::nullopt : board->http01(token);
    if (!answer) {
      http::not_found(res);
      co_return;
    }
    res.status = 200;
    res.headers.set(http::field::content_type, "text/plain");
    res.set_body(std::move(*answer));
  };
}

}  // namespace orvi::acme
