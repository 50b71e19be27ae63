// The room router: the page routes plus the room's API.
#pragma once

#include "http/router.hpp"
#include "room/room.hpp"

#include <chrono>

namespace orvi::room {

// The longest wait that GET /ops/pending?wait=S holds a request for, well within the server's write
// limit (25 s) and the outbound client's exchange time-out (20 s).
inline constexpr std::chrono::seconds max_pending_wait{15};

// A new router over r holding the page routes and the room routes. Every call builds an independent
// router over the same room.
http::router mux(room& r);

}  // namespace orvi::room
