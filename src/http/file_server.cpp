#include "http/file_server.hpp"

#include "core/blocking.hpp"
#include "core/secure_random.hpp"
#include "core/text.hpp"
#include "http/date.hpp"
#include "http/reply.hpp"
#include "platform/files.hpp"

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace orvi::http {
namespace {

// More range specifiers than this in one Range header are taken for abuse: the whole file is sent.
constexpr std::size_t max_ranges = 100;
// The most read from the file at once, whatever room the transport offers.
constexpr std::size_t max_read = 256 * 1024;

// Whether the value of If-Match or If-None-Match is, or holds, "*". Entity tags are skipped: no
// tag is ever sent, so none can match.
bool lists_any(std::string_view v) {
  for (;;) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == ',')) v.remove_prefix(1);
    if (v.empty()) return false;
    if (v.front() == '*') return true;
    if (v.starts_with("W/")) v.remove_prefix(2);
    if (v.empty() || v.front() != '"') return false;
    auto close = v.find('"', 1);
    if (close == std::string_view::npos) return false;
    v.remove_prefix(close + 1);
  }
}

bool get_or_head(const request& req) { return req.method == verb::get || req.method == verb::head; }

enum class precondition { holds, not_modified, failed };

// The preconditions in the order HTTP evaluates them. mtime is the file's time in whole seconds,
// nothing when it has none.
precondition check_preconditions(const request& req, std::optional<std::int64_t> mtime) {
  auto if_match = trim_blanks(req.header(field::if_match));
  if (!if_match.empty()) {
    if (!lists_any(if_match)) return precondition::failed;
  } else if (auto since = parse_http_date(req.header(field::if_unmodified_since)); since && mtime) {
    if (*mtime > *since) return precondition::failed;
  }
  auto if_none_match = trim_blanks(req.header(field::if_none_match));
  if (!if_none_match.empty()) {
    if (!lists_any(if_none_match)) return precondition::holds;
    return get_or_head(req) ? precondition::not_modified : precondition::failed;
  }
  if (!get_or_head(req)) return precondition::holds;
  if (auto since = parse_http_date(req.header(field::if_modified_since)); since && mtime && *mtime <= *since) {
    return precondition::not_modified;
  }
  return precondition::holds;
}

// If-Range: a date equal to Last-Modified keeps the Range; an entity tag never matches.
bool if_range_holds(const request& req, std::optional<std::int64_t> mtime) {
  auto v = trim_blanks(req.header(field::if_range));
  if (v.empty()) return true;
  if (v.starts_with('"') || v.starts_with("W/")) return false;
  auto date = parse_http_date(v);
  return date && mtime && *date == *mtime;
}

struct byte_range {
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};

struct range_request {
  enum kind_t { ignore, unsatisfiable, satisfiable } kind = ignore;
  std::vector<byte_range> ranges;  // satisfiable ones, in the order asked
};

std::optional<std::uint64_t> parse_position(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Reads a Range header against a file of size bytes. An invalid header, another unit, more than
// max_ranges specifiers or ranges that add up to more than the file are ignored; ranges that start
// beyond the file are dropped, and when none is left the request cannot be satisfied.
range_request parse_range(std::string_view header, std::uint64_t size) {
  range_request out;
  auto eq = header.find('=');
  if (eq == std::string_view::npos || !beast::iequals(trim_blanks(header.substr(0, eq)), "bytes")) return out;
  std::string_view set = header.substr(eq + 1);
  std::size_t specs = 0;
  std::uint64_t total = 0;
  std::vector<byte_range> ranges;
  while (!set.empty()) {
    auto comma = set.find(',');
    auto spec = trim_blanks(set.substr(0, comma));
    set = comma == std::string_view::npos ? std::string_view{} : set.substr(comma + 1);
    if (spec.empty()) continue;
    if (++specs > max_ranges) return out;
    auto dash = spec.find('-');
    if (dash == std::string_view::npos) return out;
    auto first_text = spec.substr(0, dash);
    auto last_text = spec.substr(dash + 1);
    byte_range r;
    if (first_text.empty()) {
      auto suffix = parse_position(last_text);
      if (!suffix) return out;
      if (*suffix == 0 || size == 0) continue;
      r.length = std::min(*suffix, size);
      r.first = size - r.length;
    } else {
      auto first = parse_position(first_text);
      auto last = last_text.empty() ? std::optional<std::uint64_t>(size - 1) : parse_position(last_text);
      if (!first || !last || (!last_text.empty() && *last < *first)) return out;
      if (*first >= size) continue;
      r.first = *first;
      r.length = std::min(*last, size - 1) - *first + 1;
    }
    total += r.length;
    if (total > size) return out;
    ranges.push_back(r);
  }
  if (specs == 0) return out;
  out.kind = ranges.empty() ? range_request::unsatisfiable : range_request::satisfiable;
  out.ranges = std::move(ranges);
  return out;
}

// A body made of literal text and ranges of the open file, read piece by piece on the blocking pool.
class file_body final : public body_source {
 public:
  struct segment {
    std::string text;  // sent as is; when empty, the segment is the file range below
    byte_range range;
  };

  file_body(std::shared_ptr<const platform::read_only_file> file, std::vector<segment> segments)
      : file_(std::move(file)), segments_(std::move(segments)) {}

  std::uint64_t size() const {
    std::uint64_t n = 0;
    for (const auto& s : segments_) n += s.text.empty() ? s.range.length : s.text.size();
    return n;
  }

  asio::awaitable<result<std::size_t>> read(std::span<char> buf) override {
    std::size_t filled = 0;
    while (filled < buf.size() && next_ < segments_.size()) {
      const segment& s = segments_[next_];
      std::uint64_t left = (s.text.empty() ? s.range.length : s.text.size()) - done_;
      std::size_t n = std::min<std::uint64_t>(left, buf.size() - filled);
      if (s.text.empty()) {
        n = std::min(n, max_read);
        auto got = co_await read_file(buf.data() + filled, n, s.range.first + done_);
        if (!got) co_return got.error();
        n = *got;
      } else {
        std::memcpy(buf.data() + filled, s.text.data() + done_, n);
      }
      filled += n;
      done_ += n;
      if (done_ == (s.text.empty() ? s.range.length : s.text.size())) {
        ++next_;
        done_ = 0;
      }
    }
    co_return filled;
  }

 private:
  // Reads up to n bytes at offset; a file that ends before the promised length is an error, since
  // the length has already been announced.
  asio::awaitable<result<std::size_t>> read_file(char* dest, std::size_t n, std::uint64_t offset) {
    const platform::read_only_file* file = file_.get();
    auto got = co_await run_blocking([file, dest, n, offset] { return file->read_at(dest, n, offset); });
    if (!got) co_return got.error();
    if (*got == 0) co_return error(make_error_code(boost::system::errc::io_error), "read: file shrank");
    co_return *got;
  }

  std::shared_ptr<const platform::read_only_file> file_;
  std::vector<segment> segments_;
  std::size_t next_ = 0;
  std::uint64_t done_ = 0;  // bytes of segments_[next_] already sent
};

// The file at path, if it is a regular one; a directory or a device is no file to send by that name.
result<std::shared_ptr<const platform::read_only_file>> open_file(const std::string& path) {
  auto f = platform::read_only_file::open(path);
  if (!f) return f.error();
  if (!(*f)->regular()) return error(make_error_code(boost::system::errc::no_such_file_or_directory), path);
  return std::shared_ptr<const platform::read_only_file>(std::move(*f));
}

// Headers set for a successful reply must not describe an error.
void clear_for_error(response& res) {
  res.headers.erase(field::cache_control);
  res.headers.erase(field::content_encoding);
  res.headers.erase(field::etag);
  res.headers.erase(field::last_modified);
}

// The reply to a file that could not be opened or examined, by the cause of the failure.
void open_failure(response& res, const error_code& ec) {
  namespace errc = boost::system::errc;
  clear_for_error(res);
  if (ec == errc::no_such_file_or_directory || ec == errc::not_a_directory) {
    write_text(res, 404, "404 page not found\n");
  } else if (ec == errc::permission_denied || ec == errc::operation_not_permitted) {
    write_text(res, 403, "403 Forbidden\n");
  } else {
    write_text(res, 500, "500 Internal Server Error\n");
  }
}

std::string content_range(const byte_range& r, std::uint64_t size) {
  return "bytes " + std::to_string(r.first) + "-" + std::to_string(r.first + r.length - 1) + "/" + std::to_string(size);
}

void send_body(response& res, std::shared_ptr<const platform::read_only_file> file,
               std::vector<file_body::segment> segments) {
  auto body = std::make_shared<file_body>(std::move(file), std::move(segments));
  res.headers.set(field::content_length, std::to_string(body->size()));
  if (body->size() > 0) res.stream = std::move(body);
}

void send_multipart(response& res, const std::shared_ptr<const platform::read_only_file>& file,
                    const std::vector<byte_range>& ranges) {
  std::string boundary = random_hex(16);
  std::string type(res.headers[field::content_type]);
  std::vector<file_body::segment> segments;
  for (const auto& r : ranges) {
    std::string head = segments.empty() ? "--" : "\r\n--";
    head += boundary + "\r\n";
    if (!type.empty()) head += "Content-Type: " + type + "\r\n";
    head += "Content-Range: " + content_range(r, file->size()) + "\r\n\r\n";
    segments.push_back({std::move(head), {}});
    segments.push_back({{}, r});
  }
  segments.push_back({"\r\n--" + boundary + "--\r\n", {}});
  res.status = 206;
  res.headers.set(field::content_type, "multipart/byteranges; boundary=" + boundary);
  send_body(res, file, std::move(segments));
}

}  // namespace

asio::awaitable<void> serve_file(const std::string& path, request& req, response& res) {
  auto opened = co_await run_blocking([&path] { return open_file(path); });
  if (!opened) {
    open_failure(res, opened.error().code());
    co_return;
  }
  const platform::read_only_file& f = **opened;

  std::optional<std::int64_t> mtime;
  if (f.modified()) {
    if (auto date = format_http_date(*f.modified())) {
      mtime = f.modified();
      res.headers.set(field::last_modified, *date);
    }
  }

  switch (check_preconditions(req, mtime)) {
    case precondition::holds: break;
    case precondition::not_modified:
      res.status = 304;
      res.headers.erase(field::content_type);
      res.headers.erase(field::content_encoding);
      co_return;
    case precondition::failed: res.status = 412; co_return;
  }

  range_request ranges;
  auto range_header = req.header(field::range);
  if (!range_header.empty() && get_or_head(req) && if_range_holds(req, mtime)) {
    ranges = parse_range(range_header, f.size());
  }
  if (ranges.kind == range_request::unsatisfiable) {
    clear_for_error(res);
    res.headers.set(field::content_range, "bytes */" + std::to_string(f.size()));
    write_text(res, 416, "416 Range Not Satisfiable\n");
    co_return;
  }

  res.headers.set(field::accept_ranges, "bytes");
  if (ranges.kind == range_request::ignore) {
    res.status = 200;
    send_body(res, *opened, {{{}, {0, f.size()}}});
    co_return;
  }
  if (ranges.ranges.size() > 1) {
    send_multipart(res, *opened, ranges.ranges);
    co_return;
  }
  res.status = 206;
  res.headers.set(field::content_range, content_range(ranges.ranges.front(), f.size()));
  send_body(res, *opened, {{{}, ranges.ranges.front()}});
}

}  // namespace orvi::http
