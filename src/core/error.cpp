/*
 * Gives error codes their text through two categories, one for errc values and one whose values
 * are HTTP statuses. make_error_code and status_error pair a number with its category;
 * error::message later asks that category for the text and puts the context in front. An
 * error_code refers to its category without owning it, so both categories are function-local
 * statics that outlive the calls creating the codes.
 */
#include "core/error.hpp"

#include <boost/beast/http/status.hpp>

#include <cerrno>
#include <stdexcept>

namespace orvi {
namespace {

class category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "orvi"; }
  std::string message(int ev) const override {
    switch (static_cast<errc>(ev)) {
      case errc::usage: return "usage: orvi [serve | invite | pending | reply ID | local-test]";
      case errc::invalid_room_file: return "invalid room file";
      case errc::json_syntax: return "invalid JSON";
      case errc::json_type: return "JSON value of the wrong type";
      case errc::json_unknown_member: return "unknown JSON member";
      case errc::bad_time: return "time is not in RFC 3339 form";
      case errc::body_too_large: return "request body too large";
      case errc::reply_usage: return "usage: orvi reply <32-hex-id> < answer.txt";
      case errc::bad_answer: return "answer must be UTF-8 and <= 96000 bytes";
      case errc::no_certificate: return "no certificate for this handshake";
      case errc::next_usage: return "usage: orvi next [SECONDS]";
      case errc::watch_usage: return "usage: orvi watch CMD [ARG...]";
      case errc::nothing_pending: return "nothing pending";
      case errc::bad_setting: return "not a positive whole number";
    }
    // Reached for a number outside errc, such as 0, which errc leaves free because a zero code
    // means success.
    return "unknown error";
  }
};

class status_category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "http status"; }
  std::string message(int ev) const override {
    auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(ev));
    return std::to_string(ev) + " " + std::string(reason.data(), reason.size());
  }
};

}  // namespace

// Any status but 0 makes a code that tests as an error, even 204, so callers must sort out the
// successful statuses first.
error_code status_error(unsigned status) noexcept {
  static const status_category c;
  return {static_cast<int>(status), c};
}

const boost::system::error_category& orvi_category() noexcept {
  static const category c;
  return c;
}

error_code make_error_code(errc e) noexcept { return {static_cast<int>(e), orvi_category()}; }

std::string error::message() const {
  if (context_.empty()) return code_.message();
  return context_ + ": " + code_.message();
}

// Call it straight after the failed call, since any library call in between may change errno.
error_code last_system_error() noexcept { return {errno, boost::system::system_category()}; }

void throw_exception_from_error(const error& e, const boost::source_location&) {
  throw std::runtime_error(e.message());
}

}  // namespace orvi
