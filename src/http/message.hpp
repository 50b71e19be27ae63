// The transport-neutral request and response that every router and handler works on. HTTP/1.1
// sessions fill and send them; other transports can do the same without touching a handler.
#pragma once

#include "core/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

namespace orvi::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using fields = beast::http::fields;
using beast::http::field;
using beast::http::verb;

// The request body as the transport delivers it. Read at most once.
class body_reader {
 public:
  virtual ~body_reader() = default;
  // Reads the whole body, failing with errc::body_too_large as soon as more than limit bytes arrive;
  // the transport then closes the connection after the response.
  virtual asio::awaitable<result<std::string>> read(std::size_t limit) = 0;
};

// Tells a handler that its client has gone away, for work worth abandoning then (an outbound
// exchange, a child process). Watching costs the transport something, so it starts on first request.
class disconnect_watch {
 public:
  virtual ~disconnect_watch() = default;
  // A token that is stopped once the client closes its side of the connection while the request is
  // under way. Ask for it after the body has been read.
  virtual std::stop_token watch() = 0;
};

struct request {
  verb method = verb::unknown;
  std::string method_text;  // as sent, for methods that have no verb
  std::string path;         // decoded path, as sent (not cleaned)
  std::string query;        // the raw query string, without "?"
  fields headers;
  body_reader* body = nullptr;             // never null while a handler runs
  disconnect_watch* disconnect = nullptr;  // null when the transport cannot tell

  // See disconnect_watch::watch; a token that never stops when the transport cannot tell.
  std::stop_token client_gone() { return disconnect ? disconnect->watch() : std::stop_token{}; }

  // The first value of a header, or "" when it is absent.
  std::string_view header(field f) const {
    auto it = headers.find(f);
    return it == headers.end() ? std::string_view{} : std::string_view(it->value());
  }
  std::string_view header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string_view{} : std::string_view(it->value());
  }
};

// A body produced while it is sent, for bodies too large or too slow to hold in memory.
class body_source {
 public:
  virtual ~body_source() = default;
  // Fills buf with the next bytes and returns their count; 0 means the end of the body.
  // An error cuts the response short.
  virtual asio::awaitable<result<std::size_t>> read(std::span<char> buf) = 0;
};

struct response {
  unsigned status = 200;
  fields headers;
  // The body: a view of owner's bytes (or of static storage when owner is empty).
  std::string_view body;
  std::shared_ptr<const void> owner;
  // When set, the body is streamed from here instead of body: with the Content-Length in headers when
  // the handler knows it, else chunked.
  std::shared_ptr<body_source> stream;
  bool close = false;  // close the connection after this response

  void set_body(std::string text) {
    auto s = std::make_shared<const std::string>(std::move(text));
    body = *s;
    owner = std::move(s);
  }
  void set_body(std::shared_ptr<const std::string> s) {
    body = *s;
    owner = std::move(s);
  }
  void set_static_body(std::string_view s) {
    body = s;
    owner.reset();
  }
};

// Every handler and router: fills the response from the request. Never fails outward.
using handler = std::function<asio::awaitable<void>(request&, response&)>;

}  // namespace orvi::http
