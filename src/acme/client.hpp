// One conversation with the certificate authority (RFC 8555): the directory, the nonces, the
// account, and the signed requests of an order. Its calls block (the outbound client is blocking):
// use it from the blocking pool, from one thread at a time.
#pragma once

#include "acme/replies.hpp"
#include "core/error.hpp"
#include "net/client.hpp"
#include "tls/certified_key.hpp"

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace orvi::acme {

class client {
 public:
  // A rejected nonce is retried with the fresh one the rejection carries, this many times in a row.
  static constexpr int max_nonce_retries = 16;
  // The most bytes of a reply body the client takes, decoded. A directory, an account, an order, an
  // authorization or a problem document is under a few kilobytes, and so is a certificate chain of a
  // few certificates; a longer reply fails with net::errc::response_too_large.
  static constexpr std::size_t max_reply = std::size_t{256} << 10;

  // account_url: the account's URL when already known (kid), else empty. stop cancels the exchange
  // under way.
  client(net::client& http, std::string directory_url, tls::pkey_ptr account_key, std::string account_url,
         std::stop_token stop);

  // Reads the directory and, unless the account URL is known, finds or creates the account: the terms
  // of service agreed, no contact.
  error open();
  const std::string& account_url() const noexcept { return kid_; }
  EVP_PKEY* account_key() const noexcept { return key_.get(); }

  struct reply {
    unsigned status = 0;
    net::header_list headers;
    std::string body;
  };

  // A signed POST of payload to url; an empty payload is a POST-as-GET. Error replies fail: a 4xx with
  // errc::refused, a 5xx with errc::unavailable, each with the authority's problem as context.
  result<reply> post(const std::string& url, std::string_view payload, std::string_view accept = {});

  // newOrder for the one DNS name: the order and its URL.
  result<std::pair<order, std::string>> new_order(std::string_view host);
  result<authorization> get_authorization(const std::string& url);
  result<order> get_order(const std::string& url);
  // Tells the authority that the challenge at url is ready for validation.
  error respond(const std::string& url);
  result<order> finalize(const std::string& url, std::string_view csr_der);
  // The certificate chain, PEM.
  result<std::string> download(const std::string& url);

  // The wait that the last reply asked for with Retry-After, if it did.
  std::optional<std::chrono::seconds> retry_after() const noexcept { return retry_after_; }

 private:
  result<net::response> send(net::request r);
  result<std::string> fresh_nonce();
  void keep(const net::response& r);

  net::client& http_;
  std::string directory_url_;
  tls::pkey_ptr key_;
  std::string kid_;
  std::stop_token stop_;
  directory dir_;
  std::string nonce_;  // the last Replay-Nonce, not yet used
  std::optional<std::chrono::seconds> retry_after_;
};

}  // namespace orvi::acme
