// A small HTTP/1.1 server on 127.0.0.1 for the outbound client's tests, plain or TLS. Each request
// goes to a handler that answers with raw bytes, so a test decides every byte, can stall, or can cut
// the reply short. Every wait is bounded; the destructor stops all connections.
#pragma once

#include "net/response_head.hpp"

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvi::net::testing {

// One request as the server read it.
struct received {
  std::string method;
  std::string target;
  header_list headers;
  std::string body;
  std::size_t connection = 0;  // the accepted connection (counted from 1) that carried it
  std::string server_name;     // the TLS server name the client sent, if any
};

// "HTTP/1.1 <status> <reason>", a Content-Length for body, the extra header lines (each ending in
// CR LF), then body.
std::string reply(unsigned status, std::string_view reason, std::string_view body, std::string_view extra_headers = {});

class test_server {
 public:
  class connection {
   public:
    // Writes all of data; false when the peer has gone or the server is stopping.
    bool write(std::string_view data);
    // Writes what the peer takes within patience; returns the number of bytes written.
    std::size_t write_some(std::string_view data, std::chrono::milliseconds patience);
    // Waits until the peer closes the connection (true) or limit passes (false), discarding data.
    bool wait_closed(std::chrono::milliseconds limit);

   private:
    friend class test_server;
    connection(int fd, SSL* ssl, const std::atomic<bool>& stopping) : fd_(fd), ssl_(ssl), stopping_(stopping) {}
    // Reads what has arrived, waiting at most about 100 ms: >0 bytes, 0 nothing yet, -1 closed.
    long read_some(char* buf, std::size_t len);
    bool read_request(received& out);

    int fd_;
    SSL* ssl_;
    const std::atomic<bool>& stopping_;
    std::string pending_;
  };

  // Answers one request; returns false to close the connection afterwards.
  using handler = std::function<bool(const received&, connection&)>;

  // Listens on 127.0.0.1:port (0: any free port). tls, when given, is the caller's and must outlive
  // the server; each connection then starts with a TLS handshake.
  explicit test_server(handler h, std::uint16_t port = 0, SSL_CTX* tls = nullptr);
  ~test_server();
  test_server(const test_server&) = delete;
  test_server& operator=(const test_server&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  // "http://127.0.0.1:PORT" followed by path.
  std::string url(std::string_view path) const;
  // TCP connections accepted so far, TLS handshakes that failed included.
  std::size_t accepted() const noexcept { return accepted_; }
  std::vector<received> requests() const;

 private:
  void accept_loop();
  void serve(int fd, std::size_t number);

  handler handler_;
  SSL_CTX* tls_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  mutable std::mutex mu_;  // guards requests_, open_ and workers_
  std::vector<received> requests_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace orvi::net::testing
