// The certificate manager's directory ("certs" in the data directory). Its layout:
//
//   account.key   the account key, PKCS #8 PEM
//   HOST.pem      the certificate's private key, then the leaf and its issuers
//   HOST.retry    after failed orders: "FAILURES NEXT_TRY" (Unix seconds), so that a restart keeps
//                 the back-off
//
// The directory has mode 0700; every file is replaced atomically and has mode 0600.
#pragma once

#include "core/error.hpp"
#include "tls/certified_key.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvi::acme {

// Replaces path with data: a temporary file of mode 0600 in the same directory, written, flushed and
// renamed over path, then the directory flushed. The temporary file is removed on every failure.
error write_file_atomic(const std::filesystem::path& path, std::string_view data);

// Whether host can name a cache entry: a DNS name in lower case (letters, digits, hyphens, dots
// between labels), at most 253 bytes.
bool valid_host(std::string_view host);

struct backoff_state {
  unsigned failures = 0;                             // failed orders in a row
  std::chrono::system_clock::time_point next_try{};  // no order before this
};

class cache {
 public:
  explicit cache(std::filesystem::path dir) : dir_(std::move(dir)) {}

  const std::filesystem::path& dir() const noexcept { return dir_; }

  // Creates the directory and its missing parents with mode 0700, and narrows an existing one to 0700.
  error prepare() const;

  // The account key. A missing or unreadable one is replaced by a new P-256 key, stored first.
  result<tls::pkey_ptr> account_key() const;
  // The stored account key; none when it is missing or unreadable.
  std::optional<tls::pkey_ptr> load_account_key() const;
  error store_account_key(EVP_PKEY* key) const;

  // The stored certificate of host (a valid_host). A missing entry fails with
  // no_such_file_or_directory; a damaged one (unreadable PEM, a key that does not fit the leaf, a
  // chain out of order) with acme::errc::bad_certificate. Whether it is current is not checked here.
  result<tls::certified_key> load_certificate(std::string_view host) const;
  error store_certificate(std::string_view host, const tls::certified_key& c) const;

  // The back-off of host; none when the entry is missing or unreadable.
  backoff_state load_backoff(std::string_view host) const;
  // Stores s; a state without failures removes the entry.
  error store_backoff(std::string_view host, const backoff_state& s) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace orvi::acme
