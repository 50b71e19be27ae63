// The room router: the page routes plus the room's API.
#pragma once

#include "http/router.hpp"
#include "room/room.hpp"

namespace orvi::room {

// A new router over r holding the page routes and the room routes. Every call builds an independent
// router over the same room.
http::router mux(room& r);

}  // namespace orvi::room
