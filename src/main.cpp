// Process entry: chooses the mode by the first argument and turns its failure into one line on
// standard error and exit status 1.
#include "cli/operator_commands.hpp"
#include "core/error.hpp"
#include "core/room_address.hpp"
#include "desktop/bridge.hpp"
#include "front/public_server.hpp"
#include "http/http1.hpp"
#include "http/reply.hpp"
#include "net/client.hpp"
#include "platform/process.hpp"
#include "room/room_routes.hpp"
#include "room/room_store.hpp"
#include "room/unchanged_poll.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace orvi;

// The data directory: ORVI_DATA, or "data" when it is unset or empty.
std::string data_dir() {
  const char* v = std::getenv("ORVI_DATA");
  return v && *v ? v : "data";
}

// The port is taken before the room is opened, so a second server never touches the room file.
error serve(net::client& client, const std::string& dir, bool public_front) {
  platform::raise_open_file_limit();
  boost::asio::io_context ioc;
  auto listener = http::listen_loopback(ioc, config::room_port);
  if (!listener) return listener.error();
  auto opened = room::open_room(dir, true);
  if (!opened) return opened.error();
  std::unique_ptr<room::room> r = std::move(*opened);
  if (public_front) return front::public_server(ioc, *listener, *r, dir, client);
  http::server_limits limits;
  limits.prebuilt = room::unchanged_poll(*r);  // answers the guest's polls as the routes below would
  return http::run_http(ioc, *listener, http::secure(http::as_handler(room::routes(*r))), std::move(limits));
}

// The operator's commands talk to the room server through the process's one client.
error operate(net::client& client, const std::string& dir, std::span<char*> args) {
  std::vector<std::string> words(args.begin() + 1, args.end());
  cli::room_sender send = [&client](const cli::room_request& req) -> result<cli::room_reply> {
    auto reply = client.send(net::request{req.method, req.url, req.headers, req.body, req.reply_cap});
    if (!reply) return reply.error();
    return cli::room_reply{reply->status, std::move(reply->body)};
  };
  return cli::run_operator(dir, words, stdin, stdout, send);
}

error run(net::client& client, std::span<char*> args) {
  std::string dir = data_dir();
  if (args.size() < 2) return desktop::desktop(client, "https://" + std::string(config::public_host));
  std::string_view mode = args[1];
  if (mode == "local-test") return desktop::desktop(client, config::room_base());
  if (mode == "serve" || mode == "serve-public") return serve(client, dir, mode == "serve-public");
  if (mode == "invite" || mode == "pending" || mode == "reply" || mode == "next" || mode == "watch")
    return operate(client, dir, args);
  return error(errc::usage);
}

}  // namespace

int main(int argc, char** argv) {
  platform::binary_stdio();
  try {
    net::client client;
    error e = run(client, std::span<char*>(argv, static_cast<std::size_t>(argc)));
    // next's own status for a wait that ran out: {"pending":null} is on standard output already.
    if (e.code() == errc::nothing_pending) return 2;
    if (e) {
      std::fprintf(stderr, "%s\n", e.message().c_str());
      return 1;
    }
    return 0;
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "%s\n", ex.what());
    return 1;
  }
}
