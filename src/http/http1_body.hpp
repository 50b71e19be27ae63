// The body of an HTTP/1.1 request as the session reads it: bounded reads from the socket, chunk lines
// and trailer sections held to their limits, and the layer's reply to a body whose framing fails.
#pragma once

#include "http/connection.hpp"
#include "http/message.hpp"
#include "http/transport_rules.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvi::http {

// A body the handler did not read is drained up to this size to keep the connection; beyond it the
// connection is closed instead.
inline constexpr std::size_t drain_limit = 256 * 1024;

// A chunk-size line with its extensions may be this long, line end not counted: far more than a
// client needs, and little to hold while the line comes in.
inline constexpr std::size_t chunk_line_limit = 4096;

// The most read from the socket at a time while a body comes in.
inline constexpr std::size_t body_read_size = 16384;

using http1_parser = beast::http::request_parser<beast::http::buffer_body>;

// Reads what the stream has, up to n bytes, into buf; fails with buffer_overflow instead of growing
// buf past its max_size.
template <class Stream>
asio::awaitable<error_code> read_more(Stream& stream, beast::flat_buffer& buf, std::size_t n) {
  n = std::min(n, buf.max_size() - buf.size());
  if (n == 0) co_return beast::http::error::buffer_overflow;
  auto [ec, got] = co_await stream.async_read_some(buf.prepare(n), use_tuple);
  buf.commit(got);
  co_return ec;
}

// Checks the bytes of a chunked body that the parser holds back while it waits for their line end: the
// line end after the previous chunk's data, a chunk-size line and, after the last chunk, the trailer
// section. The parser would wait for that line end however long they grow, and takes a bare LF for
// part of a line, so that a body framed with bare LFs would wait for the read limit. Returns
// bad_chunk for a bare LF or a chunk line over chunk_line_limit, header_limit for a trailer section
// (its blank line included) over trailer_limit.
error_code check_held_chunk_bytes(std::string_view held, std::size_t trailer_limit);

// The reply of the HTTP layer to a body whose framing failed as it was read, or none where none is due.
std::optional<refusal> framing_refusal(const error_code& ec);

// Reads the body of the request whose header the parser has read, with the read deadline; once the
// body is in, the deadline is the one the handler runs under.
template <class Stream>
class http1_body final : public body_reader {
 public:
  http1_body(connection<Stream>& conn, beast::flat_buffer& buf, http1_parser& parser, std::size_t trailer_limit,
             std::chrono::steady_clock::time_point deadline, std::chrono::steady_clock::time_point then)
      : conn_(conn), buf_(buf), parser_(parser), trailer_limit_(trailer_limit), deadline_(deadline), then_(then) {
    parser_.on_chunk_header(on_chunk_header_);
  }
  http1_body(const http1_body&) = delete;
  http1_body& operator=(const http1_body&) = delete;

  asio::awaitable<result<std::string>> read(std::size_t limit) override {
    if (consumed_) co_return std::string();
    consumed_ = true;
    std::string out;
    error e = co_await pull(limit, &out);
    if (e) co_return e;
    co_return out;
  }

  // Reads what the handler left unread. Returns the failure that keeps the connection from being kept:
  // one the handler met in its read, a body over drain_limit, or what failed here; see framing_refusal.
  asio::awaitable<error> drain() {
    if (consumed_) co_return failed_ ? error(errc::body_too_large) : error{};
    consumed_ = true;
    co_return co_await pull(drain_limit, nullptr);
  }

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
      error_code ec = co_await read_some();
      std::size_t got = room - parser_.get().body().size;
      total += got;
      if (out) out->resize(total);
      if (ec) co_return fail(ec);
      if (total > limit) co_return fail(errc::body_too_large);
    }
    conn_.deadline(then_);
    co_return error{};
  }

  // Gives the parser what buf_ holds, reading more while it needs more, until it has moved on: body
  // bytes taken, the body buffer full or the message done. Reads stay small and the bytes that the
  // parser holds back are checked first, so buf_ never holds more than a chunk line and trailer
  // section besides one read.
  asio::awaitable<error_code> read_some() {
    for (;;) {
      error_code ec = beast::http::error::need_more;
      std::size_t used = buf_.size() == 0 ? 0 : parser_.put(buf_.data(), ec);
      buf_.consume(used);
      if (ec == beast::http::error::need_buffer || (!ec && (used > 0 || parser_.is_done()))) co_return error_code{};
      if (ec && ec != beast::http::error::need_more) co_return ec;
      if (parser_.chunked()) {
        std::string_view held(static_cast<const char*>(buf_.data().data()), buf_.size());
        if (auto bad = check_held_chunk_bytes(held, trailer_limit_)) co_return bad;
      }
      ec = co_await read_more(conn_.stream(), buf_, body_read_size);
      if (ec == asio::error::eof) co_return beast::http::error::partial_message;
      if (ec) co_return ec;
    }
  }

  // Holds a chunk line that came in whole, and the trailer section after the last chunk, to the same
  // limits as check_held_chunk_bytes holds them while they come in. extensions points into buf_ just
  // past the chunk size; the line ends after them, the trailer section after that at its blank line.
  void check_chunk_line(std::uint64_t size, std::string_view extensions, error_code& ec) {
    const char* first = static_cast<const char*>(buf_.data().data());
    const char* last = first + buf_.size();
    const char* line = extensions.data();
    while (line > first && std::isxdigit(static_cast<unsigned char>(line[-1]))) --line;
    if (static_cast<std::size_t>(extensions.data() + extensions.size() - line) > chunk_line_limit) {
      ec = beast::http::error::bad_chunk;
      return;
    }
    if (size != 0) return;
    // The parser has the whole trailer section: it ends at the first empty line.
    std::string_view rest(extensions.data() + extensions.size(), last - extensions.data() - extensions.size());
    std::size_t end = rest.find("\r\n\r\n");
    if (end != std::string_view::npos && end + 2 > trailer_limit_) ec = beast::http::error::header_limit;
  }

  error fail(error_code ec) {
    failed_ = true;
    return error(ec);
  }

  std::function<void(std::uint64_t, std::string_view, error_code&)> on_chunk_header_ =
      [this](std::uint64_t size, std::string_view extensions, error_code& ec) {
        check_chunk_line(size, extensions, ec);
      };
  connection<Stream>& conn_;
  beast::flat_buffer& buf_;
  http1_parser& parser_;
  std::size_t trailer_limit_;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::steady_clock::time_point then_;
  bool consumed_ = false;
  bool failed_ = false;
};

}  // namespace orvi::http
