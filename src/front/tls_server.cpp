#include "front/tls_server.hpp"

#include "core/log.hpp"
#include "tls/client_hello.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <vector>

namespace orvi::front {
namespace {

using clock = std::chrono::steady_clock;
using tls_connection = http::connection<http::tls_stream>;
using http::use_tuple;

constexpr std::string_view plain_http_reply =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

// The application protocols, in the server's order of preference.
constexpr std::array<std::string_view, 3> protocols{"h2", "http/1.1", "acme-tls/1"};
constexpr std::string_view acme_tls = "acme-tls/1";

// The largest first flight looked at before the handshake starts.
constexpr std::size_t max_hello_bytes = 64 * 1024 + 5 * 8;

// Chooses the first of our protocols that the client offers. A client that offers protocols but
// none of ours is refused, as RFC 7301 advises.
int select_protocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                    unsigned int inlen, void*) {
  for (std::string_view ours : protocols) {
    for (unsigned i = 0; i < inlen;) {
      unsigned n = in[i];
      if (i + 1 + n > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in) + i + 1, n) == ours) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + n;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// The mark of a handshake refused before it began (the library's own application data slot belongs
// to Asio).
int refusal_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// A handshake refused before it began (no name, another name, no certificate) fails in the hello
// with an alert, rather than by a missing certificate deep inside the library.
int check_hello(SSL* ssl, int* alert, void*) {
  if (SSL_get_ex_data(ssl, refusal_index()) != nullptr) {
    *alert = SSL_AD_UNRECOGNIZED_NAME;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

std::shared_ptr<asio::ssl::context> make_context() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_alpn_select_cb(native, select_protocol, nullptr);
  SSL_CTX_set_client_hello_cb(native, check_hello, nullptr);
  return ctx;
}

void install(SSL* ssl, const tls::certified_key& c) {
  SSL_use_certificate(ssl, c.leaf.get());
  SSL_use_PrivateKey(ssl, c.key.get());
  SSL_clear_chain_certs(ssl);
  for (const auto& x : c.chain) SSL_add1_chain_cert(ssl, x.get());
}

std::string endpoint_text(const tcp::socket& s) {
  error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "unknown";
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// "2026/12/16 07:40:00 http: TLS handshake error from 127.0.0.1:50000: cause", in local time.
std::string handshake_error_line(std::string_view from, std::string_view cause) {
  return timestamped("http: TLS handshake error from " + std::string(from) + ": " + std::string(cause));
}

// Looks at the client's first flight without taking it from the socket. A hello cut over several
// segments is looked at again as more arrives; the connection's deadline bounds the wait.
asio::awaitable<tls::client_hello> peek_hello(tcp::socket& socket) {
  std::vector<unsigned char> buf(max_hello_bytes);
  asio::steady_timer pause(socket.get_executor());
  auto delay = std::chrono::milliseconds(2);
  std::size_t seen = 0;
  for (int tries = 0; tries < 200; ++tries) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
    if (ec) break;
    error_code peek_ec;
    std::size_t n = socket.receive(asio::buffer(buf), tcp::socket::message_peek, peek_ec);
    if (peek_ec == asio::error::would_block || peek_ec == asio::error::interrupted) continue;
    if (peek_ec || n == 0) break;
    auto hello = tls::read_client_hello(std::span(buf.data(), n));
    if (hello.state != tls::client_hello::verdict::need_more) co_return hello;
    if (n == buf.size()) break;
    if (n == seen) {  // the bytes so far stay readable: wait a little before looking again
      pause.expires_after(delay);
      co_await pause.async_wait(use_tuple);
      delay = std::min(delay * 2, std::chrono::milliseconds(100));
    }
    seen = n;
  }
  co_return tls::client_hello{tls::client_hello::verdict::malformed, {}, {}};
}

// Answers a plain HTTP request on the TLS port: what the client sent is read and dropped first, so
// that closing does not reset the connection before the client has read the reply.
asio::awaitable<void> refuse_plain_http(tcp::socket& socket) {
  std::array<char, 16384> sink;
  error_code ec;
  socket.read_some(asio::buffer(sink), ec);
  co_await asio::async_write(socket, asio::buffer(plain_http_reply), use_tuple);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  // Give the client a moment to read before the socket goes.
  for (int i = 0; i < 4 && !ec; ++i) {
    auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
    if (wait_ec) break;
    socket.read_some(asio::buffer(sink), ec);
  }
}

struct shared_state {
  std::shared_ptr<asio::ssl::context> ctx;
  http::handler h;
  tls_server_settings settings;

  void note(std::string_view from, std::string_view cause) const {
    if (settings.log) {
      settings.log(handshake_error_line(from, cause));
    } else {
      log_line("http: TLS handshake error from " + std::string(from) + ": " + std::string(cause));
    }
  }
};

// The certificate for the hello, or the reason to refuse the handshake.
asio::awaitable<result<certificate_ptr>> choose_certificate(const shared_state& s, const tls::client_hello& hello) {
  if (hello.alpn.size() == 1 && hello.alpn[0] == acme_tls) {
    certificate_ptr c = s.settings.validation_certificate ? s.settings.validation_certificate(hello.server_name) : nullptr;
    if (!c) co_return error(errc::no_certificate, "no pending validation for \"" + hello.server_name + "\"");
    co_return c;
  }
  if (hello.server_name.empty())
    co_return error(errc::no_certificate, "missing server name");
  co_return co_await s.settings.certificate(hello.server_name);
}

asio::awaitable<void> run_tls_session(tcp::socket socket, std::shared_ptr<const shared_state> s) {
  std::string from = endpoint_text(socket);
  auto conn = std::make_shared<tls_connection>(std::move(socket), *s->ctx);
  conn->deadline(clock::now() + s->settings.limits.read_header);
  conn->start_watch();

  tls::client_hello hello = co_await peek_hello(conn->socket());
  if (hello.state == tls::client_hello::verdict::not_tls) {
    co_await refuse_plain_http(conn->socket());
    conn->close();
    co_return;
  }
  SSL* ssl = conn->stream().native_handle();
  bool refused = false;
  if (hello.state == tls::client_hello::verdict::complete) {
    auto chosen = co_await choose_certificate(*s, hello);
    if (chosen) {
      install(ssl, **chosen);
    } else {
      const error& why = chosen.error();
      s->note(from, why.context().empty() ? why.message() : why.context());
      refused = true;
      SSL_set_ex_data(ssl, refusal_index(), ssl);  // check_hello fails the handshake with an alert
    }
  }
  auto [ec] = co_await conn->stream().async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (ec) {
    if (!refused) s->note(from, ec.message());
    conn->close();
    co_return;
  }
  const unsigned char* proto = nullptr;
  unsigned proto_len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &proto_len);
  std::string_view chosen(reinterpret_cast<const char*>(proto), proto_len);
  if (chosen == "h2") {
    co_await http::serve_http2(*conn, s->h, s->settings.http2);
  } else if (chosen != acme_tls) {  // a validation handshake ends once it is done
    co_await http::serve_http1(*conn, s->h, s->settings.limits);
  }
  conn->close();
}

}  // namespace

asio::awaitable<error> serve_tls(tcp::acceptor& acceptor, http::handler h, tls_server_settings settings) {
  auto shared = std::make_shared<shared_state>();
  shared->ctx = make_context();
  shared->h = std::move(h);
  shared->settings = std::move(settings);
  std::shared_ptr<const shared_state> state = shared;
  // Named before the co_await: GCC 12 destroys temporaries of a co_await expression twice.
  std::function<void(tcp::socket)> start = [state](tcp::socket socket) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.non_blocking(true, ignored);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, run_tls_session(std::move(socket), state), asio::detached);
  };
  error e = co_await http::accept_connections(acceptor, std::move(start));
  co_return e;
}

}  // namespace orvi::front
