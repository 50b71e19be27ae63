// One HTTP/2 stream of the session, as its parts: the request being built from its header block, the
// request body as it arrives and the response body as nghttp2 takes it.
#pragma once

#include "http/http2_session.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace orvi::http {

// The request as its header block arrives: fields go into req, pseudo-header fields wait until the
// block is complete. The byte counts are of the fields received, counted as max_header_list counts.
struct http2_request_builder {
  void add_field(std::string_view name, std::string_view value);

  // RFC 9113 8.3.1: :authority and Host name the same host, each at most once and well formed;
  // a request that breaks this is malformed.
  bool well_formed_authority() const;

  // Completes the request from its pseudo-header fields; false for a path that cannot be served.
  // The pseudo-header fields' own copies are freed: the request holds what the handler needs.
  bool make_request();

  request req;
  std::string path, authority, cookies;
  int authorities = 0;  // :authority fields received
  std::size_t header_bytes = 0;
  std::size_t held = 0;    // this stream's part of the session's held_headers_
  bool oversized = false;  // the header fields went past max_header_list; 431
  bool refused = false;    // the header fields went past the connection's max_held_headers
};

// The request body: data received and not yet read by the handler.
struct http2_incoming_body {
  bool request_done = false;  // END_STREAM received
  bool body_taken = false;    // read() has been called
  bool discard = false;       // request data no longer kept: no handler will read it
  std::string pending;        // request data received and not yet handed to the handler, nor consumed
};

// The response body as nghttp2 takes it: an in-memory body by offset, a streamed body as the piece
// being sent and how far nghttp2 has taken it. The piece is read when nghttp2 asks for data and
// freed once taken, so a stream whose window is shut holds none.
struct http2_outgoing_body {
  bool streaming = false;
  std::vector<char> piece;
  std::size_t piece_pos = 0;
  std::size_t piece_len = 0;
  bool source_done = false;
  bool deferred = false;             // nghttp2 asked for data and waits for resume_data
  std::size_t asked = 0;             // the frame's length nghttp2 asked for last
  std::size_t sent = 0;              // bytes of an in-memory body handed to nghttp2
  http2_output_queue::share unsent;  // this stream's part of the session's queue_
};

// A request and its response, from the first frame of its header block until nghttp2 has closed the
// stream and the handler has finished, whichever is later.
struct http2_stream final : body_reader,
                            disconnect_watch,
                            http2_request_builder,
                            http2_incoming_body,
                            http2_outgoing_body {
  using clock = std::chrono::steady_clock;

  http2_stream(http2_session& s, std::int32_t stream_id) : owner(s), id(stream_id), wake(s.io_.executor()) {
    req.body = this;
    req.disconnect = this;
  }

  asio::awaitable<result<std::string>> read(std::size_t limit) override { return owner.read_body(*this, limit); }
  // The stop state is made on the first watch: most requests never ask for it.
  std::stop_token watch() override {
    if (!gone.stop_possible()) {
      gone = std::stop_source();
      if (client_left) gone.request_stop();
    }
    return gone.get_token();
  }
  // The client has gone away, or the request has been given up: stops the token of watch().
  void leave() {
    client_left = true;
    gone.request_stop();
  }

  // The end of the time this stream may take in its current state.
  clock::time_point deadline(const http2_limits& limits) const {
    auto at = clock::time_point::max();
    if (!request_done) at = started + limits.read;
    if (header_done) at = std::min(at, header_end + limits.write);
    return at;
  }

  http2_session& owner;
  std::int32_t id;
  response res;
  bool handling = false;  // a handler is spawned and not yet returned: it owns req
  bool head = false;
  clock::time_point started, header_end;
  bool header_done = false;    // the request's header block is complete
  bool response_done = false;  // END_STREAM sent
  bool closed = false;         // nghttp2 has closed the stream
  bool expired = false;        // reset for its time limit

  bool client_left = false;  // leave() has been called
  std::stop_source gone{std::nostopstate};
  asio::steady_timer wake;  // the body reader or the pump waits here
};

}  // namespace orvi::http
