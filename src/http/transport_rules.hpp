// The rules HTTP/1.1 and HTTP/2 share: how a request target becomes a path and a query, which
// statuses carry no body, which response fields a transport writes itself or forbids, and the
// layer's own refusal replies.
#pragma once

#include "http/message.hpp"

#include <string>
#include <string_view>

namespace orvi::http {

enum class transport { http1, http2 };

// The forms of request target a transport accepts: HTTP/1.1 takes the absolute form
// "http://host/path?query" too, where HTTP/2's :path never holds one.
enum class target_forms { origin, origin_or_absolute };

// Sets req.path (percent-decoded) and req.query (after the first '?', left alone when there is none)
// from target: "*" for OPTIONS, an origin form "/path?query", or with origin_or_absolute the absolute
// form, whose path is "/" when it has none. False for a target that cannot be served.
bool read_target(std::string_view target, target_forms forms, request& req);

// Whether a response with status carries a body (a reply to HEAD never does; the callers see to that).
bool status_has_body(unsigned status);

// Whether transport leaves the handler's response field f out: fields it writes itself (Date,
// Content-Length, and for HTTP/1.1 Connection) and, for HTTP/2, the connection-specific fields it
// forbids and pseudo-header fields.
bool dropped_field(transport t, const fields::value_type& f);

// The replies of the HTTP layer itself to a request it cannot take.
enum class refusal { bad_request, header_too_large, not_implemented, version_not_supported };

unsigned refusal_status(refusal r);
// The status line without its version, which is also the reply's plain-text body: "400 Bad Request".
std::string_view refusal_text(refusal r);
// The whole HTTP/1.1 reply, after which the connection is closed.
std::string http1_refusal(refusal r);

}  // namespace orvi::http
