// The room router: the page routes plus the room's API.
#pragma once

#include "http/router.hpp"
#include "room/room.hpp"
#include "room/turn_change.hpp"

#include <chrono>
#include <string_view>

namespace orvi::room {

// The longest wait that GET /ops/pending?wait=S holds a request for, well within the server's write
// limit (25 s) and the outbound client's exchange time-out (20 s).
inline constexpr std::chrono::seconds max_pending_wait{15};

// The reply to a change the room's rules refused: its status and its message (room/messages.hpp).
struct refusal_reply {
  unsigned status;
  std::string_view message;
};
refusal_reply reply_to(refusal why) noexcept;

// Whether an Authorization value is exactly "Bearer " followed by key: the scheme spelled so, with
// one space and nothing around it, and the key byte for byte. An empty key matches "Bearer " alone.
// The time taken depends on the two lengths alone, never on where the bytes differ.
bool bearer_matches(std::string_view authorization_value, std::string_view key) noexcept;

// A new router over r holding the page routes and the room routes. Every call builds an independent
// router over the same room.
http::router routes(room& r);

}  // namespace orvi::room
