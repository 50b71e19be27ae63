// Why obtaining a certificate failed, where neither the transport nor the system has a name for it.
#pragma once

#include "core/error.hpp"

#include <string>

namespace orvi::acme {

enum class errc {
  host_not_allowed = 1,  // a name other than the public host name
  backing_off,           // an earlier order failed and its back-off has not run out
  refused,               // the authority answered with a problem document (4xx)
  unavailable,           // the authority answered with a server error (5xx)
  bad_reply,             // a reply of the authority that cannot be read
  validation_failed,     // the authority could not validate our answer to its challenge
  no_usable_challenge,   // the authorization offers no challenge of the type asked for
  order_failed,          // the order became invalid without a failed validation
  timed_out,             // an authorization or order did not settle in time
  bad_certificate,       // the issued chain does not fit our key or the host name
  shut_down,             // the manager is being destroyed
};

const boost::system::error_category& acme_category() noexcept;
error_code make_error_code(errc e) noexcept;

// The error as a reason in a sentence: the context alone for the manager's own errors, whose
// context already says what happened (the authority's detail, mostly), the whole message otherwise.
std::string reason_of(const error& e);

}  // namespace orvi::acme

template <>
struct boost::system::is_error_code_enum<orvi::acme::errc> : std::true_type {};
