// serve-public: the room served on the loopback HTTP port with the certificate challenge route, and
// under the public host name over TLS on 127.0.0.1:18743 with certificates obtained by ACME and the
// download of the desktop executable.
#pragma once

#include "core/error.hpp"
#include "http/http1.hpp"
#include "http/message.hpp"
#include "net/client.hpp"
#include "room/room.hpp"

#include <string>

namespace orvi::front {

inline constexpr std::uint16_t tls_port = 18743;

// Runs both servers until the first of them fails and returns that failure. plain is the listener on
// 127.0.0.1:18742 that the caller bound; if 127.0.0.1:18743 cannot be bound, returns that error before
// serving anything.
error public_server(http::asio::io_context& ioc, http::tcp::acceptor& plain, room::room& r, const std::string& data_dir,
                    net::client& client);

// Hands a request to next only when its Host (or HTTP/2 authority) is host, byte for byte; any other
// gets the plain 404.
http::handler host_guard(std::string host, http::handler next);

}  // namespace orvi::front
