#include "front/download.hpp"

#include "http/file_server.hpp"

#include <filesystem>
#include <memory>

namespace orvi::front {
namespace {

boost::asio::awaitable<void> send_download(std::shared_ptr<const std::string> path, http::request& req,
                                           http::response& res) {
  res.headers.set(http::field::content_disposition, "attachment; filename=OrviChat.exe");
  res.headers.set(http::field::content_type, "application/octet-stream");
  co_await http::serve_file(*path, req, res);
}

}  // namespace

http::handler download(std::string data_dir) {
  auto path = std::make_shared<const std::string>((std::filesystem::path(data_dir) / "OrviChat.exe").string());
  // The coroutine gets its own share of the path, so it never depends on the handler outliving it.
  return [path](http::request& req, http::response& res) { return send_download(path, req, res); };
}

}  // namespace orvi::front
