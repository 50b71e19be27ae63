/*
 * Keeps the decisions about targets, statuses, fields and refusals in plain functions over two
 * constant tables, with no state between calls. dropped_field looks a field up in field_rules,
 * while the refusal functions all reach their row through entry. read_target reduces an absolute
 * target to its path and query first, so that one piece of code splits and decodes both forms.
 */
#include "http/transport_rules.hpp"

#include "http/path.hpp"

namespace orvi::http {
namespace {

// A response field that some transport leaves out, and which.
struct field_rule {
  // true means that the transport leaves the handler's field out.
  field name;
  bool http1;
  bool http2;
};

// Date and the length each transport writes itself, Connection as HTTP/1.1 frames the connection;
// HTTP/2 forbids the connection-specific fields (RFC 9113 8.2.2).
constexpr field_rule field_rules[] = {
    {field::date, true, true},
    {field::content_length, true, true},
    {field::connection, true, true},
    {field::keep_alive, false, true},
    {field::proxy_connection, false, true},
    {field::transfer_encoding, false, true},
    {field::upgrade, false, true},
    {field::te, false, true},
};

struct refusal_entry {
  unsigned status;
  std::string_view text;
};

// The rows stand in the order of the enumerators of refusal, since entry uses the enumerator's
// value as the index: not_implemented is 2 and finds 501. A new enumerator needs its row at the
// same position.
constexpr refusal_entry refusals[] = {
    {400, "400 Bad Request"},
    {431, "431 Request Header Fields Too Large"},
    {501, "501 Not Implemented"},
    {505, "505 HTTP Version Not Supported"},
};

const refusal_entry& entry(refusal r) { return refusals[static_cast<int>(r)]; }

}  // namespace

bool read_target(std::string_view target, target_forms forms, request& req) {
  if (target == "*" && req.method == verb::options) {
    req.path.assign(1, '*');  // not = "*", which GCC 12 warns of wrongly (-Wrestrict)
    return true;
  }
  if (!target.starts_with('/')) {
    if (forms != target_forms::origin_or_absolute) return false;
    auto scheme = target.find("://");
    if (scheme == std::string_view::npos) return false;
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  auto q = target.find('?');
  // The target is split before it is decoded, so an escaped "%3F" stays in the path. Without a
  // '?', q is npos and substr takes the whole target.
  auto path = unescape_path(target.substr(0, q));
  if (!path) return false;
  // Assigned only once decoding has succeeded, so a refused target leaves req as it was.
  req.path = std::move(*path);
  if (q != std::string_view::npos) req.query = target.substr(q + 1);
  return true;
}

bool status_has_body(unsigned status) { return status >= 200 && status != 204 && status != 304; }

bool dropped_field(transport t, const fields::value_type& f) {
  field name = f.name();
  if (name == field::unknown) {
    auto text = f.name_string();
    // The test for an empty name must come first, as front() needs a character.
    return t == transport::http2 && (text.empty() || text.front() == ':');
  }
  for (const field_rule& rule : field_rules) {
    if (rule.name == name) return t == transport::http1 ? rule.http1 : rule.http2;
  }
  return false;
}

unsigned refusal_status(refusal r) { return entry(r).status; }

std::string_view refusal_text(refusal r) { return entry(r).text; }

std::string http1_refusal(refusal r) {
  std::string_view line = refusal_text(r);
  std::string text = "HTTP/1.1 ";
  text += line;
  // No Content-Length is sent: the body ends where the connection closes.
  text += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  text += line;
  return text;
}

}  // namespace orvi::http
