#include "http/http1.hpp"

#include "core/text.hpp"
#include "http/date.hpp"
#include "http/host.hpp"
#include "http/http1_body.hpp"
#include "http/http1_disconnect.hpp"
#include "http/http1_head.hpp"
#include "http/http1_ready.hpp"
#include "http/listener.hpp"
#include "http/transport_rules.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <vector>

namespace orvi::http {
namespace {

namespace bhttp = beast::http;
using clock = std::chrono::steady_clock;
using parser_type = http1_parser;

// The most a connection's read buffer holds: a header block, or a chunk line and trailer section,
// with the read that ended it. Each read below stays within it by construction; the cap is the
// backstop that ends the connection rather than let the buffer grow.
std::size_t read_buffer_limit(const server_limits& limits) {
  return limits.header_limit + chunk_line_limit + 2 * body_read_size + 64;
}

// The reply of the HTTP layer itself to a request it cannot read; the connection is closed after it.
template <class Stream>
asio::awaitable<void> refuse(connection<Stream>& conn, refusal r) {
  std::string text = http1_refusal(r);
  conn.deadline(clock::now() + std::chrono::seconds(5));
  co_await asio::async_write(conn.stream(), asio::buffer(text), use_tuple);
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
  if (length)
    msg.content_length(*length);
  else if (version >= 11)
    msg.chunked(true);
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
  bool empty = !status_has_body(res.status);
  if (res.stream && !empty && !head) co_return co_await send_stream(socket, res, version, keep);
  std::string block = header_block(res, version, keep, empty || (head && res.stream));
  if (head && res.stream && !empty) {
    if (auto n = announced_length(res))
      block.insert(block.size() - 2, "Content-Length: " + std::to_string(*n) + "\r\n");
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
  if (!read_target(h.target(), target_forms::origin_or_absolute, req)) return false;
  req.headers = std::move(static_cast<fields&>(h));
  return true;
}

// Waits up to the idle time for the first bytes of the next request. Over TLS, readiness of the socket
// says nothing about whole records: the wait is a read.
template <class Stream>
asio::awaitable<bool> wait_for_request(connection<Stream>& conn, beast::flat_buffer& buf, std::chrono::seconds idle) {
  conn.deadline(clock::now() + idle);
  co_return !co_await read_more(conn.stream(), buf, 4096);
}

// How a request's header came in.
enum class header_read { whole, folded, too_large, gone };

// Reads until buf holds the whole header block, and looks at it before the parser does: the parser
// joins a folded line (a line end followed by a blank) to the field before it, where a proxy in front
// may take it for a field of its own, so such a header is refused whole.
template <class Stream>
asio::awaitable<header_read> read_header_block(connection<Stream>& conn, beast::flat_buffer& buf, std::size_t limit) {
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
    if (co_await read_more(conn.stream(), buf, 8192)) co_return header_read::gone;
  }
}

// How a request's framing fields frame its body.
enum class framing { plain, faulty, unknown_coding };

// The transfer codings of a Transfer-Encoding value in order, each name without its parameters.
// False for an element that is not a token, or chunked with parameters (it has none).
bool transfer_codings(std::string_view value, std::vector<std::string_view>& out) {
  while (!value.empty()) {
    std::string_view element = value.substr(0, value.find(','));
    value.remove_prefix(std::min(value.size(), element.size() + 1));
    element = trim_blanks(element);
    if (element.empty()) continue;  // an empty list element, which lists allow
    std::string_view name = trim_blanks(element.substr(0, element.find(';')));
    if (!is_token(name)) return false;
    if (name.size() != element.size() && beast::iequals(name, "chunked")) return false;
    out.push_back(name);
  }
  return true;
}

// The framing fields as the parser leaves them may still be read otherwise by a proxy in front: a
// transfer coding the parser passes over, or a length repeated or given as a list. Only one
// Content-Length of digits, or one Transfer-Encoding that is exactly chunked, frames a body here;
// HTTP/1.0 has no transfer codings at all. A coding other than chunked is one this server does not
// implement, unless the list puts chunked anywhere but last or twice, which is faulty whatever else.
framing read_framing(const fields& h, unsigned version) {
  int lengths = 0;
  int fields_of_codings = 0;
  std::vector<std::string_view> codings;
  for (const auto& f : h) {
    if (f.name() == field::transfer_encoding) {
      ++fields_of_codings;
      if (!transfer_codings(f.value(), codings)) return framing::faulty;
    } else if (f.name() == field::content_length) {
      std::string_view v = f.value();
      if (++lengths > 1 || v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos)
        return framing::faulty;
    }
  }
  if (fields_of_codings == 0) return framing::plain;
  if (lengths > 0 || version < 11 || codings.empty()) return framing::faulty;
  auto chunked = [](std::string_view c) { return beast::iequals(c, "chunked"); };
  auto first_chunked = std::find_if(codings.begin(), codings.end(), chunked);
  if (first_chunked != codings.end() && first_chunked != codings.end() - 1) return framing::faulty;
  if (codings.size() > 1 || first_chunked == codings.end()) return framing::unknown_coding;
  return framing::plain;
}

// The major version of a well-formed HTTP-version at the end of the request line that starts text,
// or -1. The parser knows only 1.0 and 1.1 and refuses any other as malformed.
int request_line_major(std::string_view text) {
  std::string_view line = text.substr(0, text.find("\r\n"));
  std::string_view v = line.substr(line.rfind(' ') + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (v.size() != 8 || !v.starts_with("HTTP/") || !digit(v[5]) || v[6] != '.' || !digit(v[7])) return -1;
  return v[5] - '0';
}

// The reply of the HTTP layer to a request whose header it has read, or none when the request can go
// to the handler.
std::optional<refusal> header_refusal(const parser_type& parser) {
  const auto& h = parser.get();
  unsigned version = h.version();
  switch (read_framing(h, version)) {
    case framing::faulty: return refusal::bad_request;
    case framing::unknown_coding: return refusal::not_implemented;
    case framing::plain: break;
  }
  // Whatever frames the body here must be what the parser reads.
  if (h.count(field::transfer_encoding) > 0 && !parser.chunked()) return refusal::bad_request;
  int hosts = 0;
  for (const auto& f : h) {
    if (f.name() != field::host) continue;
    if (++hosts > 1 || !is_host_port(f.value())) return refusal::bad_request;
  }
  if (version == 11 && hosts == 0) return refusal::bad_request;
  return std::nullopt;
}

// Gives the parser the header block that came in as got, whole at the start of buf or not at all.
// Returns the reply of the HTTP layer to a request it cannot take, or none when the request can go to
// the handler.
std::optional<refusal> parse_header(header_read got, beast::flat_buffer& buf, parser_type& parser) {
  error_code ec;
  int major = -1;
  if (got == header_read::whole) {
    major = request_line_major(std::string_view(static_cast<const char*>(buf.data().data()), buf.size()));
    buf.consume(parser.put(buf.data(), ec));
  }
  if (got == header_read::too_large || ec == bhttp::error::header_limit) return refusal::header_too_large;
  // A request in a major version other than 1 (0.9, 2.0, 3.0) is one this server does not speak.
  if (ec == bhttp::error::bad_version && major >= 0 && major != 1) return refusal::version_not_supported;
  if (got == header_read::folded || ec || !parser.is_header_done()) return refusal::bad_request;
  return header_refusal(parser);
}

// The prebuilt head for the plain request whose header block is whole at the start of buf, or null.
std::shared_ptr<const prebuilt_head> find_prebuilt(const beast::flat_buffer& buf, const server_limits& limits) {
  std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
  std::size_t end = header_end(text);
  return end == 0 ? nullptr : find_prebuilt(text.substr(0, end), limits);
}

// Answers the plain request whose header block starts buf with head, in one write, as send would
// answer it: the deadline and the connection kept open alike. Returns whether the connection stays open.
template <class Stream>
asio::awaitable<bool> send_prebuilt(connection<Stream>& conn, beast::flat_buffer& buf,
                                    std::shared_ptr<const prebuilt_head> head, const server_limits& limits) {
  buf.consume(header_end(std::string_view(static_cast<const char*>(buf.data().data()), buf.size())));
  // A copy of the date: the thread's own text may change while the write waits.
  std::array<char, 32> date{};
  std::string_view now = http_date();
  std::size_t date_size = std::min(now.size(), date.size());
  std::copy_n(now.data(), date_size, date.data());
  auto bufs = head_buffers(*head, std::string_view(date.data(), date_size));
  conn.deadline(clock::now() + limits.write);
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    auto [ec, n] = co_await asio::async_write(conn.stream(), bufs, use_tuple);
    co_return !ec;
  } else {
    // TLS makes a record of each buffer: the head goes whole.
    std::string whole(asio::buffer_size(bufs), '\0');
    asio::buffer_copy(asio::buffer(whole), bufs);
    auto [ec, n] = co_await asio::async_write(conn.stream(), asio::buffer(whole), use_tuple);
    co_return !ec;
  }
}

// Serves one request whose header block has come into buf as got, and sends the reply. Returns
// whether the connection stays open. Its frame lives only while a request is under way, so an idle
// connection holds none of the parser, request or response.
template <class Stream>
asio::awaitable<bool> serve_one(connection<Stream>& conn, beast::flat_buffer& buf, header_read got, const handler& h,
                                const server_limits& limits, clock::time_point started) {
  parser_type parser;
  parser.header_limit(limits.header_limit);
  parser.body_limit(boost::none);
  if (auto refused = parse_header(got, buf, parser)) {
    co_await refuse(conn, *refused);
    co_return false;
  }
  auto header_done = clock::now();

  unsigned version = parser.get().version();
  bool head = parser.get().method() == verb::head;
  bool keep_alive = parser.keep_alive();
  request req;
  if (!make_request(parser, req)) {
    co_await refuse(conn, refusal::bad_request);
    co_return false;
  }
  // The handler's time counts toward the response's: from the end of the header. The trailer section
  // of a chunked body has the header's limit, its blank line on top.
  http1_body<Stream> body(conn, buf, parser, limits.header_limit + 2, started + limits.read,
                          header_done + limits.write);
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
  // A body whose framing fails unread gets the layer's reply instead of the handler's, which was
  // meant for a request that the client did not send.
  error drained = co_await body.drain();
  if (auto refused = framing_refusal(drained.code())) {
    if (disconnect) disconnect->finish();
    co_await refuse(conn, *refused);
    co_return false;
  }
  if (drained) res.close = true;

  conn.deadline(header_done + limits.write);
  bool keep = co_await send(conn.stream(), res, head, version, keep_alive);
  if (disconnect) disconnect->finish();
  co_return keep;
}

// Reads the header block of the request whose first bytes may already be in buf and answers it: from
// a prebuilt head when the limits' provider has one for it, or else through the handler. Returns
// whether the connection stays open.
template <class Stream>
asio::awaitable<bool> serve_next(connection<Stream>& conn, beast::flat_buffer& buf, const handler& h,
                                 const server_limits& limits, clock::time_point started) {
  conn.deadline(started + limits.read_header);
  header_read got = co_await read_header_block(conn, buf, limits.header_limit);
  if (got == header_read::gone) co_return false;
  std::shared_ptr<const prebuilt_head> prebuilt;
  if (got == header_read::whole) prebuilt = find_prebuilt(buf, limits);
  if (prebuilt) co_return co_await send_prebuilt(conn, buf, std::move(prebuilt), limits);
  co_return co_await serve_one(conn, buf, got, h, limits, started);
}

template <class Stream>
asio::awaitable<void> serve_requests(connection<Stream>& conn, const handler& h, const server_limits& limits) {
  beast::flat_buffer buf(read_buffer_limit(limits));
  auto started = clock::now();  // the first request's time starts with the connection
  for (;;) {
    if (!co_await serve_next(conn, buf, h, limits, started)) co_return;
    if (buf.size() == 0 && !co_await wait_for_request(conn, buf, limits.idle)) co_return;
    started = clock::now();
  }
}

// What the plain sessions of one listener share.
struct session_config {
  handler h;
  server_limits limits;
};
using plain_connection = connection<tcp::socket>;
using config_ptr = std::shared_ptr<const session_config>;

// Waits for the socket of conn to become readable and serves what came (serve_ready). accepted: when a
// new connection was accepted, whose first request's time starts then; none for an idle connection,
// whose next request's time starts when its first bytes are there.
void wait_ready(std::shared_ptr<plain_connection> conn, config_ptr config, std::optional<clock::time_point> accepted);

// Serves requests on conn for as long as they come back to back, beginning with what the readiness
// callback handed over; the first of them started at started. Once a response is out and nothing of a
// next request has come, the coroutine ends and only a readiness wait holds the connection
// (wait_ready): no frame, no buffer.
asio::awaitable<void> serve_while_busy(std::shared_ptr<plain_connection> conn, config_ptr config, ready_outcome from,
                                       clock::time_point started) {
  const server_limits& limits = config->limits;
  beast::flat_buffer buf(read_buffer_limit(limits));
  bool open = true;
  if (!from.unsent.empty()) {
    conn->deadline(clock::now() + limits.write);
    auto [ec, n] = co_await asio::async_write(conn->socket(), asio::buffer(from.unsent), use_tuple);
    open = !ec;
  } else {
    buf.commit(asio::buffer_copy(buf.prepare(from.received.size()), asio::buffer(from.received)));
    open = co_await serve_next(*conn, buf, config->h, limits, started);
  }
  arrival next = arrival::data;
  while (open) {
    started = clock::now();
    // A pipelined request is already in buf.
    if (buf.size() == 0 && (next = read_arrived(conn->socket(), buf)) != arrival::data) break;
    open = co_await serve_next(*conn, buf, config->h, limits, started);
  }
  if (open && next == arrival::none) {
    conn->deadline(started + limits.idle);
    wait_ready(std::move(conn), std::move(config), std::nullopt);
    co_return;
  }
  conn->close();
}

// The socket of a new or an idle connection has become readable: a plain request with a prebuilt reply
// is answered here, without a coroutine; anything else goes to one. Readiness can be reported with
// nothing to read yet: the wait then goes on, its deadline unmoved.
void serve_ready(std::shared_ptr<plain_connection> conn, config_ptr config, std::optional<clock::time_point> accepted) {
  const server_limits& limits = config->limits;
  ready_outcome got = answer_ready(conn->socket(), limits);
  switch (got.what) {
    case ready_outcome::answered:
      conn->deadline(clock::now() + limits.idle);
      wait_ready(std::move(conn), std::move(config), std::nullopt);
      return;
    case ready_outcome::nothing: wait_ready(std::move(conn), std::move(config), accepted); return;
    case ready_outcome::gone: conn->close(); return;
    case ready_outcome::taken_over: break;
  }
  auto ex = conn->socket().get_executor();
  auto started = accepted.value_or(clock::now());
  asio::co_spawn(ex, serve_while_busy(std::move(conn), std::move(config), std::move(got), started), asio::detached);
}

// The sweep closes the socket at the deadline, which ends the wait.
void wait_ready(std::shared_ptr<plain_connection> conn, config_ptr config, std::optional<clock::time_point> accepted) {
  tcp::socket& socket = conn->socket();
  socket.async_wait(tcp::socket::wait_read,
                    [conn = std::move(conn), config = std::move(config), accepted](error_code ec) mutable {
                      if (ec) {
                        conn->close();
                        return;
                      }
                      serve_ready(std::move(conn), std::move(config), accepted);
                    });
}

// A new connection holds no coroutine and no buffer until its first bytes are there, like an idle one.
void start_session(tcp::socket socket, const config_ptr& config) {
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.non_blocking(true, ignored);
  auto accepted = clock::now();
  auto conn = std::make_shared<plain_connection>(std::move(socket));
  conn->deadline(accepted + config->limits.read_header);
  wait_ready(std::move(conn), config, accepted);
}

}  // namespace

template <class Stream>
asio::awaitable<void> serve_http1(connection<Stream>& conn, const handler& h, const server_limits& limits) {
  co_await serve_requests(conn, h, limits);
}

template asio::awaitable<void> serve_http1(connection<tls_stream>&, const handler&, const server_limits&);

asio::awaitable<error> serve_http(tcp::acceptor& acceptor, handler h, server_limits limits) {
  auto config = std::make_shared<const session_config>(session_config{std::move(h), limits});
  std::function<void(tcp::socket)> start = [config](tcp::socket socket) { start_session(std::move(socket), config); };
  error e = co_await accept_connections(acceptor, std::move(start));
  co_return e;
}

error run_http(asio::io_context& ioc, tcp::acceptor& acceptor, handler h, server_limits limits) {
  return run_threads(ioc, serve_http(acceptor, std::move(h), limits));
}

}  // namespace orvi::http
