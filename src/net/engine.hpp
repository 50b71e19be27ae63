// The thread that drives every exchange of the client over one curl multi handle, so that all of
// them share one cache of idle connections. Other threads talk to it through a queue.
#pragma once

#include "net/client.hpp"
#include "net/transfer.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace orvi::net::detail {

class engine {
 public:
  // Starts the thread. Throws std::runtime_error when curl cannot be set up (start-up failure).
  explicit engine(const client_settings& s);
  // Stops the thread if stop() was not called.
  ~engine();
  engine(const engine&) = delete;
  engine& operator=(const engine&) = delete;

  // Ends the thread; exchanges still running fail with client_closed, later ones at once.
  void stop();

  // Any thread. Queues a transfer to be sent, dropped (its connection closed) or resumed after its
  // reader has caught up.
  void hand_over(std::shared_ptr<transfer> t);
  void drop(std::shared_ptr<transfer> t);
  void resume(std::shared_ptr<transfer> t);

 private:
  struct multi_deleter {
    void operator()(CURLM* m) const noexcept { curl_multi_cleanup(m); }
  };
  using multi_ptr = std::unique_ptr<CURLM, multi_deleter>;
  enum class op { add, drop, resume };
  struct command {
    op what;
    std::shared_ptr<transfer> t;
  };

  multi_ptr make_multi() const;
  void post(command c);
  void run();
  void apply(command& c, clock::time_point now);
  void add(std::shared_ptr<transfer> t, clock::time_point now);
  std::shared_ptr<transfer> retire(CURL* h);
  void collect_finished(clock::time_point now);
  void enforce_time_outs(clock::time_point now);
  void close_idle_connections(clock::time_point now);
  int wait_ms(clock::time_point now) const;
  void shut_down();

  const long max_idle_;
  const std::chrono::seconds idle_timeout_;

  std::mutex mu_;  // guards queue_, stopping_ and which multi handle wakeups go to
  std::vector<command> queue_;
  bool stopping_ = false;
  multi_ptr multi_;

  // Engine thread only.
  std::unordered_map<CURL*, std::shared_ptr<transfer>> active_;
  clock::time_point quiet_since_;
  bool connections_open_ = false;  // a transfer ran since the connection cache was last emptied

  std::thread thread_;  // last, so that it starts after everything above exists
};

}  // namespace orvi::net::detail
