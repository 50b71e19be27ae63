/*
 * Judges the chunk framing bytes still held in the buffer, and picks the HTTP layer's reply, if
 * any, to a failed read.
 */
#include "http/http1_body.hpp"

namespace orvi::http {

namespace bhttp = beast::http;

error_code check_held_chunk_bytes(std::string_view held, std::size_t trailer_limit) {
  // A leading CRLF ends the previous chunk's data and is not part of the size line: in "\r\n5\r\n"
  // start is 2 and eol 4, a line of one byte.
  std::size_t start = held.starts_with("\r\n") ? 2 : 0;
  std::size_t eol = held.find('\n', start);
  if (eol == std::string_view::npos) {
    if (held.size() - start > chunk_line_limit) return bhttp::error::bad_chunk;
    return {};
  }
  if (eol == 0 || held[eol - 1] != '\r' || eol - 1 - start > chunk_line_limit) return bhttp::error::bad_chunk;
  // The parser waits only after the last chunk's line: the rest is its trailer section.
  std::string_view trailers = held.substr(eol + 1);
  for (std::size_t i = trailers.find('\n'); i != std::string_view::npos; i = trailers.find('\n', i + 1))
    if (i == 0 || trailers[i - 1] != '\r') return bhttp::error::bad_chunk;
  if (trailers.size() > trailer_limit) return bhttp::error::header_limit;
  return {};
}

std::optional<refusal> framing_refusal(const error_code& ec) {
  // Success and socket errors belong to other categories, so they get no reply here.
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_chunk).category()) return std::nullopt;
  if (ec == bhttp::error::partial_message) return std::nullopt;  // the client has gone
  if (ec == bhttp::error::header_limit) return refusal::header_too_large;
  return refusal::bad_request;
}

}  // namespace orvi::http
