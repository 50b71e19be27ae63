// What the room's tests share: a change made and waited for on the calling thread.
#pragma once

#include "room/room.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace orvi::room {

// Makes one change and waits for it on this thread.
inline error change(room& r, room::alter_fn alter) {
  boost::asio::io_context ctx;
  error out;
  boost::asio::co_spawn(ctx, r.change(alter), [&out](std::exception_ptr, error e) { out = std::move(e); });
  ctx.run();
  return out;
}

}  // namespace orvi::room
