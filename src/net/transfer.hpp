// One exchange in flight: its curl handle, the response head and body as they arrive, the time-outs
// of its phases and its outcome. The engine thread drives the handle, one caller reads, and any
// thread may cancel.
#pragma once

#include "net/client.hpp"

#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace orvi::net::detail {

using clock = std::chrono::steady_clock;

struct easy_deleter {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct slist_deleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using easy_ptr = std::unique_ptr<CURL, easy_deleter>;
using slist_ptr = std::unique_ptr<curl_slist, slist_deleter>;

class transfer : public std::enable_shared_from_this<transfer> {
 public:
  // Builds the handle for r on the caller's thread; the exchange time-out starts now.
  // Errors: invalid_request when the method, URL or a header cannot be sent.
  static result<std::shared_ptr<transfer>> make(request r, const client_settings& s, const proxy_environment& proxies,
                                                std::shared_ptr<engine> eng);
  transfer(const transfer&) = delete;
  transfer& operator=(const transfer&) = delete;

  // Caller side.
  // Blocks until the final response head has arrived (no error) or the exchange has failed.
  error wait_head();
  // The head; whole once wait_head() has returned no error, and not changed after that.
  const response_head& head() const noexcept { return head_; }
  // Blocks for the next piece of the body; empty at its end.
  result<std::string> read();
  // Ends the exchange with the error why, unless it has already ended. Any thread.
  void cancel(errc why);

  // Engine thread.
  CURL* handle() const noexcept { return easy_.get(); }
  bool ended() const;
  // Starts the time-outs of one connection attempt.
  void begin_attempt(clock::time_point now);
  // When the engine must look at this transfer again at the latest.
  clock::time_point next_check() const;
  // The time-out that has struck by now, if any.
  std::optional<errc> overdue(clock::time_point now);
  // After a failed attempt: whether it may be repeated at the fallback address. If so the handle
  // now dials that address, and the caller re-adds it.
  bool fall_back(CURLcode code, std::optional<errc> timeout);
  // Publishes curl's result of the exchange.
  void finish(CURLcode code);
  // Ends the exchange with the error why after the engine has dropped the handle.
  void abort(errc why);

 private:
  transfer() = default;

  bool set_headers(const header_list& headers);
  bool configure(request& r, const client_settings& s, const std::string& proxy);
  error failure(errc why) const;
  error describe(CURLcode code);
  bool tcp_connected() const;
  void publish_head();
  void end(error e, bool discard);
  void end_locked(error e, bool discard);  // mu_ held

  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self);
  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* self);
  static curl_socket_t on_open_socket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int on_ready(void* self, char*, char*, int, int);

  // Fixed before hand-over.
  std::shared_ptr<engine> engine_;  // first: outlives the handle below
  easy_ptr easy_;
  slist_ptr headers_;
  slist_ptr connect_to_;
  std::string body_;
  std::string context_;         // Get "URL", for error texts
  std::string fallback_route_;  // "host:443:address:443" when the fallback may apply
  bool proxied_ = false;
  bool decoded_ = false;  // curl decodes the body (gzip offered by the client)
  std::size_t buffer_limit_ = 0;
  std::size_t max_head_ = 0;
  std::size_t max_body_ = 0;
  std::chrono::milliseconds dial_timeout_{};
  std::chrono::milliseconds tls_timeout_{};
  clock::time_point deadline_;  // of the whole exchange

  // Engine thread only.
  head_parser parser_;
  std::size_t head_bytes_ = 0;  // header bytes up to the end of the final head
  clock::time_point attempt_start_;
  std::vector<curl_socket_t> sockets_;  // opened by the current attempt
  std::optional<clock::time_point> connected_at_;
  bool ready_ = false;  // connected (TLS included) or reused; the request goes out

  // Shared between the engine thread and the reader.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool head_ready_ = false;  // guards the writing of head_; head_ is read-only afterwards
  response_head head_;
  std::deque<std::string> pieces_;
  std::size_t buffered_ = 0;
  std::size_t taken_ = 0;  // body bytes taken from curl, decoded
  bool paused_ = false;    // curl holds back the body until the reader has caught up
  bool ended_ = false;
  error outcome_;  // set when ended_ with a failure
};

// Cancels a transfer when a stop token is triggered.
struct stop_action {
  transfer* t;
  void operator()() const noexcept { t->cancel(errc::canceled); }
};
struct stop_hook {
  stop_hook(std::stop_token token, transfer* t) : callback(std::move(token), stop_action{t}) {}
  std::stop_callback<stop_action> callback;
};

}  // namespace orvi::net::detail
