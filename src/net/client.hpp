// The program's one outbound HTTP client: short time-outs, no redirects, no cookies, and a dial
// fallback that reaches the public server at a fixed address when its name does not resolve.
#pragma once

#include "build_config.hpp"
#include "core/error.hpp"
#include "net/error.hpp"
#include "net/proxy_environment.hpp"
#include "net/response_head.hpp"

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace orvi::net {

namespace detail {
class engine;
class transfer;
struct stop_hook;
}  // namespace detail

// The body bytes a caller takes when it names no cap of its own: far more than any small reply needs.
inline constexpr std::size_t default_max_body = std::size_t{1} << 20;

struct request {
  std::string method;  // "GET", "POST", ...
  std::string url;     // absolute, http or https
  // Sent as given, in this order. An empty value is sent as an empty field. The client adds what
  // HTTP needs (Host, Content-Length) and Accept-Encoding: gzip unless the caller sets Accept-Encoding.
  header_list headers;
  // Sent with a Content-Length; POST, PUT and PATCH without one send an empty body. HEAD sends none.
  std::optional<std::string> body;
  // The most body bytes the caller takes, counted after decoding, so that a small coded body cannot
  // grow without bound. A longer body ends the exchange at once with errc::response_too_large (a
  // streamed one after the pieces within the cap).
  std::size_t max_body = default_max_body;
};

// A whole response. Every HTTP status is a response, redirects included.
struct response {
  unsigned status = 0;
  std::string reason;  // as received (HTTP/2 carries none: the standard phrase)
  header_list headers;
  // Decoded when the server sent it gzip-compressed (Content-Encoding and Content-Length are then
  // removed from headers), unless the request set its own Accept-Encoding.
  std::string body;
};

// How the client behaves. The defaults are the program's settings; other values are for tests.
struct client_settings {
  std::chrono::milliseconds dial_timeout{8000};  // one connection attempt, name lookup included
  std::chrono::milliseconds tls_handshake_timeout{10000};
  std::chrono::milliseconds exchange_timeout{20000};  // hand-over until the body has been read
  std::chrono::seconds keep_alive{30};                // TCP keep-alive period
  std::chrono::seconds idle_timeout{90};              // an idle connection is closed after this
  long max_idle_connections = 100;
  std::size_t body_buffer = std::size_t{1} << 20;  // body bytes held for a slow reader
  // Bytes of header lines up to the end of the final head, interim heads included; more ends the
  // exchange with errc::response_too_large. Real servers send a few kilobytes.
  std::size_t max_head = std::size_t{64} << 10;
  // The name whose failed lookup for port 443 leads to the fallback address, and that address.
  std::string public_host{config::public_host};
  std::string fallback_address{config::fallback_address};
};

// A response whose body is read as it arrives. The head is whole; read() hands out the body piece by
// piece as the server sends it, and the server is held back while the reader is behind by more than
// client_settings::body_buffer. Destroying the exchange before the body's end stops it and drops its
// connection. One thread reads; the stop token of start() may be triggered from any thread.
class exchange {
 public:
  exchange(exchange&&) noexcept;
  exchange& operator=(exchange&&) noexcept;
  ~exchange();

  const response_head& head() const noexcept;
  unsigned status() const noexcept { return head().status; }
  const std::string& reason() const noexcept { return head().reason; }
  const header_list& headers() const noexcept { return head().headers; }

  // Blocks until the next piece of the body has arrived. An empty piece means the body has ended.
  // Errors: the transport's failure (after the pieces that arrived before it), timed_out when the
  // exchange time-out strikes while the body is still being read, canceled when the stop token given
  // to start() was triggered, client_closed when the client was destroyed first, response_too_large
  // as soon as the body passes request::max_body.
  result<std::string> read();

 private:
  friend class client;
  exchange(std::shared_ptr<detail::transfer> t, std::unique_ptr<detail::stop_hook> hook) noexcept;

  std::shared_ptr<detail::transfer> transfer_;
  std::unique_ptr<detail::stop_hook> hook_;  // after transfer_, so that it is destroyed first
};

// Safe for use from many threads at once; all exchanges share one cache of idle connections, and
// HTTP/2 is used over TLS when the server agrees. Proxies come from HTTPS_PROXY, HTTP_PROXY and
// NO_PROXY (see proxy_environment); certificates are checked against the roots OpenSSL finds
// (SSL_CERT_FILE, SSL_CERT_DIR, else the system's) and the URL's host. No redirect is followed, no
// cookie kept, no User-Agent sent. Its calls block: make them from the blocking pool, never from a
// thread that serves sockets. Errors are transport failures only (net::errc, or curl's code),
// with the method and URL as context: Get "http://127.0.0.1:18742/ops/pending": connection refused.
class client {
 public:
  // The program's client: the default settings and the proxy variables of the environment.
  // Throws std::runtime_error when curl cannot be set up (a start-up failure).
  client();
  // For tests: other time-outs, public host name or fallback address.
  explicit client(client_settings settings);
  // Stops every exchange still running; they fail with client_closed.
  ~client();
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  // Sends the request and blocks until the response head has arrived. stop cancels the exchange
  // from any thread, before the head or while the body is read.
  result<exchange> start(request r, std::stop_token stop = {});

  // Sends the request and reads the whole response.
  result<response> send(request r, std::stop_token stop = {});

 private:
  client_settings settings_;
  proxy_environment proxies_;
  std::shared_ptr<detail::engine> engine_;
};

}  // namespace orvi::net
