#include "http/http1_head.hpp"

#include "core/text.hpp"
#include "http/date.hpp"
#include "http/host.hpp"
#include "http/transport_rules.hpp"

#include <boost/beast/http/status.hpp>

#include <array>

namespace orvi::http {
namespace {

// The status line and the handler's fields, up to the Date value.
void head_before_date(std::string& out, const response& res, unsigned version) {
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(res.status);
  out += ' ';
  auto reason = beast::http::obsolete_reason(static_cast<beast::http::status>(res.status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& f : res.headers) {
    if (dropped_field(transport::http1, f)) continue;
    auto name = f.name_string();
    auto value = f.value();
    out.append(name.data(), name.size()).append(": ").append(value.data(), value.size()).append("\r\n");
  }
  out += "Date: ";
}

// The end of the Date line and the fields the transport writes after it.
void head_after_date(std::string& out, const response& res, unsigned version, bool keep, bool empty) {
  out += "\r\n";
  if (!empty) out.append("Content-Length: ").append(std::to_string(res.body.size())).append("\r\n");
  if (version == 10 && keep) out += "Connection: keep-alive\r\n";
  if (version != 10 && !keep) out += "Connection: close\r\n";
  out += "\r\n";
}

// The fields of a plain request that the session cannot pass over: they frame a body, or bear on the
// connection or on how the request is to be answered.
constexpr std::array<std::string_view, 9> unplain_fields{
    "content-length", "transfer-encoding", "connection", "proxy-connection", "keep-alive", "upgrade", "expect", "te",
    "trailer"};

// Whether s holds visible ASCII, spaces and tabs alone.
bool printable(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return (c >= 0x20 && c < 0x7f) || c == '\t'; });
}

// Reads one field line into out; false when the request is not a plain one.
bool read_plain_field(std::string_view line, plain_request& out, int& hosts) {
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view name = line.substr(0, colon);
  std::string_view raw = line.substr(colon + 1);
  if (!is_token(name) || !printable(raw)) return false;
  std::string_view value = trim_blanks(raw);
  if (ascii_iequals(name, "host")) return ++hosts == 1 && is_host_port(value);
  std::string_view* kept = ascii_iequals(name, "authorization")   ? &out.authorization
                           : ascii_iequals(name, "if-none-match") ? &out.if_none_match
                                                                  : nullptr;
  if (kept) {
    // A field seen before (a view into the block, never null) is left to the handler, which reads
    // its first value.
    if (kept->data() != nullptr) return false;
    *kept = value;
    return true;
  }
  return std::ranges::none_of(unplain_fields, [name](std::string_view f) { return ascii_iequals(name, f); });
}

}  // namespace

bool is_token(std::string_view s) {
  constexpr std::string_view token_chars =
      "!#$%&'*+-.^_`|~0123456789"
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  return !s.empty() && s.find_first_not_of(token_chars) == std::string_view::npos;
}

std::string header_block(const response& res, unsigned version, bool keep, bool empty) {
  std::string out;
  out.reserve(512);
  head_before_date(out, res, version);
  out += http_date();
  head_after_date(out, res, version, keep, empty);
  return out;
}

prebuilt_head prebuild_head(const response& res) {
  prebuilt_head head;
  head_before_date(head.text, res, 11);
  head.date_at = head.text.size();
  head_after_date(head.text, res, 11, true, true);
  return head;
}

std::optional<plain_request> read_plain_request(std::string_view block) {
  constexpr std::string_view method = "GET ";
  constexpr std::string_view version = " HTTP/1.1";
  std::size_t line_end = block.find("\r\n");
  std::string_view line = block.substr(0, line_end);
  if (line_end == std::string_view::npos || !line.starts_with(method) || !line.ends_with(version)) return std::nullopt;
  plain_request out;
  out.target = line.substr(method.size(), line.size() - method.size() - version.size());
  if (!out.target.starts_with('/') || !printable(out.target) ||
      out.target.find_first_of(" \t") != std::string_view::npos)
    return std::nullopt;
  int hosts = 0;
  for (;;) {
    std::size_t start = line_end + 2;
    line_end = block.find("\r\n", start);
    if (line_end == std::string_view::npos) return std::nullopt;
    if (line_end == start) break;  // the blank line that ends the block
    if (!read_plain_field(block.substr(start, line_end - start), out, hosts)) return std::nullopt;
  }
  if (line_end + 2 != block.size() || hosts != 1) return std::nullopt;
  return out;
}

}  // namespace orvi::http
