// The project's own error conditions and the error value that travels up to main.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <string>
#include <system_error>

namespace orvi {

using boost::system::error_code;

// Conditions that originate in Orvi itself, as opposed to the system or a library.
enum class errc {
  usage = 1,            // the command line names no known mode
  invalid_room_file,    // the room file holds a malformed key
  json_syntax,          // not one JSON value
  json_type,            // a value of the wrong JSON type for its field
  json_unknown_member,  // a member that matches no field (strict reading only)
  bad_time,             // a point in time that is not RFC 3339
  body_too_large,       // a request body longer than its limit
  reply_usage,          // reply without exactly one well-formed turn ID
  bad_answer,           // an answer that is not UTF-8 or too long
  no_certificate,       // a TLS handshake for which no certificate can be had
  next_usage,           // next with more than one argument, or one that is not a whole number
  watch_usage,          // watch without a program
  nothing_pending,      // next waited its time and no turn became pending (exit status 2, no message)
  bad_setting,          // an environment variable that must be a positive whole number is not
};

const boost::system::error_category& orvi_category() noexcept;
error_code make_error_code(errc e) noexcept;

// An HTTP status as an error: its message is the code and the standard reason phrase ("409 Conflict").
error_code status_error(unsigned status) noexcept;

// An error as a user reads it: the code and, where it helps, what was being done or which file
// ("open data/room.json"). Errors are values; only main prints them.
class error {
 public:
  error() = default;
  error(error_code code, std::string context = {}) : code_(code), context_(std::move(context)) {}
  error(errc e, std::string context = {}) : error(make_error_code(e), std::move(context)) {}

  const error_code& code() const noexcept { return code_; }
  const std::string& context() const noexcept { return context_; }
  explicit operator bool() const noexcept { return static_cast<bool>(code_); }

  // "context: message", or the message alone.
  std::string message() const;

 private:
  error_code code_;
  std::string context_;
};

// The error_code of the calling thread's errno.
error_code last_system_error() noexcept;

template <class T>
using result = boost::system::result<T, error>;

// Lets result<T, error>::value() throw a std::runtime_error with the message.
[[noreturn]] void throw_exception_from_error(const error& e, const boost::source_location& loc);

}  // namespace orvi

template <>
struct boost::system::is_error_code_enum<orvi::errc> : std::true_type {};
