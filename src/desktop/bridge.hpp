// The desktop bridge: the page on a loopback port of the guest's machine, the turn relay to the
// upstream room server, the probe by which the page knows it runs here, and local Go formatting.
#pragma once

#include "core/error.hpp"
#include "http/router.hpp"
#include "net/client.hpp"

#include <string>

namespace orvi::desktop {

// Listens on 127.0.0.1 with a port the system picks, prints the banner, opens the page in the
// browser (unless ORVI_NO_BROWSER is "1") and serves until serving fails. upstream is a base URL
// without a trailing slash. Returns at once with the listen error when the port cannot be had.
error desktop(net::client& client, const std::string& upstream);

// The page routes, the turn relay, "GET /local/info" and "POST /local/format".
http::router bridge_router(net::client& client, const std::string& upstream, const std::string& listen_address);

// Lets through only requests whose Host is listen_address and whose Origin, when not empty, is
// "http://" and listen_address; every other request gets the plain 403 "Forbidden".
http::handler local_guard(const std::string& listen_address, http::handler next);

// The banner's bytes for a page URL.
std::string banner(std::string_view page_url);

}  // namespace orvi::desktop
