// The answers to the authority's validations while they are pending: key authorizations by token
// for HTTP-01 and validation certificates by name for TLS-ALPN-01. The order puts them up before it
// asks for validation and takes them down once the authorization has settled; the HTTP-01 route and
// the TLS handshakes read them from any thread.
#pragma once

#include "http/message.hpp"
#include "tls/certified_key.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace orvi::acme {

inline constexpr std::string_view challenge_path = "/.well-known/acme-challenge/";

class challenge_board {
 public:
  void put_http01(std::string token, std::string key_authorization);
  void remove_http01(const std::string& token);
  // The key authorization for token, or nullopt.
  std::optional<std::string> http01(std::string_view token) const;

  void put_tls_alpn01(std::string name, std::shared_ptr<const tls::certified_key> cert);
  void remove_tls_alpn01(const std::string& name);
  // The validation certificate for name, or null.
  std::shared_ptr<const tls::certified_key> tls_alpn01(std::string_view name) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> tokens_;                               // guarded by mutex_
  std::map<std::string, std::shared_ptr<const tls::certified_key>, std::less<>> certs_;  // guarded by mutex_
};

// Whether a Host header names host, with or without a port: an authority may validate on a port of
// its own. Letter case does not count.
bool host_matches(std::string_view host_header, std::string_view host);

// Answers requests for challenge_path followed by a token, any method: 200 with the key
// authorization when Host names host and the token is pending; 403 "403 Forbidden" for another Host;
// the plain 404 for a token that is not pending. Requests outside challenge_path go to fallback.
http::handler http01_handler(std::shared_ptr<const challenge_board> board, std::string host, http::handler fallback);

}  // namespace orvi::acme
