/*
 * Answers a plain request from a prebuilt head, without a handler: one read, a check that the
 * block is complete, a lookup through the provider, and one gathered write of the head around the
 * current date. Whatever that single pass leaves over, request bytes or the tail of a reply, goes
 * back to the caller to finish.
 */
#include "http/http1_ready.hpp"

#include "http/date.hpp"

#include <boost/beast/core/buffers_suffix.hpp>

namespace orvi::http {

std::size_t header_end(std::string_view text) {
  for (std::size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1)) {
    // With the LF at i, a blank line is LF or CRLF: in "a\r\n\r\n" i is 2 and the end is 5.
    if (i + 1 < text.size() && text[i + 1] == '\n') return i + 2;
    if (i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n') return i + 3;
  }
  return 0;
}

std::shared_ptr<const prebuilt_head> find_prebuilt(std::string_view block, const server_limits& limits) {
  if (!limits.prebuilt || block.size() > limits.header_limit) return nullptr;
  auto plain = read_plain_request(block);
  return plain ? limits.prebuilt(*plain) : nullptr;
}

std::array<asio::const_buffer, 3> head_buffers(const prebuilt_head& head, std::string_view date) {
  std::string_view text = head.text;
  return {asio::buffer(text.substr(0, head.date_at)), asio::buffer(date), asio::buffer(text.substr(head.date_at))};
}

arrival read_arrived(tcp::socket& socket, beast::flat_buffer& buf) {
  error_code ec;
  std::size_t n = socket.read_some(buf.prepare(4096), ec);
  if (ec == asio::error::would_block) return arrival::none;
  // End of stream arrives as an error too; without a commit, buf keeps its size.
  if (ec) return arrival::gone;
  buf.commit(n);
  return arrival::data;
}

ready_outcome answer_ready(tcp::socket& socket, const server_limits& limits) {
  // As much as a session's first read takes; a longer request goes to the session whole.
  thread_local std::array<char, 4096> in;
  error_code ec;
  std::size_t n = socket.read_some(asio::buffer(in), ec);
  if (ec == asio::error::would_block) return {};
  if (ec) return {ready_outcome::gone, {}, {}};
  std::string_view got(in.data(), n);
  // Only a request that is all there is: a pipelined one after it is the session's to order.
  std::shared_ptr<const prebuilt_head> head;
  // An incomplete header gives 0, which cannot match, as a successful read brings at least one
  // byte.
  if (header_end(got) == got.size()) head = find_prebuilt(got, limits);
  if (!head) return {ready_outcome::taken_over, std::string(got), {}};
  auto bufs = head_buffers(*head, http_date());
  std::size_t sent = socket.write_some(bufs, ec);
  // When the write would block, sent is 0 and the whole reply becomes the rest.
  if (ec && ec != asio::error::would_block) return {ready_outcome::gone, {}, {}};
  std::size_t size = asio::buffer_size(bufs);
  if (sent == size) return {ready_outcome::answered, {}, {}};
  beast::buffers_suffix<std::array<asio::const_buffer, 3>> tail(bufs);
  tail.consume(sent);
  // Of 150 bytes with 100 sent, the last 50 are copied, so the caller need not keep head or date.
  std::string rest(size - sent, '\0');
  asio::buffer_copy(asio::buffer(rest), tail);
  return {ready_outcome::taken_over, {}, std::move(rest)};
}

}  // namespace orvi::http
