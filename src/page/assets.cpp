/*
 * Serves three files of the embedded table under fixed GET routes. While assets() registers them,
 * file_handler looks up each file and settles its type, so a request searches nothing. A file
 * missing from the table therefore throws out of assets() before the router is returned.
 */
#include "page/assets.hpp"

#include "page/embedded.hpp"

#include <stdexcept>

namespace orvi::page {

std::optional<std::string_view> embedded_file(std::string_view path) {
  for (std::size_t i = 0; i < embedded_count; ++i)
    if (embedded_files[i].name == path) return embedded_files[i].data;
  return std::nullopt;
}

std::string_view content_type(std::string_view name) {
  // The last dot decides, so "app.min.js" counts as ".js". Matching is case-sensitive: ".JS" gets
  // the octet-stream default.
  auto dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  return "application/octet-stream";
}

namespace {

// Serves one built-in file; reads nothing from the request.
http::handler file_handler(std::string_view name) {
  auto data = embedded_file("ui/" + std::string(name));
  if (!data) throw std::logic_error("page file missing from the build");
  std::string_view type = content_type(name);
  // Captures views, not copies, so the embedded data must outlive the router.
  return [body = *data, type](http::request&, http::response& res) -> boost::asio::awaitable<void> {
    res.status = 200;
    res.headers.set(http::field::content_type, type);
    res.set_static_body(body);
    co_return;
  };
}

}  // namespace

http::router assets() {
  http::router r;
  r.add("GET /{$}", file_handler("index.html"));
  r.add("GET /app.js", file_handler("app.js"));
  r.add("GET /style.css", file_handler("style.css"));
  return r;
}

}  // namespace orvi::page
