// The HTTP/2 session's life: start and end, the time limits, and the requests handed to handlers.
#include "http/http2_stream.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace orvi::http {

asio::awaitable<void> http2_session::wait(asio::steady_timer& t) {
  t.expires_at(clock::time_point::max());
  co_await t.async_wait(use_tuple);
}

asio::awaitable<void> http2_session::run() {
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

asio::awaitable<void> http2_session::tick() {
  while (!closed_) {
    ticker_at_ = next_deadline();
    ticker_.expires_at(ticker_at_);
    co_await ticker_.async_wait(use_tuple);
    ticker_at_ = clock::time_point::max();
    if (closed_) break;
    expire(clock::now());
  }
}

http2_session::clock::time_point http2_session::next_deadline() const {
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

void http2_session::expire(clock::time_point now) {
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
    st->leave();
    st->wake.cancel();
    reset(*st, NGHTTP2_CANCEL);
  }
}

void http2_session::begin_drain(std::optional<std::uint32_t> goaway) {
  if (draining_ || closed_) return;
  draining_ = true;
  drain_until_ = clock::now() + grace;
  if (goaway) nghttp2_session_terminate_session(ng_.get(), *goaway);
  poke_writer();
  reader_wake_.cancel();
  poke_ticker(drain_until_);
}

void http2_session::shutdown() {
  if (closed_) return;
  closed_ = true;
  io_.close();
  writer_wake_.cancel();
  reader_wake_.cancel();
  ticker_.cancel();
  for (const auto& [id, st] : open_) {
    st->leave();
    st->wake.cancel();
  }
}

// Moves the watchdog's deadline past every limit from now: it closes only a connection whose
// session has stopped keeping time itself.
void http2_session::backstop() {
  auto longest = std::max({limits_.idle, limits_.read, limits_.write, limits_.read_header});
  io_.deadline(clock::now() + longest + grace);
}

void http2_session::spawn(asio::awaitable<void> task, bool runs_handler) {
  ++tasks_;
  if (runs_handler) ++handlers_;
  asio::co_spawn(io_.executor(), std::move(task), [this, runs_handler](std::exception_ptr e) {
    if (e) shutdown();  // a fault of the session itself: nothing on the connection can be trusted
    if (runs_handler) --handlers_;
    if (--tasks_ == 0) done_.cancel();
  });
}

void http2_session::start_ready() {
  starting_.swap(ready_);
  for (auto& st : starting_) {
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
  starting_.clear();
}

asio::awaitable<void> http2_session::serve_stream(std::shared_ptr<stream> st) {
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

// Takes a complete request header block: queues the request for its handler or answers it here.
// Returns nghttp2's callback failure when the refusal spends the last of the reset budget.
int http2_session::request_ready(stream& st) {
  st.header_done = true;
  st.header_end = clock::now();
  if (st.oversized) {
    refuse(st, refusal::header_too_large);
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
    refuse(st, refusal::bad_request);
    return 0;
  }
  st.head = st.req.method == verb::head;
  auto it = open_.find(st.id);
  if (it != open_.end()) ready_.push_back(it->second);
  return 0;
}

// The reply of the HTTP layer itself to a request no handler can see.
void http2_session::refuse(stream& st, refusal r) {
  release(st);
  drop_body(st);
  st.res.status = refusal_status(r);
  st.res.headers.set(field::content_type, "text/plain; charset=utf-8");
  st.res.set_static_body(refusal_text(r));
  submit(st);
}

// Frees a request's header fields, once its handler has returned or when none will run.
void http2_session::release(stream& st) {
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

// Pays for a request the client cancelled before its response was done; an empty reset budget ends
// the connection.
int http2_session::count_cancel() {
  if (resets_.spend(clock::now())) return 0;
  abort_code_ = NGHTTP2_ENHANCE_YOUR_CALM;
  return NGHTTP2_ERR_CALLBACK_FAILURE;
}

}  // namespace orvi::http
