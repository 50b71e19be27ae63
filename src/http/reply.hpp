// Replies shared by every server: the security headers, plain-text and JSON replies, error replies
// and strict reading of JSON request bodies.
#pragma once

#include "http/message.hpp"
#include "json/reader.hpp"

#include <string>
#include <string_view>

namespace orvi::http {

// An awaitable that completes at once: what a handler that is not a coroutine returns once it has
// filled the response itself. Handlers that mostly pass a request on return the next handler's
// awaitable instead of awaiting it, which saves a coroutine frame per request.
asio::awaitable<void> answered();

// Wraps h so that every response carries the four security headers, set before h runs.
handler secure(handler h);
void set_security_headers(fields& headers);

// A plain-text reply: the status, Content-Type "text/plain; charset=utf-8", X-Content-Type-Options
// "nosniff" unless already so, and static_body, which must outlive the response (a literal).
void write_text(response& res, unsigned status, std::string_view static_body);

// A JSON reply: Content-Type "application/json; charset=utf-8", the status, the JSON text and a line feed.
void write_json(response& res, unsigned status, std::string json_text);
// The same with a body that already ends in a line feed and may be shared between replies.
void write_json(response& res, unsigned status, std::shared_ptr<const std::string> json_line);

// The JSON error reply {"error":message}.
void write_error(response& res, unsigned status, std::string_view message);

// The message of the 400 reply of decode.
inline constexpr std::string_view bad_body_message = "دادهٔ ارسالی نامعتبر یا بیش از اندازه است.";

// Reads the request body strictly into target: exactly one JSON value of the target's shape, nothing but
// white space after it, at most limit bytes. Returns true when target has been filled; otherwise the
// 400 reply has been written (and a body over the limit closes the connection) and the caller stops.
template <class T>
asio::awaitable<bool> decode(request& req, response& res, T& target, std::size_t limit) {
  auto body = co_await req.body->read(limit);
  if (body.has_value() && !json::read(*body, target, json::mode::strict)) co_return true;
  if (!body.has_value()) res.close = true;
  write_error(res, 400, bad_body_message);
  co_return false;
}

}  // namespace orvi::http
