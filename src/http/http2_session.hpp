// The HTTP/2 session of one connection: nghttp2's server session and the coroutines around it. Its
// members are defined by job: the session's life and time limits in http2_session.cpp, the read and
// write loops, submit and the pump in http2_io.cpp, nghttp2's callbacks in http2_callbacks.cpp.
#pragma once

#include "http/block_pool.hpp"
#include "http/http2.hpp"
#include "http/http2_output_queue.hpp"
#include "http/http2_reset_budget.hpp"
#include "http/transport_rules.hpp"

#include <boost/asio/steady_timer.hpp>

#include <nghttp2/nghttp2.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace orvi::http {

struct http2_stream;

// The connection as the session uses it, so that the session is compiled once for every stream type.
class http2_transport {
 public:
  virtual ~http2_transport() = default;
  virtual asio::awaitable<std::tuple<error_code, std::size_t>> read_some(asio::mutable_buffer buf) = 0;
  virtual asio::awaitable<std::tuple<error_code, std::size_t>> write(asio::const_buffer buf) = 0;
  virtual void deadline(std::chrono::steady_clock::time_point at) = 0;
  virtual void close() = 0;
  virtual asio::any_io_executor executor() = 0;
};

// One HTTP/2 connection: nghttp2's server session fed by a reader coroutine and drained by a writer
// coroutine, a ticker for the time limits, and one coroutine per request. All of them run on the
// connection's strand, which is the only place nghttp2 is called from.
class http2_session {
 public:
  using clock = std::chrono::steady_clock;
  using stream = http2_stream;

  http2_session(http2_transport& io, const handler& h, const http2_limits& limits)
      : io_(io),
        handler_(h),
        limits_(limits),
        resets_(limits.reset_budget, limits.reset_window, clock::now()),
        writer_wake_(io.executor()),
        reader_wake_(io.executor()),
        ticker_(io.executor()),
        done_(io.executor()) {}

  // Serves the connection until it is closed and every handler has finished.
  asio::awaitable<void> run();

 private:
  friend struct http2_stream;

  // Time a session that has decided to end may still spend sending what it owes (a GOAWAY).
  static constexpr auto grace = std::chrono::seconds(5);
  // A streamed body is read from its source at most this much at a time, and frames are written this
  // much at a time: small enough that a short response is not queued behind much of a long one.
  static constexpr std::size_t stream_piece = 64 * 1024;
  static constexpr std::size_t write_chunk = 64 * 1024;

  // Waits until t is cancelled, which is how the session's coroutines wake each other. Every waiter
  // checks its condition before it waits, in the same turn of the strand, so no wake-up is lost.
  static asio::awaitable<void> wait(asio::steady_timer& t);

  // Creates nghttp2's server session with the callbacks and options, and queues the SETTINGS; false
  // on failure.
  bool start();
  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  asio::awaitable<void> tick();
  asio::awaitable<void> serve_stream(std::shared_ptr<stream> st);
  asio::awaitable<void> pump(stream& st);
  asio::awaitable<result<std::string>> read_body(stream& st, std::size_t limit);

  bool fill();
  void settle();
  void start_ready();
  int request_ready(stream& st);
  void refuse(stream& st, refusal r);
  void release(stream& st);
  bool submit(stream& st);
  void make_head(const stream& st, bool no_body);
  std::size_t pull_size(const stream& st) const;
  void reset(stream& st, std::uint32_t code);
  void drop_body(stream& st);
  int count_cancel();
  void expire(clock::time_point now);
  clock::time_point next_deadline() const;
  void begin_drain(std::optional<std::uint32_t> goaway);
  void shutdown();
  void backstop();
  // Runs task on the connection's strand, counted in tasks_ until it ends, and in handlers_ too if it
  // runs a request's handler.
  void spawn(asio::awaitable<void> task, bool runs_handler);
  void poke_writer() { writer_wake_.cancel(); }
  void poke_ticker(clock::time_point at) {
    if (at < ticker_at_) ticker_.cancel();
  }
  stream* find(std::int32_t id) const {
    return static_cast<stream*>(nghttp2_session_get_stream_user_data(ng_.get(), id));
  }

  static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* self);
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t flags, void* self);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_data_chunk(nghttp2_session*, std::uint8_t flags, std::int32_t id, const std::uint8_t* data,
                           std::size_t len, void* self);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* self);
  static ssize_t read_memory(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void* self);
  static ssize_t read_streamed(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                               std::uint32_t* flags, nghttp2_data_source* source, void* self);

  http2_transport& io_;
  const handler& handler_;
  const http2_limits limits_;

  // Streams are made one after another for the connection's life; their memory is reused.
  static constexpr std::size_t kept_streams = 8;
  std::shared_ptr<block_pool> stream_blocks_ = std::make_shared<block_pool>(kept_streams);
  // Streams nghttp2 has open, by ID; a handler keeps its stream alive after nghttp2 closes it.
  std::unordered_map<std::int32_t, std::shared_ptr<stream>> open_;
  std::vector<std::shared_ptr<stream>> ready_;     // requests whose handler starts once the input is processed
  std::vector<std::shared_ptr<stream>> starting_;  // ready_ as start_ready takes it; both keep their capacity
  std::size_t handlers_ = 0;                       // handler coroutines not yet finished
  std::size_t held_headers_ = 0;                   // the streams' held header bytes, as max_held_headers counts
  std::size_t tasks_ = 0;                          // every coroutine of the session not yet finished

  std::array<std::uint8_t, 16384> in_;
  std::string out_;                  // frames being written; the writer alone touches it
  std::string head_text_;            // the response head being submitted: names in lower case, numbers
  std::vector<nghttp2_nv> head_nv_;  // and its fields as nghttp2 takes them; reused by every response
  bool writing_ = false;
  clock::time_point write_started_;
  std::uint64_t writes_ = 0;  // writes completed
  http2_output_queue queue_;

  bool block_open_ = false;  // a header block waits for its CONTINUATION frames
  clock::time_point block_started_;
  std::uint32_t continuations_ = 0;

  clock::time_point idle_since_;
  http2_reset_budget resets_;
  std::size_t to_consume_ = 0;  // request bytes no handler will read, owed to the connection's window

  std::optional<std::uint32_t> abort_code_;  // set by a callback that found the peer abusive
  bool draining_ = false;                    // sending what is owed before the socket closes
  clock::time_point drain_until_;
  bool closed_ = false;

  asio::steady_timer writer_wake_;
  asio::steady_timer reader_wake_;
  asio::steady_timer ticker_;
  clock::time_point ticker_at_ = clock::time_point::max();
  asio::steady_timer done_;

  // Last, so that it goes first: deleting the session may still call back into the members above.
  std::unique_ptr<nghttp2_session, void (*)(nghttp2_session*)> ng_{nullptr, nghttp2_session_del};
};

}  // namespace orvi::http
