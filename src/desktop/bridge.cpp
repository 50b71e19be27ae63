/*
 * Sets up and runs the local web server behind the desktop page. The port is bound first, because
 * the guard, the format route and the page URL all need the final address. A request then passes
 * http::secure, local_guard and the router, in that order. The call stays in run_http until
 * serving fails.
 */
#include "desktop/bridge.hpp"

#include "desktop/go_format.hpp"
#include "desktop/turn_relay.hpp"
#include "http/http1.hpp"
#include "http/reply.hpp"
#include "page/assets.hpp"
#include "platform/browser.hpp"

#include <cstdio>
#include <cstdlib>

namespace orvi::desktop {
namespace {

using http::field;
namespace asio = boost::asio;

asio::awaitable<void> local_info(http::request&, http::response& res) {
  // Built on the first call and shared by later replies, so a probe copies no text.
  static const auto body = std::make_shared<const std::string>("{\"desktop\":true}\n");
  http::write_json(res, 200, body);
  co_return;
}

bool browser_wanted() {
  const char* v = std::getenv("ORVI_NO_BROWSER");
  return !(v && std::string_view(v) == "1");
}

}  // namespace

std::string banner(std::string_view page_url) {
  std::string out = "Orvi Chat: ";
  out += page_url;
  out += " \nKeep this window open while chatting.\n";
  return out;
}

http::handler local_guard(const std::string& listen_address, http::handler next) {
  return [host = listen_address, origin = "http://" + listen_address, next = std::move(next)](
             http::request& req, http::response& res) -> asio::awaitable<void> {
    std::string_view from = req.header(field::origin);
    if (req.header(field::host) == host && (from.empty() || from == origin)) {
      co_await next(req, res);
      co_return;
    }
    http::write_text(res, 403, "Forbidden\n");
  };
}

http::router bridge_router(net::client& client, const std::string& upstream, const std::string& listen_address) {
  http::router router = page::assets();
  http::handler relay = turn_relay(client, upstream);
  // One relay serves both routes and tells them apart by the request's method.
  router.add("GET /v1/turns", relay);
  router.add("POST /v1/turns", relay);
  router.add("GET /local/info", local_info);
  router.add("POST /local/format", format_route(listen_address));
  return router;
}

error desktop(net::client& client, const std::string& upstream) {
  asio::io_context ioc;
  auto listener = http::listen_loopback(ioc, 0);
  if (!listener) return listener.error();
  std::string address = "127.0.0.1:" + std::to_string(listener->local_endpoint().port());
  http::handler served = http::secure(local_guard(address, http::as_handler(bridge_router(client, upstream, address))));

  std::string page_url = "http://" + address + "/";
  std::string text = banner(page_url);
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Output to a pipe is buffered and run_http does not return while serving, so without the flush
  // the banner could stay unseen.
  std::fflush(stdout);
  if (browser_wanted()) (void)platform::open_browser(page_url);  // a failed launch leaves the bridge serving
  return http::run_http(ioc, *listener, std::move(served));
}

}  // namespace orvi::desktop
