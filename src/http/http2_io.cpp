// The HTTP/2 session's traffic: the read and write loops that feed and drain nghttp2, the
// submission of a response and the pump that reads a streamed body as the peer's windows open.
#include "http/date.hpp"
#include "http/http2_stream.hpp"
#include "http/transport_rules.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvi::http {
asio::awaitable<void> http2_session::read_loop() {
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

asio::awaitable<void> http2_session::write_loop() {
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
bool http2_session::fill() {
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
void http2_session::settle() {
  if (to_consume_ == 0 || closed_) return;
  nghttp2_session_consume_connection(ng_.get(), to_consume_);
  to_consume_ = 0;
}

// Stops keeping request data for a handler that is done with it; what it left unread goes back to
// the connection's window. The stream's own window stays shut: the rest of the body is unwanted.
void http2_session::drop_body(stream& st) {
  st.discard = true;
  to_consume_ += st.pending.size();
  std::string().swap(st.pending);
  poke_writer();
}

asio::awaitable<result<std::string>> http2_session::read_body(stream& st, std::size_t limit) {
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

namespace {

// Appends n in decimal to out, which has room for it, and returns the digits as they stand in out.
std::string_view append_number(std::string& out, std::uint64_t n) {
  char digits[24];
  char* end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  std::size_t at = out.size();
  out.append(digits, end);
  return std::string_view(out).substr(at);
}

// Appends name in lower case to out, which has room for it, and returns it as it stands in out.
std::string_view append_lower(std::string& out, std::string_view name) {
  std::size_t at = out.size();
  for (char c : name) out += c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  return std::string_view(out).substr(at);
}

}  // namespace

// Fills head_nv_ with st's response head: the status, the handler's fields with their names in lower
// case, the Date and the Content-Length. Names and values point into the response's fields, static
// storage and head_text_, which is sized first so that its views stay valid; nghttp2 copies what it
// does not own before the next head is made.
void http2_session::make_head(const stream& st, bool no_body) {
  const response& res = st.res;
  constexpr std::size_t number_room = 24;
  std::size_t room = 2 * number_room;  // the status and a Content-Length
  for (const auto& f : res.headers) room += f.name_string().size();
  head_text_.clear();
  head_text_.reserve(room);
  head_nv_.clear();
  // Names given as literals live as long as the program: nghttp2 need not copy them.
  auto add = [&](std::string_view name, std::string_view value, std::uint8_t flags) {
    head_nv_.push_back({const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
                        const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())), name.size(),
                        value.size(), flags});
  };
  add(":status", append_number(head_text_, res.status), NGHTTP2_NV_FLAG_NO_COPY_NAME);
  for (const auto& f : res.headers) {
    if (dropped_field(transport::http2, f)) continue;
    add(append_lower(head_text_, f.name_string()), f.value(), NGHTTP2_NV_FLAG_NONE);
  }
  add("date", http_date(), NGHTTP2_NV_FLAG_NO_COPY_NAME);
  if (!no_body && !res.stream) {
    add("content-length", append_number(head_text_, res.body.size()), NGHTTP2_NV_FLAG_NO_COPY_NAME);
  } else if (!no_body) {
    // A streamed body keeps the length its handler declared, if any.
    if (auto cl = res.headers.find(field::content_length); cl != res.headers.end()) {
      add("content-length", cl->value(), NGHTTP2_NV_FLAG_NO_COPY_NAME);
    }
  }
}

// Submits the status, the header fields and the body of st's response.
bool http2_session::submit(stream& st) {
  response& res = st.res;
  bool no_body = !status_has_body(res.status);
  make_head(st, no_body);
  bool streamed = res.stream && !no_body && !st.head;
  bool in_memory = !res.stream && !no_body && !st.head && !res.body.empty();
  nghttp2_data_provider provider{};
  provider.source.ptr = &st;
  provider.read_callback = streamed ? read_streamed : read_memory;
  st.streaming = streamed;
  int rv = nghttp2_submit_response(ng_.get(), st.id, head_nv_.data(), head_nv_.size(),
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
asio::awaitable<void> http2_session::pump(stream& st) {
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
std::size_t http2_session::pull_size(const stream& st) const {
  std::int32_t window = std::min(nghttp2_session_get_stream_remote_window_size(ng_.get(), st.id),
                                 nghttp2_session_get_remote_window_size(ng_.get()));
  std::size_t n = std::min(stream_piece, std::max(st.asked, static_cast<std::size_t>(std::max(window, 0))));
  if (queue_.size() + n > limits_.max_output) n = std::min(st.asked, stream_piece);
  return std::max<std::size_t>(n, 1);
}

void http2_session::reset(stream& st, std::uint32_t code) {
  if (st.closed || closed_) return;
  nghttp2_submit_rst_stream(ng_.get(), NGHTTP2_FLAG_NONE, st.id, code);
  poke_writer();
}

}  // namespace orvi::http
