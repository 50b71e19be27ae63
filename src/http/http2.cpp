// serve_http2 for each stream type: the connection as the session's transport, and the session run
// on the stream's executor. The session itself is compiled once, in the http2_*.cpp files.
#include "http/http2.hpp"

#include "http/http2_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <tuple>

namespace orvi::http {
namespace {

template <class Stream>
class connection_transport final : public http2_transport {
 public:
  explicit connection_transport(connection<Stream>& conn) : conn_(conn) {}

  asio::awaitable<std::tuple<error_code, std::size_t>> read_some(asio::mutable_buffer buf) override {
    co_return co_await conn_.stream().async_read_some(buf, use_tuple);
  }
  asio::awaitable<std::tuple<error_code, std::size_t>> write(asio::const_buffer buf) override {
    co_return co_await asio::async_write(conn_.stream(), buf, use_tuple);
  }
  void deadline(std::chrono::steady_clock::time_point at) override { conn_.deadline(at); }
  void close() override { conn_.close(); }
  asio::any_io_executor executor() override { return conn_.stream().get_executor(); }

 private:
  connection<Stream>& conn_;
};

}  // namespace

template <class Stream>
asio::awaitable<void> serve_http2(connection<Stream>& conn, const handler& h, const http2_limits& limits) {
  connection_transport<Stream> io(conn);
  http2_session s(io, h, limits);
  // On the stream's executor, whatever the caller's: the session's coroutines run there one at a time
  // (an io_context run by one thread, or a strand).
  co_await asio::co_spawn(io.executor(), s.run(), asio::use_awaitable);
}

template asio::awaitable<void> serve_http2(connection<tcp::socket>&, const handler&, const http2_limits&);
template asio::awaitable<void> serve_http2(connection<tls_stream>&, const handler&, const http2_limits&);

}  // namespace orvi::http
