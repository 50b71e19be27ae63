/*
 * Serves one room through two listeners on a shared io_context: plain HTTP on loopback, and TLS
 * for the public host name. The certificate manager links them, since the plain side carries its
 * challenge route and the TLS side asks it for certificates. The manager lives on this function's
 * stack and the callbacks refer to it, so the function must not return before serving has ended.
 */
#include "front/public_server.hpp"

#include "acme/manager.hpp"
#include "front/download.hpp"
#include "front/tls_server.hpp"
#include "http/reply.hpp"
#include "http/router.hpp"
#include "room/room_routes.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <filesystem>

namespace orvi::front {
namespace {

asio::awaitable<void> plain_not_found(http::request&, http::response& res) {
  http::not_found(res);
  co_return;
}

// Tells browsers to reach this host over TLS only, for two years, on every reply of the TLS side:
// set after the handler, so that no reply goes without it.
http::handler strict_transport(http::handler next) {
  return [next = std::move(next)](http::request& req, http::response& res) -> asio::awaitable<void> {
    co_await next(req, res);
    res.headers.set("Strict-Transport-Security", "max-age=63072000");
  };
}

}  // namespace

http::handler host_guard(std::string host, http::handler next) {
  return [host = std::move(host), next = std::move(next)](http::request& req,
                                                          http::response& res) -> asio::awaitable<void> {
    // This lambda is no coroutine: it passes on next's awaitable as it is, and so has to return a
    // finished one after the 404.
    if (req.header(http::field::host) == host) return next(req, res);
    http::not_found(res);
    return http::answered();
  };
}

error public_server(asio::io_context& ioc, tcp::acceptor& plain, room::room& r, const std::string& data_dir,
                    net::client& client) {
  std::string host(config::public_host);
  acme::settings certs;
  certs.directory_url = acme::directory_from_environment();
  certs.host = host;
  certs.cache_dir = std::filesystem::path(data_dir) / "certs";
  acme::manager manager(client, std::move(certs));

  // Two routers, because the challenge route belongs to the plain side alone and the download to
  // the TLS side alone.
  http::router challenge_router = room::routes(r);
  challenge_router.add("/.well-known/acme-challenge/", manager.http01_handler(plain_not_found));
  http::router tls_router = room::routes(r);
  tls_router.add("GET /download/OrviChat.exe", download(data_dir));

  tls_server_settings tls;
  tls.certificate = [&manager](std::string name, std::stop_token leave) {
    return manager.certificate(std::move(name), std::move(leave));
  };
  tls.validation_certificate = [&manager](std::string_view name) { return manager.validation_certificate(name); };

  // Bound before renewal starts, so a port already in use returns its error with no background
  // work begun.
  auto secured = http::listen_loopback(ioc, tls_port);
  if (!secured) return secured.error();

  manager.start_renewal(ioc.get_executor());
  http::handler plain_handler = http::secure(http::as_handler(std::move(challenge_router)));
  // The host guard sits inside strict_transport, so its 404 replies carry the header too.
  http::handler tls_handler = strict_transport(http::secure(host_guard(host, http::as_handler(std::move(tls_router)))));
  // The coroutine reaches its captures through this lambda object, so the lambda is a named local
  // that lasts until run_threads returns.
  auto both = [&]() -> asio::awaitable<error> {
    using namespace asio::experimental::awaitable_operators;
    // Each side is named before the co_await: GCC 12 mishandles temporaries inside one.
    asio::awaitable<error> plain_side = http::serve_http(plain, std::move(plain_handler));
    asio::awaitable<error> tls_side = serve_tls(*secured, std::move(tls_handler), std::move(tls));
    // Each side returns its failure as a value, which counts as completion: the first to end
    // cancels the other.
    auto first = co_await (std::move(plain_side) || std::move(tls_side));
    co_return std::visit([](error& e) { return std::move(e); }, first);
  };
  return http::run_threads(ioc, both());
}

}  // namespace orvi::front
