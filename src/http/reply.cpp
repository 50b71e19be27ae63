/*
 * Fills in responses for handlers: each writer sets the status, the content type and the body, and
 * error replies go through the JSON writer. The wrapper that adds security headers sets them
 * first, so the wrapped handler can still replace one.
 */
#include "http/reply.hpp"

#include "json/writer.hpp"

namespace orvi::http {

void set_security_headers(fields& h) {
  h.set("Referrer-Policy", "no-referrer");
  h.set("X-Content-Type-Options", "nosniff");
  h.set(field::cache_control, "no-store");
  h.set("Content-Security-Policy",
        "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; "
        "img-src 'self' data:; frame-ancestors 'none'; object-src 'none'; base-uri 'none'; "
        "form-action 'none'");
}

asio::awaitable<void> answered() { co_return; }

handler secure(handler h) {
  return [h = std::move(h)](request& req, response& res) -> asio::awaitable<void> {
    set_security_headers(res.headers);
    // h lives in this closure, so the closure must outlive the returned awaitable when h is itself
    // a lambda coroutine that uses its captures.
    return h(req, res);
  };
}

void write_text(response& res, unsigned status, std::string_view static_body) {
  res.status = status;
  res.headers.set(field::content_type, "text/plain; charset=utf-8");
  if (res.headers["X-Content-Type-Options"] != "nosniff") res.headers.set("X-Content-Type-Options", "nosniff");
  res.set_static_body(static_body);
}

void write_json(response& res, unsigned status, std::string json_text) {
  json_text += '\n';
  res.status = status;
  res.headers.set(field::content_type, "application/json; charset=utf-8");
  res.set_body(std::move(json_text));
}

void write_json(response& res, unsigned status, std::shared_ptr<const std::string> json_line) {
  res.status = status;
  res.headers.set(field::content_type, "application/json; charset=utf-8");
  res.set_body(std::move(json_line));
}

void write_error(response& res, unsigned status, std::string_view message) {
  std::string out;
  {
    // The inner block ends the writer's lifetime before out is moved away, so its destructor still
    // finds the string it was given.
    json::object_writer o(out);
    json::write_string(o.member("error"), message);
  }
  write_json(res, status, std::move(out));
}

}  // namespace orvi::http
