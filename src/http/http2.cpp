#include "http/http2.hpp"

#include "core/text.hpp"
#include "http/host.hpp"
#include "http/http2_output_queue.hpp"
#include "http/http2_reset_budget.hpp"
#include "http/path.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace orvi::http {
namespace {

using clock = std::chrono::steady_clock;

// Time a session that has decided to end may still spend sending what it owes (a GOAWAY).
constexpr auto grace = std::chrono::seconds(5);
// A streamed body is read from its source at most this much at a time, and frames are written this
// much at a time: small enough that a short response is not queued behind much of a long one.
constexpr std::size_t stream_piece = 64 * 1024;
constexpr std::size_t write_chunk = 64 * 1024;

// Response fields that HTTP/2 forbids (connection-specific) or that the session writes itself.
bool skipped_field(std::string_view name) {
  for (std::string_view s : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "te",
                             "date", "content-length"}) {
    if (beast::iequals(name, s)) return true;
  }
  return name.empty() || name.front() == ':';
}

// The connection as the session uses it, so that the session is compiled once for every stream type.
class transport {
 public:
  virtual ~transport() = default;
  virtual asio::awaitable<std::tuple<error_code, std::size_t>> read_some(asio::mutable_buffer buf) = 0;
  virtual asio::awaitable<std::tuple<error_code, std::size_t>> write(asio::const_buffer buf) = 0;
  virtual void deadline(clock::time_point at) = 0;
  virtual void close() = 0;
  virtual asio::any_io_executor executor() = 0;
};

template <class Stream>
class connection_transport final : public transport {
 public:
  explicit connection_transport(connection<Stream>& conn) : conn_(conn) {}

  asio::awaitable<std::tuple<error_code, std::size_t>> read_some(asio::mutable_buffer buf) override {
    co_return co_await conn_.stream().async_read_some(buf, use_tuple);
  }
  asio::awaitable<std::tuple<error_code, std::size_t>> write(asio::const_buffer buf) override {
    co_return co_await asio::async_write(conn_.stream(), buf, use_tuple);
  }
  void deadline(clock::time_point at) override { conn_.deadline(at); }
  void close() override { conn_.close(); }
  asio::any_io_executor executor() override { return conn_.stream().get_executor(); }

 private:
  connection<Stream>& conn_;
};

// Waits until t is cancelled, which is how the session's coroutines wake each other. Every waiter
// checks its condition before it waits, in the same turn of the strand, so no wake-up is lost.
asio::awaitable<void> wait(asio::steady_timer& t) {
  t.expires_at(clock::time_point::max());
  co_await t.async_wait(use_tuple);
}

// One HTTP/2 connection: nghttp2's server session fed by a reader coroutine and drained by a writer
// coroutine, a ticker for the time limits, and one coroutine per request. All of them run on the
// connection's strand, which is the only place nghttp2 is called from.
class session {
 public:
  session(transport& io, const handler& h, const http2_limits& limits)
      : io_(io),
        handler_(h),
        limits_(limits),
        resets_(limits.reset_budget, limits.reset_window, clock::now()),
        writer_wake_(io.executor()),
        reader_wake_(io.executor()),
        ticker_(io.executor()),
        done_(io.executor()) {}

  asio::awaitable<void> run();

 private:
  struct stream;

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
  void refuse(stream& st, unsigned status, std::string_view text);
  void release(stream& st);
  bool submit(stream& st);
  std::size_t pull_size(const stream& st) const;
  void reset(stream& st, std::uint32_t code);
  void drop_body(stream& st);
  int count_cancel();
  void expire(clock::time_point now);
  clock::time_point next_deadline() const;
  void begin_drain(std::optional<std::uint32_t> goaway);
  void shutdown();
  void backstop();
  void spawn(asio::awaitable<void> task, bool handler);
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

  transport& io_;
  const handler& handler_;
  const http2_limits limits_;

  // Streams nghttp2 has open, by ID; a handler keeps its stream alive after nghttp2 closes it.
  std::unordered_map<std::int32_t, std::shared_ptr<stream>> open_;
  std::vector<std::shared_ptr<stream>> ready_;  // requests whose handler starts once the input is processed
  std::size_t handlers_ = 0;                    // handler coroutines not yet finished
  std::size_t held_headers_ = 0;                // the streams' held header bytes, as max_held_headers counts
  std::size_t tasks_ = 0;                       // every coroutine of the session not yet finished

  std::array<std::uint8_t, 16384> in_;
  std::string out_;  // frames being written; the writer alone touches it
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

// A request and its response, from the first frame of its header block until nghttp2 has closed the
// stream and the handler has finished, whichever is later.
struct session::stream final : body_reader, disconnect_watch {
  stream(session& s, std::int32_t stream_id) : owner(s), id(stream_id), wake(s.io_.executor()) {
    req.body = this;
    req.disconnect = this;
  }

  asio::awaitable<result<std::string>> read(std::size_t limit) override { return owner.read_body(*this, limit); }
  std::stop_token watch() override { return gone.get_token(); }

  // The end of the time this stream may take in its current state.
  clock::time_point deadline(const http2_limits& limits) const {
    auto at = clock::time_point::max();
    if (!request_done) at = started + limits.read;
    if (header_done) at = std::min(at, header_end + limits.write);
    return at;
  }

  void add_field(std::string_view name, std::string_view value) {
    if (name == ":method") {
      req.method_text = value;
      req.method = beast::http::string_to_verb(value);
    } else if (name == ":path") {
      path = value;
    } else if (name == ":authority") {
      authority = value;
      ++authorities;
    } else if (name.starts_with(':')) {
      // :scheme; nghttp2 has checked the pseudo-header fields already.
    } else if (name == "cookie") {
      // RFC 9113 8.2.3: crumbs are joined back into the one field HTTP/1.1 knows.
      if (!cookies.empty()) cookies += "; ";
      cookies += value;
    } else {
      req.headers.insert(name, value);
    }
  }

  // RFC 9113 8.3.1: :authority and Host name the same host, each at most once and well formed;
  // a request that breaks this is malformed.
  bool well_formed_authority() const {
    auto hosts = req.headers.count(field::host);
    if (authorities > 1 || hosts > 1) return false;
    if (authorities == 1 && !is_host_port(authority)) return false;
    if (hosts == 0) return true;
    auto host = req.header(field::host);
    return is_host_port(host) && (authorities == 0 || ascii_iequals(host, authority));
  }

  // Completes the request from its pseudo-header fields; false for a path that cannot be served.
  // The pseudo-header fields' own copies are freed: the request holds what the handler needs.
  bool make_request() {
    if (path == "*" && req.method == verb::options) {
      req.path = "*";
    } else {
      if (!path.starts_with('/')) return false;
      auto q = path.find('?');
      auto decoded = unescape_path(std::string_view(path).substr(0, q));
      if (!decoded) return false;
      req.path = std::move(*decoded);
      if (q != std::string::npos) req.query = path.substr(q + 1);
    }
    // The authority stands in for Host, as HTTP/1.1 handlers and guards know it.
    if (!authority.empty()) req.headers.set(field::host, authority);
    if (!cookies.empty()) req.headers.set(field::cookie, cookies);
    std::string().swap(path);
    std::string().swap(authority);
    std::string().swap(cookies);
    return true;
  }

  session& owner;
  std::int32_t id;
  request req;
  response res;
  std::string path, authority, cookies;
  int authorities = 0;     // :authority fields received
  std::size_t header_bytes = 0;
  std::size_t held = 0;    // this stream's part of the session's held_headers_
  bool oversized = false;  // the header fields went past max_header_list; 431
  bool refused = false;    // the header fields went past the connection's max_held_headers
  bool handling = false;   // a handler is spawned and not yet returned: it owns req
  bool head = false;
  clock::time_point started, header_end;
  bool header_done = false;   // the request's header block is complete
  bool request_done = false;  // END_STREAM received
  bool response_done = false; // END_STREAM sent
  bool closed = false;        // nghttp2 has closed the stream
  bool expired = false;       // reset for its time limit
  bool body_taken = false;    // read() has been called
  bool discard = false;       // request data no longer kept: no handler will read it
  std::string pending;        // request data received and not yet handed to the handler, nor consumed

  // A streamed body: the piece being sent and how far nghttp2 has taken it. The piece is read when
  // nghttp2 asks for data and freed once taken, so a stream whose window is shut holds none.
  bool streaming = false;
  std::vector<char> piece;
  std::size_t piece_pos = 0;
  std::size_t piece_len = 0;
  bool source_done = false;
  bool deferred = false;  // nghttp2 asked for data and waits for resume_data
  std::size_t asked = 0;  // the frame's length nghttp2 asked for last
  std::size_t sent = 0;   // bytes of an in-memory body handed to nghttp2
  http2_output_queue::share unsent;  // this stream's part of the session's queue_

  std::stop_source gone;
  asio::steady_timer wake;  // the body reader or the pump waits here
};

asio::awaitable<void> session::run() {
  if (!start()) {
    io_.close();
    co_return;
  }
  idle_since_ = clock::now();
  resets_ = http2_reset_budget(limits_.reset_budget, limits_.reset_window, idle_since_);
  backstop();
  spawn(write_loop(), false);
  spawn(tick(), false);
  co_await read_loop();
  if (!draining_) shutdown();
  // The writer or the ticker closes a draining connection; handlers finish on their own.
  while (tasks_ > 0) co_await wait(done_);
}

bool session::start() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  std::unique_ptr<nghttp2_session_callbacks, void (*)(nghttp2_session_callbacks*)> cbs_owner(
      cbs, nghttp2_session_callbacks_del);
  nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, on_begin_frame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);

  nghttp2_option* opt = nullptr;
  if (nghttp2_option_new(&opt) != 0) return false;
  std::unique_ptr<nghttp2_option, void (*)(nghttp2_option*)> opt_owner(opt, nghttp2_option_del);
  // Windows reopen as handlers read, not as frames arrive.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // nghttp2's own bound stays above ours, so that ours answers first, with a GOAWAY.
  nghttp2_option_set_max_continuations(opt, limits_.max_continuations + 1);

  nghttp2_session* s = nullptr;
  if (nghttp2_session_server_new2(&s, cbs, this, opt) != 0) return false;
  ng_.reset(s);
  std::array<nghttp2_settings_entry, 3> settings{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits_.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(limits_.stream_window)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, limits_.max_header_list},
  }};
  if (nghttp2_submit_settings(s, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0) return false;
  return nghttp2_session_set_local_window_size(s, NGHTTP2_FLAG_NONE, 0, limits_.connection_window) == 0;
}

asio::awaitable<void> session::read_loop() {
  for (;;) {
    // A peer that does not take its responses is not read either: with more than max_output
    // waiting for it, the next read waits for the write under way. One read per completed write
    // keeps window updates and new requests flowing while a long response goes out.
    if (writing_ && queue_.size() + out_.size() > limits_.max_output) {
      auto writes = writes_;
      while (writes_ == writes && !closed_ && !draining_) co_await wait(reader_wake_);
    }
    if (closed_ || draining_) co_return;
    auto [ec, n] = co_await io_.read_some(asio::buffer(in_));
    if (ec || closed_) co_return;
    backstop();
    ssize_t rv = nghttp2_session_mem_recv(ng_.get(), in_.data(), n);
    settle();
    if (rv < 0) {
      if (!abort_code_) abort_code_ = rv == NGHTTP2_ERR_FLOODED ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR;
      begin_drain(abort_code_);
      co_return;
    }
    start_ready();
    poke_writer();
  }
}

asio::awaitable<void> session::write_loop() {
  while (!closed_) {
    if (!fill()) break;
    if (out_.empty()) {
      if (draining_ || (!nghttp2_session_want_read(ng_.get()) && !nghttp2_session_want_write(ng_.get()))) break;
      co_await wait(writer_wake_);
      continue;
    }
    writing_ = true;
    write_started_ = clock::now();
    poke_ticker(write_started_ + limits_.write);
    auto [ec, n] = co_await io_.write(asio::buffer(out_));
    writing_ = false;
    ++writes_;
    if (out_.capacity() > 2 * write_chunk) {
      std::string().swap(out_);
    } else {
      out_.clear();
    }
    reader_wake_.cancel();
    if (ec) break;
    backstop();
  }
  shutdown();
}

// Takes frames from nghttp2 for one write; false on a fatal error.
bool session::fill() {
  while (!closed_ && out_.size() < write_chunk) {
    settle();
    const std::uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(ng_.get(), &data);
    if (n < 0) return false;
    if (n == 0) break;
    out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  settle();
  return true;
}

// Gives back connection window for request data nobody will read (outside nghttp2's callbacks).
void session::settle() {
  if (to_consume_ == 0 || closed_) return;
  nghttp2_session_consume_connection(ng_.get(), to_consume_);
  to_consume_ = 0;
}

asio::awaitable<void> session::tick() {
  while (!closed_) {
    ticker_at_ = next_deadline();
    ticker_.expires_at(ticker_at_);
    co_await ticker_.async_wait(use_tuple);
    ticker_at_ = clock::time_point::max();
    if (closed_) break;
    expire(clock::now());
  }
}

clock::time_point session::next_deadline() const {
  auto at = clock::time_point::max();
  if (draining_) at = std::min(at, drain_until_);
  if (writing_) at = std::min(at, write_started_ + limits_.write);
  if (block_open_) at = std::min(at, block_started_ + limits_.read_header);
  if (open_.empty()) at = std::min(at, idle_since_ + limits_.idle);
  for (const auto& [id, st] : open_) {
    if (!st->response_done && !st->expired) at = std::min(at, st->deadline(limits_));
  }
  return at;
}

void session::expire(clock::time_point now) {
  // A stalled write or header block holds up the whole connection; nothing can be said on it.
  bool stalled = (writing_ && now >= write_started_ + limits_.write) ||
                 (block_open_ && now >= block_started_ + limits_.read_header);
  if (stalled || (draining_ && now >= drain_until_)) {
    shutdown();
    return;
  }
  if (open_.empty()) {
    if (now >= idle_since_ + limits_.idle) begin_drain(NGHTTP2_NO_ERROR);
    return;
  }
  std::vector<stream*> late;
  for (const auto& [id, st] : open_) {
    if (!st->response_done && !st->expired && now >= st->deadline(limits_)) late.push_back(st.get());
  }
  for (stream* st : late) {
    st->expired = true;
    st->gone.request_stop();
    st->wake.cancel();
    reset(*st, NGHTTP2_CANCEL);
  }
}

void session::begin_drain(std::optional<std::uint32_t> goaway) {
  if (draining_ || closed_) return;
  draining_ = true;
  drain_until_ = clock::now() + grace;
  if (goaway) nghttp2_session_terminate_session(ng_.get(), *goaway);
  poke_writer();
  reader_wake_.cancel();
  poke_ticker(drain_until_);
}

void session::shutdown() {
  if (closed_) return;
  closed_ = true;
  io_.close();
  writer_wake_.cancel();
  reader_wake_.cancel();
  ticker_.cancel();
  for (const auto& [id, st] : open_) {
    st->gone.request_stop();
    st->wake.cancel();
  }
}

// Moves the watchdog's deadline past every limit from now: it closes only a connection whose
// session has stopped keeping time itself.
void session::backstop() {
  auto longest = std::max({limits_.idle, limits_.read, limits_.write, limits_.read_header});
  io_.deadline(clock::now() + longest + grace);
}

void session::spawn(asio::awaitable<void> task, bool handler) {
  ++tasks_;
  if (handler) ++handlers_;
  asio::co_spawn(io_.executor(), std::move(task), [this, handler](std::exception_ptr e) {
    if (e) shutdown();  // a fault of the session itself: nothing on the connection can be trusted
    if (handler) --handlers_;
    if (--tasks_ == 0) done_.cancel();
  });
}

void session::start_ready() {
  auto ready = std::move(ready_);
  ready_.clear();
  for (auto& st : ready) {
    if (st->closed || draining_ || closed_) continue;
    // Streams the client reset no longer count against its concurrency, but their handlers run on.
    if (handlers_ >= limits_.max_concurrent_streams) {
      release(*st);
      drop_body(*st);
      reset(*st, NGHTTP2_REFUSED_STREAM);
      continue;
    }
    st->handling = true;
    spawn(serve_stream(st), true);
  }
}

asio::awaitable<void> session::serve_stream(std::shared_ptr<stream> st) {
  bool threw = false;
  try {
    co_await handler_(st->req, st->res);
  } catch (...) {
    threw = true;
  }
  st->handling = false;
  release(*st);
  drop_body(*st);
  settle();
  if (closed_ || st->closed || st->expired) co_return;
  if (threw) {
    reset(*st, NGHTTP2_INTERNAL_ERROR);  // a bug in one handler; the other streams go on
    co_return;
  }
  if (submit(*st) && st->streaming) co_await pump(*st);
}

// Stops keeping request data for a handler that is done with it; what it left unread goes back to
// the connection's window. The stream's own window stays shut: the rest of the body is unwanted.
void session::drop_body(stream& st) {
  st.discard = true;
  to_consume_ += st.pending.size();
  std::string().swap(st.pending);
  poke_writer();
}

asio::awaitable<result<std::string>> session::read_body(stream& st, std::size_t limit) {
  if (st.body_taken) co_return std::string();
  st.body_taken = true;
  std::string out;
  auto too_large = [&] {
    drop_body(st);
    settle();
    return error(errc::body_too_large);
  };
  if (auto cl = st.req.header(field::content_length); !cl.empty()) {
    std::size_t declared = 0;
    auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), declared);
    if (ec != std::errc() || declared > limit) co_return too_large();
  }
  for (;;) {
    if (!st.pending.empty()) {
      if (out.size() + st.pending.size() > limit) co_return too_large();
      out += st.pending;
      if (!st.closed && !closed_) nghttp2_session_consume(ng_.get(), st.id, st.pending.size());
      st.pending.clear();
      poke_writer();
    }
    if (st.request_done) co_return out;
    if (closed_ || st.closed || st.expired) {
      auto code = st.expired ? asio::error::timed_out : asio::error::connection_reset;
      co_return error(code, "read request body");
    }
    co_await wait(st.wake);
  }
}

// Takes a complete request header block: queues the request for its handler or answers it here.
// Returns nghttp2's callback failure when the refusal spends the last of the reset budget.
int session::request_ready(stream& st) {
  st.header_done = true;
  st.header_end = clock::now();
  if (st.oversized) {
    refuse(st, 431, "431 Request Header Fields Too Large");
    return 0;
  }
  if (st.refused || !st.well_formed_authority()) {
    // A refused request was not processed, so the client may send it again (RFC 9113 8.7); one that
    // keeps the connection at its budget pays for the refusals like for cancelled requests.
    release(st);
    drop_body(st);
    reset(st, st.refused ? NGHTTP2_REFUSED_STREAM : NGHTTP2_PROTOCOL_ERROR);
    return st.refused ? count_cancel() : 0;
  }
  if (st.req.method == verb::connect || !st.make_request()) {
    refuse(st, 400, "400 Bad Request");
    return 0;
  }
  st.head = st.req.method == verb::head;
  auto it = open_.find(st.id);
  if (it != open_.end()) ready_.push_back(it->second);
  return 0;
}

// The reply of the HTTP layer itself to a request no handler can see.
void session::refuse(stream& st, unsigned status, std::string_view text) {
  release(st);
  drop_body(st);
  st.res.status = status;
  st.res.headers.set(field::content_type, "text/plain; charset=utf-8");
  st.res.set_static_body(text);
  submit(st);
}

// Frees a request's header fields, once its handler has returned or when none will run.
void session::release(stream& st) {
  held_headers_ -= st.held;
  st.held = 0;
  st.req.headers = fields();
  std::string().swap(st.req.method_text);
  std::string().swap(st.req.path);
  std::string().swap(st.req.query);
  std::string().swap(st.path);
  std::string().swap(st.authority);
  std::string().swap(st.cookies);
}

// Submits the status, the header fields and the body of st's response.
bool session::submit(stream& st) {
  response& res = st.res;
  bool no_body = res.status < 200 || res.status == 204 || res.status == 304;
  std::deque<std::string> text;  // names in lower case and values made here, alive until submitted
  std::vector<nghttp2_nv> nva;
  nva.reserve(16);
  auto add = [&](std::string_view name, std::string_view value) {
    nva.push_back({const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
                   const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())), name.size(),
                   value.size(), NGHTTP2_NV_FLAG_NONE});
  };
  const std::string& status = text.emplace_back(std::to_string(res.status));
  add(":status", status);
  for (const auto& f : res.headers) {
    auto name = f.name_string();
    if (skipped_field(name)) continue;
    std::string& lower = text.emplace_back(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    add(lower, f.value());
  }
  add("date", http_date());
  if (!no_body && !res.stream) {
    add("content-length", text.emplace_back(std::to_string(res.body.size())));
  } else if (!no_body) {
    // A streamed body keeps the length its handler declared, if any.
    if (auto cl = res.headers.find(field::content_length); cl != res.headers.end()) add("content-length", cl->value());
  }

  bool streamed = res.stream && !no_body && !st.head;
  bool in_memory = !res.stream && !no_body && !st.head && !res.body.empty();
  nghttp2_data_provider provider{};
  provider.source.ptr = &st;
  provider.read_callback = streamed ? read_streamed : read_memory;
  st.streaming = streamed;
  int rv = nghttp2_submit_response(ng_.get(), st.id, nva.data(), nva.size(),
                                   streamed || in_memory ? &provider : nullptr);
  res.headers = fields();  // nghttp2 has copied them
  poke_writer();
  if (rv == 0 && in_memory) {
    queue_.add(st.unsent, res.body.size());
  }
  if (rv == 0) return true;
  reset(st, NGHTTP2_INTERNAL_ERROR);
  return false;
}

// Reads a streamed body piece by piece while nghttp2 sends it, each piece when nghttp2 asks for
// more than it has: a peer that keeps its window shut keeps the source unread. A failing source
// resets the stream, so that the client never takes a cut body for a whole one.
asio::awaitable<void> session::pump(stream& st) {
  while (!st.closed && !closed_ && !st.expired) {
    if (!st.deferred) {
      co_await wait(st.wake);
      continue;
    }
    st.piece.resize(pull_size(st));
    auto got = co_await st.res.stream->read(std::span<char>(st.piece));
    if (st.closed || closed_ || st.expired) co_return;
    if (!got) {
      reset(st, NGHTTP2_INTERNAL_ERROR);
      co_return;
    }
    st.piece_pos = 0;
    st.piece_len = std::min(*got, st.piece.size());
    st.source_done = *got == 0;
    queue_.add(st.unsent, st.piece_len);
    st.deferred = false;
    nghttp2_session_resume_data(ng_.get(), st.id);
    poke_writer();
    if (st.source_done) co_return;
  }
}

// The size of the next piece of a streamed body: what the peer's windows take now, up to a piece;
// only the frame nghttp2 asked for once the connection holds max_output for its peer.
std::size_t session::pull_size(const stream& st) const {
  std::int32_t window = std::min(nghttp2_session_get_stream_remote_window_size(ng_.get(), st.id),
                                 nghttp2_session_get_remote_window_size(ng_.get()));
  std::size_t n = std::min(stream_piece, std::max(st.asked, static_cast<std::size_t>(std::max(window, 0))));
  if (queue_.size() + n > limits_.max_output) n = std::min(st.asked, stream_piece);
  return std::max<std::size_t>(n, 1);
}

void session::reset(stream& st, std::uint32_t code) {
  if (st.closed || closed_) return;
  nghttp2_submit_rst_stream(ng_.get(), NGHTTP2_FLAG_NONE, st.id, code);
  poke_writer();
}

// Pays for a request the client cancelled before its response was done; an empty reset budget ends
// the connection.
int session::count_cancel() {
  if (resets_.spend(clock::now())) return 0;
  abort_code_ = NGHTTP2_ENHANCE_YOUR_CALM;
  return NGHTTP2_ERR_CALLBACK_FAILURE;
}

int session::on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* self) {
  auto& s = *static_cast<session*>(self);
  switch (hd->type) {
    case NGHTTP2_HEADERS:
    case NGHTTP2_PUSH_PROMISE:
      s.continuations_ = 0;
      s.block_open_ = (hd->flags & NGHTTP2_FLAG_END_HEADERS) == 0;
      if (s.block_open_) {
        s.block_started_ = clock::now();
        s.poke_ticker(s.block_started_ + s.limits_.read_header);
      }
      break;
    case NGHTTP2_CONTINUATION:
      // CONTINUATION flood (CVE-2024-27316 and kin): a header block may not go on without end.
      if (++s.continuations_ > s.limits_.max_continuations) {
        s.abort_code_ = NGHTTP2_ENHANCE_YOUR_CALM;
        return NGHTTP2_ERR_CALLBACK_FAILURE;
      }
      if (hd->flags & NGHTTP2_FLAG_END_HEADERS) s.block_open_ = false;
      break;
    default:
      break;
  }
  return 0;
}

int session::on_begin_headers(nghttp2_session* ng, const nghttp2_frame* frame, void* self) {
  auto& s = *static_cast<session*>(self);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = std::make_shared<stream>(s, frame->hd.stream_id);
  st->started = clock::now();
  nghttp2_session_set_stream_user_data(ng, st->id, st.get());
  s.poke_ticker(st->deadline(s.limits_));
  std::int32_t id = st->id;
  s.open_.emplace(id, std::move(st));
  return 0;
}

int session::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* self) {
  auto& s = *static_cast<session*>(self);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  stream* st = s.find(frame->hd.stream_id);
  if (!st) return 0;
  bool trailer = frame->headers.cat != NGHTTP2_HCAT_REQUEST;
  // Counted as SETTINGS_MAX_HEADER_LIST_SIZE counts, so that a client keeping to it is never refused.
  std::size_t bytes = namelen + valuelen + 32;
  st->header_bytes += bytes;
  if (st->header_bytes > s.limits_.max_header_list) {
    if (trailer) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
    st->oversized = true;
    s.release(*st);
    return 0;
  }
  // Trailers are read and dropped: no handler asks for them.
  if (trailer || st->oversized || st->refused) return 0;
  if (s.held_headers_ + bytes > s.limits_.max_held_headers) {
    st->refused = true;
    s.release(*st);
    return 0;
  }
  st->held += bytes;
  s.held_headers_ += bytes;
  st->add_field({reinterpret_cast<const char*>(name), namelen}, {reinterpret_cast<const char*>(value), valuelen});
  return 0;
}

int session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto& s = *static_cast<session*>(self);
  stream* st = frame->hd.stream_id != 0 ? s.find(frame->hd.stream_id) : nullptr;
  if (!st) return 0;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA:
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        st->request_done = true;
        st->wake.cancel();
      }
      if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
      return s.request_ready(*st);
    case NGHTTP2_RST_STREAM:
      return st->response_done ? 0 : s.count_cancel();
    default:
      return 0;
  }
}

int session::on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                           void* self) {
  auto& s = *static_cast<session*>(self);
  stream* st = s.find(id);
  if (!st || st->discard) {
    s.to_consume_ += len;
    return 0;
  }
  // Kept unconsumed until the handler reads it: the stream's window bounds what waits here.
  st->pending.append(reinterpret_cast<const char*>(data), len);
  st->wake.cancel();
  return 0;
}

int session::on_frame_send(nghttp2_session* ng, const nghttp2_frame* frame, void* self) {
  auto& s = *static_cast<session*>(self);
  bool ends = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
              (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
  stream* st = ends ? s.find(frame->hd.stream_id) : nullptr;
  if (!st) return 0;
  st->response_done = true;
  // RFC 9113 8.1: a complete response ends a request still being sent, without error.
  if (!st->request_done) nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
  return 0;
}

int session::on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* self) {
  auto& s = *static_cast<session*>(self);
  stream* st = s.find(id);
  if (!st) return 0;
  st->closed = true;
  if (!st->response_done) st->gone.request_stop();
  st->wake.cancel();
  s.to_consume_ += st->pending.size();
  st->pending.clear();
  s.queue_.drop(st->unsent);
  if (!st->handling) s.release(*st);
  s.open_.erase(id);  // may destroy st
  if (s.open_.empty()) s.idle_since_ = clock::now();
  return 0;
}

ssize_t session::read_memory(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void* self) {
  auto& st = *static_cast<stream*>(source->ptr);
  std::string_view body = st.res.body;
  std::size_t n = std::min(length, body.size() - st.sent);
  std::memcpy(buf, body.data() + st.sent, n);
  st.sent += n;
  static_cast<session*>(self)->queue_.take(st.unsent, n);
  if (st.sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

ssize_t session::read_streamed(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                               std::uint32_t* flags, nghttp2_data_source* source, void* self) {
  auto& st = *static_cast<stream*>(source->ptr);
  if (st.piece_pos < st.piece_len) {
    std::size_t n = std::min(length, st.piece_len - st.piece_pos);
    std::memcpy(buf, st.piece.data() + st.piece_pos, n);
    st.piece_pos += n;
    static_cast<session*>(self)->queue_.take(st.unsent, n);
    if (st.piece_pos == st.piece_len) {
      std::vector<char>().swap(st.piece);
      st.piece_pos = st.piece_len = 0;
    }
    return static_cast<ssize_t>(n);
  }
  if (st.source_done) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  st.asked = length;
  st.deferred = true;
  st.wake.cancel();  // the pump reads the next piece
  return NGHTTP2_ERR_DEFERRED;
}

}  // namespace

template <class Stream>
asio::awaitable<void> serve_http2(connection<Stream>& conn, const handler& h, const http2_limits& limits) {
  connection_transport<Stream> io(conn);
  session s(io, h, limits);
  // On the stream's executor, whatever the caller's: the session's coroutines share its strand.
  co_await asio::co_spawn(io.executor(), s.run(), asio::use_awaitable);
}

template asio::awaitable<void> serve_http2(connection<tcp::socket>&, const handler&, const http2_limits&);
template asio::awaitable<void> serve_http2(connection<tls_stream>&, const handler&, const http2_limits&);

}  // namespace orvi::http
