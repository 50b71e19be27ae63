// The prebuilt replies of the HTTP/1.1 session: finding the head for a header block, and answering a
// plain request on an idle connection straight from the readiness of its socket, with a read and a
// write that do not block and no coroutine.
#pragma once

#include "http/connection.hpp"
#include "http/http1.hpp"
#include "http/http1_head.hpp"

#include <boost/beast/core/flat_buffer.hpp>

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace orvi::http {

// Where the header block in text ends (just past its blank line), or 0 while it is incomplete. A bare
// LF counts as a line end here, so that the parser refuses such a header instead of waiting for more.
std::size_t header_end(std::string_view text);

// The prebuilt head that limits' provider gives for the plain request whose whole header block is
// block, or null. A block over the header limit is left to the parser, which refuses it.
std::shared_ptr<const prebuilt_head> find_prebuilt(std::string_view block, const server_limits& limits);

// The bytes of head as sent with the Date value date: the text before it, date, the rest. Views into
// both, which must outlive the write.
std::array<asio::const_buffer, 3> head_buffers(const prebuilt_head& head, std::string_view date);

// What a read that does not block found on a plain socket.
enum class arrival { data, none, gone };

// Reads what the socket holds now into buf, up to 4096 bytes, without waiting (the socket does not block).
arrival read_arrived(tcp::socket& socket, beast::flat_buffer& buf);

// What answer_ready did with a readable socket.
struct ready_outcome {
  enum kind { answered, nothing, gone, taken_over };
  kind what = nothing;
  std::string received;  // taken_over: the bytes read, none of them answered; to be served as usual
  std::string unsent;    // taken_over: the end of the prebuilt reply, which the socket would not take yet
};

// Reads what the socket (in non-blocking mode) holds now into a buffer of the calling thread. When that
// is exactly one whole plain request that limits' provider has a head for, answers it with one write
// that does not block (answered), or hands the rest of the reply over (taken_over, unsent). Any other
// bytes are handed over unanswered (taken_over, received); nothing to read yet is nothing, and the end
// of the stream or a failure is gone. The connection holds no buffer of its own for any of it.
ready_outcome answer_ready(tcp::socket& socket, const server_limits& limits);

}  // namespace orvi::http
