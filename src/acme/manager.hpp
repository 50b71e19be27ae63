// The certificate manager: obtains, caches and renews the public host name's certificate from an
// ACME authority (RFC 8555), answering its validations by TLS-ALPN-01 (RFC 8737) and HTTP-01.
#pragma once

#include "acme/order.hpp"
#include "core/error.hpp"
#include "http/message.hpp"
#include "net/client.hpp"
#include "tls/certified_key.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace orvi::acme {

// Let's Encrypt's production directory; ORVI_ACME_DIRECTORY replaces it.
inline constexpr std::string_view default_directory = "https://acme-v02.api.letsencrypt.org/directory";

struct settings {
  std::string directory_url{default_directory};
  std::string host;                 // the one name certificates are requested and served for
  std::filesystem::path cache_dir;  // "certs" in the data directory: account key and certificates

  // After a failed order no order starts for backoff_first, then for twice as long after each further
  // failure in a row, up to backoff_max. A failure that reached no validation (the authority
  // unreachable or failing with a server error) waits retry_first instead, doubling up to
  // backoff_first. Renewals start at most once per backoff_first. The reasoning is in manager.cpp;
  // other values are for tests.
  std::chrono::seconds backoff_first{std::chrono::minutes(30)};
  std::chrono::seconds backoff_max{std::chrono::hours(24)};
  std::chrono::seconds retry_first{std::chrono::minutes(1)};
  order_timing timing;
};

// The directory URL from the environment (ORVI_ACME_DIRECTORY when set and not empty), or the default.
std::string directory_from_environment();

// The wait after the failures-th failed order in a row (failures >= 1). quick: the last failure came
// before any validation, from the transport or a server error of the authority.
std::chrono::seconds backoff_delay(const settings& s, unsigned failures, bool quick);

// "1h30m", "30m", "29m24s", "45s".
std::string format_duration(std::chrono::seconds d);

class manager {
 public:
  // Reads the host's certificate and back-off from the cache; a damaged or unusable certificate is
  // treated as missing (and noted on standard error). The host is taken in lower case. Throws
  // std::runtime_error when the cache directory cannot be created, std::invalid_argument when the
  // host is no DNS name. client must outlive the manager.
  manager(net::client& client, settings s);
  // Stops the order in flight (its waiters fail) and waits for it to end.
  ~manager();
  manager(const manager&) = delete;
  manager& operator=(const manager&) = delete;

  // The certificate for server_name: from memory, from the cache, or from a new order. At most one
  // order runs at a time and every caller waits for the one in flight, without blocking its thread.
  // Names other than the host (compared without regard to ASCII case) fail at once with
  // errc::host_not_allowed and never start an order; after a failed order callers fail at once with
  // errc::backing_off until its back-off has run out. A failed order's reason is noted on standard
  // error once; its callers get its code and "acme: order for <host> failed; next try in <delay>". A
  // certificate due for renewal is still served while the renewal runs in the background. A caller
  // whose stop is requested stops waiting at once (operation_aborted) and what its wait holds is
  // freed; the order goes on for the others.
  boost::asio::awaitable<result<std::shared_ptr<const tls::certified_key>>> certificate(std::string server_name,
                                                                                        std::stop_token stop = {});

  // The validation certificate of a pending TLS-ALPN-01 challenge for server_name, or null. Never
  // blocks; safe from any thread.
  std::shared_ptr<const tls::certified_key> validation_certificate(std::string_view server_name) const;

  // Answers the authority's HTTP-01 requests under "/.well-known/acme-challenge/" for the host (with
  // or without a port in Host); everything else goes to fallback. See acme::http01_handler.
  http::handler http01_handler(http::handler fallback);

  // Starts renewing in the background on ex: a certificate is renewed when a third of its lifetime or
  // 30 days remain, whichever comes first (see renewal_time), while the old one is still served.
  // Calls after the first do nothing.
  void start_renewal(boost::asio::any_io_executor ex);

 private:
  struct impl;
  std::shared_ptr<impl> impl_;
};

}  // namespace orvi::acme
