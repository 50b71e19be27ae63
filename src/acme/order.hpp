// One order from newOrder to the downloaded chain (RFC 8555 section 7.4), answering its
// authorizations by one challenge type. Blocking, like the client it drives.
#pragma once

#include "acme/challenges.hpp"
#include "acme/client.hpp"
#include "core/error.hpp"
#include "tls/certified_key.hpp"

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

namespace orvi::acme {

inline constexpr std::string_view tls_alpn_01 = "tls-alpn-01";
inline constexpr std::string_view http_01 = "http-01";

struct order_timing {
  // The first wait before a pending authorization or order is looked at again; each further wait
  // doubles up to poll_max. A Retry-After of the authority replaces it, held between poll_first and
  // one minute.
  std::chrono::milliseconds poll_first{500};
  std::chrono::milliseconds poll_max{8000};
  // How long an authorization may stay pending, or an order pending or processing.
  std::chrono::seconds settle{180};
};

// Sleeps for d unless stop is requested first; false when it was.
bool pause(std::stop_token stop, std::chrono::milliseconds d);

// Orders a certificate for host with a new P-256 key, answering each pending authorization with the
// challenge of the given type, put up on board while it is validated. validated is set once the
// authority has been asked to validate. Failures: errc::validation_failed with the authority's detail
// as context, errc::no_usable_challenge when the type is not offered, errc::order_failed,
// errc::timed_out, errc::bad_certificate, errc::shut_down, and the client's own.
result<tls::certified_key> issue(client& c, challenge_board& board, const std::string& host, std::string_view type,
                                 const order_timing& timing, std::stop_token stop, bool& validated);

}  // namespace orvi::acme
