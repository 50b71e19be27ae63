// The one JSON writer: compact output, members in the caller's order, HTML-sensitive characters escaped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvi::json {

// Appends s as a JSON string: \" \\ \b \f \n \r \t, \u00xx for other control characters,
// \u003c \u003e \u0026 for < > &, \u2028 \u2029, and \ufffd for each byte that is not valid UTF-8.
void write_string(std::string& out, std::string_view s);

void write_uint(std::string& out, std::uint64_t v);

// Writes a JSON object member by member: {"a":..,"b":..}.
class object_writer {
 public:
  explicit object_writer(std::string& out) : out_(out) { out_ += '{'; }
  object_writer(const object_writer&) = delete;
  object_writer& operator=(const object_writer&) = delete;
  ~object_writer() {
    if (close_) out_ += '}';
  }

  // Writes the member name and the colon; the caller writes the value next.
  std::string& member(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    write_string(out_, name);
    out_ += ':';
    return out_;
  }

  // Leaves the object open, for a caller that writes the rest of it elsewhere.
  void keep_open() noexcept { close_ = false; }

 private:
  std::string& out_;
  bool first_ = true;
  bool close_ = true;
};

}  // namespace orvi::json
