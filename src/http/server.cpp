#include "http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "http/connection.hpp"
#include "http/path.hpp"
#include "platform/calendar.hpp"

#include <array>
#include <charconv>
#include <optional>
#include <type_traits>
#include <ctime>
#include <tuple>
#include <future>
#include <thread>
#include <vector>

namespace orvi::http {
namespace {

namespace bhttp = beast::http;
using clock = std::chrono::steady_clock;

// A body the handler did not read is drained up to this size to keep the connection; beyond it the
// connection is closed instead.
constexpr std::size_t drain_limit = 256 * 1024;

using parser_type = bhttp::request_parser<bhttp::buffer_body>;

bool temporary_accept_error(const error_code& ec) {
  namespace e = boost::system::errc;
  return ec == e::too_many_files_open || ec == e::too_many_files_open_in_system ||
         ec == e::no_buffer_space || ec == e::not_enough_memory || ec == e::connection_aborted ||
         ec == e::interrupted;
}

// Reads the body of the request whose header the parser has read, with the read deadline; once the
// body is in, the deadline is the one the handler runs under.
template <class Stream>
class http1_body final : public body_reader {
 public:
  http1_body(connection<Stream>& conn, beast::flat_buffer& buf, parser_type& parser, clock::time_point deadline,
             clock::time_point then)
      : conn_(conn), buf_(buf), parser_(parser), deadline_(deadline), then_(then) {}

  asio::awaitable<result<std::string>> read(std::size_t limit) override {
    if (consumed_) co_return std::string();
    consumed_ = true;
    std::string out;
    error e = co_await pull(limit, &out);
    if (e) co_return e;
    co_return out;
  }

  // Reads what the handler left unread; false when the connection cannot be kept.
  asio::awaitable<bool> drain() {
    if (consumed_) co_return !failed_;
    consumed_ = true;
    error e = co_await pull(drain_limit, nullptr);
    co_return !e;
  }

  bool failed() const noexcept { return failed_; }

 private:
  asio::awaitable<error> pull(std::size_t limit, std::string* out) {
    if (parser_.is_done()) co_return error{};
    if (auto len = parser_.content_length(); len && *len > limit) co_return fail(errc::body_too_large);
    conn_.deadline(deadline_);
    char scratch[16384];
    std::size_t total = 0;
    while (!parser_.is_done()) {
      std::size_t room = sizeof scratch;
      char* dest = scratch;
      if (out) {
        out->resize(total + room);
        dest = out->data() + total;
      }
      parser_.get().body().data = dest;
      parser_.get().body().size = room;
      auto [ec, n] = co_await bhttp::async_read_some(conn_.stream(), buf_, parser_, use_tuple);
      if (ec == bhttp::error::need_buffer) ec = {};
      std::size_t got = room - parser_.get().body().size;
      total += got;
      if (out) out->resize(total);
      if (ec) co_return fail(ec);
      if (total > limit) co_return fail(errc::body_too_large);
    }
    conn_.deadline(then_);
    co_return error{};
  }

  error fail(error_code ec) {
    failed_ = true;
    return error(ec);
  }

  connection<Stream>& conn_;
  beast::flat_buffer& buf_;
  parser_type& parser_;
  clock::time_point deadline_;
  clock::time_point then_;
  bool consumed_ = false;
  bool failed_ = false;
};

// Watches the connection for the client's close while a request is under way: a readable socket whose
// peek finds the end of the stream stops the token. Data instead (a pipelined request) ends the watch,
// since the client is evidently still there.
class http1_disconnect final : public disconnect_watch {
 public:
  explicit http1_disconnect(connection<tcp::socket>& conn) : conn_(conn) {}

  std::stop_token watch() override {
    if (!armed_) {
      armed_ = true;
      asio::co_spawn(conn_.socket().get_executor(), wait(conn_.shared_from_this(), source_), asio::detached);
    }
    return source_.get_token();
  }

  // Ends the watch once the response is out; runs on the connection's strand.
  void finish() {
    if (!armed_) return;
    error_code ignored;
    conn_.socket().cancel(ignored);
  }

 private:
  static asio::awaitable<void> wait(std::shared_ptr<connection<tcp::socket>> conn, std::stop_source source) {
    constexpr int max_spurious_wakeups = 64;
    for (int i = 0; i < max_spurious_wakeups; ++i) {
      auto [ec] = co_await conn->socket().async_wait(tcp::socket::wait_read, use_tuple);
      if (ec) co_return;  // cancelled after the response, or the socket was closed
      char c;
      error_code peek_ec;
      std::size_t n = conn->socket().receive(asio::buffer(&c, 1), tcp::socket::message_peek, peek_ec);
      if (peek_ec == asio::error::would_block || peek_ec == asio::error::interrupted) continue;
      if (!peek_ec && n > 0) co_return;
      source.request_stop();
      co_return;
    }
  }

  connection<tcp::socket>& conn_;
  std::stop_source source_;
  bool armed_ = false;
};

// The reply of the HTTP layer itself to a request it cannot read; the connection is closed after it.
template <class Stream>
asio::awaitable<void> refuse(connection<Stream>& conn, std::string_view status_line) {
  std::string text = "HTTP/1.1 ";
  text += status_line;
  text += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  text += status_line;
  conn.deadline(clock::now() + std::chrono::seconds(5));
  co_await asio::async_write(conn.stream(), asio::buffer(text), use_tuple);
}

bool no_body_status(unsigned status) { return status < 200 || status == 204 || status == 304; }

// The status line and header block of a response held in memory.
std::string header_block(response& res, unsigned version, bool keep, bool empty) {
  std::string out;
  out.reserve(512);
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(res.status);
  out += ' ';
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(res.status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& f : res.headers) {
    if (f.name() == field::content_length || f.name() == field::connection || f.name() == field::date) continue;
    auto name = f.name_string();
    auto value = f.value();
    out.append(name.data(), name.size()).append(": ").append(value.data(), value.size()).append("\r\n");
  }
  out += "Date: ";
  out += http_date();
  out += "\r\n";
  if (!empty) out.append("Content-Length: ").append(std::to_string(res.body.size())).append("\r\n");
  if (version == 10 && keep) out += "Connection: keep-alive\r\n";
  if (version != 10 && !keep) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// The Content-Length a handler set for its streamed body, if any.
std::optional<std::uint64_t> announced_length(const response& res) {
  auto it = res.headers.find(field::content_length);
  if (it == res.headers.end()) return std::nullopt;
  std::uint64_t n = 0;
  auto v = it->value();
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

// Sends a streamed body with the length its handler announced, or else in chunks (HTTP/1.0: until
// the connection closes). A body that turns out shorter or longer than announced closes the connection.
template <class Stream>
asio::awaitable<bool> send_stream(Stream& socket, response& res, unsigned version, bool keep) {
  auto length = announced_length(res);
  if (version < 11 && !length) keep = false;
  bhttp::response<bhttp::buffer_body> msg(bhttp::response_header<>(std::move(res.headers)));
  msg.version(version);
  msg.result(res.status);
  msg.set(field::date, http_date());
  msg.keep_alive(keep);
  if (length) msg.content_length(*length);
  else if (version >= 11) msg.chunked(true);
  std::uint64_t sent = 0;
  bhttp::response_serializer<bhttp::buffer_body> sr(msg);
  msg.body().data = nullptr;
  msg.body().more = true;
  if (auto [ec, n] = co_await bhttp::async_write_header(socket, sr, use_tuple); ec) co_return false;
  std::vector<char> chunk(64 * 1024);
  for (;;) {
    auto got = co_await res.stream->read(chunk);
    if (!got) co_return false;  // the body is cut short: the client must not take it for complete
    sent += *got;
    if (length && (*got == 0 ? sent != *length : sent > *length)) co_return false;
    msg.body().data = *got ? chunk.data() : nullptr;
    msg.body().size = *got;
    msg.body().more = *got != 0;
    auto [ec, n] = co_await bhttp::async_write(socket, sr, use_tuple);
    if (ec == bhttp::error::need_buffer) continue;
    if (ec) co_return false;
    if (*got == 0) break;
  }
  co_return keep;
}

// Sends res; false when the connection must be closed afterwards.
template <class Stream>
asio::awaitable<bool> send(Stream& socket, response& res, bool head, unsigned version, bool keep_alive) {
  bool keep = keep_alive && !res.close;
  bool empty = no_body_status(res.status);
  if (res.stream && !empty && !head) co_return co_await send_stream(socket, res, version, keep);
  std::string block = header_block(res, version, keep, empty || (head && res.stream));
  if (head && res.stream && !empty) {
    if (auto n = announced_length(res)) block.insert(block.size() - 2, "Content-Length: " + std::to_string(*n) + "\r\n");
  }
  std::array<asio::const_buffer, 2> bufs{asio::buffer(block), asio::buffer(res.body.data(), res.body.size())};
  if (empty || head) bufs[1] = {};
  auto [ec, n] = co_await asio::async_write(socket, bufs, use_tuple);
  co_return !ec && keep;
}

// Fills the request from the header the parser has read; false for a target that cannot be served.
bool make_request(parser_type& parser, request& req) {
  auto& h = parser.get();
  req.method = h.method();
  req.method_text = h.method_string();
  std::string_view target = h.target();
  if (target == "*" && req.method == verb::options) {
    req.path = "*";
  } else {
    // Absolute form: "http://host/path?query".
    if (!target.starts_with('/')) {
      auto scheme = target.find("://");
      if (scheme == std::string_view::npos) return false;
      auto slash = target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    auto q = target.find('?');
    auto path = unescape_path(target.substr(0, q));
    if (!path) return false;
    req.path = std::move(*path);
    if (q != std::string_view::npos) req.query = target.substr(q + 1);
  }
  req.headers = std::move(static_cast<fields&>(h));
  return true;
}

// Waits up to the idle time for the first bytes of the next request. An idle connection holds no read
// buffer: it waits for readiness alone and reads once data is there.
asio::awaitable<bool> wait_for_request(connection<tcp::socket>& conn, beast::flat_buffer& buf,
                                       std::chrono::seconds idle) {
  error_code ec;
  std::size_t n = conn.socket().read_some(buf.prepare(4096), ec);  // the socket does not block
  if (ec == asio::error::would_block) {
    buf.shrink_to_fit();
    conn.deadline(clock::now() + idle);
  }
  // Readiness can be reported with nothing to read yet; the watchdog ends the wait at the deadline.
  while (ec == asio::error::would_block) {
    auto [wait_ec] = co_await conn.socket().async_wait(tcp::socket::wait_read, use_tuple);
    if (wait_ec) co_return false;
    n = conn.socket().read_some(buf.prepare(4096), ec);
  }
  if (ec) co_return false;
  buf.commit(n);
  co_return true;
}

// Over TLS, readiness of the socket says nothing about whole records: the wait is a read.
template <class Stream>
asio::awaitable<bool> wait_for_request(connection<Stream>& conn, beast::flat_buffer& buf, std::chrono::seconds idle) {
  conn.deadline(clock::now() + idle);
  auto [ec, n] = co_await conn.stream().async_read_some(buf.prepare(4096), use_tuple);
  if (ec) co_return false;
  buf.commit(n);
  co_return true;
}

// How a request's header came in.
enum class header_read { whole, folded, too_large, gone };

// Where the header block in text ends (just past its blank line), or 0 while it is incomplete. A bare
// LF counts as a line end here, so that the parser refuses such a header instead of waiting for more.
std::size_t header_end(std::string_view text) {
  for (std::size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1)) {
    if (i + 1 < text.size() && text[i + 1] == '\n') return i + 2;
    if (i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n') return i + 3;
  }
  return 0;
}

// Reads until buf holds the whole header block, and looks at it before the parser does: the parser
// joins a folded line (a line end followed by a blank) to the field before it, where a proxy in front
// may take it for a field of its own, so such a header is refused whole.
template <class Stream>
asio::awaitable<header_read> read_header_block(connection<Stream>& conn, beast::flat_buffer& buf,
                                               std::size_t limit) {
  for (;;) {
    std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
    // The limit counts the request line and the fields; the blank line that ends them comes on top.
    if (std::size_t end = header_end(text)) {
      if (end > limit + 2) co_return header_read::too_large;
      text = text.substr(0, end);
      for (std::size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1))
        if (i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t')) co_return header_read::folded;
      co_return header_read::whole;
    }
    if (buf.size() >= limit + 2) co_return header_read::too_large;
    auto [ec, n] = co_await conn.stream().async_read_some(buf.prepare(8192), use_tuple);
    if (ec) co_return header_read::gone;
    buf.commit(n);
  }
}

// The framing fields as the parser leaves them may still be read otherwise by a proxy in front: a
// transfer coding the parser passes over, or a length repeated or given as a list. Only one
// Content-Length of digits, or one Transfer-Encoding that is exactly chunked, frames a body here.
bool plain_framing(const fields& h) {
  int codings = 0;
  int lengths = 0;
  for (const auto& f : h) {
    if (f.name() == field::transfer_encoding) {
      if (++codings > 1 || !beast::iequals(f.value(), "chunked")) return false;
    } else if (f.name() == field::content_length) {
      std::string_view v = f.value();
      if (++lengths > 1 || v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return false;
    }
  }
  return codings + lengths <= 1;
}

// Reads one request whose first bytes may already be in buf, serves it and sends the reply. Returns
// whether the connection stays open. Its frame lives only while a request is under way, so an idle
// connection holds none of the parser, request or response.
template <class Stream>
asio::awaitable<bool> serve_one(connection<Stream>& conn, beast::flat_buffer& buf, const handler& h,
                                const server_limits& limits, clock::time_point started) {
  parser_type parser;
  parser.header_limit(limits.header_limit);
  parser.body_limit(boost::none);
  conn.deadline(started + limits.read_header);
  header_read got = co_await read_header_block(conn, buf, limits.header_limit);
  if (got == header_read::gone) co_return false;
  error_code ec;
  if (got == header_read::whole) buf.consume(parser.put(buf.data(), ec));
  if (got == header_read::too_large || ec == bhttp::error::header_limit) {
    co_await refuse(conn, "431 Request Header Fields Too Large");
    co_return false;
  }
  if (got == header_read::folded || ec || !parser.is_header_done() || !plain_framing(parser.get())) {
    co_await refuse(conn, "400 Bad Request");
    co_return false;
  }
  auto header_done = clock::now();

  unsigned version = parser.get().version();
  bool head = parser.get().method() == verb::head;
  bool keep_alive = parser.keep_alive();
  bool host_missing = version == 11 && parser.get().find(field::host) == parser.get().end();
  request req;
  if (version < 10 || version > 11 || host_missing || !make_request(parser, req)) {
    co_await refuse(conn, "400 Bad Request");
    co_return false;
  }
  // The handler's time counts toward the response's: from the end of the header.
  http1_body<Stream> body(conn, buf, parser, started + limits.read, header_done + limits.write);
  req.body = &body;
  std::optional<http1_disconnect> disconnect;
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    disconnect.emplace(conn);
    req.disconnect = &*disconnect;
  }

  response res;
  conn.deadline(header_done + limits.write);
  try {
    co_await h(req, res);
  } catch (const std::exception&) {
    co_return false;  // a handler that throws is a bug; dropping the connection is all that is safe
  }
  if (!co_await body.drain()) res.close = true;

  conn.deadline(header_done + limits.write);
  bool keep = co_await send(conn.stream(), res, head, version, keep_alive);
  if (disconnect) disconnect->finish();
  co_return keep;
}

template <class Stream>
asio::awaitable<void> serve_requests(connection<Stream>& conn, const handler& h, const server_limits& limits) {
  beast::flat_buffer buf;
  auto started = clock::now();  // the first request's time starts with the connection
  for (;;) {
    if (!co_await serve_one(conn, buf, h, limits, started)) co_return;
    if (buf.size() == 0 && !co_await wait_for_request(conn, buf, limits.idle)) co_return;
    started = clock::now();
  }
}

asio::awaitable<void> run_session(tcp::socket socket, std::shared_ptr<const handler> h, server_limits limits) {
  auto conn = std::make_shared<connection<tcp::socket>>(std::move(socket));
  conn->deadline(clock::now() + limits.read_header);
  conn->start_watch();
  co_await serve_requests(*conn, *h, limits);
  conn->close();
}

void start_session(tcp::socket socket, const std::shared_ptr<const handler>& h, const server_limits& limits) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.non_blocking(true, ignored);
  auto ex = socket.get_executor();
  asio::co_spawn(ex, run_session(std::move(socket), h, limits), asio::detached);
}

}  // namespace

std::string_view http_date() {
  thread_local std::time_t last = 0;
  thread_local char text[64];
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm = platform::utc_calendar(now);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return text;
}

asio::awaitable<void> serve_http1(connection<tls_stream>& conn, const handler& h, const server_limits& limits) {
  co_await serve_requests(conn, h, limits);
}

result<tcp::acceptor> listen_loopback(asio::io_context& ioc, std::uint16_t port) {
  tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), port);
  tcp::acceptor acceptor(ioc);
  error_code ec;
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) return acceptor;
  return error(ec, "listen tcp " + at.address().to_string() + ":" + std::to_string(port));
}

asio::awaitable<error> accept_connections(tcp::acceptor& acceptor, std::function<void(tcp::socket)> start) {
  error_code ignored;
  acceptor.non_blocking(true, ignored);  // the extra accepts below must never block
  auto& ioc = static_cast<asio::io_context&>(acceptor.get_executor().context());
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(ioc), use_tuple);
    if (ec && temporary_accept_error(ec)) {
      asio::steady_timer timer(acceptor.get_executor(), pause);
      co_await timer.async_wait(use_tuple);
      pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(1));
      continue;
    }
    if (ec) co_return error(ec, "accept");
    pause = std::chrono::milliseconds(5);
    start(std::move(socket));
    // Take every connection already waiting, so that a burst is not accepted one wake-up at a time.
    for (int i = 0; i < 256; ++i) {
      tcp::socket more(asio::make_strand(ioc));
      acceptor.accept(more, ec);
      if (ec) break;
      start(std::move(more));
    }
  }
}

asio::awaitable<error> serve_http(tcp::acceptor& acceptor, handler h, server_limits limits) {
  auto shared = std::make_shared<const handler>(std::move(h));
  std::function<void(tcp::socket)> start = [shared, limits](tcp::socket socket) {
    start_session(std::move(socket), shared, limits);
  };
  error e = co_await accept_connections(acceptor, std::move(start));
  co_return e;
}

error run_threads(asio::io_context& ioc, asio::awaitable<error> main) {
  std::promise<error> done;
  auto finished = done.get_future();
  asio::co_spawn(ioc, std::move(main), [&](std::exception_ptr ex, error e) {
    if (ex) e = error(make_error_code(boost::system::errc::state_not_recoverable), "server stopped");
    done.set_value(std::move(e));
    ioc.stop();
  });
  unsigned n = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::jthread> threads;
  for (unsigned i = 1; i < n; ++i) threads.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  threads.clear();
  return finished.get();
}

error run_http(asio::io_context& ioc, tcp::acceptor& acceptor, handler h, server_limits limits) {
  return run_threads(ioc, serve_http(acceptor, std::move(h), limits));
}

}  // namespace orvi::http
