// The status line and header block of an HTTP/1.1 response as it goes on the wire, and heads built
// before the requests they answer: the plain requests that may take one, and what a session asks for it.
#pragma once

#include "http/message.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvi::http {

// The status line and header block of res: its fields in order but those the transport writes itself,
// then Date, Content-Length unless empty, and the Connection field that version and keep call for.
std::string header_block(const response& res, unsigned version, bool keep, bool empty);

// Whether s is a token (RFC 9110, section 5.6.2), as field names, methods and transfer codings are.
bool is_token(std::string_view s);

// A head built once and sent to many requests: text with the Date value left out at date_at.
struct prebuilt_head {
  std::string text;
  std::size_t date_at = 0;
};

// The head header_block writes for res, bodyless, in reply to an HTTP/1.1 request on a connection
// that stays open, with its Date value left out.
prebuilt_head prebuild_head(const response& res);

// The parts of a plain request that a prebuilt reply may depend on; views into the session's buffer.
struct plain_request {
  std::string_view target;         // as sent: origin form, visible ASCII, not decoded
  std::string_view authorization;  // "" when absent
  std::string_view if_none_match;  // "" when absent
};

// Reads a whole header block (ending in its blank line) as a plain request: GET, an origin-form target,
// HTTP/1.1, every field a "name: value" line of printable ASCII, one valid Host, at most one
// Authorization and one If-None-Match, and no field that frames a body or bears on the connection.
// Nothing for any other block: the session then parses the request as usual.
std::optional<plain_request> read_plain_request(std::string_view block);

// Gives the head of a bodyless reply to a plain request that the handler would answer with exactly
// those bytes (but the Date value), or null when the request is to go to the handler. Called on the
// threads that serve sockets: it must not block. The head stays alive while it is held.
using prebuilt_provider = std::function<std::shared_ptr<const prebuilt_head>(const plain_request&)>;

}  // namespace orvi::http
