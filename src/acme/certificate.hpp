// The certificates the manager makes or judges: the CSR of an order, the self-signed validation
// certificate of TLS-ALPN-01 (RFC 8737), whether a certificate may be served, and when to renew it.
#pragma once

#include "core/error.hpp"
#include "tls/certified_key.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace orvi::acme {

using wall_clock = std::chrono::system_clock;

// The CSR (DER) for host, signed with key: host as the subject's common name and as the only
// dNSName of the subjectAltName extension.
result<std::string> make_csr(EVP_PKEY* key, std::string_view host);

// The TLS-ALPN-01 validation certificate for name: self-signed with a new P-256 key, name as its
// only dNSName, and the critical acmeIdentifier extension (1.3.6.1.5.5.7.1.31) holding the DER
// OCTET STRING of SHA-256(key_authorization).
result<std::shared_ptr<const tls::certified_key>> make_validation_certificate(std::string_view name,
                                                                              std::string_view key_authorization);

// Whether c may be served for host at now: the leaf names host (X509_check_host) and now lies
// within its validity. Fails with errc::bad_certificate and the reason.
error check_usable(const tls::certified_key& c, std::string_view host, wall_clock::time_point now);

// When c is due for renewal: once a third of its lifetime or 30 days remain, whichever comes first.
// For a lifetime under 60 days, 30 days would be more than half of it, and the third alone counts,
// so that a short-lived certificate is not renewed again and again from its first day.
wall_clock::time_point renewal_time(const tls::certified_key& c);

}  // namespace orvi::acme
