/*
 * Reads the JSON bodies and Retry-After values of an authority's replies into plain records. The
 * describe overloads tie JSON member names to record fields. Directories, orders and
 * authorizations go through read_reply and are then checked for what the JSON shape alone cannot
 * express, such as members that only some statuses need. Error bodies are treated differently:
 * parse_problem returns a problem even when the text cannot be read as one.
 */
#include "acme/replies.hpp"

#include "acme/error.hpp"
#include "http/date.hpp"
#include "json/reader.hpp"

#include <algorithm>
#include <array>

namespace orvi::acme {

template <class F>
void describe(problem& p, F&& field) {
  field("type", p.type);
  field("detail", p.detail);
  field("status", p.status);
  field("subproblems", p.subproblems);
}

template <class F>
void describe(directory& d, F&& field) {
  field("newNonce", d.new_nonce);
  field("newAccount", d.new_account);
  field("newOrder", d.new_order);
}

template <class F>
void describe(identifier& i, F&& field) {
  field("type", i.type);
  field("value", i.value);
}

template <class F>
void describe(challenge& c, F&& field) {
  field("type", c.type);
  field("url", c.url);
  field("token", c.token);
  field("status", c.status);
  field("error", c.error);
}

// The JSON member "identifier" goes into the field id; the two names differ here.
template <class F>
void describe(authorization& a, F&& field) {
  field("identifier", a.id);
  field("status", a.status);
  field("challenges", a.challenges);
}

template <class F>
void describe(order& o, F&& field) {
  field("status", o.status);
  field("authorizations", o.authorizations);
  field("finalize", o.finalize);
  field("certificate", o.certificate);
  field("error", o.error);
}

namespace {

template <class T>
error read_reply(std::string_view text, T& target, std::string_view what) {
  error e = json::read(text, target, json::mode::lenient);
  if (!e) return {};
  return error(errc::bad_reply, std::string(what) + ": " + e.message());
}

// An absent status stays empty and matches no entry, so a reply without one is reported as having
// unknown status "".
bool one_of(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

error missing(std::string_view what, std::string_view member) {
  return error(errc::bad_reply, std::string(what) + " without \"" + std::string(member) + "\"");
}

error bad_status(std::string_view what, std::string_view status) {
  return error(errc::bad_reply, std::string(what) + " with unknown status \"" + std::string(status) + "\"");
}

}  // namespace

result<directory> parse_directory(std::string_view text) {
  directory d;
  if (error e = read_reply(text, d, "directory")) return e;
  if (d.new_nonce.empty()) return missing("directory", "newNonce");
  if (d.new_account.empty()) return missing("directory", "newAccount");
  if (d.new_order.empty()) return missing("directory", "newOrder");
  return d;
}

result<order> parse_order(std::string_view text) {
  order o;
  if (error e = read_reply(text, o, "order")) return e;
  if (!one_of(o.status, {"pending", "ready", "processing", "valid", "invalid"})) return bad_status("order", o.status);
  // The status is known by now and decides what else is required: an invalid order may lack
  // finalize, only a pending one must list authorizations, and only a valid one must name its
  // certificate.
  if (o.finalize.empty() && o.status != "invalid") return missing("order", "finalize");
  if (o.status == "pending" && o.authorizations.empty()) return missing("order", "authorizations");
  if (o.status == "valid" && o.certificate.empty()) return missing("order", "certificate");
  return o;
}

result<authorization> parse_authorization(std::string_view text) {
  authorization a;
  if (error e = read_reply(text, a, "authorization")) return e;
  if (!one_of(a.status, {"pending", "valid", "invalid", "deactivated", "expired", "revoked"}))
    return bad_status("authorization", a.status);
  // An empty list passes, and the token is not checked, so a caller that needs a challenge or its
  // token must test for it.
  for (const challenge& c : a.challenges) {
    if (c.type.empty()) return missing("challenge", "type");
    if (c.url.empty()) return missing("challenge", "url");
    if (!one_of(c.status, {"pending", "processing", "valid", "invalid"})) return bad_status("challenge", c.status);
  }
  return a;
}

problem parse_problem(std::string_view text, unsigned http_status) {
  problem p;
  // A failed read may leave some fields set, so the problem is reset. For "<html>" with 502, the
  // next lines then give status 502 and detail "HTTP status 502".
  if (json::read(text, p, json::mode::lenient)) p = problem{};
  if (p.status == 0) p.status = http_status;
  if (p.detail.empty() && p.type.empty()) p.detail = "HTTP status " + std::to_string(http_status);
  return p;
}

std::string problem_text(const problem& p) {
  std::string out = !p.detail.empty() ? p.detail : !p.type.empty() ? p.type : "HTTP status " + std::to_string(p.status);
  for (const problem& sub : p.subproblems) {
    out += "; ";
    out += problem_text(sub);
  }
  return out;
}

// The pointer refers into a.challenges, so it holds only while a lives and that list is unchanged.
// The first match wins.
const challenge* find_challenge(const authorization& a, std::string_view type) {
  for (const challenge& c : a.challenges)
    if (c.type == type) return &c;
  return nullptr;
}

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value,
                                                      std::chrono::system_clock::time_point now) {
  if (value.empty()) return std::nullopt;
  // all_of is true for an empty range, so the empty test above must stay first: std::stol throws
  // on an empty string.
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Longer numbers are capped, since nine digits fit even a 32-bit long: "4294967296" gives
    // 999999999 seconds.
    if (value.size() > 9) return std::chrono::seconds(999999999);
    return std::chrono::seconds(std::stol(std::string(value)));
  }
  // An HTTP-date; whole seconds, since the clock's nanoseconds overflow before 1678 and after 2261.
  auto when = http::parse_http_date(value);
  if (!when) return std::nullopt;
  // Flooring drops the fraction: at 07:00:00.7 a date of 07:00:30 gives 30 seconds.
  std::int64_t since = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  if (*when <= since) return std::chrono::seconds(0);
  return std::chrono::seconds(*when - since);
}

}  // namespace orvi::acme
