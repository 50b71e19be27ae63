/*
 * Turns failure numbers into text for two Boost error categories, one for the client's own errc
 * values and one that hands curl's result codes to curl. An error_code carries just a number and a
 * reference to its category, so the category decides which of the two explains the number.
 */
#include "net/error.hpp"

#include <curl/curl.h>

namespace orvi::net {
namespace {

class net_category_impl final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "orvi.net"; }
  std::string message(int ev) const override {
    switch (static_cast<errc>(ev)) {
      case errc::invalid_request: return "invalid request";
      case errc::name_not_resolved: return "could not resolve host";
      case errc::resolve_timed_out: return "name resolution timed out";
      case errc::connection_refused: return "connection refused";
      case errc::connect_failed: return "could not connect";
      case errc::connect_timed_out: return "connection attempt timed out";
      case errc::proxy_failed: return "proxy connection failed";
      case errc::tls_failed: return "TLS handshake failed";
      case errc::certificate_rejected: return "server certificate not accepted";
      case errc::tls_timed_out: return "TLS handshake timed out";
      case errc::timed_out: return "request timed out";
      case errc::canceled: return "request canceled";
      case errc::connection_lost: return "connection closed before the response ended";
      case errc::bad_response: return "malformed response";
      case errc::client_closed: return "client closed";
      case errc::response_too_large: return "response too large";
    }
    // Reached by a number outside errc, such as 0. The switch has no default, so compilers can
    // warn when a new enumerator lacks a text.
    return "unknown error";
  }
};

class curl_category_impl final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "curl"; }
  std::string message(int ev) const override { return curl_easy_strerror(static_cast<CURLcode>(ev)); }
};

}  // namespace

const boost::system::error_category& net_category() noexcept {
  // Categories are compared by identity, so equal codes need this one shared object. Being local,
  // it is built on first use, which also works during static initialisation.
  static const net_category_impl c;
  return c;
}

error_code make_error_code(errc e) noexcept { return {static_cast<int>(e), net_category()}; }

const boost::system::error_category& curl_category() noexcept {
  static const curl_category_impl c;
  return c;
}

}  // namespace orvi::net
