/*
 * Turns errc values into error codes with readable text. make_error_code pairs the number with the
 * shared category, whose message() supplies the wording, and reason_of() chooses between that
 * wording and an error's context.
 */
#include "acme/error.hpp"

namespace orvi::acme {
namespace {

class category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "orvi.acme"; }
  std::string message(int ev) const override {
    switch (static_cast<errc>(ev)) {
      case errc::host_not_allowed: return "name not allowed by the host policy";
      case errc::backing_off: return "waiting after a failed order";
      case errc::refused: return "refused by the certificate authority";
      case errc::unavailable: return "certificate authority unavailable";
      case errc::bad_reply: return "unreadable reply from the certificate authority";
      case errc::validation_failed: return "validation failed";
      case errc::no_usable_challenge: return "no supported challenge offered";
      case errc::order_failed: return "order failed";
      case errc::timed_out: return "the certificate authority did not finish in time";
      case errc::bad_certificate: return "unusable certificate";
      case errc::shut_down: return "certificate manager shut down";
    }
    // Reached only for a number outside errc, such as 0. Leaving out a default case lets compilers
    // warn when a new enumerator has no text.
    return "unknown error";
  }
};

}  // namespace

const boost::system::error_category& acme_category() noexcept {
  // Categories without an id compare by address, so all codes must refer to this one instance.
  static const category c;
  return c;
}

error_code make_error_code(errc e) noexcept { return {static_cast<int>(e), acme_category()}; }

std::string reason_of(const error& e) {
  // An error of this category without context still falls through to the full message.
  if (e.code().category() == acme_category() && !e.context().empty()) return e.context();
  return e.message();
}

}  // namespace orvi::acme
