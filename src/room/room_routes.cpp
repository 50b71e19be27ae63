#include "room/room_routes.hpp"

#include "http/reply.hpp"
#include "page/assets.hpp"

namespace orvi::room {
namespace {

boost::asio::awaitable<void> health(http::request&, http::response& res) {
  static const auto body = std::make_shared<const std::string>("{\"service\":\"orvi\",\"status\":\"ok\"}\n");
  http::write_json(res, 200, body);
  co_return;
}

}  // namespace

http::router mux(room&) {
  http::router r = page::assets();
  r.add("GET /healthz", health);
  return r;
}

}  // namespace orvi::room
