// Where the room server listens: loopback only, on a fixed port that the operator commands and the
// local desktop dial.
#pragma once

#include <cstdint>
#include <string>

namespace orvi::config {

inline constexpr std::uint16_t room_port = 18742;

// "http://127.0.0.1:" and room_port: the base of every URL of the room server.
inline std::string room_base() { return "http://127.0.0.1:" + std::to_string(room_port); }

}  // namespace orvi::config
