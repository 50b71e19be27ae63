// The response bytes an HTTP/2 connection holds for its peer, counted in all and per stream.
#pragma once

#include <cstddef>

namespace orvi::http {

// Response bytes held for the peer and not yet framed: in-memory bodies and streamed pieces. Each
// stream's part is a share; the queue changes a share and the total together, so that they agree.
class http2_output_queue {
 public:
  // One stream's part of the queue.
  class share {
   public:
    std::size_t size() const { return n_; }

   private:
    friend class http2_output_queue;
    std::size_t n_ = 0;
  };

  // n more bytes held for the stream of s.
  void add(share& s, std::size_t n) {
    s.n_ += n;
    total_ += n;
  }
  // n of the stream's bytes handed on to be framed; at most s.size().
  void take(share& s, std::size_t n) {
    s.n_ -= n;
    total_ -= n;
  }
  // The stream is gone: its bytes will never be sent.
  void drop(share& s) { take(s, s.n_); }

  // Bytes held for all streams.
  std::size_t size() const { return total_; }

 private:
  std::size_t total_ = 0;
};

}  // namespace orvi::http
