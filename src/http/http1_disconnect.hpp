// How an HTTP/1.1 request on a plain connection learns that its client has gone away.
#pragma once

#include "http/connection.hpp"
#include "http/message.hpp"

#include <memory>
#include <stop_token>

namespace orvi::http {

// Watches the connection for the client's close while a request is under way: a readable socket whose
// peek finds the end of the stream stops the token. Data instead (a pipelined request) ends the watch,
// since the client is evidently still there. Used on the connection's executor alone.
class http1_disconnect final : public disconnect_watch {
 public:
  explicit http1_disconnect(connection<tcp::socket>& conn) : conn_(conn) {}

  std::stop_token watch() override;

  // Ends the watch once the response is out.
  void finish();

 private:
  static asio::awaitable<void> wait(std::shared_ptr<connection<tcp::socket>> conn, std::stop_source source);

  connection<tcp::socket>& conn_;
  std::stop_source source_;
  bool armed_ = false;
};

}  // namespace orvi::http
