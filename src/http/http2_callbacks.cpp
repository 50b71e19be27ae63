// The nghttp2 callbacks of the HTTP/2 session: how nghttp2 tells it of frames, header fields, data
// and closed streams, and asks it for response bodies.
#include "http/http2_stream.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace orvi::http {

// Connects nghttp2 to the session and queues the opening SETTINGS; from then on the callbacks run
// inside the nghttp2 calls made by read_loop and fill. A request enters open_ when its header
// block begins, gathers fields, goes to request_ready once its HEADERS are complete, takes in DATA
// and leaves open_ when its stream closes. Callbacks never wait: they set flags and cancel wake so
// that read_body or pump looks again. Window credit for data nobody will read collects in
// to_consume_, which settle returns later, outside the callbacks.
bool http2_session::start() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  // nghttp2 copies the callback table and the options into the session, so both owners may free
  // theirs when start returns, on success or failure.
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
  // SETTINGS_INITIAL_WINDOW_SIZE covers streams alone; the connection's window, stream 0, has to
  // be raised separately.
  return nghttp2_session_set_local_window_size(s, NGHTTP2_FLAG_NONE, 0, limits_.connection_window) == 0;
}

int http2_session::on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* self) {
  auto& s = *static_cast<http2_session*>(self);
  switch (hd->type) {
    case NGHTTP2_HEADERS:
    case NGHTTP2_PUSH_PROMISE:
      s.continuations_ = 0;
      // A block that fits in one frame has END_HEADERS here and needs no timer; otherwise its time
      // runs from this first frame, and later CONTINUATION frames do not extend it.
      s.block_open_ = (hd->flags & NGHTTP2_FLAG_END_HEADERS) == 0;
      if (s.block_open_) {
        s.block_started_ = clock::now();
        s.poke_ticker(s.block_started_ + s.limits_.read_header);
      }
      break;
    case NGHTTP2_CONTINUATION:
      // CONTINUATION flood (CVE-2024-27316 and kin): a header block may not go on without end.
      if (++s.continuations_ > s.limits_.max_continuations) {
        // With the default of 64, the 65th CONTINUATION lands here. The failure makes
        // nghttp2_session_mem_recv return an error, and read_loop falls back to another code only
        // if abort_code_ is still unset.
        s.abort_code_ = NGHTTP2_ENHANCE_YOUR_CALM;
        return NGHTTP2_ERR_CALLBACK_FAILURE;
      }
      if (hd->flags & NGHTTP2_FLAG_END_HEADERS) s.block_open_ = false;
      break;
    default: break;
  }
  return 0;
}

int http2_session::on_begin_headers(nghttp2_session* ng, const nghttp2_frame* frame, void* self) {
  auto& s = *static_cast<http2_session*>(self);
  // Trailers also begin a header block, but belong to a stream that is already open.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto st = std::allocate_shared<stream>(pool_allocator<stream>(s.stream_blocks_), s, frame->hd.stream_id);
  st->started = clock::now();
  nghttp2_session_set_stream_user_data(ng, st->id, st.get());
  s.poke_ticker(st->deadline(s.limits_));
  std::int32_t id = st->id;
  s.open_.emplace(id, std::move(st));
  return 0;
}

int http2_session::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                             std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                             void* self) {
  auto& s = *static_cast<http2_session*>(self);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  stream* st = s.find(frame->hd.stream_id);
  if (!st) return 0;
  bool trailer = frame->headers.cat != NGHTTP2_HCAT_REQUEST;
  // Counted as SETTINGS_MAX_HEADER_LIST_SIZE counts, so that a client keeping to it is never refused.
  std::size_t bytes = namelen + valuelen + 32;
  // Counting goes on after a request is oversized or refused, and trailers add to the same total.
  // A 4-byte name with an 11-byte value counts 47.
  st->header_bytes += bytes;
  if (st->header_bytes > s.limits_.max_header_list) {
    if (trailer) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
    // Returning 0 lets nghttp2 decode the rest of the block; the flag keeps later fields from
    // being stored.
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
  // The request's own share of held_headers_, raised in step with it.
  st->held += bytes;
  s.held_headers_ += bytes;
  st->add_field({reinterpret_cast<const char*>(name), namelen}, {reinterpret_cast<const char*>(value), valuelen});
  return 0;
}

int http2_session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto& s = *static_cast<http2_session*>(self);
  stream* st = frame->hd.stream_id != 0 ? s.find(frame->hd.stream_id) : nullptr;
  if (!st) return 0;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
    case NGHTTP2_DATA:
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        // Set before request_ready is called, so a request without a body is already complete by
        // then.
        st->request_done = true;
        st->wake.cancel();
      }
      if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
      return s.request_ready(*st);
    // A reset after the whole response has gone out cancels nothing and is not counted.
    case NGHTTP2_RST_STREAM: return st->response_done ? 0 : s.count_cancel();
    default: return 0;
  }
}

int http2_session::on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                                 std::size_t len, void* self) {
  auto& s = *static_cast<http2_session*>(self);
  stream* st = s.find(id);
  if (!st || st->discard) {
    // Automatic window updates are off, so bytes dropped without being counted here would shrink
    // the connection's window for good.
    s.to_consume_ += len;
    return 0;
  }
  // Kept unconsumed until the handler reads it: the stream's window bounds what waits here.
  st->pending.append(reinterpret_cast<const char*>(data), len);
  st->wake.cancel();
  return 0;
}

int http2_session::on_frame_send(nghttp2_session* ng, const nghttp2_frame* frame, void* self) {
  auto& s = *static_cast<http2_session*>(self);
  bool ends = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
              (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
  stream* st = ends ? s.find(frame->hd.stream_id) : nullptr;
  if (!st) return 0;
  // From here on a client's reset no longer counts as a cancel, and on_stream_close skips leave.
  st->response_done = true;
  // RFC 9113 8.1: a complete response ends a request still being sent, without error.
  if (!st->request_done) nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
  return 0;
}

int http2_session::on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* self) {
  auto& s = *static_cast<http2_session*>(self);
  stream* st = s.find(id);
  if (!st) return 0;
  // Set before wake is cancelled, so a coroutine that resumes sees the stream as closed and makes
  // no more nghttp2 calls for it.
  st->closed = true;
  if (!st->response_done) st->leave();
  st->wake.cancel();
  s.to_consume_ += st->pending.size();
  st->pending.clear();
  s.queue_.drop(st->unsent);
  // A running handler may still read the header fields, so they stay held until it is done.
  if (!st->handling) s.release(*st);
  s.open_.erase(id);  // may destroy st
  if (s.open_.empty()) s.idle_since_ = clock::now();
  return 0;
}

ssize_t http2_session::read_memory(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                   std::uint32_t* flags, nghttp2_data_source* source, void* self) {
  auto& st = *static_cast<stream*>(source->ptr);
  std::string_view body = st.res.body;
  std::size_t n = std::min(length, body.size() - st.sent);
  std::memcpy(buf, body.data() + st.sent, n);
  st.sent += n;
  // Balances the queue_.add in submit: these bytes now move on to out_.
  static_cast<http2_session*>(self)->queue_.take(st.unsent, n);
  // The end travels with the last bytes: a 40000-byte body asked for 16384 at a time goes out as
  // 16384, 16384 and 7232, the last with EOF.
  if (st.sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

ssize_t http2_session::read_streamed(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                     std::uint32_t* flags, nghttp2_data_source* source, void* self) {
  auto& st = *static_cast<stream*>(source->ptr);
  if (st.piece_pos < st.piece_len) {
    std::size_t n = std::min(length, st.piece_len - st.piece_pos);
    std::memcpy(buf, st.piece.data() + st.piece_pos, n);
    st.piece_pos += n;
    static_cast<http2_session*>(self)->queue_.take(st.unsent, n);
    if (st.piece_pos == st.piece_len) {
      // Swapping frees the buffer, which clear would keep allocated while the stream waits for its
      // next piece.
      std::vector<char>().swap(st.piece);
      st.piece_pos = st.piece_len = 0;
    }
    return static_cast<ssize_t>(n);
  }
  // The source shows its end by a read of 0 bytes, after the last piece has gone, so EOF goes out
  // with no data.
  if (st.source_done) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  // pull_size uses this as the least to read, and as the most once max_output is held.
  st.asked = length;
  st.deferred = true;
  st.wake.cancel();  // the pump reads the next piece
  // nghttp2 leaves the stream's data alone until pump has stored a piece or seen the end, and
  // calls nghttp2_session_resume_data.
  return NGHTTP2_ERR_DEFERRED;
}

}  // namespace orvi::http
