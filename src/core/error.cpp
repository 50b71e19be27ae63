#include "core/error.hpp"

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
    }
    return "unknown error";
  }
};

}  // namespace

const boost::system::error_category& orvi_category() noexcept {
  static const category c;
  return c;
}

error_code make_error_code(errc e) noexcept { return {static_cast<int>(e), orvi_category()}; }

std::string error::message() const {
  if (context_.empty()) return code_.message();
  return context_ + ": " + code_.message();
}

error_code last_system_error() noexcept { return {errno, boost::system::system_category()}; }

void throw_exception_from_error(const error& e, const boost::source_location&) {
  throw std::runtime_error(e.message());
}

}  // namespace orvi
