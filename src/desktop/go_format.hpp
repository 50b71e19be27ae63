// Go source formatting on the guest's machine, by Go's own formatter run as a child process.
#pragma once

#include "http/message.hpp"
#include "room/turn_change.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace orvi::desktop {

// Code as long as the longest answer; its body may escape every byte in six, with 64 bytes for the rest.
inline constexpr std::size_t max_code_bytes = room::operator_limits.text;
inline constexpr std::size_t format_body_cap = 6 * max_code_bytes + 64;

struct format_outcome {
  bool ok = false;
  std::string text;  // the formatted code, or the error message
};

// Formats a whole Go file or a fragment (declarations or statements) in the canonical style.
// Errors start with "line:column: ". Blocks while the formatter runs: call it from the blocking pool.
format_outcome format_go(std::string_view code);

// The formatter's path: gofmt on PATH, else in the Go installation (GOROOT, then the usual places).
std::optional<std::string> find_gofmt();

// "POST /local/format" of the bridge listening at listen_address ("127.0.0.1:port").
http::handler format_route(std::string listen_address);

}  // namespace orvi::desktop
