#include "front/tls_server.hpp"

#include "core/log.hpp"
#include "tls/client_hello.hpp"
#include "tls/ticket_keys.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <vector>

#if defined(__linux__)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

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

// The longest cause of a failed handshake that is written out.
constexpr std::size_t max_cause_bytes = 256;

// How often a handshake waiting for its certificate looks whether its client is still there.
constexpr auto peer_check = std::chrono::milliseconds(250);

// Key exchange on these groups only: the finite-field groups cost a server far more per handshake.
constexpr const char* groups = "X25519:P-256:P-384";
// TLS 1.2: ECDHE with AEAD only (RFC 7540 section 9.2.2 blocks the rest for HTTP/2); the client's
// order chooses among them, so a client without AES instructions gets ChaCha20. TLS 1.3 offers AEAD
// only by its nature.
constexpr const char* tls12_ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// Sessions kept for clients that resume by session ID rather than by ticket.
constexpr long session_cache_size = 4096;

// Chooses the first of our protocols that the client offers. A client that offers protocols but
// none of ours is refused, as RFC 7301 advises.
int select_protocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                    void*) {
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

// Throws std::runtime_error when the library refuses the groups or ciphers.
std::shared_ptr<asio::ssl::context> make_context(tls::ticket_keys& tickets) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_clear_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set1_groups_list(native, groups) != 1 || SSL_CTX_set_cipher_list(native, tls12_ciphers) != 1)
    throw std::runtime_error("tls: the library refuses the key exchange groups or ciphers");
  SSL_CTX_sess_set_cache_size(native, session_cache_size);
  tickets.install(native);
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

// A handshake's cause as one line of at most max_cause_bytes (and "..."): a client's server name can
// be 64 KiB of any bytes, so control bytes and bytes outside ASCII are written as \xHH.
std::string one_line(std::string_view cause) {
  std::string out;
  for (unsigned char c : cause) {
    if (out.size() >= max_cause_bytes) return out + "...";
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

// Looks at the client's first flight without taking it from the socket. Nothing is held between two
// looks: each copies what has arrived so far (max_hello_bytes at most), so an idle connection costs
// no buffer and a hello costs what it has sent. A hello cut over several segments is looked at again
// as more arrives; the connection's deadline bounds the wait.
asio::awaitable<tls::client_hello> peek_hello(tcp::socket& socket) {
  auto delay = std::chrono::milliseconds(2);
  std::size_t seen = 0;
  for (int tries = 0; tries < 200; ++tries) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
    if (ec) break;
    error_code peek_ec;
    std::size_t arrived = std::min(socket.available(peek_ec), max_hello_bytes);
    std::vector<unsigned char> buf(std::max<std::size_t>(arrived, 1));  // one byte tells an end of stream
    std::size_t n = socket.receive(asio::buffer(buf), tcp::socket::message_peek, peek_ec);
    if (peek_ec == asio::error::would_block || peek_ec == asio::error::interrupted) continue;
    if (peek_ec || n == 0) break;
    auto hello = tls::read_client_hello(std::span(buf.data(), n));
    if (hello.state != tls::client_hello::verdict::need_more) co_return hello;
    if (n >= max_hello_bytes) break;
    if (n == seen) {  // the bytes so far stay readable: wait a little before looking again
      asio::steady_timer pause(socket.get_executor(), delay);
      co_await pause.async_wait(use_tuple);
      delay = std::min(delay * 2, std::chrono::milliseconds(100));
    }
    seen = n;
  }
  co_return tls::client_hello{tls::client_hello::verdict::malformed, {}, {}};
}

// True when the client has closed or reset the connection, although its hello may still wait unread
// (which keeps the socket readable, so readiness tells nothing).
bool peer_gone(tcp::socket& socket) {
  if (!socket.is_open()) return true;
#if defined(__linux__)
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return true;
  return info.tcpi_state != TCP_ESTABLISHED;
#else
  return false;  // the connection's deadline ends the wait
#endif
}

// Returns once the client has gone away or the socket was closed (at the connection's deadline),
// and then requests a stop on leave; or when cancelled.
asio::awaitable<void> until_gone(tcp::socket& socket, std::stop_source& leave) {
  asio::steady_timer tick(socket.get_executor());
  while (!peer_gone(socket)) {
    tick.expires_after(peer_check);
    auto [ec] = co_await tick.async_wait(use_tuple);
    if (ec) co_return;
  }
  leave.request_stop();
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
  tls_server_settings settings;
  std::unique_ptr<tls::ticket_keys> tickets;  // declared before ctx, which uses them
  std::shared_ptr<asio::ssl::context> ctx;
  http::handler h;
  mutable std::atomic<std::size_t> waiting{0};  // handshakes in choose_certificate

  void note(std::string_view from, std::string_view cause) const {
    std::string text = one_line(cause);
    if (settings.log) {
      settings.log(handshake_error_line(from, text));
    } else {
      log_line("http: TLS handshake error from " + std::string(from) + ": " + text);
    }
  }
};

// The certificate for the hello, or the reason to refuse the handshake.
asio::awaitable<result<certificate_ptr>> choose_certificate(const shared_state& s, const tls::client_hello& hello,
                                                            std::stop_token leave) {
  if (hello.alpn.size() == 1 && hello.alpn[0] == acme_tls) {
    certificate_ptr c =
        s.settings.validation_certificate ? s.settings.validation_certificate(hello.server_name) : nullptr;
    if (!c) co_return error(errc::no_certificate, "no pending validation for \"" + hello.server_name + "\"");
    co_return c;
  }
  if (hello.server_name.empty()) co_return error(errc::no_certificate, "missing server name");
  co_return co_await s.settings.certificate(hello.server_name, std::move(leave));
}

// Counts a handshake among those waiting for their certificate while it lives.
class waiting_slot {
 public:
  explicit waiting_slot(std::atomic<std::size_t>& count) : count_(count), taken_(++count_) {}
  ~waiting_slot() { --count_; }
  waiting_slot(const waiting_slot&) = delete;
  waiting_slot& operator=(const waiting_slot&) = delete;
  std::size_t taken() const noexcept { return taken_; }  // this one included

 private:
  std::atomic<std::size_t>& count_;
  std::size_t taken_;
};

// choose_certificate bound to the connection: the wait (for an order in flight) ends, and what it
// holds is freed, when the client goes away or the socket is closed at the connection's deadline.
// The wait is ended by a stop request rather than by cancelling it, which the certificate function
// need not support.
asio::awaitable<result<certificate_ptr>> wait_for_certificate(const shared_state& s, tcp::socket& socket,
                                                              const tls::client_hello& hello) {
  using namespace asio::experimental::awaitable_operators;
  waiting_slot slot(s.waiting);
  if (slot.taken() > s.settings.max_waiting)
    co_return error(errc::no_certificate, "too many handshakes waiting for a certificate");
  // Each side is named before the co_await: GCC 12 mishandles temporaries inside one.
  std::stop_source leave;
  asio::awaitable<result<certificate_ptr>> chosen = choose_certificate(s, hello, leave.get_token());
  asio::awaitable<void> gone = until_gone(socket, leave);
  auto first = co_await (std::move(chosen) || std::move(gone));
  // The wait ended by the stop may complete before until_gone does.
  if (first.index() == 0 && !leave.stop_requested()) co_return std::move(std::get<0>(first));
  if (!socket.is_open()) co_return error(errc::no_certificate, "timed out waiting for the certificate");
  co_return error(errc::no_certificate, "client gone while waiting for the certificate");
}

asio::awaitable<void> run_tls_session(tcp::socket socket, std::shared_ptr<const shared_state> s) {
  std::string from = endpoint_text(socket);
  auto header_due = clock::now() + s->settings.limits.read_header;
  // No TLS state until the hello is read and its certificate chosen: a crowd that sends nothing, or
  // whose hellos wait for an order, costs little each.
  auto plain = std::make_shared<http::connection<tcp::socket>>(std::move(socket));
  plain->deadline(header_due);

  tls::client_hello hello = co_await peek_hello(plain->socket());
  if (hello.state == tls::client_hello::verdict::not_tls) {
    co_await refuse_plain_http(plain->socket());
    plain->close();
    co_return;
  }
  certificate_ptr chosen;
  bool refused = false;
  if (hello.state == tls::client_hello::verdict::complete) {
    auto got = co_await wait_for_certificate(*s, plain->socket(), hello);
    if (got) {
      chosen = *got;
    } else {
      const error& why = got.error();
      s->note(from, why.context().empty() ? why.message() : why.context());
      refused = true;
    }
  }
  if (refused && peer_gone(plain->socket())) {  // nobody to send the alert to
    plain->close();
    co_return;
  }
  auto conn = std::make_shared<tls_connection>(plain->release(), *s->ctx);
  conn->deadline(header_due);
  SSL* ssl = conn->stream().native_handle();
  if (chosen) install(ssl, *chosen);
  if (refused) SSL_set_ex_data(ssl, refusal_index(), ssl);  // check_hello fails the handshake with an alert
  auto [ec] = co_await conn->stream().async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (ec) {
    if (!refused) s->note(from, ec.message());
    conn->close();
    co_return;
  }
  const unsigned char* proto = nullptr;
  unsigned proto_len = 0;
  SSL_get0_alpn_selected(ssl, &proto, &proto_len);
  std::string_view protocol(reinterpret_cast<const char*>(proto), proto_len);
  if (protocol == "h2") {
    co_await http::serve_http2(*conn, s->h, s->settings.http2);
  } else if (protocol != acme_tls) {  // a validation handshake ends once it is done
    co_await http::serve_http1(*conn, s->h, s->settings.limits);
  }
  conn->close();
}

}  // namespace

asio::awaitable<error> serve_tls(tcp::acceptor& acceptor, http::handler h, tls_server_settings settings) {
  auto shared = std::make_shared<shared_state>();
  shared->settings = std::move(settings);
  shared->tickets = std::make_unique<tls::ticket_keys>(shared->settings.ticket_rotation, shared->settings.ticket_clock);
  shared->ctx = make_context(*shared->tickets);
  shared->h = std::move(h);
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
