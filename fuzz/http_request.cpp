// The room server from the socket in: each input is sent on one connection to the real HTTP/1.1 server
// with the router that `orvi serve` runs, over a room in /dev/shm whose keys are fixed so that the seeds
// can hold authorised requests. An input that starts with "/" is a request target instead, given to the
// path functions and the router directly (no request line starts with "/").
#include "check.hpp"

#include "core/secure_random.hpp"
#include "http/http1.hpp"
#include "http/path.hpp"
#include "http/reply.hpp"
#include "http/router.hpp"
#include "room/room.hpp"
#include "room/room_routes.hpp"
#include "room/room_store.hpp"
#include "room/room_testing.hpp"
#include "room/unchanged_poll.hpp"

#include <boost/asio/post.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

namespace {

using namespace orvi;
namespace fs = std::filesystem;
namespace asio = boost::asio;

// The keys the seeds' Authorization headers carry.
constexpr std::string_view guest_key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view operator_key = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// Seconds a connection may stay open after the client has sent everything and shut its side: the
// server then meets the end of the stream at its next read and closes.
constexpr int close_wait_seconds = 10;
constexpr std::size_t reply_cap = 64 << 20;

// The room every input starts from: revision 7, one answered turn and one pending
// (IDs 000...1 and 000...2), so that the seeds can list, add and answer.
room::record initial_record() {
  room::record rec;
  rec.guest_key = guest_key;
  rec.operator_key = operator_key;
  rec.rev = 7;
  json::time_stamp at{1767225600, 0, 0};
  json::time_stamp answered{1767225660, 500000000, 12600};
  rec.turns.push_back({"00000000000000000000000000000001", "\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85", at, "ok", answered});
  rec.turns.push_back({"00000000000000000000000000000002", "hello?", at, {}, std::nullopt});
  return rec;
}

struct served_room {
  fs::path dir;
  room::record initial;
  std::unique_ptr<room::room> room;
  http::router router;
  asio::io_context ioc;
  std::optional<http::tcp::acceptor> acceptor;
  std::uint16_t port = 0;
  std::thread runner;
};

// Never destroyed: the server's threads use it until the process stops them at exit.
served_room* served = nullptr;

void stop_server() {
  asio::post(served->ioc, [] { served->acceptor->close(); });
  served->runner.join();
  std::error_code ignored;
  fs::remove_all(served->dir, ignored);
}

void start_server() {
  served = new served_room;
  served->dir = fs::path("/dev/shm") / ("orvi-fuzz-http-" + std::to_string(::getpid()) + "-" + random_hex(4));
  fs::create_directory(served->dir);
  served->initial = initial_record();
  ORVI_FUZZ_CHECK(!room::save(served->dir / room::room_file_name, served->initial).err);
  auto opened = room::open_room(served->dir, false);
  ORVI_FUZZ_CHECK(opened.has_value());
  served->room = std::move(*opened);
  served->router = room::routes(*served->room);
  auto listener = http::listen_loopback(served->ioc, 0);
  ORVI_FUZZ_CHECK(listener.has_value());
  served->acceptor.emplace(std::move(*listener));
  served->port = served->acceptor->local_endpoint().port();
  // As `orvi serve` wires it, on port 0 instead of the room's port.
  http::handler h = http::secure(http::as_handler(room::routes(*served->room)));
  http::server_limits limits;
  limits.prebuilt = room::unchanged_poll(*served->room);
  served->runner =
      std::thread([h, limits] { http::run_threads(served->ioc, http::serve_http(*served->acceptor, h, limits)); });
  std::atexit(stop_server);
}

// Puts the room back as every input expects it; the change raises the revision to the initial one.
void reset_room() {
  if (served->room->state()->rec() == served->initial) return;
  error e = room::change(*served->room, [](room::record& rec) {
    rec = served->initial;
    rec.rev -= 1;
    return room::room::verdict::commit;
  });
  ORVI_FUZZ_CHECK(!e);
}

// Sends bytes on a new connection, shuts the sending side and returns all that comes back until the
// server closes.
std::string exchange(std::string_view bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ORVI_FUZZ_CHECK(fd >= 0);
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(served->port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Hundreds of connections a second use up the local ports, and a full accept queue outlasts the
  // one-second timeout: both are the harness's limits, waited out. A refusal is the server's fault.
  int tries = 0;
  while (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    bool busy =
        errno == EADDRNOTAVAIL || errno == EAGAIN || errno == EINPROGRESS || errno == ETIMEDOUT || errno == EINTR;
    if (!busy || ++tries == 100) {
      std::fprintf(stderr, "connect to the server: %s\n", std::strerror(errno));
      ORVI_FUZZ_CHECK(!"the server takes connections");
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ORVI_FUZZ_CHECK(fd >= 0);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(close_wait_seconds);
  std::size_t sent = 0;
  while (sent < bytes.size() && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // the server has refused the request and closed
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);

  std::string reply;
  char buf[65536];
  bool closed = false;
  while (!closed && reply.size() < reply_cap && std::chrono::steady_clock::now() < deadline) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    closed = n <= 0;  // the end of the stream, or a reset when the server left input unread
    if (n > 0) reply.append(buf, static_cast<std::size_t>(n));
  }
  // Closed with a reset, so that the connection leaves no TIME_WAIT behind to hold its port.
  linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  ::close(fd);
  ORVI_FUZZ_CHECK(closed);
  return reply;
}

// Whatever the server sends starts with a status line, and nothing the client sends makes it fail: the
// only 5xx replies it may earn are for what the server does not implement (501 for a transfer coding,
// 505 for an HTTP version).
void check_reply(std::string_view reply) {
  if (reply.empty()) return;
  ORVI_FUZZ_CHECK(reply.starts_with("HTTP/1.1 ") || reply.starts_with("HTTP/1.0 "));
  ORVI_FUZZ_CHECK(reply.size() >= 12);
  std::string_view status = reply.substr(9, 3);
  ORVI_FUZZ_CHECK((status[0] >= '1' && status[0] <= '4') || status == "501" || status == "505");
}

bool url_safe(std::string_view s) {
  for (char c : s)
    if (c <= ' ' || c > '~' || c == '?' || c == '#') return false;
  return true;
}

// Follows the router's redirects from path: at most two (clean, then add the slash), each to a path
// that reads back, with the query kept.
void follow(std::string_view method, std::string path, std::string_view query) {
  for (int hops = 0;; ++hops) {
    auto d = served->router.route(method, path, query);
    if (d.kind == http::router::decision::serve) ORVI_FUZZ_CHECK(http::is_clean_path(path));
    if (d.kind != http::router::decision::redirect) return;
    ORVI_FUZZ_CHECK(hops < 2);
    std::string_view location = d.location;
    auto q = location.find('?');
    ORVI_FUZZ_CHECK(q == std::string_view::npos ? query.empty() : location.substr(q + 1) == query);
    ORVI_FUZZ_CHECK(url_safe(location.substr(0, q)));
    auto next = http::unescape_path(location.substr(0, q));
    ORVI_FUZZ_CHECK(next.has_value() && next->starts_with('/'));
    path = std::move(*next);
  }
}

void path_properties(std::string_view target) {
  auto q = target.find('?');
  std::string_view raw = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);

  std::string escaped = http::escape_path(raw);
  ORVI_FUZZ_CHECK(url_safe(escaped));
  ORVI_FUZZ_CHECK(http::unescape_path(escaped) == raw);

  auto path = http::unescape_path(raw);
  if (!path) return;
  std::string clean = http::clean_path(*path);
  ORVI_FUZZ_CHECK(http::is_clean_path(clean));
  ORVI_FUZZ_CHECK(http::clean_path(clean) == clean);
  ORVI_FUZZ_CHECK(http::is_clean_path(*path) == (clean == *path));
  if (path->ends_with('/')) ORVI_FUZZ_CHECK(clean.ends_with('/'));
  if (clean.ends_with('/') && clean != "/") ORVI_FUZZ_CHECK(path->ends_with('/'));
  for (std::string_view method : {"GET", "HEAD", "POST", "DELETE"}) follow(method, *path, query);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  start_server();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.starts_with('/')) {
    path_properties(bytes);
    return 0;
  }
  reset_room();
  check_reply(exchange(bytes));
  return 0;
}
